"""Torch references for graph tests.

Usage: /usr/bin/python3 reference.py CASE.gguf [CASE.gguf ...]

Each case file holds the weights and inputs of one computation and the key "kit.block" naming
it; the result is written beside the case as CASE.gguf.ref (raw little-endian float32, in the
tensor library's memory order). Torch is imported once per process, so one call serves all the
cases of a test program. Model families add their references in ref_<family>.py modules next to
this file: each defines functions decorated with @reference("<name>").
"""
import glob
import importlib.util
import math
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

import gguf_min

REFERENCES = {}


def reference(name):
    def register(fn):
        REFERENCES[name] = fn
        return fn
    return register


class Case:
    def __init__(self, path):
        self.kv, raw = gguf_min.read(path)
        self.t = {}
        for k, v in raw.items():
            ne = self.kv.get("kit.ne." + k)  # the full dimension list (GGUF drops trailing 1s)
            if ne is not None:
                v = v.reshape(list(reversed(ne)))
            self.t[k] = torch.from_numpy(v.astype(np.float32) if v.dtype == np.float16 else v)

    def w(self, name):
        return self.t.get(name)

    def i(self, key, default=0):
        return int(self.kv.get(key, default))

    def f(self, key, default=0.0):
        return float(self.kv.get(key, default))


def lin(x, w, b=None):
    y = x @ w.transpose(-1, -2)
    return y + b if b is not None else y


def ln(x, w, b, eps=1e-5):
    return F.layer_norm(x, (x.shape[-1],), w, b, eps)


# ---- conformer ----------------------------------------------------------------------------

def ff(c, x, p):
    h = ln(x, c.w(p + "_norm_w"), c.w(p + "_norm_b"))
    h = lin(F.silu(lin(h, c.w(p + "_up_w"), c.w(p + "_up_b"))), c.w(p + "_down_w"), c.w(p + "_down_b"))
    return x + 0.5 * h


def conv_module(c, x):
    """x [B, T, d] -> [B, T, d]."""
    d, k = x.shape[-1], c.i("cfg.kernel")
    y = x.transpose(1, 2)  # [B, d, T]
    y = F.conv1d(y, c.w("pw1_w").reshape(2 * d, d, 1), c.w("pw1_b"))
    y = F.glu(y, dim=1)
    if c.w("conv_valid_mask") is not None:
        y = y * c.w("conv_valid_mask")
    left, right = c.i("cfg.conv_pad_left", -1), c.i("cfg.conv_pad_right", -1)
    if left < 0 or right < 0:
        left = right = (k - 1) // 2
    y = F.pad(y, (left, right))
    y = F.conv1d(y, c.w("dw_w").reshape(d, 1, k), c.w("dw_b"), groups=d)
    if c.i("cfg.conv_norm_kind") == 1:
        y = ln(y.transpose(1, 2), c.w("conv_ln_w"), c.w("conv_ln_b")).transpose(1, 2)
    else:
        y = y * c.w("bn_scale")[:, None] + c.w("bn_shift")[:, None]
    y = F.conv1d(F.silu(y), c.w("pw2_w").reshape(d, d, 1), c.w("pw2_b"))
    return y.transpose(1, 2)


