"""Exports the torch FunASR-Nano encoder and adaptor of a case file to ONNX.

Usage: /usr/bin/python3 export_funasr_nano.py CASE.gguf OUT_DIR
Writes OUT_DIR/funasr_nano.onnx (input "features" [T, d_input], output "audio" [T, llm_dim]),
OUT_DIR/features.f32 and OUT_DIR/torch.f32 (torch's output).
"""
import os
import sys

import torch

KIT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "vocrin", "kit")
sys.path.insert(0, KIT)
import reference  # noqa: E402
import ref_funasr_nano  # noqa: E402


class Network(torch.nn.Module):
    def __init__(self, case):
        super().__init__()
        self.case = case

    def forward(self, features):
        return ref_funasr_nano.adaptor(self.case, ref_funasr_nano.encoder(self.case, features))


def main(case_path, out_dir):
    case = reference.Case(case_path)
    feats = case.w("in.features").clone()
    model = Network(case).eval()
    with torch.no_grad():
        want = model(feats)
        torch.onnx.export(model, (feats,), os.path.join(out_dir, "funasr_nano.onnx"), input_names=["features"],
                          output_names=["audio"], opset_version=17, do_constant_folding=True)
    feats.numpy().tofile(os.path.join(out_dir, "features.f32"))
    want.numpy().tofile(os.path.join(out_dir, "torch.f32"))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
