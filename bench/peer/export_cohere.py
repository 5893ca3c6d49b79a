"""Exports the torch Cohere encoder of a case file to ONNX.

Usage: /usr/bin/python3 export_cohere.py CASE.gguf OUT_DIR
Writes OUT_DIR/cohere_encoder.onnx (input "mel" [num_mels, F], output "encoder_out" [T', H]: the
conformer's output projected to the decoder width), OUT_DIR/mel.f32 and OUT_DIR/torch.f32 (torch's
output).
"""
import importlib.util
import os
import sys

import torch

KIT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "vocrin", "kit")
sys.path.insert(0, KIT)
import reference  # noqa: E402

spec = importlib.util.spec_from_file_location("export_aed_onnx", os.path.join(KIT, "export_aed_onnx.py"))
aed = importlib.util.module_from_spec(spec)
spec.loader.exec_module(aed)


class Network(torch.nn.Module):
    def __init__(self, case):
        super().__init__()
        self.case, self.s = case, aed.rc.Sizes(case)

    def forward(self, mel):
        return aed.encoder_out(self.case, self.s, mel, "enc_dec_proj")


def main(case_path, out_dir):
    torch.set_grad_enabled(False)
    case = reference.Case(case_path)
    for k, v in list(case.t.items()):
        if v.is_floating_point():
            case.t[k] = v.float()
    mel = case.w("in.mel").clone()
    model = Network(case).eval()
    want = model(mel)
    torch.onnx.export(model, (mel,), os.path.join(out_dir, "cohere_encoder.onnx"), input_names=["mel"],
                      output_names=["encoder_out"], opset_version=17, do_constant_folding=True)
    mel.numpy().tofile(os.path.join(out_dir, "mel.f32"))
    want.numpy().tofile(os.path.join(out_dir, "torch.f32"))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