def rel_pos_mhsa(c, x, q_src=None):
    """x [B, T_kv, d] keys/values, q_src [B, T_q, d]; pos [L, d]."""
    q_src = x if q_src is None else q_src
    B, T_kv, d = x.shape
    T_q = q_src.shape[1]
    H = c.i("cfg.n_heads")
    hd = d // H
    q = lin(q_src, c.w("q_w"), c.w("q_b")).view(B, T_q, H, hd).transpose(1, 2)
    k = lin(x, c.w("k_w"), c.w("k_b")).view(B, T_kv, H, hd).transpose(1, 2)
    v = lin(x, c.w("v_w"), c.w("v_b")).view(B, T_kv, H, hd).transpose(1, 2)
    p = lin(c.w("in.pos"), c.w("pos_w"))
    L = p.shape[0]
    p = p.view(L, H, hd).transpose(0, 1)  # [H, L, hd]
    qu = q + c.w("pos_bias_u")[None, :, None, :]
    qv = q + c.w("pos_bias_v")[None, :, None, :]
    ac = qu @ k.transpose(-1, -2)  # [B, H, T_q, T_kv]
    full = qv @ p.transpose(-1, -2)[None]  # [B, H, T_q, L]
    rel = torch.arange(T_kv)[None, :] - torch.arange(T_q)[:, None]  # j - i
    left, right = c.i("cfg.att_left", -1), c.i("cfg.att_right", -1)
    if left >= 0 and right >= 0:
        idx, ok = left + rel, (rel >= -left) & (rel <= right)
    else:
        idx, ok = T_q - 1 + rel, torch.ones_like(rel, dtype=torch.bool)
    bd = torch.gather(full, 3, idx.clamp(0, L - 1).expand(B, H, T_q, T_kv))
    bd = bd.masked_fill(~ok, float("-inf"))
    scores = ac + bd
    if c.w("pad_mask") is not None:
        scores = scores + c.w("pad_mask")
    w = torch.softmax(scores / math.sqrt(hd), dim=-1)
    out = (w @ v).transpose(1, 2).reshape(B, T_q, d)
    return lin(out, c.w("out_w"), c.w("out_b"))


@reference("conformer.feed_forward")
def _ff(c):
    return ff(c, c.w("in.x"), "ff1")


@reference("conformer.conv_module")
def _conv(c):
    return conv_module(c, c.w("in.x"))


@reference("conformer.rel_pos_mhsa")
def _mhsa(c):
    q = c.w("in.q")
    return rel_pos_mhsa(c, c.w("in.x"), q)


@reference("conformer.block")
def _block(c):
    x = ff(c, c.w("in.x"), "ff1")
    n = ln(x, c.w("attn_norm_w"), c.w("attn_norm_b"))
    cache = c.w("in.att_cache")
    if cache is not None:
        x = x + rel_pos_mhsa(c, torch.cat([cache, n], dim=1), n)
    else:
        x = x + rel_pos_mhsa(c, n)
    x = x + conv_module(c, ln(x, c.w("conv_norm_w"), c.w("conv_norm_b")))
    x = ff(c, x, "ff2")
    return ln(x, c.w("final_norm_w"), c.w("final_norm_b"))


@reference("conformer.pre_encode")
def _pre(c):
    x = c.w("in.x").transpose(2, 3)  # [B, 1, T, F]
    causal = c.i("cfg.causal") == 1
    pad = 0 if causal else 1

    def cpad(t):
        return F.pad(t, (2, 1, 2, 1)) if causal else t

    x = F.relu(F.conv2d(cpad(x), c.w("conv0_w"), c.w("conv0_b"), stride=2, padding=pad))
    for dw, pw in (("conv2", "conv3"), ("conv5", "conv6")):
        ch = x.shape[1]
        x = F.conv2d(cpad(x), c.w(dw + "_w"), c.w(dw + "_b"), stride=2, padding=pad, groups=ch)
        x = F.relu(F.conv2d(x, c.w(pw + "_w"), c.w(pw + "_b")))
    B, C, T, Fq = x.shape
    x = x.transpose(1, 2).reshape(B, T, C * Fq)
    return lin(x, c.w("out_w"), c.w("out_b"))


# ---- SAN-M --------------------------------------------------------------------------------

