"""Torch reference of Voxtral: one window of mel through the two convolutions, the learned
positions, the encoder blocks (keys without bias) and the final norm, the adapter stacking
frames into audio tokens; and greedy decoding of the prompt with the audio rows in place of its
placeholders and the untied output projection. Sizes come from the case's stt.voxtral.* keys."""
import math

import torch
import torch.nn.functional as F

from reference import reference, lin
import ref_qwen3_asr as qwen


def key(c, k):
    return c.i("stt.voxtral." + k)


def window(c, mel):
    """mel [mels, T] -> audio tokens [Q, h]."""
    d, H, L = key(c, "encoder.d_model"), key(c, "encoder.n_heads"), key(c, "encoder.n_layers")
    ds = key(c, "projector.downsample_factor")
    x = F.gelu(F.conv1d(mel[None], c.w("enc.conv.0.weight"), c.w("enc.conv.0.bias"), padding=1))
    x = F.gelu(F.conv1d(x, c.w("enc.conv.1.weight"), c.w("enc.conv.1.bias"), stride=2, padding=1))[0].t()
    x = x + c.w("enc.pos_emb.weight")
    hd = d // H
    for l in range(L):
        p = f"enc.blocks.{l}."
        h = F.layer_norm(x, (d,), c.w(p + "norm_attn.weight"), c.w(p + "norm_attn.bias"), 1e-5)
        q = lin(h, c.w(p + "attn.q.weight"), c.w(p + "attn.q.bias")).view(-1, H, hd).transpose(0, 1)
        k = lin(h, c.w(p + "attn.k.weight")).view(-1, H, hd).transpose(0, 1)
        v = lin(h, c.w(p + "attn.v.weight"), c.w(p + "attn.v.bias")).view(-1, H, hd).transpose(0, 1)
        a = torch.softmax(q @ k.transpose(-1, -2) / math.sqrt(hd), dim=-1) @ v
        x = x + lin(a.transpose(0, 1).reshape(-1, d), c.w(p + "attn.out.weight"), c.w(p + "attn.out.bias"))
        h = F.layer_norm(x, (d,), c.w(p + "norm_ffn.weight"), c.w(p + "norm_ffn.bias"), 1e-5)
        x = x + lin(F.gelu(lin(h, c.w(p + "ffn.fc1.weight"), c.w(p + "ffn.fc1.bias"))), c.w(p + "ffn.fc2.weight"),
                    c.w(p + "ffn.fc2.bias"))
    x = F.layer_norm(x, (d,), c.w("enc.ln_post.weight"), c.w("enc.ln_post.bias"), 1e-5)
    x = x.reshape(x.shape[0] // ds, d * ds)
    return lin(F.gelu(lin(x, c.w("proj.linear_1.weight"))), c.w("proj.linear_2.weight"))


def audio_tokens(c):
    mel = c.w("in.mel")  # [mels, frames]
    F_ = c.i("cfg.frames")
    n = c.i("cfg.windows")
    return torch.cat([window(c, mel[:, i * F_:(i + 1) * F_]) for i in range(n)])


@reference("voxtral.encoder")
def voxtral_encoder(c):
    return audio_tokens(c)


def logits(c, x):
    H, Hkv, hd = key(c, "decoder.n_heads"), key(c, "decoder.n_kv_heads"), key(c, "decoder.head_dim")
    eps, base = c.f("stt.voxtral.decoder.rms_norm_eps"), c.f("stt.voxtral.decoder.rope_theta")
    T = x.shape[0]
    pos = torch.arange(T)
    causal = torch.triu(torch.full((T, T), float("-inf")), diagonal=1)
    for l in range(key(c, "decoder.n_layers")):
        p = f"dec.blocks.{l}."
        h = qwen.rms(x, c.w(p + "norm_attn.weight"), eps)
        q = qwen.rotary(lin(h, c.w(p + "attn.q.weight")).view(T, H, hd), pos, base)
        k = qwen.rotary(lin(h, c.w(p + "attn.k.weight")).view(T, Hkv, hd), pos, base)
        v = lin(h, c.w(p + "attn.v.weight")).view(T, Hkv, hd)
        k, v = k.repeat_interleave(H // Hkv, dim=1), v.repeat_interleave(H // Hkv, dim=1)
        s = torch.einsum("qhd,khd->hqk", q, k) / math.sqrt(hd) + causal
        o = torch.einsum("hqk,khd->qhd", torch.softmax(s, dim=-1), v).reshape(T, H * hd)
        x = x + lin(o, c.w(p + "attn.o.weight"))
        f = qwen.rms(x, c.w(p + "norm_ffn.weight"), eps)
        x = x + lin(F.silu(lin(f, c.w(p + "ffn.gate.weight"))) * lin(f, c.w(p + "ffn.up.weight")),
                    c.w(p + "ffn.down.weight"))
    return lin(qwen.rms(x[-1:], c.w("dec.output_norm.weight"), eps), c.w("dec.output.weight"))[0]


@reference("voxtral.greedy")
def voxtral_greedy(c):
    audio = audio_tokens(c)
    emb = c.w("dec.token_embd.weight")
    ids = [int(t) for t in c.w("in.prompt").reshape(-1)]
    eos = c.i("tokenizer.ggml.eos_token_id")
    out = []
    for _ in range(c.i("cfg.steps")):
        x = emb[torch.tensor(ids)].clone()
        x[3:3 + audio.shape[0]] = audio
        t = int(torch.argmax(logits(c, x)))
        out.append(t)
        if t == eos:
            break
        ids.append(t)
    return torch.tensor(out, dtype=torch.float32)
