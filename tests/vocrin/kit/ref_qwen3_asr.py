"""Torch reference of Qwen3-ASR: the convolution front over chunks of the mel, positions restarting
per chunk, the encoder blocks, post norm and projector; and greedy decoding of the chat prompt with
the audio rows in place of its placeholders (rotary written out, key/value heads repeated, tied
head). Weights are the case's tensors; sizes come from its stt.qwen3_asr.* keys."""
import math

import torch
import torch.nn.functional as F

from reference import reference, lin


def key(c, k):
    return c.i("stt.qwen3_asr." + k)


def positions(width, rows):
    half = width // 2
    inc = math.log(10000.0) / (half - 1)
    j = torch.arange(half, dtype=torch.float64)
    p = torch.arange(rows, dtype=torch.float64)[:, None]
    a = p * torch.exp(-inc * j)[None, :]
    return torch.cat([torch.sin(a), torch.cos(a)], dim=1).float()


def encoder(c):
    d, H = key(c, "encoder.d_model"), key(c, "encoder.n_heads")
    L, w = key(c, "encoder.n_layers"), 2 * key(c, "encoder.n_window")
    mel = c.w("in.mel")  # [F, frames]
    frames = mel.shape[1]
    n_chunks = (frames + w - 1) // w
    padded = F.pad(mel, (0, n_chunks * w - frames))
    x = torch.stack([padded[:, k * w:(k + 1) * w] for k in range(n_chunks)])[:, None]  # [N, 1, F, w]
    for i in range(3):
        x = F.gelu(F.conv2d(x, c.w(f"enc.conv.{i}.weight"), c.w(f"enc.conv.{i}.bias"), stride=2, padding=1))
    N, C, F3, T = x.shape
    x = x.permute(0, 3, 1, 2).reshape(N, T, C * F3)
    x = lin(x, c.w("enc.conv_out.weight")) + positions(d, T)[None]
    x = x.reshape(N * T, d)

    def halve(n):
        return (n + 1) // 2

    last = frames - (n_chunks - 1) * w
    T_enc = (n_chunks - 1) * T + halve(halve(halve(last)))
    x = x[:T_enc]
    hd = d // H
    for l in range(L):
        p = f"enc.blocks.{l}."
        h = F.layer_norm(x, (d,), c.w(p + "norm_attn.weight"), c.w(p + "norm_attn.bias"), 1e-5)
        q = lin(h, c.w(p + "attn.q.weight"), c.w(p + "attn.q.bias")).view(-1, H, hd).transpose(0, 1)
        k = lin(h, c.w(p + "attn.k.weight"), c.w(p + "attn.k.bias")).view(-1, H, hd).transpose(0, 1)
        v = lin(h, c.w(p + "attn.v.weight"), c.w(p + "attn.v.bias")).view(-1, H, hd).transpose(0, 1)
        a = torch.softmax(q @ k.transpose(-1, -2) / math.sqrt(hd), dim=-1) @ v
        x = x + lin(a.transpose(0, 1).reshape(-1, d), c.w(p + "attn.out.weight"), c.w(p + "attn.out.bias"))
        h = F.layer_norm(x, (d,), c.w(p + "norm_ffn.weight"), c.w(p + "norm_ffn.bias"), 1e-5)
        x = x + lin(F.gelu(lin(h, c.w(p + "ffn.fc1.weight"), c.w(p + "ffn.fc1.bias"))), c.w(p + "ffn.fc2.weight"),
                    c.w(p + "ffn.fc2.bias"))
    x = F.layer_norm(x, (d,), c.w("enc.ln_post.weight"), c.w("enc.ln_post.bias"), 1e-5)
    x = F.gelu(lin(x, c.w("enc.proj1.weight"), c.w("enc.proj1.bias")))
    return lin(x, c.w("enc.proj2.weight"), c.w("enc.proj2.bias"))


@reference("qwen3_asr.encoder")
def qwen3_encoder(c):
    return encoder(c)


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


def decoder_logits(c, x):
    H, Hkv, hd = key(c, "decoder.n_heads"), key(c, "decoder.n_kv_heads"), key(c, "decoder.head_dim")
    eps, base = c.f("stt.qwen3_asr.decoder.rms_norm_eps"), c.f("stt.qwen3_asr.decoder.rope_theta")
    T = x.shape[0]
    pos = torch.arange(T)
    causal = torch.triu(torch.full((T, T), float("-inf")), diagonal=1)
    for l in range(key(c, "decoder.n_layers")):
        p = f"dec.blocks.{l}."
        h = rms(x, c.w(p + "norm_attn.weight"), eps)
        q = rms(lin(h, c.w(p + "attn.q.weight")).view(T, H, hd), c.w(p + "attn.q_norm.weight"), eps)
        k = rms(lin(h, c.w(p + "attn.k.weight")).view(T, Hkv, hd), c.w(p + "attn.k_norm.weight"), eps)
        v = lin(h, c.w(p + "attn.v.weight")).view(T, Hkv, hd)
        q, k = rotary(q, pos, base), rotary(k, pos, base)
        k, v = k.repeat_interleave(H // Hkv, dim=1), v.repeat_interleave(H // Hkv, dim=1)
        s = torch.einsum("qhd,khd->hqk", q, k) / math.sqrt(hd) + causal
        o = torch.einsum("hqk,khd->qhd", torch.softmax(s, dim=-1), v).reshape(T, H * hd)
        x = x + lin(o, c.w(p + "attn.o.weight"))
        f = rms(x, c.w(p + "norm_ffn.weight"), eps)
        x = x + lin(F.silu(lin(f, c.w(p + "ffn.gate.weight"))) * lin(f, c.w(p + "ffn.up.weight")),
                    c.w(p + "ffn.down.weight"))
    x = rms(x[-1:], c.w("dec.output_norm.weight"), eps)
    return (x @ c.w("dec.token_embd.weight").transpose(0, 1))[0]


@reference("qwen3_asr.greedy")
def qwen3_greedy(c):
    """Greedy tokens after in.prompt, the audio rows at in.audio_at onward; at most cfg.steps."""
    enc = encoder(c)
    emb = c.w("dec.token_embd.weight")
    ids = [int(t) for t in c.w("in.prompt").reshape(-1)]
    at = c.i("cfg.audio_at")
    eos = c.i("tokenizer.ggml.eos_token_id")
    out = []
    for _ in range(c.i("cfg.steps")):
        x = emb[torch.tensor(ids)].clone()
        x[at:at + enc.shape[0]] = enc
        t = int(torch.argmax(decoder_logits(c, x)))
        out.append(t)
        if t == eos:
            break
        ids.append(t)
    return torch.tensor(out, dtype=torch.float32)
