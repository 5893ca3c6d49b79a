"""Exports the torch Whisper encoder of a kit case file to ONNX and measures the sgemm peak.

Usage: /usr/bin/python3 export_encoder.py CASE.gguf OUT_DIR
Writes OUT_DIR/encoder.onnx (input "mel" [frames, mels], output "enc" [frames / 2, width]),
OUT_DIR/mel.f32 (the case's mel window) and OUT_DIR/torch.f32 (torch's output), and prints
"sgemm <threads> <GFLOP/s>" lines: the best of several 2048^3 float32 products.
"""
import os
import sys
import time

import torch

KIT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "vocrin", "kit")
sys.path.insert(0, KIT)
import reference  # noqa: E402
import ref_whisper  # noqa: E402


class Encoder(torch.nn.Module):
    def __init__(self, case):
        super().__init__()
        self.case = case

    def forward(self, mel):
        self.case.t["in.mel"] = mel
        return ref_whisper.encoder(self.case)


def sgemm_peak(threads, n=2048, reps=5):
    torch.set_num_threads(threads)
    a, b = torch.randn(n, n), torch.randn(n, n)
    a @ b
    best = float("inf")
    for _ in range(reps):
        t0 = time.perf_counter()
        a @ b
        best = min(best, time.perf_counter() - t0)
    return 2.0 * n ** 3 / best / 1e9


def main(case_path, out_dir):
    case = reference.Case(case_path)
    mel = case.w("in.mel").clone()
    model = Encoder(case).eval()
    with torch.no_grad():
        want = model(mel)
        torch.onnx.export(model, (mel,), os.path.join(out_dir, "encoder.onnx"), input_names=["mel"],
                          output_names=["enc"], opset_version=17, do_constant_folding=True)
    mel.numpy().tofile(os.path.join(out_dir, "mel.f32"))
    want.numpy().tofile(os.path.join(out_dir, "torch.f32"))
    for threads in (1, 2, 4):
        print("sgemm %d %.1f" % (threads, sgemm_peak(threads)), flush=True)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
