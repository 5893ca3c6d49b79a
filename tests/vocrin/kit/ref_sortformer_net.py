"""Torch reference of the diarizer's head: the encoder projection, post-norm transformer blocks
(Q and K each scaled by head_dim^-1/4, ReLU feed-forward), ReLU, fc1, ReLU, the single-speaker
head and a sigmoid. in.x [T, D] is the encoder output; the tensors carry the model's names."""
import torch
import torch.nn.functional as F

from reference import reference, lin, ln


def transformer_block(c, x, p, H):
    T, G = x.shape
    dh = G // H
    s = dh ** -0.25

    def heads(t):
        return t.view(T, H, dh).transpose(0, 1)  # [H, T, dh]

    q = heads(lin(x, c.w(p + "attn.q.weight"), c.w(p + "attn.q.bias"))) * s
    k = heads(lin(x, c.w(p + "attn.k.weight"), c.w(p + "attn.k.bias"))) * s
    v = heads(lin(x, c.w(p + "attn.v.weight"), c.w(p + "attn.v.bias")))
    a = torch.softmax(q @ k.transpose(1, 2), dim=-1)
    ctx = (a @ v).transpose(0, 1).reshape(T, G)
    y = ln(lin(ctx, c.w(p + "attn.out.weight"), c.w(p + "attn.out.bias")) + x,
           c.w(p + "norm_1.weight"), c.w(p + "norm_1.bias"))
    f = lin(F.relu(lin(y, c.w(p + "ff.in.weight"), c.w(p + "ff.in.bias"))), c.w(p + "ff.out.weight"),
            c.w(p + "ff.out.bias"))
    return ln(f + y, c.w(p + "norm_2.weight"), c.w(p + "norm_2.bias"))


@reference("sortformer.head")
def _head(c):
    x = lin(c.w("in.x"), c.w("diar.encoder_proj.weight"), c.w("diar.encoder_proj.bias"))
    for i in range(c.i("cfg.tf_layers")):
        x = transformer_block(c, x, "tf.blocks.%d." % i, c.i("cfg.tf_heads"))
    x = F.relu(lin(F.relu(x), c.w("diar.fc1.weight"), c.w("diar.fc1.bias")))
    return torch.sigmoid(lin(x, c.w("diar.single_spk_head.weight"), c.w("diar.single_spk_head.bias")))
