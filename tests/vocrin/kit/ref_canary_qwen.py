"""Torch reference of Canary-Qwen from given mel features: the conformer encoder of the Cohere
reference (eval-mode batch norm, relative-position attention) with the "enc.proj" projection, and
greedy decoding of the chat prompt with the audio rows in place of its locator run through a Qwen
decoder (q/k RMS norms, NeoX rotary, key/value heads repeated, SwiGLU, tied head)."""
import importlib.util
import math
import os

import torch
import torch.nn.functional as F

from reference import reference, lin

_here = os.path.dirname(os.path.abspath(__file__))


def _load(name):
    spec = importlib.util.spec_from_file_location(name + "_for_canary_qwen", os.path.join(_here, name + ".py"))
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


rc = _load("ref_cohere")
rl = _load("ref_causal_lm")


def key(c, k):
    return c.i("stt.canary_qwen." + k)


class Sizes:
    def __init__(self, c):
        self.d = key(c, "encoder.d_model")
        self.h = key(c, "encoder.n_heads")
        self.k = key(c, "encoder.conv_kernel")
        self.enc_layers = key(c, "encoder.n_layers")


def encoder(c):
    return rc.encoder(c, Sizes(c), "enc.proj")


@reference("canary_qwen.encoder")
def _encoder(c):
    return encoder(c)


def decoder_logits(c, x):
    """Logits of the last position of the embedded prompt x [T, E]."""
    H, Hkv, hd = key(c, "decoder.n_heads"), key(c, "decoder.n_kv_heads"), key(c, "decoder.head_dim")
    eps, base = c.f("stt.canary_qwen.decoder.rms_norm_eps"), c.f("stt.canary_qwen.decoder.rope_theta")
    T = x.shape[0]
    pos = torch.arange(T)
    causal = torch.triu(torch.full((T, T), float("-inf")), diagonal=1)
    for l in range(key(c, "decoder.n_layers")):
        p = f"dec.blocks.{l}."
        h = rl.rms(x, c.w(p + "norm_attn.weight"), eps)
        q = rl.rms(lin(h, c.w(p + "attn.q.weight")).view(T, H, hd), c.w(p + "attn.q_norm.weight"), eps)
        k = rl.rms(lin(h, c.w(p + "attn.k.weight")).view(T, Hkv, hd), c.w(p + "attn.k_norm.weight"), eps)
        v = lin(h, c.w(p + "attn.v.weight")).view(T, Hkv, hd)
        q, k = rl.rotary(q, pos, base), rl.rotary(k, pos, base)
        k, v = k.repeat_interleave(H // Hkv, dim=1), v.repeat_interleave(H // Hkv, dim=1)
        s = torch.einsum("qhd,khd->hqk", q, k) / math.sqrt(hd) + causal
        o = torch.einsum("hqk,khd->qhd", torch.softmax(s, dim=-1), v).reshape(T, H * hd)
        x = x + lin(o, c.w(p + "attn.o.weight"))
        f = rl.rms(x, c.w(p + "norm_ffn.weight"), eps)
        x = x + lin(F.silu(lin(f, c.w(p + "ffn.gate.weight"))) * lin(f, c.w(p + "ffn.up.weight")),
                    c.w(p + "ffn.down.weight"))
    x = rl.rms(x[-1:], c.w("dec.output_norm.weight"), eps)
    return (x @ c.w("dec.token_embd.weight").transpose(0, 1))[0]


@reference("canary_qwen.greedy")
def _greedy(c):
    """Greedy tokens after in.prompt, the audio rows at cfg.audio_at onward; at most cfg.steps."""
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