def sanm_attention(c, x):
    d, H, k = c.i("cfg.n_feat"), c.i("cfg.n_heads"), c.i("cfg.fsmn_kernel")
    B, T, _ = x.shape
    hd = d // H
    y = lin(x, c.w("qkv_w"), c.w("qkv_b"))
    q, kk, v = y[..., :d], y[..., d:2 * d], y[..., 2 * d:]
    m = v * c.w("fsmn_mask") if c.w("fsmn_mask") is not None else v
    mem = F.conv1d(m.transpose(1, 2), c.w("fsmn_w").reshape(d, 1, k), padding=(k - 1) // 2, groups=d)
    mem = mem.transpose(1, 2) + v

    def heads(t):
        return t.reshape(B, T, H, hd).transpose(1, 2)

    scores = heads(q) @ heads(kk).transpose(-1, -2)
    if c.w("att_mask") is not None:
        scores = scores + c.w("att_mask")
    w = torch.softmax(scores / math.sqrt(hd), dim=-1)
    out = (w @ heads(v)).transpose(1, 2).reshape(B, T, d)
    return lin(out, c.w("out_w"), c.w("out_b")) + mem


def sanm_ff(c, x):
    return lin(F.relu(lin(x, c.w("ff_w1"), c.w("ff_b1"))), c.w("ff_w2"), c.w("ff_b2"))


@reference("sanm.encoder_layer")
def _sanm(c):
    x = c.w("in.x")
    first = c.i("cfg.first") == 1
    a = sanm_attention(c, ln(x, c.w("norm1_w"), c.w("norm1_b"), 1e-12))
    x = a if first else x + a
    return x + sanm_ff(c, ln(x, c.w("norm2_w"), c.w("norm2_b"), 1e-12))


# ---- Granite block attention --------------------------------------------------------------

def rel_shift(x):
    """Transformer-XL relative shift over the last two dimensions."""
    *lead, q, k = x.shape
    padded = torch.cat([torch.zeros(*lead, q, 1), x], dim=-1)
    return padded.view(*lead, k + 1, q)[..., 1:, :].reshape(*lead, q, k)


@reference("graph.rel_shift")
def _rel_shift(c):
    return rel_shift(c.w("in.x"))


@reference("granite.shaw_block_attn")
def _granite(c):
    x = c.w("in.x")
    B, T, d = x.shape
    H, hd, cb, nb = c.i("cfg.n_heads"), c.i("cfg.head_dim"), c.i("cfg.block"), c.i("cfg.n_blocks")
    l = H * hd
    n = ln(x, c.w("norm_w"), c.w("norm_b"), c.f("cfg.eps"))
    n = F.pad(n, (0, 0, 0, nb * cb - T))

    def blocks(t):
        return t.reshape(B, nb, cb, H, hd).permute(0, 1, 3, 2, 4)  # [B, nb, H, c, hd]

    q = blocks(lin(n, c.w("wq")))
    kv = lin(n, c.w("wkv"))
    k, v = blocks(kv[..., :l]), blocks(kv[..., l:])
    s = q @ k.transpose(-1, -2)  # [B, nb, H, c(q), c(k)]
    emb = c.w("rel_pos_emb")
    if c.w("in.dist") is not None:
        p = rel_shift(q @ emb[c.w("in.dist").long()].T)[..., :cb]
    else:
        e = emb[c.w("in.pairs").long().reshape(cb, cb)]  # [c(q), c(k), hd]
        p = torch.einsum("bnhqd,qkd->bnhqk", q, e)
    mask = c.w("in.mask").reshape(B, nb, 1, cb, cb)
    w = torch.softmax((s + p) / math.sqrt(hd) + mask, dim=-1)
    out = (w @ v).permute(0, 1, 3, 2, 4).reshape(B, nb * cb, l)[:, :T]
    return lin(out, c.w("out_w"), c.w("out_b"))


# ---- transformer blocks ---------------------------------------------------------------------

def rms(x, w=None, b=None, eps=1e-6):
    y = x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + eps)
    y = y * w if w is not None else y
    return y + b if b is not None else y


def rope(x, pos, n_rot, half, theta):
    """x [T, H, hd]: the first n_rot dimensions of each head turned by pos * theta^(-2i / n_rot), in
    pairs (i, i + n_rot / 2) when half, else (2i, 2i + 1)."""
    n = n_rot // 2
    if n == 0:
        return x
    freq = theta ** (-2.0 * torch.arange(n, dtype=torch.float64) / (2 * n))
    ang = pos.to(torch.float64)[:, None] * freq[None, :]
    cos, sin = torch.cos(ang).float()[:, None, :], torch.sin(ang).float()[:, None, :]
    ia, ib = (slice(0, n), slice(n, 2 * n)) if half else (slice(0, 2 * n, 2), slice(1, 2 * n, 2))
    out = x.clone()
    a, b = x[..., ia], x[..., ib]
    out[..., ia] = a * cos - b * sin
    out[..., ib] = a * sin + b * cos
    return out


