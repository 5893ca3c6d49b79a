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
