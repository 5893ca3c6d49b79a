"""Torch reference of the Moonshine streaming network: the frame embedder stage by stage, the
sliding-window encoder, the adapter at a frame offset, decoder log-probabilities and greedy
decoding with the generation budget. Sizes come from the case's stt.moonshine_streaming.* keys."""
import math
import struct

import torch
import torch.nn.functional as F

from reference import reference, lin

K = "stt.moonshine_streaming."


def written(v):
    """The shortest decimal that reads back as the same float32: the value the file was written from."""
    want = struct.unpack("f", struct.pack("f", v))[0]
    for digits in range(1, 10):
        d = float("%.*g" % (digits, v))
        if struct.unpack("f", struct.pack("f", d))[0] == want:
            return d
    return v


def norm(x, w):
    return F.layer_norm(x, (w.shape[0],), w, None, 1e-5)


class Sizes:
    def __init__(self, c):
        self.E = c.i(K + "encoder.d_model")
        self.He = c.i(K + "encoder.n_heads")
        self.hde = c.i(K + "encoder.head_dim")
        self.D = c.i(K + "decoder.d_model")
        self.H = c.i(K + "decoder.n_heads")
        self.hd = c.i(K + "decoder.head_dim")
        self.F = c.i(K + "encoder.frame_len")
        self.windows = [int(v) for v in c.kv[K + "encoder.sliding_windows"]]
        self.rot = int(self.hd * written(c.f(K + "partial_rotary_factor", 0.8))) // 2 * 2
        self.pad = c.i(K + "pad_head_dim_to_multiple_of")
        self.theta = c.f(K + "rope_theta", 10000.0)
        self.eps = c.f(K + "cmvn_eps", 1e-6)
        self.enc_layers = c.i(K + "encoder.n_layers")
        self.dec_layers = c.i(K + "decoder.n_layers")
        self.eos = c.i(K + "eos_token_id")
        self.start = c.i(K + "decoder_start_token_id")
        self.max_pos = c.i(K + "decoder.max_position_embeddings")

    def padded(self, hd):
        m = self.pad
        return (hd + m - 1) // m * m if m > 0 else hd


def window_mask(T, left, right):
    """[T, T] additive: query q sees key k when 0 <= q - k < left or 0 < k - q < right."""
    q = torch.arange(T)[:, None]
    k = torch.arange(T)[None, :]
    seen = ((q - k >= 0) & (q - k < left)) | ((k - q > 0) & (k - q < right))
    return torch.zeros(seen.shape, dtype=torch.float32).masked_fill(~seen, float("-inf"))


def rotary(x, pos, s):
    """x [T, H, hd]: pairs (2i, 2i + 1) of the first rot dimensions turned by pos * theta^(-2i / rot)."""
    half = s.rot // 2
    if half == 0:
        return x
    freq = s.theta ** (-2.0 * torch.arange(half, dtype=torch.float64) / s.rot)
    ang = pos.to(torch.float64)[:, None] * freq[None, :]
    cos, sin = torch.cos(ang).float()[:, None, :], torch.sin(ang).float()[:, None, :]
    out = x.clone()
    a, b = x[..., 0:s.rot:2], x[..., 1:s.rot:2]
    out[..., 0:s.rot:2] = a * cos - b * sin
    out[..., 1:s.rot:2] = a * sin + b * cos
    return out


def attention(q, k, v, s, mask=None):
    """q [Tq, H, hd], k and v [Tk, H, hd]; heads zero-padded, scaled by the unpadded width."""
    hd = int(q.shape[-1])
    pad = s.padded(hd) - hd
    q, k, v = (F.pad(t, (0, pad)).transpose(0, 1) for t in (q, k, v))
    scores = q @ k.transpose(-1, -2) / math.sqrt(hd)
    if mask is not None:
        scores = scores + mask
    o = (torch.softmax(scores, dim=-1) @ v)[..., :hd]
    return o.transpose(0, 1).reshape(q.shape[1], -1)


def embedder(c, s, stages):
    audio = c.w("in.audio")
    x = audio.view(-1, s.F)
    mean = x.mean(dim=-1, keepdim=True)
    var = ((x - mean) ** 2).mean(dim=-1, keepdim=True)
    x = (x - mean) / torch.sqrt(var + s.eps)
    stages["cmvn"] = x
    z = torch.exp(c.w("enc.embedder.comp.log_k")) * x
    x = torch.log(z + torch.sqrt(z * z + 1.0))  # asinh(z)
    stages["comp"] = x
    x = F.silu(lin(x, c.w("enc.embedder.linear.weight")))
    stages["linear"] = x
    y = F.conv1d(F.pad(x.transpose(0, 1)[None], (4, 0)), c.w("enc.embedder.conv1.weight"),
                 c.w("enc.embedder.conv1.bias"), stride=2)
    y = F.silu(y)
    stages["conv1"] = y[0].transpose(0, 1)
    y = F.conv1d(F.pad(y, (4, 0)), c.w("enc.embedder.conv2.weight"), c.w("enc.embedder.conv2.bias"), stride=2)
    stages["conv2"] = y[0].transpose(0, 1)
    return stages["conv2"]


