"""Torch references of our CPU kernels."""
import torch
import torch.nn.functional as F

from reference import reference


@reference("ggml_ext.attention")
def _attention(c):
    q, k, v = c.w("in.q"), c.w("in.k"), c.w("in.v")  # [T, E]
    H, s = c.i("cfg.heads"), c.f("cfg.scale")
    Tq, E = q.shape
    hd = E // H

    def heads(x):
        return x.double().view(x.shape[0], H, hd).transpose(0, 1)

    o = torch.softmax(heads(q) @ heads(k).transpose(-1, -2) * s, dim=-1) @ heads(v)  # [H, Tq, hd]
    return o.transpose(0, 1).reshape(Tq, E)


@reference("ggml_ext.gelu")
def _gelu(c):
    return F.gelu(c.w("in.x").double())


@reference("ggml_ext.linear")
def _linear(c):
    y = c.w("in.x").double() @ c.w("in.w").double().transpose(0, 1)  # [N, M]
    b = c.w("in.b")
    return y + b.double() if b is not None else y


@reference("ggml_ext.conv1d_k3")
def _conv1d_k3(c):
    x = c.w("in.x").double().transpose(0, 1).unsqueeze(0)  # [1, C, T]
    y = F.conv1d(x, c.w("in.w").double(), c.w("in.b").double(), stride=c.i("cfg.stride"), padding=1)
    return y[0].transpose(0, 1)  # [T_out, M]


@reference("ggml_ext.conv1d_unpadded")
def _conv1d_unpadded(c):
    x = c.w("in.x").double().transpose(0, 1).unsqueeze(0)  # [1, C, T]
    b = c.w("in.b")
    y = F.conv1d(x, c.w("in.w").double(), b.double() if b is not None else None, stride=c.i("cfg.stride"))
    return y[0].transpose(0, 1)  # [T_out, M]


@reference("ggml_ext.layer_norm")
def _layer_norm(c):
    x = (c.w("in.x").float() + c.f("cfg.offset")).double()  # offset in F32, as the test graph adds it
    return F.layer_norm(x, x.shape[-1:], c.w("in.w").double(), c.w("in.b").double(), eps=1e-5)


@reference("ggml_ext.rel_attention")
def _rel_attention(c):
    qu, qv, k, v, pos = (c.w(n).double() for n in ("in.qu", "in.qv", "in.k", "in.v", "in.pos"))  # [B, T, E], [L, E]
    H, s, offset = c.i("cfg.heads"), c.f("cfg.scale"), c.i("cfg.offset")
    B, Tq, E = qu.shape
    Tk, L, hd = k.shape[1], pos.shape[0], E // H

    def heads(x):
        return x.view(x.shape[0], x.shape[1], H, hd).transpose(1, 2)  # [B, H, T, hd]

    if c.i("cfg.shared_pos"):  # one table [L, hd] for every head
        pos = pos.view(L, 1, hd).expand(L, H, hd).reshape(L, E)
    full = heads(qv) @ pos.view(L, H, hd).transpose(0, 1).transpose(-1, -2)  # [B, H, Tq, L]
    idx = offset + torch.arange(Tk)[None, :] - torch.arange(Tq)[:, None]
    ok = (idx >= 0) & (idx < L)
    bd = torch.gather(full, 3, idx.clamp(0, L - 1).expand(B, H, Tq, Tk)).masked_fill(~ok, float("-inf"))
    scores = heads(qu) @ heads(k).transpose(-1, -2) + bd
    for m in ("mask0", "mask1"):
        if c.w(m) is not None:
            mask = c.w(m).double()  # [B or 1, 1, Tq or 1, Tk]
            scores = scores + mask.masked_fill(mask < -1e20, float("-inf"))  # -1e30 takes no part either
    o = torch.nan_to_num(torch.softmax(scores * s, dim=-1)) @ heads(v)  # [B, H, Tq, hd]; no key: zeros
    return o.transpose(1, 2).reshape(B, Tq, E)


@reference("ggml_ext.window_attention")
def _window_attention(c):
    q, k, v = c.w("in.q"), c.w("in.k"), c.w("in.v")  # [T, E]
    H, s, W = c.i("cfg.heads"), c.f("cfg.scale"), c.i("cfg.window")
    Tq, E = q.shape
    Tk, hd = k.shape[0], E // H

    def heads(x):
        return x.double().view(x.shape[0], H, hd).transpose(0, 1)

    p = torch.arange(Tq).unsqueeze(1) + (Tk - Tq)  # each query's position
    j = torch.arange(Tk).unsqueeze(0)
    scores = heads(q) @ heads(k).transpose(-1, -2) * s
    scores = scores.masked_fill(~((j <= p) & (p - j < W)), float("-inf"))
    o = torch.softmax(scores, dim=-1) @ heads(v)  # [H, Tq, hd]
    return o.transpose(0, 1).reshape(Tq, E)
