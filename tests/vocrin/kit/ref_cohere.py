"""Torch reference of the Cohere network from given mel features: the convolutional pre-encode,
conformer layers with relative-position attention and the unfolded batch norm, the projection to
the decoder width, the decoder's log-probabilities and greedy decoding from a prompt. Weights are
the case's tensors; sizes come from its stt.cohere.* keys."""
import math

import torch
import torch.nn.functional as F

from reference import reference, lin, ln


class Sizes:
    def __init__(self, c):
        self.d = c.i("stt.cohere.encoder.d_model")
        self.h = c.i("stt.cohere.encoder.n_heads")
        self.k = c.i("stt.cohere.encoder.conv_kernel")
        self.enc_layers = c.i("stt.cohere.encoder.n_layers")
        self.H = c.i("stt.cohere.decoder.hidden_size")
        self.dec_heads = c.i("stt.cohere.decoder.n_heads")
        self.dec_layers = c.i("stt.cohere.decoder.n_layers")
        self.relu = c.kv["stt.cohere.decoder.activation"] == "relu"
        self.eos = c.i("tokenizer.ggml.eos_token_id")


def pos_table(T, d):
    """Rows for relative positions T-1 down to -(T-1): sin at even columns, cos at odd ones."""
    pos = torch.arange(T - 1, -T, -1, dtype=torch.float32)[:, None]
    inv = torch.exp(-9.2103405 * torch.arange(0, d // 2 * 2, 2, dtype=torch.float32) / d)
    out = torch.zeros(2 * T - 1, d)
    out[:, 0:d // 2 * 2:2] = torch.sin(pos * inv)
    out[:, 1:d // 2 * 2:2] = torch.cos(pos * inv)
    return out


def pre_encode(c, mel):
    """mel [T, 128] -> [T', d]."""
    p = "enc.pre_encode."
    x = mel[None, None]  # [1, 1, T, F]
    x = F.relu(F.conv2d(x, c.w(p + "conv.0.weight"), c.w(p + "conv.0.bias"), stride=2, padding=1))
    for dw, pw in (("2", "3"), ("5", "6")):
        ch = x.shape[1]
        x = F.conv2d(x, c.w(p + f"conv.{dw}.weight"), c.w(p + f"conv.{dw}.bias"), stride=2, padding=1, groups=ch)
        x = F.relu(F.conv2d(x, c.w(p + f"conv.{pw}.weight"), c.w(p + f"conv.{pw}.bias")))
    _, C, T, Fq = x.shape
    x = x[0].transpose(0, 1).reshape(T, C * Fq)
    return lin(x, c.w(p + "out.weight"), c.w(p + "out.bias"))


def feed_forward(c, x, p):
    h = ln(x, c.w(p[0] + "weight"), c.w(p[0] + "bias"))
    h = lin(F.silu(lin(h, c.w(p[1] + "linear1.weight"), c.w(p[1] + "linear1.bias"))),
            c.w(p[1] + "linear2.weight"), c.w(p[1] + "linear2.bias"))
    return x + 0.5 * h


def rel_attention(c, x, pos, s, p):
    T = x.shape[0]
    hd = s.d // s.h
    q = lin(x, c.w(p + "attn.linear_q.weight"), c.w(p + "attn.linear_q.bias")).view(T, s.h, hd).transpose(0, 1)
    k = lin(x, c.w(p + "attn.linear_k.weight"), c.w(p + "attn.linear_k.bias")).view(T, s.h, hd).transpose(0, 1)
    v = lin(x, c.w(p + "attn.linear_v.weight"), c.w(p + "attn.linear_v.bias")).view(T, s.h, hd).transpose(0, 1)
    r = lin(pos, c.w(p + "attn.linear_pos.weight")).view(2 * T - 1, s.h, hd).transpose(0, 1)  # [h, L, hd]
    qu = q + c.w(p + "attn.pos_bias_u")[:, None, :]
    qv = q + c.w(p + "attn.pos_bias_v")[:, None, :]
    ac = qu @ k.transpose(-1, -2)
    full = qv @ r.transpose(-1, -2)  # [h, T, L]
    idx = T - 1 + torch.arange(T)[None, :] - torch.arange(T)[:, None]  # row of position i - j
    bd = torch.gather(full, 2, idx.expand(s.h, T, T))
    w = torch.softmax((ac + bd) / math.sqrt(hd), dim=-1)
    out = (w @ v).transpose(0, 1).reshape(T, s.d)
    return lin(out, c.w(p + "attn.linear_out.weight"), c.w(p + "attn.linear_out.bias"))


def conv_module(c, x, s, p):
    d = s.d
    y = x.transpose(0, 1)[None]  # [1, d, T]
    y = F.glu(F.conv1d(y, c.w(p + "conv.pointwise1.weight"), c.w(p + "conv.pointwise1.bias")), dim=1)
    y = F.conv1d(F.pad(y, ((s.k - 1) // 2, (s.k - 1) // 2)), c.w(p + "conv.depthwise.weight"),
                 c.w(p + "conv.depthwise.bias"), groups=d)
    y = F.batch_norm(y, c.w(p + "conv.bn.running_mean"), c.w(p + "conv.bn.running_var"), c.w(p + "conv.bn.weight"),
                     c.w(p + "conv.bn.bias"), False, 0.0, 1e-5)
    y = F.conv1d(F.silu(y), c.w(p + "conv.pointwise2.weight"), c.w(p + "conv.pointwise2.bias"))
    return y[0].transpose(0, 1)


def encoder(c, s, proj="enc_dec_proj"):
    """The conformer layers after the pre-encode, then the projection `proj` when it is not None."""
    x = pre_encode(c, c.w("in.mel").transpose(0, 1))
    pos = pos_table(x.shape[0], s.d)
    for i in range(s.enc_layers):
        p = f"enc.blocks.{i}."
        x = feed_forward(c, x, (p + "norm_ff1.", p + "ff1."))
        x = x + rel_attention(c, ln(x, c.w(p + "norm_attn.weight"), c.w(p + "norm_attn.bias")), pos, s, p)
        x = x + conv_module(c, ln(x, c.w(p + "norm_conv.weight"), c.w(p + "norm_conv.bias")), s, p)
        x = feed_forward(c, x, (p + "norm_ff2.", p + "ff2."))
        x = ln(x, c.w(p + "norm_out.weight"), c.w(p + "norm_out.bias"))
    return x if proj is None else lin(x, c.w(proj + ".weight"), c.w(proj + ".bias"))


def attention(q, k, v, heads, mask=None):
    Tq, E = q.shape
    hd = E // heads
    q, k, v = (t.view(t.shape[0], heads, hd).transpose(0, 1) for t in (q, k, v))
    scores = q @ k.transpose(-1, -2) / math.sqrt(hd)
    if mask is not None:
        scores = scores + mask
    return (torch.softmax(scores, dim=-1) @ v).transpose(0, 1).reshape(Tq, E)


COHERE_NAMES = {"block": "dec.blocks.", "norm1": "norm_self", "norm2": "norm_cross", "norm3": "norm_ff",
                "out": "out", "up": "ff.dense_in", "down": "ff.dense_out", "final": "dec.final_norm",
                "head": "dec.embed.token.weight", "head_bias": "head.bias"}


def decoder_logits(c, s, enc, tokens, names=COHERE_NAMES):
    """Raw logits [n, V] of a token sequence at positions 0 .. n-1."""
    nm = names
    n = len(tokens)
    E = c.w("dec.embed.token.weight")
    x = E[torch.tensor(tokens, dtype=torch.long)] + c.w("dec.embed.pos_enc")[:n]
    x = ln(x, c.w("dec.embed.norm.weight"), c.w("dec.embed.norm.bias"))
    mask = torch.full((n, n), float("-inf")).triu(1)
    for i in range(s.dec_layers):
        p = f"{nm['block']}{i}."

        def proj(name, t):
            return lin(t, c.w(p + name + ".weight"), c.w(p + name + ".bias"))

        def norm(which, t):
            return ln(t, c.w(p + nm[which] + ".weight"), c.w(p + nm[which] + ".bias"))

        h = norm("norm1", x)
        x = x + proj("self_attn." + nm["out"], attention(proj("self_attn.q", h), proj("self_attn.k", h),
                                                         proj("self_attn.v", h), s.dec_heads, mask))
        h = norm("norm2", x)
        x = x + proj("cross_attn." + nm["out"], attention(proj("cross_attn.q", h), proj("cross_attn.k", enc),
                                                          proj("cross_attn.v", enc), s.dec_heads))
        h = proj(nm["up"], norm("norm3", x))
        x = x + proj(nm["down"], F.relu(h) if s.relu else F.silu(h))
    x = ln(x, c.w(nm["final"] + ".weight"), c.w(nm["final"] + ".bias"))
    return x @ c.w(nm["head"]).transpose(0, 1) + c.w(nm["head_bias"])


@reference("cohere.encoder")
def _encoder(c):
    return encoder(c, Sizes(c))


@reference("cohere.decoder")
def _decoder(c):
    s = Sizes(c)
    tokens = [int(t) for t in c.w("in.tokens").tolist()]
    given = c.w("in.encoder_out")  # the encoder output under test, when the case carries it
    enc = given if given is not None else encoder(c, s)
    return torch.log_softmax(decoder_logits(c, s, enc, tokens), dim=-1)


@reference("cohere.greedy")
def _greedy(c):
    """Greedy tokens after the prompt until the end token or cfg.max_new tokens."""
    s = Sizes(c)
    enc = encoder(c, s)
    fed = [int(t) for t in c.w("in.tokens").tolist()]
    out = []
    for _ in range(c.i("cfg.max_new")):
        tok = int(torch.argmax(decoder_logits(c, s, enc, fed)[-1]))
        if tok == s.eos:
            break
        out.append(tok)
        fed.append(tok)
    return torch.tensor(out, dtype=torch.float32)
