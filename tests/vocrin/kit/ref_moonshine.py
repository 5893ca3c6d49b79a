"""Torch reference of the Moonshine network: stem stages, encoder, decoder log-probabilities and
greedy decoding. Weights are the case's tensors; sizes come from its stt.moonshine.* keys."""
import math
import struct

import torch
import torch.nn.functional as F

from reference import reference, lin


def written(v):
    """The shortest decimal that reads back as the same float32: the value the file was written from."""
    want = struct.unpack("f", struct.pack("f", v))[0]
    for digits in range(1, 10):
        d = float("%.*g" % (digits, v))
        if struct.unpack("f", struct.pack("f", d))[0] == want:
            return d
    return v


def norm(x, w):
    return F.layer_norm(x, (x.shape[-1],), w, None, 1e-5)


class Sizes:
    def __init__(self, c):
        self.D = c.i("stt.moonshine.decoder.d_model")
        self.H = c.i("stt.moonshine.decoder.n_heads")
        self.hd = self.D // self.H
        factor = c.f("stt.moonshine.partial_rotary_factor", 0.9)
        self.rot = int(self.hd * written(factor)) // 2 * 2
        m = c.i("stt.moonshine.pad_head_dim_to_multiple_of")
        self.P = (self.hd + m - 1) // m * m if m > 0 else self.hd
        self.theta = c.f("stt.moonshine.rope_theta", 10000.0)
        self.enc_layers = c.i("stt.moonshine.encoder.n_layers")
        self.dec_layers = c.i("stt.moonshine.decoder.n_layers")
        self.strides = [int(s) for s in c.kv["stt.moonshine.conv_stem.strides"]]
        self.eos = c.i("stt.moonshine.eos_token_id")
        self.start = c.i("stt.moonshine.decoder_start_token_id")
        self.max_pos = c.i("stt.moonshine.decoder.max_position_embeddings")


def rotary(x, pos, s):
    """x [T, H, hd]: pairs (2i, 2i + 1) of the first rot dimensions turned by pos * theta^(-2i / rot)."""
    half = s.rot // 2
    if half == 0:
        return x
    freq = s.theta ** (-2.0 * torch.arange(half, dtype=torch.float64) / s.rot)
    ang = pos.to(torch.float64)[:, None] * freq[None, :]  # [T, half]
    cos, sin = torch.cos(ang).float()[:, None, :], torch.sin(ang).float()[:, None, :]
    out = x.clone()
    a, b = x[..., 0:s.rot:2], x[..., 1:s.rot:2]
    out[..., 0:s.rot:2] = a * cos - b * sin
    out[..., 1:s.rot:2] = a * sin + b * cos
    return out


def attention(q, k, v, s, mask=None):
    """q [Tq, H, hd], k and v [Tk, H, hd]; heads padded with zeros to P, scaled by 1/sqrt(hd)."""
    pad = s.P - s.hd
    q, k, v = (F.pad(t, (0, pad)).transpose(0, 1) for t in (q, k, v))  # [H, T, P]
    scores = q @ k.transpose(-1, -2) / math.sqrt(s.hd)
    if mask is not None:
        scores = scores + mask
    o = (torch.softmax(scores, dim=-1) @ v)[..., : s.hd]  # [H, Tq, hd]
    return o.transpose(0, 1).reshape(q.shape[1], s.D)


def heads(x, s):
    return x.view(x.shape[0], s.H, s.hd)


def stem(c, s):
    """The stem's stages, each [T, C]."""
    x = c.w("in.audio")[None, None, :]
    conv1 = torch.tanh(F.conv1d(x, c.w("enc.conv.0.weight"), stride=s.strides[0]))
    gn = F.group_norm(conv1, 1, c.w("enc.conv.norm.weight"), c.w("enc.conv.norm.bias"), 1e-5)
    conv2 = F.gelu(F.conv1d(gn, c.w("enc.conv.1.weight"), c.w("enc.conv.1.bias"), stride=s.strides[1]))
    conv3 = F.gelu(F.conv1d(conv2, c.w("enc.conv.2.weight"), c.w("enc.conv.2.bias"), stride=s.strides[2]))
    return {n: t[0].transpose(0, 1) for n, t in
            (("conv1", conv1), ("groupnorm", gn), ("conv2", conv2), ("conv3", conv3))}


