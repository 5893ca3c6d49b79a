"""Torch reference of the SenseVoice network: four prompt rows before the LFR features, scaled and
position-added, a first SAN-M layer over the input width, the encoder and tp stacks with their
norms, and the CTC log-probabilities. Weights are the case's tensors, sizes its stt.sensevoice.*
keys; in.features [T, d_input] and the rows cfg.lid and cfg.textnorm are the inputs."""
import math

import torch
import torch.nn.functional as F

from reference import reference, lin, ln

EPS = 1e-12


def positions(D, N):
    h = D // 2
    inv = torch.exp(-math.log(10000.0) * torch.arange(h, dtype=torch.float64) / (h - 1))
    t = torch.arange(1, N + 1, dtype=torch.float64)[:, None] * inv[None, :]
    return torch.cat([torch.sin(t), torch.cos(t)], dim=1).float()  # [N, D]


def attention(c, p, x, d, H, k):
    T = x.shape[0]
    hd = d // H
    y = lin(x, c.w(p + "attn.qkv.weight"), c.w(p + "attn.qkv.bias"))
    q, kk, v = y[:, :d], y[:, d:2 * d], y[:, 2 * d:]
    mem = F.conv1d(v.t()[None], c.w(p + "attn.fsmn.weight").reshape(d, 1, k), padding=(k - 1) // 2, groups=d)
    mem = mem[0].t() + v

    def heads(t):
        return t.reshape(T, H, hd).transpose(0, 1)

    w = torch.softmax(heads(q) @ heads(kk).transpose(-1, -2) / math.sqrt(hd), dim=-1)
    out = (w @ heads(v)).transpose(0, 1).reshape(T, d)
    return lin(out, c.w(p + "attn.out.weight"), c.w(p + "attn.out.bias")) + mem


def layer(c, p, x, d, H, k, first=False):
    a = attention(c, p, ln(x, c.w(p + "norm_attn.weight"), c.w(p + "norm_attn.bias"), EPS), d, H, k)
    x = a if first else x + a
    h = ln(x, c.w(p + "norm_ffn.weight"), c.w(p + "norm_ffn.bias"), EPS)
    h = lin(F.relu(lin(h, c.w(p + "ffn.fc1.weight"), c.w(p + "ffn.fc1.bias"))), c.w(p + "ffn.fc2.weight"),
            c.w(p + "ffn.fc2.bias"))
    return x + h


@reference("sensevoice.network")
def _network(c):
    key = "stt.sensevoice.encoder."
    d, H, k = c.i(key + "d_model"), c.i(key + "n_heads"), c.i(key + "kernel_size")
    n_blocks, tp_blocks = c.i(key + "n_blocks"), c.i(key + "tp_blocks")
    feats = c.w("in.features")  # [T, d_input]
    embed = c.w("enc.embed.weight")  # [16, d_input]
    rows = torch.tensor([c.i("cfg.lid"), 1, 2, c.i("cfg.textnorm")])
    x = torch.cat([embed[rows], feats], dim=0)
    x = x * math.sqrt(d) + positions(x.shape[1], x.shape[0])
    stages = {}
    x = layer(c, "enc.encoders0.0.", x, d, H, k, first=True)
    stages["enc.encoders0.0.out"] = x
    for i in range(n_blocks - 1):
        x = layer(c, "enc.encoders.%d." % i, x, d, H, k)
    x = ln(x, c.w("enc.after_norm.weight"), c.w("enc.after_norm.bias"), EPS)
    stages["enc.after_norm.out"] = x
    for i in range(tp_blocks):
        x = layer(c, "enc.tp_encoders.%d." % i, x, d, H, k)
    x = ln(x, c.w("enc.tp_norm.weight"), c.w("enc.tp_norm.bias"), EPS)
    stages["enc.tp_norm.out"] = x
    stages["ctc.log_probs"] = torch.log_softmax(lin(x, c.w("ctc.head.weight"), c.w("ctc.head.bias")), dim=-1)
    return stages[c.kv["cfg.stage"]]
