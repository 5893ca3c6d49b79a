"""Exports a speech-LLM family's torch reference to ONNX in three graphs: the audio encoder (with
its projector), the prompt prefill with the audio rows spliced in, and the one-token step over
the key/value cache.

Usage: /usr/bin/python3 export_speech_llm.py FAMILY MODEL.gguf CASE.gguf OUT_DIR
FAMILY is qwen3_asr, voxtral, canary_qwen, voxtral_realtime or moss. MODEL holds the model's weights and keys;
CASE holds "in.mel" [mels, frames] (the library's features), "in.prompt" (the prompt ids, int32) and
"cfg.audio_at" (the first audio row of the prompt), or "in.audio_rows" (int32) where the audio rows
are not one span; voxtral also "cfg.frames" and "cfg.windows"; moss "cfg.windows" and
"cfg.keep_<i>" (the frames kept of window i); voxtral_realtime "cfg.added" (audio row p added to
position p's token row, in the prefill and in each step, whose graph then also reads "audio") and
"cfg.delay". Writes
  encoder.onnx  mel [mels, frames] -> audio [A, h]
  prefill.onnx  ids int64 [T], audio [A, h] -> logits [V] (last position), present_k, present_v
                [layers, T, kv_heads * head_dim] (keys rotated)
  step.onnx     token, pos int64 [1], past_k, past_v [layers, P, kv_heads * head_dim]
                -> logits [V], present_k, present_v [layers, P + 1, kv_heads * head_dim]
and OUT_DIR/mel.f32, OUT_DIR/prompt.i64. Before exporting, the step graph's logits after the
prefill are checked against the family's uncached torch decoder on the prompt plus one token.
Each network runs once in torch (the tracer's run); this torch's generic BLAS takes seconds per
product, so the products run through oneDNN while the graph records a MatMul.
"""
import math
import os
import sys
import time
import warnings

import torch
import torch.nn.functional as F

KIT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "vocrin", "kit")
sys.path.insert(0, KIT)
import reference  # noqa: E402
import ref_canary_qwen  # noqa: E402
import ref_moss  # noqa: E402
import ref_qwen3_asr  # noqa: E402
import ref_voxtral  # noqa: E402
import ref_voxtral_realtime  # noqa: E402

class _Linear(torch.autograd.Function):
    """x @ w^T through oneDNN (weights converted once); a MatMul on the transposed weight in the graph."""
    packed = {}

    @staticmethod
    def forward(ctx, x, w):
        key = (w.data_ptr(), tuple(w.shape))
        if key not in _Linear.packed:
            _Linear.packed[key] = w.contiguous().to_mkldnn()
        rows = x.reshape(-1, x.shape[-1]).contiguous().to_mkldnn()
        y = torch._C._nn.mkldnn_linear(rows, _Linear.packed[key], None).to_dense()
        return y.reshape(*x.shape[:-1], w.shape[0])

    @staticmethod
    def symbolic(g, x, w):
        return g.op("MatMul", x, g.op("Transpose", w, perm_i=[1, 0]))


class _TiedHead(_Linear):
    """The head on the token table: a Gemm on the table itself, so the graph holds it once (a
    MatMul's transposed table would be folded into a second copy)."""

    @staticmethod
    def symbolic(g, x, w):
        return g.op("Gemm", x, w, transB_i=1)


def fast_lin(x, w, b=None):
    y = _Linear.apply(x, w) if x.dim() >= 1 and w.dim() == 2 and x.dtype == torch.float32 else x @ w.transpose(-1, -2)
    return y + b if b is not None else y


def static_ln(x, w, b, eps=1e-5):
    """The kit's layer norm with its width a constant of the graph (ONNX takes no traced shape there)."""
    return F.layer_norm(x, (int(x.shape[-1]),), w, b, eps)