@reference("graph.rms_norm")
def _rms_norm(c):
    return rms(c.w("in.x"), c.w("w"), None, c.f("cfg.eps"))


@reference("graph.gated_ff")
def _gated_ff(c):
    x = c.w("in.x")
    act = F.silu if c.i("cfg.glu") == 0 else F.gelu
    if c.i("cfg.layout") == 0:
        g, u = lin(x, c.w("gate_w"), c.w("gate_b")), lin(x, c.w("up_w"), c.w("up_b"))
    else:
        y = lin(x, c.w("gate_up_w"), c.w("gate_up_b"))
        f = y.shape[-1] // 2
        g, u = (y[..., :f], y[..., f:]) if c.i("cfg.layout") == 1 else (y[..., f:], y[..., :f])
    return lin(act(g) * u, c.w("down_w"), c.w("down_b"))


@reference("graph.rope")
def _rope(c):
    return rope(c.w("in.x"), c.w("in.pos"), c.i("cfg.n_rot"), c.i("cfg.half") == 1, c.f("cfg.theta"))


@reference("graph.attention")
def _attention(c):
    """Grouped-query attention: per-head norm of q and k, rotary on self-attention, earlier keys
    and values (already normed and rotated) in front of the new ones."""
    x = c.w("in.x")
    src = c.w("in.src")
    cross = src is not None
    src = x if src is None else src
    H, Hkv = c.i("cfg.n_heads"), c.i("cfg.n_kv_heads")
    kind, eps = c.i("cfg.qk_norm"), c.f("cfg.eps")

    def heads(t, n):
        return t.view(t.shape[0], n, -1)

    def norm(t, p):
        if kind == 0:
            return t
        if kind == 2:
            return F.layer_norm(t, (t.shape[-1],), c.w(p + "_norm_w"), c.w(p + "_norm_b"), eps)
        return rms(t, c.w(p + "_norm_w"), c.w(p + "_norm_b"), eps)

    q = norm(heads(lin(x, c.w("q_w"), c.w("q_b")), H), "q")
    k = norm(heads(lin(src, c.w("k_w")), Hkv), "k")
    v = heads(lin(src, c.w("v_w"), c.w("v_b")), Hkv)
    if not cross and c.w("in.pos") is not None:
        args = (c.w("in.pos"), c.i("cfg.n_rot"), c.i("cfg.half") == 1, c.f("cfg.theta"))
        q, k = rope(q, *args), rope(k, *args)
    if c.w("in.past_k") is not None:
        k = torch.cat([heads(c.w("in.past_k"), Hkv), k])
        v = torch.cat([heads(c.w("in.past_v"), Hkv), v])
    k, v = k.repeat_interleave(H // Hkv, dim=1), v.repeat_interleave(H // Hkv, dim=1)
    s = torch.einsum("qhd,khd->hqk", q, k) / math.sqrt(q.shape[-1])
    mask = c.w("in.mask")
    if mask is not None:
        s = s + mask[:, : k.shape[0]]
    o = torch.einsum("hqk,khd->qhd", torch.softmax(s, dim=-1), v)
    return lin(o.reshape(x.shape[0], -1), c.w("out_w"), c.w("out_b"))


def main(paths):
    here = os.path.dirname(os.path.abspath(__file__))
    for extra in sorted(glob.glob(os.path.join(here, "ref_*.py"))):
        spec = importlib.util.spec_from_file_location(os.path.basename(extra)[:-3], extra)
        spec.loader.exec_module(importlib.util.module_from_spec(spec))
    torch.set_grad_enabled(False)
    for path in paths:
        c = Case(path)
        name = c.kv["kit.block"]
        if name not in REFERENCES:
            print(f"{path}: no reference for {name}", file=sys.stderr)
            return 1
        out = REFERENCES[name](c)
        out.detach().to(torch.float32).contiguous().numpy().astype("<f4").tofile(path + ".ref")
    return 0


if __name__ == "__main__":
    sys.modules.setdefault("reference", sys.modules[__name__])
    sys.exit(main(sys.argv[1:]))
