"""Exports the torch Cohere or Canary network of a case file (ref_cohere.py, ref_canary.py) to the
ONNX graphs and the vocabulary that the application's ONNX pipeline of that family reads.

Usage: /usr/bin/python3 export_aed_onnx.py cohere|canary|canary-encoder CASE.gguf OUT_DIR
The case holds a tiny model's tensors and keys, its tokenizer pieces, and "in.window" and
"in.filterbank" (the library's analysis window and mel filterbank); "kit.n_samples" is the waveform
length the feature and encoder graphs are made for (fixed shapes). The decoders take any number of
tokens after any number of earlier ones.

cohere: OUT_DIR/cohere-encoder.int8.onnx (waveform -> every decoder layer's cross keys and values),
OUT_DIR/cohere-decoder.int8.onnx (tokens, the self-attention caches of the pipeline's fixed shape,
the cross keys and values, the offset -> logits and the updated caches) and OUT_DIR/tokens.txt.
The tiny model's keys and values sit in the first layers, heads and columns of the fixed caches.

canary: OUT_DIR/nemo128.onnx (waveform -> log-mel features), OUT_DIR/encoder-model.onnx,
OUT_DIR/decoder-model.onnx (input ids, encoder output and mask, and every layer's earlier inputs
as its state -> logits and the state grown by the new positions) and OUT_DIR/vocab.txt.

canary-encoder: OUT_DIR/encoder-model.onnx alone, for the case's "in.mel" frame count (the
benchmarks' peer network).
"""
import importlib.util
import math
import os
import sys

import torch
import torch.nn.functional as F

KIT = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, KIT)
import reference  # noqa: E402
from reference import lin  # noqa: E402


def _load(name):
    spec = importlib.util.spec_from_file_location(name + "_for_export", os.path.join(KIT, name + ".py"))
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def ln(x, w, b, eps=1e-5):
    # The width from the weight: a constant while the module is traced.
    return F.layer_norm(x, (w.shape[0],), w, b, eps)


rc = _load("ref_cohere")
rca = _load("ref_canary")
rc.ln = rca.rc.ln = ln

FE = "stt.frontend."
COHERE_CACHE = (8, 1, 8, 1024, 128)  # layers, batch, heads, positions, values per head


class Features(torch.nn.Module):
    """The library's log-mel features: pre-emphasis, n_fft / 2 of padding on each side (reflected,
    or zeros for "constant"), windowed frames, power spectrum, mel bands, ln(x + 2^-24), and
    per-feature normalisation over all frames (all but the last, which is zeroed, when constant)."""

    def __init__(self, case, n):
        super().__init__()
        kv = case.kv
        self.n_fft, self.hop = int(kv[FE + "n_fft"]), int(kv[FE + "hop_length"])
        self.pre = float(kv[FE + "pre_emphasis"])
        self.constant = kv.get(FE + "pad_mode", "reflect") == "constant"
        self.window = case.w("in.window").double()
        self.fb = case.w("in.filterbank").double()  # [mels, bins]
        self.frames = n // self.hop + 1
        bins = self.n_fft // 2 + 1
        k = torch.arange(bins, dtype=torch.float64)[None, :]
        i = torch.arange(self.n_fft, dtype=torch.float64)[:, None]
        ang = 2.0 * torch.pi * i * k / self.n_fft
        self.cos, self.sin = torch.cos(ang), torch.sin(ang)
        self.index = torch.arange(self.frames)[:, None] * self.hop + torch.arange(self.n_fft)[None, :]

    def forward(self, wave):
        x = wave.double()
        x = torch.cat([x[:1], x[1:] - self.pre * x[:-1]])
        h = self.n_fft // 2
        if self.constant:
            sig = F.pad(x, (h, h))
        else:
            sig = torch.cat([x[1:h + 1].flip(0), x, x[-h - 1:-1].flip(0)])
        fr = sig[self.index] * self.window[None, :]
        power = (fr @ self.cos) ** 2 + (fr @ self.sin) ** 2
        mel = torch.log(power @ self.fb.t() + 2.0 ** -24).t()  # [mels, frames]
        u = mel[:, : self.frames - 1] if self.constant else mel
        mean = u.mean(dim=1, keepdim=True)
        std = torch.sqrt(((u - mean) ** 2).sum(dim=1, keepdim=True) / (u.shape[1] - 1)) + 1e-5
        out = (mel - mean) / std
        if self.constant:
            out = torch.cat([out[:, :-1], torch.zeros_like(out[:, -1:])], dim=1)
        return out.float()


