"""Exports the torch MedASR encoder of a case file to ONNX.

Usage: /usr/bin/python3 export_medasr.py CASE.gguf OUT_DIR
Writes OUT_DIR/medasr.onnx (input "mel" [F, num_mels], output "logits" [T', V]),
OUT_DIR/mel.f32 and OUT_DIR/torch.f32 (torch's output).
"""
import os
import sys

import torch

KIT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "vocrin", "kit")
sys.path.insert(0, KIT)
import reference  # noqa: E402
import ref_medasr  # noqa: E402


class Network(torch.nn.Module):
    def __init__(self, case):
        super().__init__()
        self.case = case

    def forward(self, mel):
        self.case.t["in.mel"] = mel
        return ref_medasr._network(self.case)


def main(case_path, out_dir):
    case = reference.Case(case_path)
    mel = case.w("in.mel").clone()
    model = Network(case).eval()
    with torch.no_grad():
        want = model(mel)
        torch.onnx.export(model, (mel,), os.path.join(out_dir, "medasr.onnx"), input_names=["mel"],
                          output_names=["logits"], opset_version=17, do_constant_folding=True)
    mel.numpy().tofile(os.path.join(out_dir, "mel.f32"))
    want.numpy().tofile(os.path.join(out_dir, "torch.f32"))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