def encoder(c, s, stages=None):
    x = stem(c, s)["conv3"]
    pos = torch.arange(x.shape[0])
    for i in range(s.enc_layers):
        p = f"enc.blocks.{i}."
        h = norm(x, c.w(p + "norm_attn.weight"))
        q = rotary(heads(lin(h, c.w(p + "attn.q.weight")), s), pos, s)
        k = rotary(heads(lin(h, c.w(p + "attn.k.weight")), s), pos, s)
        v = heads(lin(h, c.w(p + "attn.v.weight")), s)
        x = x + lin(attention(q, k, v, s), c.w(p + "attn.out.weight"))
        h = norm(x, c.w(p + "norm_ffn.weight"))
        x = x + lin(F.gelu(lin(h, c.w(p + "ffn.fc1.weight"), c.w(p + "ffn.fc1.bias"))),
                    c.w(p + "ffn.fc2.weight"), c.w(p + "ffn.fc2.bias"))
        if stages is not None:
            stages[f"block{i}"] = x
    return norm(x, c.w("enc.final_norm.weight"))


def gated(x, c, p):
    y = lin(x, c.w(p + "ffn.fc1.weight"), c.w(p + "ffn.fc1.bias"))
    f = y.shape[-1] // 2
    return lin(F.silu(y[..., f:]) * y[..., :f], c.w(p + "ffn.fc2.weight"), c.w(p + "ffn.fc2.bias"))


def decoder_logits(c, s, enc, tokens):
    """Raw logits [S, V] of a token sequence at positions 0 .. S-1."""
    S = len(tokens)
    E = c.w("dec.token_embd.weight")
    x = E[torch.tensor(tokens, dtype=torch.long)]
    pos = torch.arange(S)
    mask = torch.full((S, S), float("-inf")).triu(1)
    for i in range(s.dec_layers):
        p = f"dec.blocks.{i}."
        h = norm(x, c.w(p + "norm_self.weight"))
        q = rotary(heads(lin(h, c.w(p + "self_attn.q.weight")), s), pos, s)
        k = rotary(heads(lin(h, c.w(p + "self_attn.k.weight")), s), pos, s)
        v = heads(lin(h, c.w(p + "self_attn.v.weight")), s)
        x = x + lin(attention(q, k, v, s, mask), c.w(p + "self_attn.out.weight"))
        h = norm(x, c.w(p + "norm_cross.weight"))
        q = heads(lin(h, c.w(p + "cross_attn.q.weight")), s)
        k = heads(lin(enc, c.w(p + "cross_attn.k.weight")), s)
        v = heads(lin(enc, c.w(p + "cross_attn.v.weight")), s)
        x = x + lin(attention(q, k, v, s), c.w(p + "cross_attn.out.weight"))
        x = x + gated(norm(x, c.w(p + "norm_ffn.weight")), c, p)
    return norm(x, c.w("dec.final_norm.weight")) @ E.transpose(0, 1)


def encoder_output(c, s):
    given = c.w("in.encoder_out")  # the encoder output under test, when the case carries it
    return given if given is not None else encoder(c, s)


@reference("moonshine.stage")
def _stage(c):
    """One named stage of the encoder: conv1, groupnorm, conv2, conv3, block<i> or final."""
    s = Sizes(c)
    name = c.kv["cfg.stage"]
    stages = stem(c, s)
    final = encoder(c, s, stages)
    stages["final"] = final
    return stages[name]


@reference("moonshine.decoder")
def _decoder(c):
    s = Sizes(c)
    tokens = [int(t) for t in c.w("in.tokens").tolist()]
    return torch.log_softmax(decoder_logits(c, s, encoder_output(c, s), tokens), dim=-1)


@reference("moonshine.greedy")
def _greedy(c):
    """Greedy tokens from the start token until the end token or the position cap."""
    s = Sizes(c)
    enc = encoder_output(c, s)
    fed = [s.start]
    out = []
    tok = int(torch.argmax(decoder_logits(c, s, enc, fed)[-1]))
    while True:
        if tok == s.eos:
            break
        out.append(tok)
        if len(fed) >= s.max_pos:
            break
        fed.append(tok)
        tok = int(torch.argmax(decoder_logits(c, s, enc, fed)[-1]))
    return torch.tensor(out, dtype=torch.float32)
