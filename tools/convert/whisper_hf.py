"""Whisper checkpoints of the openai/whisper-* layout (WhisperForConditionalGeneration in
safetensors, with its tokenizer, generation and feature-extractor files).

The tensor table below is the one our loader binds (its names, element-type classes and shapes,
first dimension first); every checkpoint tensor must map onto it, and every tensor of it must be
filled.
"""
import json
import math
import os
import re

import numpy as np

import gguf_file as gg

FAMILY = "whisper"
MODEL_TYPES = ("whisper",)

VECTOR, CONV, MATRIX = "vector", "conv", "matrix"

# Element types per class the loader accepts (of those this tool writes).
ACCEPTED = {VECTOR: (gg.F32,), CONV: (gg.F32, gg.F16), MATRIX: (gg.F32, gg.F16, gg.Q8_0)}


class Refused(Exception):
    """The checkpoint cannot become one of our files; the message says why."""


def _attention(prefix, leaf_prefix, width):
    rows = []
    for p in ("q", "k", "v", "out"):
        rows.append((f"{prefix}{leaf_prefix}.{p}.weight", MATRIX, (width, width)))
        if p != "k":
            rows.append((f"{prefix}{leaf_prefix}.{p}.bias", VECTOR, (width,)))
    return rows


def _norm(prefix, name, width):
    return [(f"{prefix}{name}.weight", VECTOR, (width,)), (f"{prefix}{name}.bias", VECTOR, (width,))]


def _ffn(prefix, width, ffn):
    return [(f"{prefix}ffn.fc1.weight", MATRIX, (width, ffn)), (f"{prefix}ffn.fc1.bias", VECTOR, (ffn,)),
            (f"{prefix}ffn.fc2.weight", MATRIX, (ffn, width)), (f"{prefix}ffn.fc2.bias", VECTOR, (width,))]