_plain_lin, _plain_ln = reference.lin, reference.ln
for mod in [reference, ref_canary_qwen, ref_canary_qwen.rc, ref_canary_qwen.rl, ref_moss, ref_qwen3_asr, ref_voxtral,
            ref_voxtral_realtime]:
    if getattr(mod, "lin", None) is _plain_lin:
        mod.lin = fast_lin
    if getattr(mod, "ln", None) is _plain_ln:
        mod.ln = static_ln
lin = fast_lin


def constant_tables(module, name):
    """The module's table function of integer sizes computed once per size list, so a traced graph holds the
    table as a constant (ONNX Runtime has no double-precision sine and cosine)."""
    fn, cache = getattr(module, name), {}

    def cached(*args):
        key = tuple(int(a) if isinstance(a, torch.Tensor) else a for a in args)  # the tracer hands sizes as tensors
        if key not in cache:
            state = torch._C._get_tracing_state()
            torch._C._set_tracing_state(None)  # computed outside the trace: a constant in the graph
            try:
                cache[key] = fn(*key)
            finally:
                torch._C._set_tracing_state(state)
        return cache[key]
    setattr(module, name, cached)


constant_tables(ref_qwen3_asr, "positions")
constant_tables(ref_canary_qwen.rc, "pos_table")


