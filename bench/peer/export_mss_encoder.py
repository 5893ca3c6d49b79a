"""Exports the torch Moonshine streaming encoder (frame embedder and sliding-window layers) of a
kit case file to ONNX.

Usage: /usr/bin/python3 export_mss_encoder.py CASE.gguf OUT_DIR
Writes OUT_DIR/encoder.onnx (input "audio" [samples], output "enc" [frames, width]),
OUT_DIR/audio.f32 (the case's samples) and OUT_DIR/torch.f32 (torch's output).
"""
import os
import sys

import torch

KIT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "vocrin", "kit")
sys.path.insert(0, KIT)
import reference  # noqa: E402
import ref_moonshine_streaming as ref  # noqa: E402


class Encoder(torch.nn.Module):
    def __init__(self, case):
        super().__init__()
        self.case = case
        self.sizes = ref.Sizes(case)

    def forward(self, audio):
        self.case.t["in.audio"] = audio
        return ref.encoder(self.case, self.sizes, {})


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
