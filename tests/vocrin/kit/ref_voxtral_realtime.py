"""Torch reference of Voxtral realtime from given mel features: the causal convolution front (two
and one frames of left zero padding), transformer layers with NeoX rotary and a causal sliding
window, the final RMS norm and the projector stacking R frames; and greedy decoding where each
position's input is its token row plus its audio row and each layer's feed-forward norm is scaled
by 1 + ada(time embedding of the delay count)."""
import math

import torch
import torch.nn.functional as F

from reference import reference, lin


def key(c, k):
    return c.i("stt.voxtral_realtime." + k)


def rms(x, w, eps):
    return x * torch.rsqrt((x * x).mean(-1, keepdim=True) + eps) * w


def rotary(x, pos, base):
    """x [T, heads, hd]: dimension i turns with i + hd / 2 by pos * base^(-2i / hd)."""
    hd = x.shape[-1]
    half = hd // 2
    freq = base ** (-2.0 * torch.arange(half, dtype=torch.float64) / hd)
    ang = pos.to(torch.float64)[:, None] * freq[None, :]
    cos, sin = torch.cos(ang).float()[:, None, :], torch.sin(ang).float()[:, None, :]
    a, b = x[..., :half], x[..., half:]
    return torch.cat([a * cos - b * sin, a * sin + b * cos], dim=-1)


def encoder(c):
    """in.mel [mels, frames] -> audio rows [T_proj, H]."""
    mel = c.w("in.mel")
    H, hd, W = key(c, "encoder.n_heads"), key(c, "encoder.head_dim"), key(c, "encoder.sliding_window")
    eps, base = c.f("stt.voxtral_realtime.encoder.rms_norm_eps"), c.f("stt.voxtral_realtime.encoder.rope_theta")
    R = key(c, "projector.downsample_factor")
    x = F.gelu(F.conv1d(F.pad(mel[None], (2, 0)), c.w("enc.conv.0.weight"), c.w("enc.conv.0.bias")))
    x = F.gelu(F.conv1d(F.pad(x, (1, 0)), c.w("enc.conv.1.weight"), c.w("enc.conv.1.bias"), stride=2))[0].t()
    T = x.shape[0]
    pos = torch.arange(T)
    i, j = pos[:, None], pos[None, :]
    mask = torch.where((j <= i) & (i - j < W), 0.0, float("-inf"))
    for l in range(key(c, "encoder.n_layers")):
        p = f"enc.blocks.{l}."
        h = rms(x, c.w(p + "norm_attn.weight"), eps)
        q = lin(h, c.w(p + "attn.q.weight"), c.w(p + "attn.q.bias")).view(T, H, hd)
        k = lin(h, c.w(p + "attn.k.weight")).view(T, H, hd)
        v = lin(h, c.w(p + "attn.v.weight"), c.w(p + "attn.v.bias")).view(T, H, hd)
        q, k = rotary(q, pos, base), rotary(k, pos, base)
        s = torch.einsum("qhd,khd->hqk", q, k) / math.sqrt(hd) + mask
        o = torch.einsum("hqk,khd->qhd", torch.softmax(s, dim=-1), v).reshape(T, H * hd)
        x = x + lin(o, c.w(p + "attn.out.weight"), c.w(p + "attn.out.bias"))
        f = rms(x, c.w(p + "norm_ffn.weight"), eps)
        x = x + lin(F.silu(lin(f, c.w(p + "ffn.gate.weight"))) * lin(f, c.w(p + "ffn.up.weight")),
                    c.w(p + "ffn.down.weight"), c.w(p + "ffn.down.bias"))
    x = rms(x, c.w("enc.final_norm.weight"), eps)
    n = T // R
    x = x[:n * R].reshape(n, -1)
    return lin(F.gelu(lin(x, c.w("proj.linear_1.weight"))), c.w("proj.linear_2.weight"))


@reference("voxtral_realtime.encoder")
def _encoder(c):
    return encoder(c)


def time_embedding(c, n, H):
    f = c.w("dec.time_embed.inv_freq").to(torch.float64)
    a = n * f
    t = torch.zeros(H, dtype=torch.float64)
    t[:f.shape[0]] = torch.cos(a)
    t[f.shape[0]:2 * f.shape[0]] = torch.sin(a)
    return t.float()


def ffn_scales(c, n):
    H = key(c, "decoder.hidden_size")
    t = time_embedding(c, n, H)
    out = []
    for l in range(key(c, "decoder.n_layers")):
        p = f"dec.blocks.{l}."
        a = lin(F.gelu(lin(t, c.w(p + "ada.linear_1.weight"))), c.w(p + "ada.linear_2.weight"))
        out.append((1.0 + a) * c.w(p + "norm_ffn.weight"))
    return out


def decoder_logits(c, x, scales):
    """Logits of the last position of x [T, H]."""
    H, Hkv, hd = key(c, "decoder.n_heads"), key(c, "decoder.n_kv_heads"), key(c, "decoder.head_dim")
    eps, base = c.f("stt.voxtral_realtime.decoder.rms_norm_eps"), c.f("stt.voxtral_realtime.decoder.rope_theta")
    T = x.shape[0]
    pos = torch.arange(T)
    causal = torch.triu(torch.full((T, T), float("-inf")), diagonal=1)
    for l in range(key(c, "decoder.n_layers")):
        p = f"dec.blocks.{l}."
        h = rms(x, c.w(p + "norm_attn.weight"), eps)
        q = rotary(lin(h, c.w(p + "attn.q.weight")).view(T, H, hd), pos, base)
        k = rotary(lin(h, c.w(p + "attn.k.weight")).view(T, Hkv, hd), pos, base)
        v = lin(h, c.w(p + "attn.v.weight")).view(T, Hkv, hd)
        k, v = k.repeat_interleave(H // Hkv, dim=1), v.repeat_interleave(H // Hkv, dim=1)
        s = torch.einsum("qhd,khd->hqk", q, k) / math.sqrt(hd) + causal
        o = torch.einsum("hqk,khd->qhd", torch.softmax(s, dim=-1), v).reshape(T, H * hd)
        x = x + lin(o, c.w(p + "attn.o.weight"))
        f = rms(x, scales[l], eps)
        x = x + lin(F.silu(lin(f, c.w(p + "ffn.gate.weight"))) * lin(f, c.w(p + "ffn.up.weight")),
                    c.w(p + "ffn.down.weight"))
    x = rms(x[-1:], c.w("dec.output_norm.weight"), eps)
    return (x @ c.w("dec.token_embd.weight").transpose(0, 1))[0]


@reference("voxtral_realtime.greedy")
def _greedy(c):
    """Greedy tokens after in.prompt over the audio rows in.audio [n_audio, H]: one a position
    until the end id or the last audio row; at most cfg.steps."""
    audio = c.w("in.audio")
    emb = c.w("dec.token_embd.weight")
    ids = [int(t) for t in c.w("in.prompt").reshape(-1)]
    eos = c.i("tokenizer.ggml.eos_token_id")
    scales = ffn_scales(c, c.i("cfg.delay"))
    n_audio = audio.shape[0]
    out = []
    while len(out) < c.i("cfg.steps") and len(ids) <= n_audio:
        x = emb[torch.tensor(ids)] + audio[:len(ids)]
        t = int(torch.argmax(decoder_logits(c, x, scales)))
        if t == eos:
            break
        out.append(t)
        ids.append(t)
    return torch.tensor(out, dtype=torch.float32)