def rotary_tables(T, hd, base):
    """Voxtral realtime's rotary angles of positions 0 .. T-1 in double precision, as float tables."""
    freq = base ** (-2.0 * torch.arange(hd // 2, dtype=torch.float64) / hd)
    ang = torch.arange(T, dtype=torch.float64)[:, None] * freq[None, :]
    return torch.cos(ang).float()[:, None, :], torch.sin(ang).float()[:, None, :]


constant_tables(sys.modules[__name__], "rotary_tables")


def realtime_rotary(x, pos, base):
    """The reference's rotary on positions 0 .. T-1 (its encoder's), the tables constant."""
    cos, sin = rotary_tables(pos.shape[0], x.shape[-1], base)
    half = x.shape[-1] // 2
    a, b = x[..., :half], x[..., half:]
    return torch.cat([a * cos - b * sin, a * sin + b * cos], dim=-1)


ref_voxtral_realtime.rotary = realtime_rotary


class _FloatWhere:
    """torch for the Voxtral realtime reference, whose where() takes float scalars: as float32
    tensors (the exporter would make them doubles, which the float scores then meet)."""

    def __getattr__(self, name):
        return getattr(torch, name)

    @staticmethod
    def where(cond, a, b):
        f = lambda v: torch.tensor(v, dtype=torch.float32) if isinstance(v, float) else v  # noqa: E731
        return torch.where(cond, f(a), f(b))


ref_voxtral_realtime.torch = _FloatWhere()


class _ConstantNormWidth:
    """torch.nn.functional for the MOSS reference, whose adaptor norm takes its width from a traced
    shape: the width as a constant of the graph."""

    def __getattr__(self, name):
        return getattr(F, name)

    @staticmethod
    def layer_norm(x, shape, w=None, b=None, eps=1e-5):
        return F.layer_norm(x, tuple(int(n) for n in shape), w, b, eps)


ref_moss.F = _ConstantNormWidth()
warnings.filterwarnings("ignore")  # the tracer's notes on the fixed shapes


def moss_audio(c):
    """MOSS's audio tokens of the case's windows: "in.mel" [mels, windows x frames] as the
    reference's [windows, mels, frames]."""
    mel = c.w("in.mel")
    c.t["in.mel"] = mel.reshape(mel.shape[0], c.i("cfg.windows"), -1).transpose(0, 1)
    return ref_moss.audio_tokens(c)


# Each family: its key prefix, its encoder over the case (reading "in.mel") and its uncached
# decoder (last-position logits of input rows).
FAMILIES = {
    "qwen3_asr": ("stt.qwen3_asr.", ref_qwen3_asr.encoder, ref_qwen3_asr.decoder_logits),
    "voxtral": ("stt.voxtral.", ref_voxtral.audio_tokens, ref_voxtral.logits),
    "canary_qwen": ("stt.canary_qwen.", ref_canary_qwen.encoder, ref_canary_qwen.decoder_logits),
    "voxtral_realtime": ("stt.voxtral_realtime.", ref_voxtral_realtime.encoder,
                         lambda c, x: ref_voxtral_realtime.decoder_logits(
                             c, x, ref_voxtral_realtime.ffn_scales(c, c.i("cfg.delay")))),
    "moss": ("stt.moss.", moss_audio, ref_moss.logits),
}
# Families whose tied head would take the graphs past protobuf's 2 GB with a second table.
ONE_TABLE = {"moss"}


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

    def __init__(self, c, prefix, one_table=False):
        super().__init__()
        self.one_table = one_table
        k = lambda n: c.i(prefix + "decoder." + n)  # noqa: E731
        self.L, self.H, self.Hkv, self.hd = k("n_layers"), k("n_heads"), k("n_kv_heads"), k("head_dim")
        self.eps = c.f(prefix + "decoder.rms_norm_eps")
        self.base = c.f(prefix + "decoder.rope_theta")
        self.qk_norm = c.w("dec.blocks.0.attn.q_norm.weight") is not None
        # Voxtral realtime: each layer's feed-forward norm scaled by its time conditioning.
        self.ffn_norms = None
        if prefix == "stt.voxtral_realtime.":
            self.ffn_norms = ref_voxtral_realtime.ffn_scales(c, c.i("cfg.delay"))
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
        f = rms(x, w(p + "norm_ffn.weight") if self.ffn_norms is None else self.ffn_norms[l], self.eps)
        x = x + lin(F.silu(lin(f, w(p + "ffn.gate.weight"))) * lin(f, w(p + "ffn.up.weight")), w(p + "ffn.down.weight"))
        return x, new_k, new_v

    def head(self, x):
        x = rms(x, self.w("dec.output_norm.weight"), self.eps)
        if "dec_output_weight" in self.p:
            return lin(x, self.p["dec_output_weight"])
        table = self.w("dec.token_embd.weight")
        return _TiedHead.apply(x, table) if self.one_table else lin(x, table)


class Encoder(torch.nn.Module):
    def __init__(self, c, fn):
        super().__init__()
        self.c, self.fn = c, fn

    def forward(self, mel):
        self.c.t["in.mel"] = mel
        return self.fn(self.c)


class Prefill(torch.nn.Module):
    """at >= 0: the audio rows replace the prompt's rows from at on; at < 0: audio row p is added to
    position p's token row (audio holds at least the prompt's positions); rows (a tensor): audio row
    i replaces the prompt's row rows[i] (a prompt of n rows)."""

    def __init__(self, dec, at, rows=None, n=0):
        super().__init__()
        self.dec, self.at = dec, at
        self.order = None
        if rows is not None:  # each prompt row's source among the token rows and then the audio rows
            self.order = torch.arange(n)
            self.order[rows] = n + torch.arange(rows.shape[0])

    def forward(self, ids, audio):
        x = self.dec.embed(ids)
        if self.order is not None:
            x = torch.cat([x, audio])[self.order]
        elif self.at < 0:
            x = x + audio[:x.shape[0]]
        else:
            x = torch.cat([x[:self.at], audio, x[self.at + audio.shape[0]:]])
        pos = torch.arange(x.shape[0])
        ks, vs = [], []
        for l in range(self.dec.L):
            x, k, v = self.dec.layer(x, pos, l)
            ks.append(k)
            vs.append(v)
        return self.dec.head(x[-1:])[0], torch.stack(ks), torch.stack(vs)


class Step(torch.nn.Module):
    """added: the audio input [A, h] is added at the position's row."""

    def __init__(self, dec, added=False):
        super().__init__()
        self.dec, self.added = dec, added

    def forward(self, token, pos, past_k, past_v, audio=None):
        x = self.dec.embed(token)
        if self.added:
            x = x + audio[pos]
        ks, vs = [], []
        for l in range(self.dec.L):
            x, k, v = self.dec.layer(x, pos, l, past_k[l], past_v[l])
            ks.append(torch.cat([past_k[l], k]))
            vs.append(torch.cat([past_v[l], v]))
        return self.dec.head(x)[0], torch.stack(ks), torch.stack(vs)


def export(module, args, path, inputs, outputs, dynamic_axes=None):
    """Exports the module traced on args; its outputs of that one run (the tracer's)."""
    kept = []
    hook = module.register_forward_hook(lambda m, i, o: kept.append(o))
    try:
        torch.onnx.export(module, args, path, input_names=inputs, output_names=outputs, opset_version=17,
                          do_constant_folding=True, dynamic_axes=dynamic_axes)
    finally:
        hook.remove()
    if len(kept) != 1:
        raise SystemExit(f"{path}: the tracer ran the network {len(kept)} times")
    return kept[0]


def note(what, since):
    print(f"  {what}: {time.time() - since:.1f} s", file=sys.stderr, flush=True)
    return time.time()


def main(family, model_path, case_path, out_dir):
    prefix, encode, uncached = FAMILIES[family]
    t = time.time()
    c = reference.Case(model_path)
    inputs = reference.Case(case_path)
    c.kv.update(inputs.kv)
    c.t.update(inputs.t)
    t = note("read", t)
    mel = c.w("in.mel").clone()
    ids = c.w("in.prompt").reshape(-1).to(torch.long)
    added = c.i("cfg.added") != 0
    at = -1 if added else c.i("cfg.audio_at")
    audio_rows = c.w("in.audio_rows")
    if audio_rows is not None:
        audio_rows = audio_rows.reshape(-1).to(torch.long)
    dec = Decoder(c, prefix, family in ONE_TABLE).eval()
    enc = Encoder(c, encode).eval()
    prefill, step = Prefill(dec, at, audio_rows, ids.shape[0]).eval(), Step(dec, added).eval()
    with torch.no_grad():
        audio = export(enc, (mel,), os.path.join(out_dir, "encoder.onnx"), ["mel"], ["audio"])
        t = note("encoder", t)
        logits, past_k, past_v = export(prefill, (ids, audio), os.path.join(out_dir, "prefill.onnx"), ["ids", "audio"],
                                        ["logits", "present_k", "present_v"])
        t = note("prefill", t)
        first = torch.argmax(logits).reshape(1)
        step_in = (first, torch.tensor([ids.shape[0]]), past_k, past_v) + ((audio,) if added else ())
        got, _, _ = export(step, step_in, os.path.join(out_dir, "step.onnx"),
                           ["token", "pos", "past_k", "past_v"] + (["audio"] if added else []),
                           ["logits", "present_k", "present_v"],
                           {"past_k": {1: "past"}, "past_v": {1: "past"}, "present_k": {1: "total"},
                            "present_v": {1: "total"}})
        t = note("step", t)
        rows = dec.embed(torch.cat([ids, first]))
        if added:
            rows = rows + audio[:rows.shape[0]]
        elif audio_rows is not None:
            rows[audio_rows] = audio
        else:
            rows[at:at + audio.shape[0]] = audio
        want = uncached(c, rows)
        note("check", t)
        if not torch.allclose(got, want, atol=1e-3, rtol=1e-3):
            for name in ("encoder.onnx", "prefill.onnx", "step.onnx"):
                os.remove(os.path.join(out_dir, name))
            raise SystemExit(f"{family}: the cached step differs from the decoder: {(got - want).abs().max():.3g}")
    mel.numpy().tofile(os.path.join(out_dir, "mel.f32"))
    ids.numpy().tofile(os.path.join(out_dir, "prompt.i64"))


if __name__ == "__main__":
    main(*sys.argv[1:5])
