"""Exports the torch Granite Speech encoder and Q-Former of a case file to ONNX.

Usage: /usr/bin/python3 export_granite_speech.py CASE.gguf OUT_DIR
Writes OUT_DIR/granite_speech.onnx (input "feat" [T, input_dim], output "audio" [N, width]),
OUT_DIR/feat.f32 and OUT_DIR/torch.f32 (torch's output).
"""
import os
import sys

import torch

KIT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "vocrin", "kit")
sys.path.insert(0, KIT)
import reference  # noqa: E402
import ref_granite_speech  # noqa: E402


class Network(torch.nn.Module):
    def __init__(self, case):
        super().__init__()
        self.case = case

    def forward(self, feat):
        self.case.t["in.feat"] = feat
        return ref_granite_speech._audio(self.case)


def main(case_path, out_dir):
    case = reference.Case(case_path)
    feat = case.w("in.feat").clone()
    model = Network(case).eval()
    with torch.no_grad():
        want = model(feat)
        torch.onnx.export(model, (feat,), os.path.join(out_dir, "granite_speech.onnx"), input_names=["feat"],
                          output_names=["audio"], opset_version=17, do_constant_folding=True)
    feat.numpy().tofile(os.path.join(out_dir, "feat.f32"))
    want.numpy().tofile(os.path.join(out_dir, "torch.f32"))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
