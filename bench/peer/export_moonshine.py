"""Exports the torch Moonshine network of a kit case file to ONNX: the encoder, the cross-attention
cache and one decoder step with its self-attention cache, for a whole greedy run.

Usage: /usr/bin/python3 export_moonshine.py CASE.gguf OUT_DIR
Writes OUT_DIR/encoder.onnx (input "audio" [samples], output "enc" [frames, width]),
OUT_DIR/cross.onnx (input "enc", outputs cross_k, cross_v [layers, frames, width]),
OUT_DIR/decoder_step.onnx with the inputs
  token, pos        int64 [1]
  past_k, past_v    [layers, P, width]       the rotated keys and the values of positions 0 .. P - 1
  cross_k, cross_v  [layers, frames, width]
and the outputs logits [1, V], new_k and new_v [layers, 1, width] (the step's cache rows);
OUT_DIR/audio.f32 (the case's samples), OUT_DIR/torch.f32 (torch's encoder output),
OUT_DIR/torch_tokens.i64 (torch's greedy tokens: from the start token until the end token or the
position cap), OUT_DIR/torch_logits.f32 (torch's logits [steps, V] of every greedy step, computed
without any cache) and OUT_DIR/decode.json (the start and end tokens, the cap and the sizes).
"""
import json
import math
import os
import sys

import torch

KIT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "vocrin", "kit")
sys.path.insert(0, KIT)
import reference  # noqa: E402
import ref_moonshine as ref  # noqa: E402


# The norms' width as a constant: the exporter cannot take a width read from the traced input's shape.
ref.norm = lambda x, w: torch.nn.functional.layer_norm(x, (int(w.shape[0]),), w, None, 1e-5)


def rotary_f32(x, pos, s):
    """ref.rotary with the angles in float32 (ONNX Runtime has no double-precision cosine)."""
    half = s.rot // 2
    if half == 0:
        return x
    freq = s.theta ** (-2.0 * torch.arange(half, dtype=torch.float32) / s.rot)
    ang = pos.to(torch.float32)[:, None] * freq[None, :]
    cos, sin = torch.cos(ang)[:, None, :], torch.sin(ang)[:, None, :]
    a, b = x[..., 0:s.rot:2], x[..., 1:s.rot:2]
    turned = torch.stack((a * cos - b * sin, a * sin + b * cos), dim=-1).flatten(-2)
    return torch.cat((turned, x[..., s.rot:]), dim=-1)


ref.rotary = rotary_f32


class Encoder(torch.nn.Module):
    def __init__(self, case):
        super().__init__()
        self.case = case
        self.sizes = ref.Sizes(case)

    def forward(self, audio):
        self.case.t["in.audio"] = audio
        return ref.encoder(self.case, self.sizes)


class Weights(torch.nn.Module):
    """The decoder's weights as parameters, so that the export keeps them as initialisers."""

    def __init__(self, case):
        super().__init__()
        self.s = ref.Sizes(case)
        self.p = torch.nn.ParameterDict({k.replace(".", "_"): torch.nn.Parameter(v, requires_grad=False)
                                         for k, v in case.t.items() if k.startswith("dec.")})

    def w(self, name):
        key = name.replace(".", "_")
        return self.p[key] if key in self.p else None

    def lin(self, x, name):
        return ref.lin(x, self.w(name + ".weight"), self.w(name + ".bias"))


class Cross(Weights):
    def forward(self, enc):
        s = self.s
        k = [self.lin(enc, f"dec.blocks.{i}.cross_attn.k") for i in range(s.dec_layers)]
        v = [self.lin(enc, f"dec.blocks.{i}.cross_attn.v") for i in range(s.dec_layers)]
        return torch.stack(k), torch.stack(v)


def attend(q, k, v, s):
    """q [1, D] over k, v [S, D] -> [1, D]; the heads are not padded (zeros change nothing)."""
    qh, kh, vh = (t.view(t.shape[0], s.H, s.hd).transpose(0, 1) for t in (q, k, v))
    a = torch.softmax(qh @ kh.transpose(-1, -2) / math.sqrt(s.hd), dim=-1)
    return (a @ vh).transpose(0, 1).reshape(1, s.D)