def encoder(c, s, stages):
    return layers(c, s, embedder(c, s, stages), stages)


def layers(c, s, x, stages):
    """The sliding-window layers and the final norm over embedded frames x [T, E]."""
    T = x.shape[0]
    for i in range(s.enc_layers):
        p = f"enc.blocks.{i}."
        mask = window_mask(T, s.windows[2 * i], s.windows[2 * i + 1])
        stages[f"mask{i}"] = mask
        h = norm(x, c.w(p + "norm_attn.weight"))
        q, k, v = (lin(h, c.w(p + f"attn.{n}.weight")).view(T, s.He, s.hde) for n in "qkv")
        x = x + lin(attention(q, k, v, s, mask), c.w(p + "attn.out.weight"))
        h = norm(x, c.w(p + "norm_ffn.weight"))
        x = x + lin(F.gelu(lin(h, c.w(p + "ffn.fc1.weight"), c.w(p + "ffn.fc1.bias"))),
                    c.w(p + "ffn.fc2.weight"), c.w(p + "ffn.fc2.bias"))
        stages[f"block{i}"] = x
    stages["final"] = norm(x, c.w("enc.final_norm.weight"))
    return stages["final"]


def adapter(c, s, frames, first):
    pos = torch.arange(first, first + frames.shape[0])
    x = frames + c.w("adapter.pos_emb.weight")[pos]
    proj = c.w("adapter.proj.weight")
    return lin(x, proj) if proj is not None else x


def gated(x, c, p):
    y = lin(x, c.w(p + "ffn.fc1.weight"), c.w(p + "ffn.fc1.bias"))
    f = y.shape[-1] // 2
    return lin(F.silu(y[..., f:]) * y[..., :f], c.w(p + "ffn.fc2.weight"), c.w(p + "ffn.fc2.bias"))


def decoder_logits(c, s, cross, tokens):
    """Raw logits [S, V] of a token sequence at positions 0 .. S-1 over the adapted frames."""
    S = len(tokens)
    x = c.w("dec.token_embd.weight")[torch.tensor(tokens, dtype=torch.long)]
    pos = torch.arange(S)
    mask = torch.full((S, S), float("-inf")).triu(1)
    T = cross.shape[0]
    for i in range(s.dec_layers):
        p = f"dec.blocks.{i}."
        h = norm(x, c.w(p + "norm_self.weight"))
        q, k, v = (lin(h, c.w(p + f"self_attn.{n}.weight")).view(S, s.H, s.hd) for n in "qkv")
        x = x + lin(attention(rotary(q, pos, s), rotary(k, pos, s), v, s, mask), c.w(p + "self_attn.out.weight"))
        h = norm(x, c.w(p + "norm_cross.weight"))
        q = lin(h, c.w(p + "cross_attn.q.weight")).view(S, s.H, s.hd)
        k = lin(cross, c.w(p + "cross_attn.k.weight")).view(T, s.H, s.hd)
        v = lin(cross, c.w(p + "cross_attn.v.weight")).view(T, s.H, s.hd)
        x = x + lin(attention(q, k, v, s), c.w(p + "cross_attn.out.weight"))
        x = x + gated(norm(x, c.w(p + "norm_ffn.weight")), c, p)
    return lin(norm(x, c.w("dec.final_norm.weight")), c.w("dec.lm_head.weight"))


def adapted(c, s):
    return adapter(c, s, encoder(c, s, {}), 0)


@reference("moonshine_streaming.stage")
def _stage(c):
    """One named stage: cmvn, comp, linear, conv1, conv2, mask<i>, block<i> or final."""
    s = Sizes(c)
    stages = {}
    encoder(c, s, stages)
    return stages[c.kv["cfg.stage"]]


@reference("moonshine_streaming.adapter")
def _adapter(c):
    """The adapter over the case's frames from the absolute frame cfg.first on."""
    s = Sizes(c)
    return adapter(c, s, c.w("in.frames"), c.i("cfg.first"))


@reference("moonshine_streaming.decoder")
def _decoder(c):
    s = Sizes(c)
    tokens = [int(t) for t in c.w("in.tokens").tolist()]
    return torch.log_softmax(decoder_logits(c, s, adapted(c, s), tokens), dim=-1)


@reference("moonshine_streaming.greedy")
def _greedy(c):
    """Greedy tokens from the start token until the end token or the budget of the run."""
    s = Sizes(c)
    cross = adapted(c, s)
    T = cross.shape[0]
    budget = min(T * 4 * s.F * 13 // 32000 + 24, s.max_pos)
    fed = [s.start]
    out = []
    while True:
        tok = int(torch.argmax(decoder_logits(c, s, cross, fed)[-1]))
        if tok == s.eos:
            break
        out.append(tok)
        if len(fed) >= budget:
            break
        fed.append(tok)
    return torch.tensor(out, dtype=torch.float32)
