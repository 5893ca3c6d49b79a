"""Exports the torch SenseVoice network of a case file to ONNX.

Usage: /usr/bin/python3 export_sensevoice.py CASE.gguf OUT_DIR
Writes OUT_DIR/sensevoice.onnx (input "features" [T, d_input], output "log_probs" [T + 4, V], the
prompt rows of the case fixed), OUT_DIR/features.f32 and OUT_DIR/torch.f32 (torch's output).
"""
import os
import sys

import torch

KIT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "vocrin", "kit")
sys.path.insert(0, KIT)
import reference  # noqa: E402
import ref_sensevoice  # noqa: E402


class Network(torch.nn.Module):
    def __init__(self, case):
        super().__init__()
        self.case = case

    def forward(self, features):
        self.case.t["in.features"] = features
        return ref_sensevoice._network(self.case)


def main(case_path, out_dir):
    case = reference.Case(case_path)
    feats = case.w("in.features").clone()
    model = Network(case).eval()
    with torch.no_grad():
        want = model(feats)
        torch.onnx.export(model, (feats,), os.path.join(out_dir, "sensevoice.onnx"), input_names=["features"],
                          output_names=["log_probs"], opset_version=17, do_constant_folding=True)
    feats.numpy().tofile(os.path.join(out_dir, "features.f32"))
    want.numpy().tofile(os.path.join(out_dir, "torch.f32"))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
