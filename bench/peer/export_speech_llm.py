"""Exports a speech-LLM family's torch reference to ONNX in three graphs: the audio encoder (with
its projector), the prompt prefill with the audio rows spliced in, and the one-token step over
the key/value cache.

Usage: /usr/bin/python3 export_speech_llm.py FAMILY CASE.gguf OUT_DIR
FAMILY is qwen3_asr, voxtral or canary_qwen. The case holds the model's weights and keys, "in.mel"
[mels, frames] (the library's features), "in.prompt" (the prompt ids, int32) and "cfg.audio_at"
(the first audio row of the prompt); voxtral also "cfg.frames" and "cfg.windows". Writes
  encoder.onnx  mel [mels, frames] -> audio [A, h]
  prefill.onnx  ids int64 [T], audio [A, h] -> logits [V] (last position), present_k, present_v
                [layers, T, kv_heads * head_dim] (keys rotated)
  step.onnx     token, pos int64 [1], past_k, past_v [layers, P, kv_heads * head_dim]
                -> logits [V], present_k, present_v [layers, P + 1, kv_heads * head_dim]
and OUT_DIR/mel.f32, OUT_DIR/prompt.i64. Before exporting, the step graph's logits after the
prefill are checked against the family's uncached torch decoder on the prompt plus one token.
"""
import math
import os
import sys
import warnings

import torch
import torch.nn.functional as F

KIT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "vocrin", "kit")
sys.path.insert(0, KIT)
import reference  # noqa: E402
import ref_canary_qwen  # noqa: E402
import ref_qwen3_asr  # noqa: E402
import ref_voxtral  # noqa: E402
from reference import lin  # noqa: E402

def constant_tables(module, name):
    """The module's table function of integer sizes computed once per size list, so a traced graph holds the
    table as a constant (ONNX Runtime has no double-precision sine and cosine)."""
    fn, cache = getattr(module, name), {}

    def cached(*args):
        key = tuple(int(a) for a in args)  # the tracer hands sizes over as tensors
        if key not in cache:
            cache[key] = fn(*key)
        return cache[key]
    setattr(module, name, cached)


constant_tables(ref_qwen3_asr, "positions")
constant_tables(ref_canary_qwen.rc, "pos_table")
warnings.filterwarnings("ignore")  # the tracer's notes on the fixed shapes

# Each family: its key prefix, its encoder over the case (reading "in.mel") and its uncached
# decoder (last-position logits of input rows).
FAMILIES = {
    "qwen3_asr": ("stt.qwen3_asr.", ref_qwen3_asr.encoder, ref_qwen3_asr.decoder_logits),
    "voxtral": ("stt.voxtral.", ref_voxtral.audio_tokens, ref_voxtral.logits),
    "canary_qwen": ("stt.canary_qwen.", ref_canary_qwen.encoder, ref_canary_qwen.decoder_logits),
}


def rms(x, w, eps):
    return x * torch.rsqrt((x * x).mean(-1, keepdim=True) + eps) * w


def rotary(x, pos, base):
    """x [T, heads, hd] at positions pos [T]: dimension i turns with i + hd / 2."""
    hd = x.shape[-1]
    half = hd // 2
    freq = base ** (-2.0 * torch.arange(half, dtype=torch.float32) / hd)
    ang = pos.to(torch.float32)[:, None] * freq[None, :]
    cos, sin = torch.cos(ang)[:, None, :], torch.sin(ang)[:, None, :]
    a, b = x[..., :half], x[..., half:]
    return torch.cat([a * cos - b * sin, a * sin + b * cos], dim=-1)


