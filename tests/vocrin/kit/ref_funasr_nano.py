"""Torch reference of FunASR-Nano: the LFR features scaled and position-added, a first SAN-M layer
over the input width, the encoder and tp stacks with their norms; the adaptor (two projections
around a ReLU, then pre-norm transformer blocks with ReLU feed-forwards); and greedy decoding of
the chat prompt with the audio rows after its prefix (rotary written out, key/value heads
repeated, tied head). Weights are the case's tensors; sizes come from its stt.funasr_nano.* keys."""
import math

import torch
import torch.nn.functional as F

import ref_causal_lm as clm
import ref_sensevoice as sv
from reference import reference, lin, ln


def key(c, k):
    return c.i("stt.funasr_nano." + k)


def encoder(c, feats):
    d, H, k = key(c, "encoder.d_model"), key(c, "encoder.n_heads"), key(c, "encoder.kernel_size")
    x = feats * math.sqrt(d) + sv.positions(feats.shape[1], feats.shape[0])
    x = sv.layer(c, "enc.encoders0.0.", x, d, H, k, first=True)
    for i in range(key(c, "encoder.n_blocks") - 1):
        x = sv.layer(c, "enc.encoders.%d." % i, x, d, H, k)
    x = ln(x, c.w("enc.after_norm.weight"), c.w("enc.after_norm.bias"), sv.EPS)
    for i in range(key(c, "encoder.tp_blocks")):
        x = sv.layer(c, "enc.tp_encoders.%d." % i, x, d, H, k)
    return ln(x, c.w("enc.tp_norm.weight"), c.w("enc.tp_norm.bias"), sv.EPS)


def adaptor(c, x):
    eps = c.f("stt.funasr_nano.adaptor.layer_norm_eps")
    H, hd = key(c, "adaptor.n_heads"), key(c, "adaptor.d_head")
    x = F.relu(lin(x, c.w("adaptor.linear1.weight"), c.w("adaptor.linear1.bias")))
    h = lin(x, c.w("adaptor.linear2.weight"), c.w("adaptor.linear2.bias"))
    T = h.shape[0]
    for b in range(key(c, "adaptor.n_blocks")):
        p = "adaptor.blocks.%d." % b
        a = ln(h, c.w(p + "norm_attn.weight"), c.w(p + "norm_attn.bias"), eps)

        def heads(name):
            return lin(a, c.w(p + name + ".weight"), c.w(p + name + ".bias")).view(T, H, hd).transpose(0, 1)

        w = torch.softmax(heads("attn.q") @ heads("attn.k").transpose(-1, -2) / math.sqrt(hd), dim=-1)
        o = (w @ heads("attn.v")).transpose(0, 1).reshape(T, H * hd)
        h = h + lin(o, c.w(p + "attn.out.weight"), c.w(p + "attn.out.bias"))
        f = ln(h, c.w(p + "norm_ffn.weight"), c.w(p + "norm_ffn.bias"), eps)
        h = h + lin(F.relu(lin(f, c.w(p + "ffn.fc1.weight"), c.w(p + "ffn.fc1.bias"))), c.w(p + "ffn.fc2.weight"),
                    c.w(p + "ffn.fc2.bias"))
    return h


def decoder_logits(c, x):
    H, Hkv, hd = key(c, "decoder.n_heads"), key(c, "decoder.n_kv_heads"), key(c, "decoder.head_dim")
    eps, base = c.f("stt.funasr_nano.decoder.rms_norm_eps"), c.f("stt.funasr_nano.decoder.rope_theta")
    T = x.shape[0]
    pos = torch.arange(T)
    causal = torch.triu(torch.full((T, T), float("-inf")), diagonal=1)
    for l in range(key(c, "decoder.n_layers")):
        p = "dec.layers.%d." % l
        h = clm.rms(x, c.w(p + "norm_attn.weight"), eps)
        q = clm.rms(lin(h, c.w(p + "attn.q.weight")).view(T, H, hd), c.w(p + "attn.q_norm.weight"), eps)
        k = clm.rms(lin(h, c.w(p + "attn.k.weight")).view(T, Hkv, hd), c.w(p + "attn.k_norm.weight"), eps)
        v = lin(h, c.w(p + "attn.v.weight")).view(T, Hkv, hd)
        q, k = clm.rotary(q, pos, base), clm.rotary(k, pos, base)
        k, v = k.repeat_interleave(H // Hkv, dim=1), v.repeat_interleave(H // Hkv, dim=1)
        s = torch.einsum("qhd,khd->hqk", q, k) / math.sqrt(hd) + causal
        o = torch.einsum("hqk,khd->qhd", torch.softmax(s, dim=-1), v).reshape(T, H * hd)
        x = x + lin(o, c.w(p + "attn.o.weight"))
        f = clm.rms(x, c.w(p + "norm_ffn.weight"), eps)
        x = x + lin(F.silu(lin(f, c.w(p + "ffn.gate.weight"))) * lin(f, c.w(p + "ffn.up.weight")),
                    c.w(p + "ffn.down.weight"))
    x = clm.rms(x[-1:], c.w("dec.output_norm.weight"), eps)
    return (x @ c.w("dec.token_embd.weight").transpose(0, 1))[0]


@reference("funasr_nano.encoder")
def _encoder(c):
    """in.features [T, d_input] -> [T, d_model]."""
    return encoder(c, c.w("in.features"))


@reference("funasr_nano.adaptor")
def _adaptor(c):
    """in.enc [T, d_model] -> [T, llm_dim]."""
    return adaptor(c, c.w("in.enc"))


@reference("funasr_nano.greedy")
def _greedy(c):
    """Greedy tokens after in.prompt, cfg.audio rows of the adaptor at cfg.audio_at on; at most cfg.steps."""
    audio = adaptor(c, encoder(c, c.w("in.features")))[: c.i("cfg.audio")]
    emb = c.w("dec.token_embd.weight")
    ids = [int(t) for t in c.w("in.prompt").reshape(-1)]
    at = c.i("cfg.audio_at")
    eos = c.i("tokenizer.ggml.eos_token_id")
    out = []
    for _ in range(c.i("cfg.steps")):
        x = emb[torch.tensor(ids)].clone()
        x[at:at + audio.shape[0]] = audio
        t = int(torch.argmax(decoder_logits(c, x)))
        out.append(t)
        if t == eos:
            break
        ids.append(t)
    return torch.tensor(out, dtype=torch.float32)


@reference("funasr_nano.audio")
def _audio(c):
    """in.features [T, d_input] through the encoder and the adaptor -> [T, llm_dim]."""
    return adaptor(c, encoder(c, c.w("in.features")))
