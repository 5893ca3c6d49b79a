"""Torch reference of the MedASR encoder: the dense / conv / conv / dense subsampler, conformer
blocks with weighted residuals, rotate-half rotary attention, a convolution module padded
(k - 1) // 2 left and the rest right with eval-mode BatchNorm1d, the output norm and the CTC
projection. Weights are the case's tensors, sizes its stt.medasr.* keys; in.mel [T, num_mels] is
the input and cfg.stage names the output."""
import math

import torch
import torch.nn.functional as F

from reference import reference, lin

K = "stt.medasr.encoder."


def lnw(x, w, eps):
    return F.layer_norm(x, (w.shape[0],), w, None, eps)


def rotate(x, theta):
    """x [T, H, d]: dimension i pairs with i + d / 2, turned by t * theta^(-2i / d)."""
    T, _, d = x.shape
    inv = theta ** (-torch.arange(0, d, 2, dtype=torch.float64) / d)
    ang = torch.arange(T, dtype=torch.float64)[:, None] * inv[None, :]
    cos = torch.cat([torch.cos(ang), torch.cos(ang)], -1).float()[:, None, :]
    sin = torch.cat([torch.sin(ang), torch.sin(ang)], -1).float()[:, None, :]
    a, b = x[..., : d // 2], x[..., d // 2:]
    return x * cos + torch.cat([-b, a], -1) * sin


def batch_norm(c, p, z):
    """Eval-mode BatchNorm1d (running statistics, eps 1e-5) of z [1, h, T]."""
    return F.batch_norm(z, c.w(p + "conv_bn.running_mean"), c.w(p + "conv_bn.running_var"),
                        c.w(p + "conv_bn.weight"), c.w(p + "conv_bn.bias"), training=False, eps=1e-5)


@reference("medasr.network")
def _network(c):
    h, H, k = c.i(K + "hidden"), c.i(K + "n_heads"), c.i(K + "conv_kernel")
    eps, theta = c.f(K + "layer_norm_eps"), c.f(K + "rope_theta")
    sk = c.i(K + "sub_kernel")
    fw0, fw1 = c.f(K + "ff_residual_w0"), c.f(K + "ff_residual_w1")
    cw0, cw1 = c.f(K + "conv_residual_w0"), c.f(K + "conv_residual_w1")
    stages = {}
    x = F.relu(lin(c.w("in.mel"), c.w("enc.subsampling.dense_0.weight"), c.w("enc.subsampling.dense_0.bias")))
    y = x.t()[None]  # [1, h, T]
    y = F.relu(F.conv1d(y, c.w("enc.subsampling.conv_0.weight"), c.w("enc.subsampling.conv_0.bias"), stride=2))
    y = F.relu(F.conv1d(y, c.w("enc.subsampling.conv_1.weight"), c.w("enc.subsampling.conv_1.bias"), stride=2))
    x = lin(y[0].t(), c.w("enc.subsampling.dense_1.weight"), c.w("enc.subsampling.dense_1.bias"))
    stages["enc.subsampling.out"] = x
    T = x.shape[0]
    dh = h // H

    def ff(p, x, n):
        z = lnw(x, c.w(p + "norm_" + n + ".weight"), eps)
        return lin(F.silu(lin(z, c.w(p + n + "_up.weight"))), c.w(p + n + "_down.weight"))

    for i in range(c.i(K + "n_layers")):
        p = "enc.blocks.%d." % i
        x = fw0 * x + fw1 * ff(p, x, "ff1")
        stages["enc.block.%d.post_ff1" % i] = x
        s = lnw(x, c.w(p + "norm_attn.weight"), eps)
        q = rotate(lin(s, c.w(p + "attn_q.weight")).view(T, H, dh), theta).transpose(0, 1)
        kk = rotate(lin(s, c.w(p + "attn_k.weight")).view(T, H, dh), theta).transpose(0, 1)
        v = lin(s, c.w(p + "attn_v.weight")).view(T, H, dh).transpose(0, 1)
        a = torch.softmax(q @ kk.transpose(-1, -2) / math.sqrt(dh), -1) @ v
        x = x + lin(a.transpose(0, 1).reshape(T, h), c.w(p + "attn_o.weight"))
        stages["enc.block.%d.post_attn" % i] = x
        z = lnw(x, c.w(p + "norm_conv.weight"), eps).t()[None]  # [1, h, T]
        z = F.glu(F.conv1d(z, c.w(p + "conv_pointwise1.weight")), dim=1)
        left = (k - 1) // 2
        z = F.conv1d(F.pad(z, (left, k - 1 - left)), c.w(p + "conv_depthwise.weight"), groups=h)
        z = F.conv1d(F.silu(batch_norm(c, p, z)), c.w(p + "conv_pointwise2.weight"))
        x = cw0 * x + cw1 * z[0].t()
        stages["enc.block.%d.post_conv" % i] = x
        x = fw0 * x + fw1 * ff(p, x, "ff2")
        stages["enc.block.%d.post_ff2" % i] = x
        x = lnw(x, c.w(p + "norm_post.weight"), eps)
        stages["enc.block.%d.out" % i] = x
    x = lnw(x, c.w("enc.out_norm.weight"), eps)
    stages["enc.out_norm.out"] = x
    stages["enc.ctc_logits.raw"] = lin(x, c.w("ctc.proj.weight")[:, :, 0], c.w("ctc.proj.bias"))
    return stages[c.kv["cfg.stage"]]