def loader_table(hp):
    """Our file's tensors in lookup order: (name, class, ne)."""
    E, mels, n_fft = hp["d_model"], hp["num_mel_bins"], hp["n_fft"]
    t = [("frontend.mel_filterbank", VECTOR, (n_fft // 2 + 1, mels)),
         ("frontend.window", VECTOR, (n_fft,)),
         ("enc.conv.0.weight", CONV, (3, mels, E)), ("enc.conv.0.bias", VECTOR, (E,)),
         ("enc.conv.1.weight", CONV, (3, E, E)), ("enc.conv.1.bias", VECTOR, (E,)),
         ("enc.pos_emb.weight", VECTOR, (E, hp["max_source_positions"])),
         ("enc.final_norm.weight", VECTOR, (E,)), ("enc.final_norm.bias", VECTOR, (E,))]
    for i in range(hp["encoder_layers"]):
        p = f"enc.blocks.{i}."
        t += _norm(p, "norm_attn", E) + _attention(p, "attn", E) + _norm(p, "norm_ffn", E)
        t += _ffn(p, E, hp["encoder_ffn_dim"])
    t += [("dec.token_embd.weight", MATRIX, (E, hp["vocab_size"])),
          ("dec.pos_emb.weight", VECTOR, (E, hp["max_target_positions"])),
          ("dec.final_norm.weight", VECTOR, (E,)), ("dec.final_norm.bias", VECTOR, (E,))]
    for i in range(hp["decoder_layers"]):
        p = f"dec.blocks.{i}."
        t += _norm(p, "norm_self", E) + _attention(p, "self_attn", E)
        t += _norm(p, "norm_cross", E) + _attention(p, "cross_attn", E)
        t += _norm(p, "norm_ffn", E) + _ffn(p, E, hp["decoder_ffn_dim"])
    return t


# Checkpoint names (after the "model." prefix) to ours.
_FIXED = {
    "encoder.conv1.weight": "enc.conv.0.weight", "encoder.conv1.bias": "enc.conv.0.bias",
    "encoder.conv2.weight": "enc.conv.1.weight", "encoder.conv2.bias": "enc.conv.1.bias",
    "encoder.embed_positions.weight": "enc.pos_emb.weight",
    "encoder.layer_norm.weight": "enc.final_norm.weight", "encoder.layer_norm.bias": "enc.final_norm.bias",
    "decoder.embed_tokens.weight": "dec.token_embd.weight",
    "decoder.embed_positions.weight": "dec.pos_emb.weight",
    "decoder.layer_norm.weight": "dec.final_norm.weight", "decoder.layer_norm.bias": "dec.final_norm.bias",
}
_ENC_LEAVES = {
    "self_attn_layer_norm": "norm_attn", "final_layer_norm": "norm_ffn",
    "self_attn.q_proj": "attn.q", "self_attn.k_proj": "attn.k", "self_attn.v_proj": "attn.v",
    "self_attn.out_proj": "attn.out", "fc1": "ffn.fc1", "fc2": "ffn.fc2",
}
_DEC_LEAVES = {
    "self_attn_layer_norm": "norm_self", "encoder_attn_layer_norm": "norm_cross", "final_layer_norm": "norm_ffn",
    "self_attn.q_proj": "self_attn.q", "self_attn.k_proj": "self_attn.k", "self_attn.v_proj": "self_attn.v",
    "self_attn.out_proj": "self_attn.out",
    "encoder_attn.q_proj": "cross_attn.q", "encoder_attn.k_proj": "cross_attn.k",
    "encoder_attn.v_proj": "cross_attn.v", "encoder_attn.out_proj": "cross_attn.out",
    "fc1": "ffn.fc1", "fc2": "ffn.fc2",
}
_LAYER = re.compile(r"^(encoder|decoder)\.layers\.(\d+)\.(.+)\.(weight|bias)$")
# The tied output projection: the token table again.
TIED_OUTPUT = "proj_out.weight"


def our_name(name):
    """Our tensor name for a checkpoint tensor, or None when the loader has no place for it."""
    if name.startswith("model."):
        name = name[len("model."):]
    if name in _FIXED:
        return _FIXED[name]
    m = _LAYER.match(name)
    if m is None:
        return None
    stack, index, leaf, kind = m.groups()
    leaves = _ENC_LEAVES if stack == "encoder" else _DEC_LEAVES
    if leaf not in leaves:
        return None
    return f"{'enc' if stack == 'encoder' else 'dec'}.blocks.{index}.{leaves[leaf]}.{kind}"


def _read_json(folder, name, required=True):
    path = os.path.join(folder, name)
    if not os.path.isfile(path):
        if required:
            raise Refused(f"the checkpoint has no {name}")
        return {}
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def _int(cfg, key):
    v = cfg.get(key)
    if not isinstance(v, int) or isinstance(v, bool) or v < 1:
        raise Refused(f"config.json: {key} must be a positive integer, not {v!r}")
    return v


def hparams(folder):
    cfg = _read_json(folder, "config.json")
    gen = _read_json(folder, "generation_config.json", required=False)
    pre = _read_json(folder, "preprocessor_config.json", required=False)
    hp = {k: _int(cfg, k) for k in (
        "d_model", "encoder_layers", "encoder_attention_heads", "encoder_ffn_dim", "decoder_layers",
        "decoder_attention_heads", "decoder_ffn_dim", "num_mel_bins", "max_source_positions",
        "max_target_positions", "vocab_size")}
    for stack in ("encoder", "decoder"):
        if hp["d_model"] % hp[f"{stack}_attention_heads"] != 0:
            raise Refused(f"config.json: d_model {hp['d_model']} is not a multiple of "
                          f"{stack}_attention_heads {hp[f'{stack}_attention_heads']}")
    if cfg.get("activation_function", "gelu") != "gelu":
        raise Refused(f"activation {cfg.get('activation_function')!r}: the loader runs gelu only")
    if cfg.get("scale_embedding", False):
        raise Refused("scale_embedding=true: the loader does not scale the token embedding")
    if not cfg.get("tie_word_embeddings", True):
        raise Refused("tie_word_embeddings=false: the loader reads no separate output projection")
    hp["n_fft"] = int(pre.get("n_fft", 400))
    hp["hop_length"] = int(pre.get("hop_length", 160))
    hp["sampling_rate"] = int(pre.get("sampling_rate", 16000))
    hp["n_samples"] = int(pre.get("n_samples", 480000))
    hp["nb_max_frames"] = int(pre.get("nb_max_frames", hp["n_samples"] // hp["hop_length"]))
    hp["chunk_length"] = int(pre.get("chunk_length", 30))
    if int(pre.get("feature_size", hp["num_mel_bins"])) != hp["num_mel_bins"]:
        raise Refused(f"preprocessor_config.json: feature_size {pre.get('feature_size')} differs from "
                      f"num_mel_bins {hp['num_mel_bins']}")
    hp["mel_filters"] = pre.get("mel_filters")

    def pick(key, default=None):
        return gen.get(key, cfg.get(key, default))

    hp["decoder_start_token_id"] = pick("decoder_start_token_id")
    hp["eos_token_id"] = pick("eos_token_id", 50257)
    hp["bos_token_id"] = pick("bos_token_id", hp["eos_token_id"])
    hp["suppress_tokens"] = list(pick("suppress_tokens", []) or [])
    hp["begin_suppress_tokens"] = list(pick("begin_suppress_tokens", []) or [])
    hp["no_timestamps_token_id"] = gen.get("no_timestamps_token_id")
    hp["prev_sot_token_id"] = gen.get("prev_sot_token_id")
    hp["lang_to_id"] = gen.get("lang_to_id") or {}
    hp["task_to_id"] = gen.get("task_to_id") or {}
    hp["is_multilingual"] = bool(gen.get("is_multilingual", hp["vocab_size"] >= 51865))
    return hp


def _bytes_to_unicode():
    """The byte-level vocabulary's printable stand-ins for the 256 byte values."""
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1)) + \
        list(range(ord("®"), ord("ÿ") + 1))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return {b: chr(c) for b, c in zip(bs, cs)}


def tokenizer(folder, hp):
    """Token pieces (one per vocabulary id), their types and the merges."""
    V = hp["vocab_size"]
    pieces = [None] * V
    merges = []
    tj = _read_json(folder, "tokenizer.json", required=False)
    if tj:
        model = tj.get("model", {})
        if model.get("type") != "BPE":
            raise Refused(f"tokenizer.json: model type {model.get('type')!r}, a byte-level BPE is needed")
        vocab = model.get("vocab", {})
        merges = [m if isinstance(m, str) else " ".join(m) for m in model.get("merges", [])]
        added = {t["id"]: t["content"] for t in tj.get("added_tokens", [])}
    else:
        vocab = _read_json(folder, "vocab.json")
        path = os.path.join(folder, "merges.txt")
        if not os.path.isfile(path):
            raise Refused("the checkpoint has neither tokenizer.json nor merges.txt")
        with open(path, encoding="utf-8") as f:
            merges = [ln.rstrip("\n") for ln in f if ln.strip() and not ln.startswith("#version")]
        added = {v: k for k, v in _read_json(folder, "added_tokens.json", required=False).items()}
    for text, i in list(vocab.items()) + [(t, i) for i, t in added.items()]:
        if 0 <= i < V:
            pieces[i] = text
    # Timestamps follow the no-timestamps token: older tokenizer files leave them out.
    nots = hp["no_timestamps_token_id"]
    if nots is None:
        nots = next((i for i, p in enumerate(pieces) if p == "<|notimestamps|>"), None)
        if nots is None:
            raise Refused("the tokenizer has no <|notimestamps|> token")
        hp["no_timestamps_token_id"] = nots
    for i in range(nots + 1, V):
        if pieces[i] is None:
            pieces[i] = f"<|{(i - nots - 1) * 0.02:.2f}|>"
    missing = [i for i, p in enumerate(pieces) if p is None]
    if missing:
        raise Refused(f"the tokenizer has no piece for {len(missing)} of {V} ids (first {missing[0]})")
    for m in merges:
        if " " not in m[1:]:
            raise Refused(f"tokenizer merge {m!r} has no space separator")
    byte_chars = set(_bytes_to_unicode().values())
    if not all(ch in vocab for ch in byte_chars):
        raise Refused("the tokenizer is not byte-level: some byte pieces are missing")
    eot = hp["eos_token_id"]
    types = [3 if i >= eot else 1 for i in range(V)]
    return pieces, types, merges


def slaney_filterbank(sr, n_fft, mels, f_min=0.0, f_max=8000.0):
    """[mels, n_fft/2+1] triangular filters on the Slaney mel scale, area-normalised."""
    def hz_to_mel(f):
        f = np.asarray(f, dtype=np.float64)
        lin = f / (200.0 / 3)
        log_step = math.log(6.4) / 27.0
        return np.where(f >= 1000.0, 15.0 + np.log(np.maximum(f, 1e-10) / 1000.0) / log_step, lin)

    def mel_to_hz(m):
        m = np.asarray(m, dtype=np.float64)
        log_step = math.log(6.4) / 27.0
        return np.where(m >= 15.0, 1000.0 * np.exp(log_step * (m - 15.0)), m * (200.0 / 3))

    fft_freqs = np.linspace(0, sr / 2, n_fft // 2 + 1)
    mel_pts = mel_to_hz(np.linspace(hz_to_mel(f_min), hz_to_mel(f_max), mels + 2))
    diff = np.diff(mel_pts)
    ramps = mel_pts[:, None] - fft_freqs[None, :]
    lower = -ramps[:-2] / diff[:-1, None]
    upper = ramps[2:] / diff[1:, None]
    w = np.maximum(0.0, np.minimum(lower, upper))
    w *= (2.0 / (mel_pts[2:mels + 2] - mel_pts[:mels]))[:, None]
    return w.astype(np.float32)


def filterbank(hp):
    n_bins, mels = hp["n_fft"] // 2 + 1, hp["num_mel_bins"]
    given = hp.get("mel_filters")
    if given is not None:
        fb = np.asarray(given, dtype=np.float32)
        if fb.shape == (n_bins, mels):
            fb = fb.T
        if fb.shape != (mels, n_bins):
            raise Refused(f"preprocessor_config.json: mel_filters of shape {fb.shape}, expected {(mels, n_bins)}")
        return np.ascontiguousarray(fb)
    return slaney_filterbank(hp["sampling_rate"], hp["n_fft"], mels)


def periodic_hann(n):
    return (0.5 * (1.0 - np.cos(2.0 * np.pi * np.arange(n) / n))).astype(np.float32)


def write_keys(w, hp, name, pieces, types, merges):
    w.add_str("general.architecture", "whisper")
    w.add_str("general.name", name)
    E = hp["d_model"]
    for stack in ("encoder", "decoder"):
        p = f"stt.whisper.{stack}."
        w.add_u32(p + "n_layers", hp[f"{stack}_layers"])
        w.add_u32(p + "d_model", E)
        w.add_u32(p + "n_heads", hp[f"{stack}_attention_heads"])
        w.add_u32(p + "ffn_dim", hp[f"{stack}_ffn_dim"])
        w.add_str(p + "activation", "gelu")
    w.add_u32("stt.whisper.encoder.num_mel_bins", hp["num_mel_bins"])
    w.add_u32("stt.whisper.encoder.max_source_positions", hp["max_source_positions"])
    w.add_u32("stt.whisper.decoder.max_target_positions", hp["max_target_positions"])
    w.add_u32("stt.whisper.decoder.vocab_size", hp["vocab_size"])
    w.add_bool("stt.whisper.decoder.tie_word_embeddings", True)
    w.add_bool("stt.whisper.decoder.scale_embedding", False)
    V = hp["vocab_size"]

    def token(key, value):
        if value is None:
            return
        if not 0 <= int(value) < V:
            raise Refused(f"{key} {value} is outside the vocabulary of {V}")
        w.add_u32(key, int(value))

    if hp["decoder_start_token_id"] is None:
        raise Refused("the checkpoint names no decoder_start_token_id")
    token("stt.whisper.decoder_start_token_id", hp["decoder_start_token_id"])
    token("stt.whisper.sot_token_id", hp["decoder_start_token_id"])
    token("stt.whisper.no_timestamps_token_id", hp["no_timestamps_token_id"])
    prev = hp["prev_sot_token_id"]
    if prev is None and "<|startofprev|>" in pieces:
        prev = pieces.index("<|startofprev|>")
    token("stt.whisper.prev_sot_token_id", prev)
    multilingual = hp["is_multilingual"]
    if multilingual:
        token("stt.whisper.transcribe_token_id", hp["task_to_id"].get("transcribe"))
        token("stt.whisper.translate_token_id", hp["task_to_id"].get("translate"))
    for key in ("suppress_tokens", "begin_suppress_tokens"):
        ids = [i for i in hp[key] if 0 <= int(i) < V]
        w.add_i32_array(f"stt.whisper.{key}", ids)
    w.add_str("stt.frontend.type", "mel")
    w.add_u32("stt.frontend.num_mels", hp["num_mel_bins"])
    w.add_u32("stt.frontend.sample_rate", hp["sampling_rate"])
    w.add_u32("stt.frontend.n_fft", hp["n_fft"])
    w.add_u32("stt.frontend.win_length", hp["n_fft"])
    w.add_u32("stt.frontend.hop_length", hp["hop_length"])
    w.add_str("stt.frontend.window", "hann_periodic")
    w.add_str("stt.frontend.normalize", "whisper_logmel")
    w.add_str("stt.frontend.mel_norm", "slaney")
    w.add_str("stt.frontend.pad_mode", "reflect")
    w.add_bool("stt.frontend.center", True)
    w.add_f32("stt.frontend.f_min", 0.0)
    w.add_f32("stt.frontend.f_max", hp["sampling_rate"] / 2.0)
    w.add_u32("stt.frontend.chunk_length", hp["chunk_length"])
    w.add_u32("stt.frontend.n_samples", hp["n_samples"])
    w.add_u32("stt.frontend.nb_max_frames", hp["nb_max_frames"])
    w.add_bool("stt.capability.lang_detect", multilingual)
    w.add_bool("stt.capability.translate", multilingual)
    w.add_bool("stt.capability.timestamps", True)
    if multilingual:
        langs = sorted(hp["lang_to_id"].items(), key=lambda kv: kv[1])
        codes = [k[2:-2] for k, _ in langs if k.startswith("<|") and k.endswith("|>")]
        if not codes:
            raise Refused("a multilingual checkpoint without lang_to_id in generation_config.json")
        for code, (k, i) in zip(codes, langs):
            if not 0 <= i < V or pieces[i] != k:
                raise Refused(f"language token {k} is not id {i} of the tokenizer")
        w.add_str_array("general.languages", codes)
    w.add_str("tokenizer.ggml.model", "gpt2")
    w.add_str("tokenizer.ggml.pre", "gpt2")
    w.add_str_array("tokenizer.ggml.tokens", pieces)
    w.add_i32_array("tokenizer.ggml.token_type", types)
    w.add_str_array("tokenizer.ggml.merges", merges)
    token("tokenizer.ggml.eos_token_id", hp["eos_token_id"])
    token("tokenizer.ggml.bos_token_id", hp["bos_token_id"])


def element_type(kind, ne, out_type):
    """Norms, biases, positions and the front-end tables F32; convolutions F16 (F32 in an F32
    file); projections and embeddings the chosen type (F16 where a row cannot take Q8_0)."""
    if kind == VECTOR:
        return gg.F32
    if kind == CONV:
        return gg.F32 if out_type == gg.F32 else gg.F16
    if out_type == gg.Q8_0 and ne[0] % 32 != 0:
        return gg.F16
    return out_type
