"""Torch reference of the causal language-model decoder block: RMS norm, per-head q/k RMS norm,
NeoX rotary written out, grouped key-value heads repeated, causal softmax attention and SwiGLU.
The case holds x [T, d], its positions and the block's weights; cfg.* keys give the sizes."""
import math

import torch
import torch.nn.functional as F

from reference import reference, lin


def rms(x, w, eps):
    y = x * torch.rsqrt((x * x).mean(-1, keepdim=True) + eps)
    return y * w if w is not None else y


def rotary(x, pos, base):
    """x [T, heads, hd]: dimension i turns with i + hd / 2 by pos * base^(-2i / hd)."""
    hd = x.shape[-1]
    half = hd // 2
    freq = base ** (-2.0 * torch.arange(half, dtype=torch.float64) / hd)
    ang = pos.to(torch.float64)[:, None] * freq[None, :]
    cos, sin = torch.cos(ang).float()[:, None, :], torch.sin(ang).float()[:, None, :]
    a, b = x[..., :half], x[..., half:]
    return torch.cat([a * cos - b * sin, a * sin + b * cos], dim=-1)


def block(c, x, pos):
    H, Hkv, hd = c.i("cfg.n_head"), c.i("cfg.n_head_kv"), c.i("cfg.head_dim")
    eps, base = c.f("cfg.rms_eps"), c.f("cfg.rope_base")
    T = x.shape[0]
    h = rms(x, c.w("attn_norm"), eps)
    q = lin(h, c.w("wq")).view(T, H, hd)
    k = lin(h, c.w("wk")).view(T, Hkv, hd)
    v = lin(h, c.w("wv")).view(T, Hkv, hd)
    if c.w("q_norm") is not None:
        q = rms(q, c.w("q_norm"), eps)
    if c.w("k_norm") is not None:
        k = rms(k, c.w("k_norm"), eps)
    q, k = rotary(q, pos, base), rotary(k, pos, base)
    if c.i("cfg.f16_cache") == 1:
        k, v = k.half().float(), v.half().float()
    k, v = k.repeat_interleave(H // Hkv, dim=1), v.repeat_interleave(H // Hkv, dim=1)
    s = torch.einsum("qhd,khd->hqk", q, k) / math.sqrt(hd)
    s = s + torch.triu(torch.full((T, T), float("-inf")), diagonal=1)
    o = torch.einsum("hqk,khd->qhd", torch.softmax(s, dim=-1), v).reshape(T, H * hd)
    x = x + lin(o, c.w("wo"))
    f = rms(x, c.w("ffn_norm"), eps)
    if c.w("ffn_norm_scale") is not None:
        f = f * c.w("ffn_norm_scale")
    g = lin(f, c.w("ffn_gate_up"))
    dff = g.shape[-1] // 2
    return x + lin(F.silu(g[..., :dff]) * g[..., dff:], c.w("ffn_down"))


@reference("causal_lm.block")
def causal_block(c):
    """in.x [B, T, d] (one independent sequence per b), in.pos [B, T]."""
    x, pos = c.w("in.x"), c.w("in.pos")
    return torch.stack([block(c, x[b], pos[b]) for b in range(x.shape[0])])
