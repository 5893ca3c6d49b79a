"""Exports the torch Moonshine encoder (convolution stem and rotary layers) of a kit case file to ONNX.

Usage: /usr/bin/python3 export_moonshine.py CASE.gguf OUT_DIR
Writes OUT_DIR/encoder.onnx (input "audio" [samples], output "enc" [frames, width]),
OUT_DIR/audio.f32 (the case's samples) and OUT_DIR/torch.f32 (torch's output).
"""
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


def main(case_path, out_dir):
    case = reference.Case(case_path)
    audio = case.w("in.audio").clone()
    model = Encoder(case).eval()
    with torch.no_grad():
        want = model(audio)
        torch.onnx.export(model, (audio,), os.path.join(out_dir, "encoder.onnx"), input_names=["audio"],
                          output_names=["enc"], opset_version=17, do_constant_folding=True)
    audio.numpy().tofile(os.path.join(out_dir, "audio.f32"))
    want.numpy().tofile(os.path.join(out_dir, "torch.f32"))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
