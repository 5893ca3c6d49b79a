"""Torch reference of the Granite 5 CTC encoder: the input projection of stacked frames, conformer
blocks with block-local attention and Shaw relative positions (rows max_pos + clamp(q - k)), a
depthwise convolution with eval-mode BatchNorm1d that strides 2 in subsampling blocks (whose
residual is the mean of frame pairs), self-conditioning after block self_cond_layer, and the CTC
projection. in.feat [T, input_dim] is the input, cfg.stage names the output."""
import math

import torch
import torch.nn.functional as F

from reference import reference, lin, ln

K = "stt.granite5_ctc.encoder."


@reference("granite5_ctc.network")
def _network(c):
    H, hd, C = c.i(K + "n_heads"), c.i(K + "head_dim"), c.i(K + "context_size")
    M, k, cond = c.i(K + "max_pos_emb"), c.i(K + "conv_kernel_size"), c.i(K + "self_cond_layer")
    subs = [int(v) for v in c.kv.get(K + "subsample_layers", [])]
    A = H * hd
    stages = {}

    def w(p, n):
        return c.w(p + n + ".weight"), c.w(p + n + ".bias")

    def ff(p, x, n):
        h = ln(x, *w(p, "norm_" + n))
        return x + 0.5 * lin(F.silu(lin(h, *w(p, n + ".linear1"))), *w(p, n + ".linear2"))

    def attention(p, x):
        T = x.shape[0]
        nb = (T + C - 1) // C
        n = F.pad(ln(x, *w(p, "norm_attn")), (0, 0, 0, nb * C - T))
        q = lin(n, c.w(p + "attn.q.weight")).view(nb, C, H, hd).transpose(1, 2)  # [nb, H, C, hd]
        kv = lin(n, c.w(p + "attn.kv.weight"))
        kk = kv[:, :A].reshape(nb, C, H, hd).transpose(1, 2)
        v = kv[:, A:].reshape(nb, C, H, hd).transpose(1, 2)
        i = torch.arange(C)
        rows = M + torch.clamp(i[:, None] - i[None, :], -C, C)  # [query, key]
        e = c.w(p + "attn.rel_pos_emb.weight")[rows]  # [C, C, hd]
        s = q @ kk.transpose(-1, -2) + torch.einsum("nhqd,qkd->nhqk", q, e)
        key_at = torch.arange(nb * C).view(nb, 1, 1, C)
        s = (s / math.sqrt(hd)).masked_fill(key_at >= T, -1e30)  # stays float32 in an ONNX export
        out = (torch.softmax(s, -1) @ v).transpose(1, 2).reshape(nb * C, A)[:T]
        return lin(out, *w(p, "attn.out"))

    def conv(p, x, stride):
        E = c.w(p + "conv.bn.weight").shape[0]
        y = lin(ln(x, *w(p, "norm_conv")), *w(p, "conv.pointwise1"))
        y = (y[:, :E] * torch.sigmoid(y[:, E:])).t()[None]  # [1, E, T]
        y = F.conv1d(y, c.w(p + "conv.depthwise.weight"), stride=stride, padding=(k - 1) // 2, groups=E)
        y = F.batch_norm(y, c.w(p + "conv.bn.running_mean"), c.w(p + "conv.bn.running_var"),
                         c.w(p + "conv.bn.weight"), c.w(p + "conv.bn.bias"), training=False, eps=1e-5)
        return lin(F.silu(y)[0].t(), *w(p, "conv.pointwise2"))

    x = lin(c.w("in.feat"), *w("enc.", "input_linear"))
    stages["enc.input_linear.out"] = x
    for i in range(c.i(K + "n_layers")):
        p = "enc.blocks.%d." % i
        x = ff(p, x, "ff1")
        stages["enc.block.%d.post_ff1" % i] = x
        x = x + attention(p, x)
        stages["enc.block.%d.post_attn" % i] = x
        if i in subs:
            half = x.shape[0] // 2
            x = 0.5 * (x[0:2 * half:2] + x[1:2 * half:2]) + conv(p, x, 2)[:half]
        else:
            x = x + conv(p, x, 1)
        stages["enc.block.%d.post_conv" % i] = x
        x = ln(ff(p, x, "ff2"), *w(p, "norm_out"))
        stages["enc.block.%d.out" % i] = x
        if i + 1 == cond:
            mid = lin(x, *w("enc.", "ctc_proj"))
            inj = lin(torch.softmax(mid, -1), *w("enc.", "ctc_bypass"))
            stages["enc.ctc.mid_injection"] = inj
            x = x + inj
    stages["enc.ctc_logits"] = lin(x, *w("enc.", "ctc_proj"))
    return stages[c.kv["cfg.stage"]]