class Decoder(torch.nn.Module):
    """The causal decoder of the case: optional q/k norm, grouped key/value heads, SwiGLU, a tied
    or separate head."""

    def __init__(self, c, prefix):
        super().__init__()
        k = lambda n: c.i(prefix + "decoder." + n)  # noqa: E731
        self.L, self.H, self.Hkv, self.hd = k("n_layers"), k("n_heads"), k("n_kv_heads"), k("head_dim")
        self.eps = c.f(prefix + "decoder.rms_norm_eps")
        self.base = c.f(prefix + "decoder.rope_theta")
        self.qk_norm = c.w("dec.blocks.0.attn.q_norm.weight") is not None
        self.p = torch.nn.ParameterDict({n.replace(".", "_"): torch.nn.Parameter(v, requires_grad=False)
                                         for n, v in c.t.items() if n.startswith("dec.")})

    def w(self, name):
        return self.p[name.replace(".", "_")]

    def embed(self, ids):
        return self.w("dec.token_embd.weight")[ids]

    def layer(self, x, pos, l, past_k=None, past_v=None):
        """x [T, d] at positions pos, after the cached positions; the layer's new keys and values."""
        w, H, Hkv, hd, T = self.w, self.H, self.Hkv, self.hd, x.shape[0]
        p = f"dec.blocks.{l}."
        h = rms(x, w(p + "norm_attn.weight"), self.eps)
        q = lin(h, w(p + "attn.q.weight")).view(T, H, hd)
        k = lin(h, w(p + "attn.k.weight")).view(T, Hkv, hd)
        if self.qk_norm:
            q = rms(q, w(p + "attn.q_norm.weight"), self.eps)
            k = rms(k, w(p + "attn.k_norm.weight"), self.eps)
        q, k = rotary(q, pos, self.base), rotary(k, pos, self.base)
        v = lin(h, w(p + "attn.v.weight")).view(T, Hkv, hd)
        new_k, new_v = k.reshape(T, Hkv * hd), v.reshape(T, Hkv * hd)
        if past_k is not None:
            k = torch.cat([past_k.view(-1, Hkv, hd), k])
            v = torch.cat([past_v.view(-1, Hkv, hd), v])
        S = k.shape[0]
        k, v = k.repeat_interleave(H // Hkv, dim=1), v.repeat_interleave(H // Hkv, dim=1)
        s = torch.einsum("qhd,khd->hqk", q, k) / math.sqrt(hd)
        if T > 1:
            s = s + torch.full((T, S), float("-inf")).triu(S - T + 1)
        o = torch.einsum("hqk,khd->qhd", torch.softmax(s, dim=-1), v).reshape(T, H * hd)
        x = x + lin(o, w(p + "attn.o.weight"))
        f = rms(x, w(p + "norm_ffn.weight"), self.eps)
        x = x + lin(F.silu(lin(f, w(p + "ffn.gate.weight"))) * lin(f, w(p + "ffn.up.weight")), w(p + "ffn.down.weight"))
        return x, new_k, new_v

    def head(self, x):
        out = self.p["dec_output_weight"] if "dec_output_weight" in self.p else self.w("dec.token_embd.weight")
        return F.linear(rms(x, self.w("dec.output_norm.weight"), self.eps), out)


class Encoder(torch.nn.Module):
    def __init__(self, c, fn):
        super().__init__()
        self.c, self.fn = c, fn

    def forward(self, mel):
        self.c.t["in.mel"] = mel
        return self.fn(self.c)


class Prefill(torch.nn.Module):
    def __init__(self, dec, at):
        super().__init__()
        self.dec, self.at = dec, at

    def forward(self, ids, audio):
        x = self.dec.embed(ids)
        x = torch.cat([x[:self.at], audio, x[self.at + audio.shape[0]:]])
        pos = torch.arange(x.shape[0])
        ks, vs = [], []
        for l in range(self.dec.L):
            x, k, v = self.dec.layer(x, pos, l)
            ks.append(k)
            vs.append(v)
        return self.dec.head(x[-1:])[0], torch.stack(ks), torch.stack(vs)


class Step(torch.nn.Module):
    def __init__(self, dec):
        super().__init__()
        self.dec = dec

    def forward(self, token, pos, past_k, past_v):
        x = self.dec.embed(token)
        ks, vs = [], []
        for l in range(self.dec.L):
            x, k, v = self.dec.layer(x, pos, l, past_k[l], past_v[l])
            ks.append(torch.cat([past_k[l], k]))
            vs.append(torch.cat([past_v[l], v]))
        return self.dec.head(x)[0], torch.stack(ks), torch.stack(vs)


def main(family, case_path, out_dir):
    prefix, encode, uncached = FAMILIES[family]
    c = reference.Case(case_path)
    mel = c.w("in.mel").clone()
    ids = c.w("in.prompt").reshape(-1).to(torch.long)
    at = c.i("cfg.audio_at")
    dec = Decoder(c, prefix).eval()
    enc = Encoder(c, encode).eval()
    prefill, step = Prefill(dec, at).eval(), Step(dec).eval()
    with torch.no_grad():
        audio = enc(mel)
        logits, past_k, past_v = prefill(ids, audio)
        first = torch.argmax(logits).reshape(1)
        got, _, _ = step(first, torch.tensor([ids.shape[0]]), past_k, past_v)
        rows = dec.embed(torch.cat([ids, first]))
        rows[at:at + audio.shape[0]] = audio
        want = uncached(c, rows)
        if not torch.allclose(got, want, atol=1e-3, rtol=1e-3):
            raise SystemExit(f"{family}: the cached step differs from the decoder: {(got - want).abs().max():.3g}")
        torch.onnx.export(enc, (mel,), os.path.join(out_dir, "encoder.onnx"), input_names=["mel"],
                          output_names=["audio"], opset_version=17, do_constant_folding=True)
        torch.onnx.export(prefill, (ids, audio), os.path.join(out_dir, "prefill.onnx"), input_names=["ids", "audio"],
                          output_names=["logits", "present_k", "present_v"], opset_version=17,
                          do_constant_folding=True)
        torch.onnx.export(step, (first, torch.tensor([ids.shape[0]]), past_k, past_v),
                          os.path.join(out_dir, "step.onnx"), input_names=["token", "pos", "past_k", "past_v"],
                          output_names=["logits", "present_k", "present_v"], opset_version=17,
                          do_constant_folding=True,
                          dynamic_axes={"past_k": {1: "past"}, "past_v": {1: "past"}, "present_k": {1: "total"},
                                        "present_v": {1: "total"}})
    mel.numpy().tofile(os.path.join(out_dir, "mel.f32"))
    ids.numpy().tofile(os.path.join(out_dir, "prompt.i64"))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], sys.argv[3])
