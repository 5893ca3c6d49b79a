"""Torch reference of Granite Speech from stacked features in.feat [T, 2 x mels]: the conformer
encoder (block-local attention with Shaw relative positions, eval-mode BatchNorm1d, the CTC bypass
after block n_layers / 2, block outputs kept for cat_hidden_layers), the windowed Q-Former (the
learned queries normed before the blocks, zero frames padding the last window, exact GELU) and the
Granite decoder (embedding, attention, residual and logits multipliers, NeoX rotary, grouped
key/value heads, SwiGLU), greedily decoded after in.prefix, the audio rows and in.suffix."""
import importlib.util
import math
import os

import torch
import torch.nn.functional as F

from reference import reference, lin, ln

_here = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location("ref_causal_lm_for_granite", os.path.join(_here, "ref_causal_lm.py"))
rl = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(rl)

E = "stt.granite.encoder."
P = "stt.granite.projector."
D = "stt.granite.decoder."


def w2(c, p, n):
    return c.w(p + n + ".weight"), c.w(p + n + ".bias")


def encoder(c):
    H, hd, C = c.i(E + "n_heads"), c.i(E + "head_dim"), c.i(E + "context_size")
    M, k, L = c.i(E + "max_pos_emb"), c.i(E + "conv_kernel_size"), c.i(E + "n_layers")
    cat = [int(v) for v in c.kv.get(E + "cat_hidden_layers", [])]
    A = H * hd

    def ff(p, x, n):
        h = ln(x, *w2(c, p, "norm_" + n))
        return x + 0.5 * lin(F.silu(lin(h, *w2(c, p, n + ".up"))), *w2(c, p, n + ".down"))

    def attention(p, x):
        T = x.shape[0]
        nb = (T + C - 1) // C
        n = F.pad(ln(x, *w2(c, p, "norm_attn")), (0, 0, 0, nb * C - T))
        q = lin(n, c.w(p + "attn.q.weight")).view(nb, C, H, hd).transpose(1, 2)
        kv = lin(n, c.w(p + "attn.kv.weight"))
        kk = kv[:, :A].reshape(nb, C, H, hd).transpose(1, 2)
        v = kv[:, A:].reshape(nb, C, H, hd).transpose(1, 2)
        i = torch.arange(C)
        rows = M + torch.clamp(i[:, None] - i[None, :], -C, C)
        # Scores against every table row, then each (query, key) pair's row picked.
        qt = q @ c.w(p + "attn.rel_pos_emb.weight").transpose(0, 1)  # [nb, H, C, 2P + 1]
        s = q @ kk.transpose(-1, -2) + torch.gather(qt, -1, rows.expand(nb, H, C, C))
        key_at = torch.arange(nb * C).view(nb, 1, 1, C)
        s = (s / math.sqrt(hd)).masked_fill(key_at >= T, float("-inf"))
        out = (torch.softmax(s, -1) @ v).transpose(1, 2).reshape(nb * C, A)[:T]
        return lin(out, *w2(c, p, "attn.out"))

    def conv(p, x):
        Ech = c.w(p + "conv.bn.weight").shape[0]
        pw1 = c.w(p + "conv.pointwise1.weight").reshape(2 * Ech, -1)
        y = lin(ln(x, *w2(c, p, "norm_conv")), pw1, c.w(p + "conv.pointwise1.bias"))
        y = (y[:, :Ech] * torch.sigmoid(y[:, Ech:])).t()[None]
        y = F.conv1d(y, c.w(p + "conv.depthwise.weight").reshape(Ech, 1, k), padding=(k - 1) // 2, groups=Ech)
        y = F.batch_norm(y, c.w(p + "conv.bn.running_mean"), c.w(p + "conv.bn.running_var"),
                         c.w(p + "conv.bn.weight"), c.w(p + "conv.bn.bias"), training=False, eps=1e-5)
        pw2 = c.w(p + "conv.pointwise2.weight").reshape(x.shape[1], Ech)
        return lin(F.silu(y)[0].t(), pw2, c.w(p + "conv.pointwise2.bias"))

    x = lin(c.w("in.feat"), *w2(c, "enc.", "input_linear"))
    kept = []
    for b in range(L):
        p = "enc.blocks.%d." % b
        x = ff(p, x, "ff1")
        x = x + attention(p, x)
        x = x + conv(p, x)
        x = ln(ff(p, x, "ff2"), *w2(c, p, "norm_post"))
        if b + 1 in cat:
            kept.append(x)
        if b + 1 == L // 2:
            x = x + lin(torch.softmax(lin(x, *w2(c, "enc.", "ctc_proj")), -1), *w2(c, "enc.", "ctc_bypass"))
    return torch.cat(kept + [x], dim=-1)


def projector(c, enc):
    ws, ds = c.i("stt.granite.window_size"), c.i("stt.granite.downsample_rate")
    H, eps = c.i(P + "n_heads"), c.f(P + "layer_norm_eps")
    q = ws // ds
    T, R = enc.shape
    W = (T + ws - 1) // ws
    frames = F.pad(enc, (0, 0, 0, W * ws - T)).view(W, ws, R)
    base = ln(c.w("proj.query").reshape(3, -1), *w2(c, "proj.qformer.", "final_norm"), eps)
    h = base.repeat(q // 3, 1)[None].expand(W, q, base.shape[-1])
    Q = h.shape[-1]
    hd = Q // H

    def attend(qx, kx, vx):
        def split(t):
            return t.view(t.shape[0], t.shape[1], H, hd).transpose(1, 2)
        s = split(qx) @ split(kx).transpose(-1, -2) / math.sqrt(hd)
        return (torch.softmax(s, -1) @ split(vx)).transpose(1, 2).reshape(qx.shape[0], qx.shape[1], Q)

    nb = 0
    while c.w("proj.qformer.blocks.%d.norm_ffn.weight" % nb) is not None:
        p = "proj.qformer.blocks.%d." % nb
        sa = attend(lin(h, *w2(c, p, "self_attn.q")), lin(h, *w2(c, p, "self_attn.k")), lin(h, *w2(c, p, "self_attn.v")))
        h = ln(lin(sa, *w2(c, p, "self_attn.out")) + h, *w2(c, p, "norm_self_attn"), eps)
        ca = attend(lin(h, *w2(c, p, "cross_attn.q")), lin(frames, *w2(c, p, "cross_attn.k")),
                    lin(frames, *w2(c, p, "cross_attn.v")))
        h = ln(lin(ca, *w2(c, p, "cross_attn.out")) + h, *w2(c, p, "norm_cross_attn"), eps)
        f = lin(F.gelu(lin(h, *w2(c, p, "ffn.up"))), *w2(c, p, "ffn.down"))
        h = ln(f + h, *w2(c, p, "norm_ffn"), eps)
        nb += 1
    return lin(h.reshape(W * q, Q), *w2(c, "proj.", "linear"))


def decoder_logits(c, x):
    """Logits of the last position of the embedded prompt x [T, d] (already scaled)."""
    H, Hkv, hd = c.i(D + "n_heads"), c.i(D + "n_kv_heads"), c.i(D + "head_dim")
    eps, base = c.f(D + "rms_norm_eps"), c.f(D + "rope_theta")
    att, res = c.f(D + "attention_multiplier"), c.f(D + "residual_multiplier")
    T = x.shape[0]
    pos = torch.arange(T)
    causal = torch.triu(torch.full((T, T), float("-inf")), diagonal=1)
    for l in range(c.i(D + "n_layers")):
        p = f"dec.blocks.{l}."
        h = rl.rms(x, c.w(p + "norm_attn.weight"), eps)
        q = lin(h, c.w(p + "attn.q.weight")).view(T, H, hd)
        k = lin(h, c.w(p + "attn.k.weight")).view(T, Hkv, hd)
        v = lin(h, c.w(p + "attn.v.weight")).view(T, Hkv, hd)
        q, k = rl.rotary(q, pos, base), rl.rotary(k, pos, base)
        k, v = k.repeat_interleave(H // Hkv, dim=1), v.repeat_interleave(H // Hkv, dim=1)
        s = torch.einsum("qhd,khd->hqk", q, k) * att + causal
        o = torch.einsum("hqk,khd->qhd", torch.softmax(s, dim=-1), v).reshape(T, H * hd)
        x = x + res * lin(o, c.w(p + "attn.o.weight"))
        f = rl.rms(x, c.w(p + "norm_ffn.weight"), eps)
        x = x + res * lin(F.silu(lin(f, c.w(p + "ffn.gate.weight"))) * lin(f, c.w(p + "ffn.up.weight")),
                          c.w(p + "ffn.down.weight"))
    x = rl.rms(x[-1:], c.w("dec.output_norm.weight"), eps)
    head = c.w("dec.output.weight")
    if head is None:
        head = c.w("dec.token_embd.weight")
    return (x @ head.transpose(0, 1))[0] / c.f(D + "logits_scaling")


@reference("granite_speech.encoder")
def _encoder(c):
    return encoder(c)


@reference("granite_speech.audio")
def _audio(c):
    return projector(c, encoder(c))


@reference("granite_speech.greedy")
def _greedy(c):
    """Greedy tokens after in.prefix, the audio rows, in.suffix; at most cfg.steps, the end id included."""
    audio = projector(c, encoder(c))
    emb = c.w("dec.token_embd.weight")
    mult = c.f(D + "embedding_multiplier")
    prefix = [int(t) for t in c.w("in.prefix").reshape(-1)]
    tail = [int(t) for t in c.w("in.suffix").reshape(-1)]
    eos = c.i("tokenizer.ggml.eos_token_id")
    out = []
    for _ in range(c.i("cfg.steps")):
        x = torch.cat([emb[torch.tensor(prefix, dtype=torch.long)], audio, emb[torch.tensor(tail, dtype=torch.long)]]) * mult
        t = int(torch.argmax(decoder_logits(c, x)))
        out.append(t)
        if t == eos:
            break
        tail.append(t)
    return torch.tensor(out, dtype=torch.float32)
