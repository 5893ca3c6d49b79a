"""Torch reference of MOSS's audio path: each window of mel through the two convolutions, the first
T learned positions, the encoder blocks (keys without bias) and the final norm; the kept frames
of all windows merged in groups into audio tokens by the adaptor (SiLU between its linears, then a
layer norm with the decoder's epsilon). Sizes come from the case's stt.moss.* keys."""
import math

import torch
import torch.nn.functional as F

from reference import reference, lin


def key(c, k):
    return c.i("stt.moss." + k)


def window(c, mel):
    """mel [mels, M] -> encoder frames [M / 2, d]."""
    d, H, L = key(c, "encoder.d_model"), key(c, "encoder.n_heads"), key(c, "encoder.n_layers")
    x = F.gelu(F.conv1d(mel[None], c.w("enc.conv.0.weight"), c.w("enc.conv.0.bias"), padding=1))
    x = F.gelu(F.conv1d(x, c.w("enc.conv.1.weight"), c.w("enc.conv.1.bias"), stride=2, padding=1))[0].t()
    x = x + c.w("enc.pos_emb.weight")[: x.shape[0]]
    hd = d // H
    for l in range(L):
        p = f"enc.blocks.{l}."
        h = F.layer_norm(x, (d,), c.w(p + "norm_attn.weight"), c.w(p + "norm_attn.bias"), 1e-5)
        q = lin(h, c.w(p + "attn.q.weight"), c.w(p + "attn.q.bias")).view(-1, H, hd).transpose(0, 1)
        k = lin(h, c.w(p + "attn.k.weight")).view(-1, H, hd).transpose(0, 1)
        v = lin(h, c.w(p + "attn.v.weight"), c.w(p + "attn.v.bias")).view(-1, H, hd).transpose(0, 1)
        a = torch.softmax(q @ k.transpose(-1, -2) / math.sqrt(hd), dim=-1) @ v
        x = x + lin(a.transpose(0, 1).reshape(-1, d), c.w(p + "attn.out.weight"), c.w(p + "attn.out.bias"))
        h = F.layer_norm(x, (d,), c.w(p + "norm_ffn.weight"), c.w(p + "norm_ffn.bias"), 1e-5)
        x = x + lin(F.gelu(lin(h, c.w(p + "ffn.fc1.weight"), c.w(p + "ffn.fc1.bias"))), c.w(p + "ffn.fc2.weight"),
                    c.w(p + "ffn.fc2.bias"))
    return F.layer_norm(x, (d,), c.w("enc.final_norm.weight"), c.w("enc.final_norm.bias"), 1e-5)


@reference("moss.audio")
def moss_audio(c):
    """in.mel [windows, mels, M] and cfg.keep_<i> frames kept of window i -> audio tokens [A, h]."""
    mel = c.w("in.mel")
    d, k = key(c, "encoder.d_model"), key(c, "audio_merge_size")
    kept = torch.cat([window(c, mel[i])[: c.i(f"cfg.keep_{i}")] for i in range(mel.shape[0])])
    x = kept.reshape(kept.shape[0] // k, k * d)
    x = lin(F.silu(lin(x, c.w("adaptor.fc1.weight"), c.w("adaptor.fc1.bias"))), c.w("adaptor.fc2.weight"),
            c.w("adaptor.fc2.bias"))
    eps = c.f("stt.moss.decoder.rms_norm_eps")
    return F.layer_norm(x, (x.shape[1],), c.w("adaptor.norm_out.weight"), c.w("adaptor.norm_out.bias"), eps)
