"""Exports the torch Granite Speech NAR network of a case file to ONNX, in two parts.

Usage: /usr/bin/python3 export_granite_nar.py CASE.gguf OUT_DIR
Writes OUT_DIR/granite_nar_encoder.onnx (input "feat" [T, input_dim], outputs "bpe" [T, B] and
"captures" [T, Ep x L]), OUT_DIR/granite_nar_tail.onnx (inputs "captures" and "ids" [S] int64,
output "logits" [S, V]: the projector, the first cfg.n_audio audio tokens and the decoder),
OUT_DIR/feat.f32, OUT_DIR/ids.i64, OUT_DIR/captures.f32 and torch's outputs OUT_DIR/torch_bpe.f32,
OUT_DIR/torch_audio.f32 (the audio tokens over embedding_multiplier) and OUT_DIR/torch_logits.f32.
"""
import math
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

KIT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "vocrin", "kit")
sys.path.insert(0, KIT)
import reference  # noqa: E402
import ref_granite_nar  # noqa: E402

X = "stt.granite_nar.text."


class Weights(torch.nn.Module):
    """The case's tensors as buffers: the exporter stores them as initializers, outside the graph
    (external data once the model passes 2 GB)."""

    def __init__(self, case):
        super().__init__()
        self.case = case
        self.names = []
        for name, t in case.t.items():
            if name.startswith("in.") or not t.is_floating_point():
                continue
            self.register_buffer("w%d" % len(self.names), t)
            self.names.append(name)

    def bind(self):
        for i, name in enumerate(self.names):
            self.case.t[name] = getattr(self, "w%d" % i)


class Encoder(Weights):
    def forward(self, feat):
        self.bind()
        self.case.t["in.feat"] = feat
        s = ref_granite_nar._encoder(self.case)
        return s["enc.ctc_bpe_logits"], s["enc.cat_out"]


def rope(x, cos, sin):
    h = x.shape[-1] // 2
    a, b = x[..., :h], x[..., h:]
    return torch.cat([a * cos - b * sin, a * sin + b * cos], -1)


class Tail(Weights):
    """The projector and the decoder, written without in-place updates so that they export."""

    def audio(self, captures):
        self.bind()
        self.case.t["in.enc"] = captures
        self.case.kv["cfg.stage"] = "proj.out"
        return ref_granite_nar._projector(self.case)[: self.case.i("cfg.n_audio")]

    def forward(self, captures, ids):
        c = self.case
        Hq, Hk, hd = c.i(X + "n_heads"), c.i(X + "n_kv_heads"), c.i(X + "head_dim")
        eps, theta = c.f(X + "rms_norm_eps"), c.f(X + "rope_theta")
        em, am, rm = c.f(X + "embedding_multiplier"), c.f(X + "attention_multiplier"), c.f(X + "residual_multiplier")
        ls = c.f(X + "logits_scaling")
        emb = c.w("dec.token_embd.weight")
        audio = self.audio(captures)
        x = torch.cat([audio, emb[ids] * em], 0)
        N = x.shape[0]
        # The rotary table as constants (ONNX Runtime has no double-precision Cos).
        ang = np.arange(N, dtype=np.float64)[:, None] * theta ** (-2.0 * np.arange(hd // 2) / hd)[None, :]
        cos = torch.from_numpy(np.cos(ang).astype(np.float32))[:, None, :]
        sin = torch.from_numpy(np.sin(ang).astype(np.float32))[:, None, :]
        for i in range(c.i(X + "n_layers")):
            p = "dec.blocks.%d." % i
            n = reference.rms(x, c.w(p + "norm_attn.weight"), None, eps)
            q = rope(reference.lin(n, c.w(p + "attn.q.weight")).view(N, Hq, hd), cos, sin)
            k = rope(reference.lin(n, c.w(p + "attn.k.weight")).view(N, Hk, hd), cos, sin)
            v = reference.lin(n, c.w(p + "attn.v.weight")).view(N, Hk, hd)
            k = k.repeat_interleave(Hq // Hk, dim=1).transpose(0, 1)
            v = v.repeat_interleave(Hq // Hk, dim=1).transpose(0, 1)
            a = torch.softmax(q.transpose(0, 1) @ k.transpose(-1, -2) * am, -1)
            o = (a @ v).transpose(0, 1).reshape(N, Hq * hd)
            x = x + reference.lin(o, c.w(p + "attn.o.weight")) * rm
            m = reference.rms(x, c.w(p + "norm_ffn.weight"), None, eps)
            g = F.silu(reference.lin(m, c.w(p + "ffn.gate.weight"))) * reference.lin(m, c.w(p + "ffn.up.weight"))
            x = x + reference.lin(g, c.w(p + "ffn.down.weight")) * rm
        h = reference.rms(x, c.w("dec.output_norm.weight"), None, eps)[audio.shape[0]:]
        # A product with the table as it is (Gemm with transB): no transposed copy in the file.
        logits = F.linear(h, emb)
        return logits / ls if ls > 0 and ls != 1 else logits


def main(case_path, out_dir):
    torch.set_grad_enabled(False)
    case = reference.Case(case_path)
    feat = case.w("in.feat").clone()
    ids = case.w("in.ids").reshape(-1).long()
    enc, tail = Encoder(case).eval(), Tail(case).eval()
    bpe, captures = enc(feat)
    audio = tail.audio(captures)
    logits = tail(captures, ids)
    torch.onnx.export(enc, (feat,), os.path.join(out_dir, "granite_nar_encoder.onnx"), input_names=["feat"],
                      output_names=["bpe", "captures"], opset_version=17, do_constant_folding=True)
    torch.onnx.export(tail, (captures, ids), os.path.join(out_dir, "granite_nar_tail.onnx"),
                      input_names=["captures", "ids"], output_names=["logits"], opset_version=17,
                      do_constant_folding=True)
    feat.numpy().tofile(os.path.join(out_dir, "feat.f32"))
    ids.numpy().astype(np.int64).tofile(os.path.join(out_dir, "ids.i64"))
    captures.numpy().tofile(os.path.join(out_dir, "captures.f32"))
    bpe.numpy().tofile(os.path.join(out_dir, "torch_bpe.f32"))
    # The run keeps its audio tokens divided by the embedding multiplier.
    (audio / case.f(X + "embedding_multiplier")).numpy().tofile(os.path.join(out_dir, "torch_audio.f32"))
    logits.numpy().tofile(os.path.join(out_dir, "torch_logits.f32"))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