def encoder_out(case, sizes, mel, proj):
    """The family's encoder over mel [mels, frames] -> [T, width]."""
    case.t["in.mel"] = mel
    return rc.encoder(case, sizes, proj)


def heads_of(t, heads):
    """[n, E] -> [heads, n, E / heads]."""
    return t.view(t.shape[0], heads, t.shape[1] // heads).transpose(0, 1)


def causal_mask(visible):
    """0 where a query sees a key, -inf elsewhere, in single precision."""
    return torch.zeros(visible.shape).masked_fill(~visible, float("-inf"))


def attend(q, k, v, mask=None):
    """q [h, n, hd], k and v [h, m, hd] -> [n, h * hd]."""
    scores = q @ k.transpose(-1, -2) / math.sqrt(q.shape[-1])
    if mask is not None:
        scores = scores + mask
    out = torch.softmax(scores, dim=-1) @ v
    return out.transpose(0, 1).reshape(q.shape[1], -1)


class DecoderLayers:
    """The pre-norm decoder of ref_cohere.decoder_logits, one layer at a time."""

    def __init__(self, case, sizes, names):
        self.c, self.s, self.nm = case, sizes, names

    def proj(self, i, name, t):
        p = f"{self.nm['block']}{i}."
        return lin(t, self.c.w(p + name + ".weight"), self.c.w(p + name + ".bias"))

    def norm(self, i, which, t):
        p = f"{self.nm['block']}{i}."
        return ln(t, self.c.w(p + self.nm[which] + ".weight"), self.c.w(p + self.nm[which] + ".bias"))

    def embed(self, tokens, positions):
        c = self.c
        x = c.w("dec.embed.token.weight")[tokens] + c.w("dec.embed.pos_enc")[positions]
        return ln(x, c.w("dec.embed.norm.weight"), c.w("dec.embed.norm.bias"))

    def after_self(self, i, x, attn, cross_k, cross_v):
        """The layer's rest after its self-attention output `attn`: cross-attention and feed-forward."""
        s, nm = self.s, self.nm
        x = x + self.proj(i, "self_attn." + nm["out"], attn)
        q = heads_of(self.proj(i, "cross_attn.q", self.norm(i, "norm2", x)), s.dec_heads)
        x = x + self.proj(i, "cross_attn." + nm["out"], attend(q, cross_k, cross_v))
        h = self.proj(i, nm["up"], self.norm(i, "norm3", x))
        return x + self.proj(i, nm["down"], F.relu(h) if s.relu else F.silu(h))

    def head(self, x):
        c, nm = self.c, self.nm
        x = ln(x, c.w(nm["final"] + ".weight"), c.w(nm["final"] + ".bias"))
        return x @ c.w(nm["head"]).transpose(0, 1) + c.w(nm["head_bias"])


# ---- cohere ------------------------------------------------------------------------------

class CohereEncoder(torch.nn.Module):
    def __init__(self, case, n):
        super().__init__()
        self.case, self.s = case, rc.Sizes(case)
        self.features = Features(case, n)
        self.dec = DecoderLayers(case, self.s, rc.COHERE_NAMES)

    def forward(self, audio):
        enc = encoder_out(self.case, self.s, self.features(audio[0]), "enc_dec_proj")
        ks = [self.dec.proj(i, "cross_attn.k", enc) for i in range(self.s.dec_layers)]
        vs = [self.dec.proj(i, "cross_attn.v", enc) for i in range(self.s.dec_layers)]
        return torch.stack(ks)[:, None], torch.stack(vs)[:, None]  # [layers, 1, T, H]


class CohereDecoder(torch.nn.Module):
    """Self-attention keys and values of position p in cache[layer, 0, head, p, :head_dim]."""

    def __init__(self, case):
        super().__init__()
        self.s = rc.Sizes(case)
        self.dec = DecoderLayers(case, self.s, rc.COHERE_NAMES)

    def place(self, cache, small):
        """The cache with its corner [:layers, 0, :heads, :, :head_dim] replaced by `small`."""
        L, h, hd = small.shape[0], small.shape[1], small.shape[3]
        c = cache[:, 0]
        rows = torch.cat([small, c[:L, :h, :, hd:]], dim=3)
        rows = torch.cat([rows, c[:L, h:]], dim=1)
        return torch.cat([rows, c[L:]], dim=0)[:, None]

    def forward(self, tokens, k_cache, v_cache, cross_k, cross_v, offset):
        s, dec = self.s, self.dec
        n = tokens.shape[1]
        P = k_cache.shape[3]
        hd = s.H // s.dec_heads
        at = offset + torch.arange(n)
        x = dec.embed(tokens[0], at)
        sel = (torch.arange(P)[None, :] == at[:, None]).float()  # [n, P]
        keep = 1.0 - sel.sum(dim=0)[:, None]  # [P, 1]
        mask = causal_mask(torch.arange(P)[None, :] <= at[:, None])
        new_k, new_v = [], []
        for i in range(s.dec_layers):
            h = dec.norm(i, "norm1", x)
            q = heads_of(dec.proj(i, "self_attn.q", h), s.dec_heads)
            k = heads_of(dec.proj(i, "self_attn.k", h), s.dec_heads)
            v = heads_of(dec.proj(i, "self_attn.v", h), s.dec_heads)
            kc = k_cache[i, 0, :s.dec_heads, :, :hd] * keep + sel.t() @ k
            vc = v_cache[i, 0, :s.dec_heads, :, :hd] * keep + sel.t() @ v
            new_k.append(kc)
            new_v.append(vc)
            ck = heads_of(cross_k[i, 0], s.dec_heads)
            cv = heads_of(cross_v[i, 0], s.dec_heads)
            x = dec.after_self(i, x, attend(q, kc, vc, mask), ck, cv)
        logits = dec.head(x)[None]
        return logits, self.place(k_cache, torch.stack(new_k)), self.place(v_cache, torch.stack(new_v))


def export_cohere(case, out_dir):
    n = int(case.kv["kit.n_samples"])
    s = rc.Sizes(case)
    enc = CohereEncoder(case, n)
    wave = torch.zeros(1, n)
    torch.onnx.export(enc, (wave,), os.path.join(out_dir, "cohere-encoder.int8.onnx"), input_names=["audio"],
                      output_names=["n_layer_cross_k", "n_layer_cross_v"], opset_version=17)
    ck, cv = enc(wave)
    cache = torch.zeros(COHERE_CACHE)
    example = (torch.zeros(1, 3, dtype=torch.int64), cache, cache, ck, cv, torch.tensor(2, dtype=torch.int64))
    torch.onnx.export(CohereDecoder(case), example, os.path.join(out_dir, "cohere-decoder.int8.onnx"),
                      input_names=["tokens", "in_n_layer_self_k_cache", "in_n_layer_self_v_cache", "n_layer_cross_k",
                                   "n_layer_cross_v", "offset"],
                      output_names=["logits", "out_n_layer_self_k_cache", "out_n_layer_self_v_cache"],
                      dynamic_axes={"tokens": {1: "n"}, "logits": {1: "n"}}, opset_version=17)
    assert s.dec_layers <= COHERE_CACHE[0] and s.dec_heads <= COHERE_CACHE[2]
    assert s.H // s.dec_heads <= COHERE_CACHE[4]
    with open(os.path.join(out_dir, "tokens.txt"), "w", encoding="utf-8") as f:
        for i, piece in enumerate(case.kv["tokenizer.ggml.tokens"]):
            f.write(f"{piece} {i}\n")


# ---- canary ------------------------------------------------------------------------------

class CanaryFeatures(torch.nn.Module):
    def __init__(self, case, n):
        super().__init__()
        self.features = Features(case, n)
        self.hop = self.features.hop

    def forward(self, waveforms, waveforms_lens):
        return self.features(waveforms[0])[None], waveforms_lens // self.hop + 1


class CanaryEncoder(torch.nn.Module):
    def __init__(self, case):
        super().__init__()
        self.case, self.s = case, rca.Sizes(case)

    def forward(self, audio_signal, length):
        enc = encoder_out(self.case, self.s, audio_signal[0], "enc.proj" if self.s.proj else None)
        mask = torch.ones(1, enc.shape[0]) + 0.0 * length.float()  # every declared input is read
        return enc[None], mask


class CanaryDecoder(torch.nn.Module):
    """The state holds every layer's input at the earlier positions: [layers, 1, positions, width]."""

    def __init__(self, case):
        super().__init__()
        self.s = rca.Sizes(case)
        self.dec = DecoderLayers(case, self.s, rca.NAMES)

    def forward(self, input_ids, encoder_embeddings, encoder_mask, decoder_mems):
        s, dec = self.s, self.dec
        n = input_ids.shape[1]
        past = decoder_mems.shape[2]
        at = past + torch.arange(n)
        x = dec.embed(input_ids[0], at)
        enc = encoder_embeddings[0] + 0.0 * encoder_mask[0, :, None]
        mask = causal_mask(torch.arange(past + n)[None, :] <= at[:, None])
        states = []
        for i in range(s.dec_layers):
            full = torch.cat([decoder_mems[i, 0], x], dim=0)
            states.append(full)
            h, hf = dec.norm(i, "norm1", x), dec.norm(i, "norm1", full)
            q = heads_of(dec.proj(i, "self_attn.q", h), s.dec_heads)
            k = heads_of(dec.proj(i, "self_attn.k", hf), s.dec_heads)
            v = heads_of(dec.proj(i, "self_attn.v", hf), s.dec_heads)
            ck = heads_of(dec.proj(i, "cross_attn.k", enc), s.dec_heads)
            cv = heads_of(dec.proj(i, "cross_attn.v", enc), s.dec_heads)
            x = dec.after_self(i, x, attend(q, k, v, mask), ck, cv)
        return dec.head(x)[None], torch.stack(states)[:, None]


def export_canary(case, out_dir):
    n = int(case.kv["kit.n_samples"])
    s = rca.Sizes(case)
    pre = CanaryFeatures(case, n)
    wave, lens = torch.zeros(1, n), torch.tensor([n], dtype=torch.int64)
    torch.onnx.export(pre, (wave, lens), os.path.join(out_dir, "nemo128.onnx"), input_names=["waveforms", "waveforms_lens"],
                      output_names=["features", "features_lens"], opset_version=17)
    feats, flen = pre(wave, lens)
    enc_module = CanaryEncoder(case)
    torch.onnx.export(enc_module, (feats, flen), os.path.join(out_dir, "encoder-model.onnx"),
                      input_names=["audio_signal", "length"], output_names=["encoder_embeddings", "encoder_mask"],
                      opset_version=17)
    emb, mask = enc_module(feats, flen)
    mems = torch.zeros(s.dec_layers, 1, 2, s.H)
    torch.onnx.export(CanaryDecoder(case), (torch.zeros(1, 3, dtype=torch.int64), emb, mask, mems),
                      os.path.join(out_dir, "decoder-model.onnx"),
                      input_names=["input_ids", "encoder_embeddings", "encoder_mask", "decoder_mems"],
                      output_names=["logits", "decoder_hidden_states"],
                      dynamic_axes={"input_ids": {1: "n"}, "decoder_mems": {2: "past"}, "logits": {1: "n"},
                                    "decoder_hidden_states": {2: "positions"}}, opset_version=17)
    with open(os.path.join(out_dir, "vocab.txt"), "w", encoding="utf-8") as f:
        for i, piece in enumerate(case.kv["tokenizer.ggml.tokens"]):
            f.write(f"{piece} {i}\n")


def export_canary_encoder(case, out_dir):
    """The encoder alone for the case's "in.mel" [mels, frames] (the benchmarks' peer network)."""
    mel = case.w("in.mel")
    feats, flen = mel[None].clone(), torch.tensor([mel.shape[1]], dtype=torch.int64)
    torch.onnx.export(CanaryEncoder(case), (feats, flen), os.path.join(out_dir, "encoder-model.onnx"),
                      input_names=["audio_signal", "length"], output_names=["encoder_embeddings", "encoder_mask"],
                      opset_version=17)


def main(family, case_path, out_dir):
    torch.set_grad_enabled(False)
    case = reference.Case(case_path)
    for k, v in list(case.t.items()):
        if v.is_floating_point():
            case.t[k] = v.float()
    exports = {"cohere": export_cohere, "canary": export_canary, "canary-encoder": export_canary_encoder}
    exports[family](case, out_dir)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], sys.argv[3])
