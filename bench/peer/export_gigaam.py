"""Exports the torch GigaAM encoder of a case file to ONNX.

Usage: /usr/bin/python3 export_gigaam.py CASE.gguf OUT_DIR
Writes OUT_DIR/gigaam.onnx (input "mel" [num_mels, F], output "encoded" [T', d]),
OUT_DIR/mel.f32 and OUT_DIR/torch.f32 (torch's output).
"""
import os
import sys

import torch

KIT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "vocrin", "kit")
sys.path.insert(0, KIT)
import reference  # noqa: E402
import ref_gigaam  # noqa: E402
import export_gigaam_onnx  # noqa: E402

K = "stt.gigaam.encoder."


class Network(torch.nn.Module):
    def __init__(self, case):
        super().__init__()
        self.case = case

    def forward(self, mel):
        return ref_gigaam.encoder(self.case, mel)["rnnt.encoded"]


def main(case_path, out_dir):
    case = reference.Case(case_path)
    torch.set_grad_enabled(False)
    mel = case.w("in.mel").clone()
    model = Network(case).eval()
    want = model(mel)
    d, H = int(case.kv[K + "d_model"]), int(case.kv[K + "n_heads"])
    # ONNX Runtime has no double-precision cosine: the rotation's angles become constants.
    ref_gigaam.rope = export_gigaam_onnx.fixed_rope(want.shape[0], d // H, 5000.0)
    torch.onnx.export(model, (mel,), os.path.join(out_dir, "gigaam.onnx"), input_names=["mel"],
                      output_names=["encoded"], opset_version=17, do_constant_folding=True)
    mel.numpy().tofile(os.path.join(out_dir, "mel.f32"))
    want.numpy().tofile(os.path.join(out_dir, "torch.f32"))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