class Step(Weights):
    def forward(self, token, pos, past_k, past_v, cross_k, cross_v):
        s, w = self.s, self.w
        E = w("dec.token_embd.weight")
        x = E[token]  # [1, D]
        new_k, new_v = [], []
        for i in range(s.dec_layers):
            p = f"dec.blocks.{i}."
            h = ref.norm(x, w(p + "norm_self.weight"))
            q = ref.rotary(self.lin(h, p + "self_attn.q").view(1, s.H, s.hd), pos, s).reshape(1, s.D)
            k = ref.rotary(self.lin(h, p + "self_attn.k").view(1, s.H, s.hd), pos, s).reshape(1, s.D)
            v = self.lin(h, p + "self_attn.v")
            new_k.append(k)
            new_v.append(v)
            o = attend(q, torch.cat([past_k[i], k], 0), torch.cat([past_v[i], v], 0), s)
            x = x + self.lin(o, p + "self_attn.out")
            h = ref.norm(x, w(p + "norm_cross.weight"))
            o = attend(self.lin(h, p + "cross_attn.q"), cross_k[i], cross_v[i], s)
            x = x + self.lin(o, p + "cross_attn.out")
            y = self.lin(ref.norm(x, w(p + "norm_ffn.weight")), p + "ffn.fc1")
            f = y.shape[-1] // 2
            x = x + self.lin(torch.nn.functional.silu(y[..., f:]) * y[..., :f], p + "ffn.fc2")
        logits = ref.norm(x, w("dec.final_norm.weight")) @ E.transpose(0, 1)
        return logits, torch.stack(new_k), torch.stack(new_v)


def greedy(case, s, enc, step, cross_k, cross_v):
    """Torch's greedy run through the step network, each step checked against the decoder without
    cache: the tokens after the start token and the logits [steps, V]."""
    fed, out, rows = [s.start], [], []
    past_k = torch.zeros(s.dec_layers, 0, s.D)
    past_v = torch.zeros(s.dec_layers, 0, s.D)
    while True:
        P = len(fed) - 1
        args = (torch.tensor([fed[-1]]), torch.tensor([P]), past_k, past_v, cross_k, cross_v)
        logits, nk, nv = step(*args)
        want = ref.decoder_logits(case, s, enc, fed)[-1:]
        if not torch.allclose(logits, want, atol=1e-3, rtol=1e-3):
            raise SystemExit(f"step network differs from the full decoder at {P}: {(logits - want).abs().max():.3g}")
        rows.append(want[0])
        past_k, past_v = torch.cat([past_k, nk], 1), torch.cat([past_v, nv], 1)
        tok = int(torch.argmax(want[0]))
        if tok == s.eos:
            break
        out.append(tok)
        if len(fed) >= s.max_pos:
            break
        fed.append(tok)
    # The export traces a step at position 1 over one cached row.
    return out, torch.stack(rows), (torch.tensor([s.start]), torch.tensor([1]), past_k[:, :1], past_v[:, :1])


def main(case_path, out_dir):
    case = reference.Case(case_path)
    audio = case.w("in.audio").clone()
    model = Encoder(case).eval()
    at = lambda name: os.path.join(out_dir, name)  # noqa: E731
    with torch.no_grad():
        want = model(audio)
        torch.onnx.export(model, (audio,), at("encoder.onnx"), input_names=["audio"],
                          output_names=["enc"], opset_version=17, do_constant_folding=True)
        s = ref.Sizes(case)
        cross, step = Cross(case).eval(), Step(case).eval()
        cross_k, cross_v = cross(want)
        torch.onnx.export(cross, (want,), at("cross.onnx"), input_names=["enc"],
                          output_names=["cross_k", "cross_v"], dynamic_axes={"enc": {0: "frames"}},
                          opset_version=17, do_constant_folding=True)
        tokens, logits, traced = greedy(case, s, want, step, cross_k, cross_v)
        names = ["token", "pos", "past_k", "past_v", "cross_k", "cross_v"]
        torch.onnx.export(step, traced + (cross_k, cross_v), at("decoder_step.onnx"), input_names=names,
                          output_names=["logits", "new_k", "new_v"],
                          dynamic_axes={"past_k": {1: "past"}, "past_v": {1: "past"},
                                        "cross_k": {1: "frames"}, "cross_v": {1: "frames"}},
                          opset_version=17, do_constant_folding=True)
    audio.numpy().tofile(at("audio.f32"))
    want.numpy().tofile(at("torch.f32"))
    torch.tensor(tokens, dtype=torch.long).numpy().tofile(at("torch_tokens.i64"))
    logits.numpy().tofile(at("torch_logits.f32"))
    with open(at("decode.json"), "w") as f:
        json.dump({"start": s.start, "eos": s.eos, "max_pos": s.max_pos, "layers": s.dec_layers, "d": s.D,
                   "vocab": int(logits.shape[1])}, f)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
