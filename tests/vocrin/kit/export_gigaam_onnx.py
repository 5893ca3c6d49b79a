"""Exports the torch GigaAM CTC network of a case file (ref_gigaam.py) to the graph and vocabulary
that the application's ONNX GigaAM pipeline reads.

Usage: /usr/bin/python3 export_gigaam_onnx.py CASE.gguf OUT_DIR
The case holds a tiny CTC model's tensors, keys and tokenizer pieces, and "kit.n_frames", the
feature frame count the graph is made for (fixed shapes). Writes OUT_DIR/model.onnx ("features"
[1, mels, T] and "feature_lengths" [1] -> log-probabilities [1, T', classes]) and OUT_DIR/vocab.txt
(the pieces by id, the blank last as "<blk>").
"""
import os
import sys

import torch

KIT = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, KIT)
import reference  # noqa: E402
import ref_gigaam  # noqa: E402


class Net(torch.nn.Module):
    def __init__(self, case):
        super().__init__()
        self.case = case

    def forward(self, features, feature_lengths):
        c = self.case
        x = ref_gigaam.encoder(c, features[0])["rnnt.encoded"]  # [T', d]
        logits = reference.lin(x, c.w("head.ctc.weight")[:, :, 0], c.w("head.ctc.bias"))
        return torch.log_softmax(logits, -1)[None] + 0.0 * feature_lengths.float().sum()


def fixed_rope(T, hd, theta):
    """The rotate-half rotation of ref_gigaam with its angles as float32 constants of T positions
    (the runtime has no double-precision cosine)."""
    n = hd // 2
    freq = theta ** (-2.0 * torch.arange(n, dtype=torch.float64) / (2 * n))
    ang = torch.arange(T, dtype=torch.float64)[:, None] * freq[None, :]
    cos = torch.cos(ang).float()[:, None, :].contiguous()
    sin = torch.sin(ang).float()[:, None, :].contiguous()

    def rope(x, pos, n_rot, half, base):
        a, b = x[..., :n], x[..., n:]
        return torch.cat([a * cos - b * sin, a * sin + b * cos], -1)
    return rope


def main(case_path, out_dir):
    case = reference.Case(case_path)
    torch.set_grad_enabled(False)
    mels, T = int(case.kv["stt.frontend.num_mels"]), int(case.kv["kit.n_frames"])
    sk = int(case.kv["stt.gigaam.encoder.subs_kernel_size"])
    Tp = T
    for _ in range(2):
        Tp = (Tp + 2 * ((sk - 1) // 2) - sk) // 2 + 1
    d, H = int(case.kv["stt.gigaam.encoder.d_model"]), int(case.kv["stt.gigaam.encoder.n_heads"])
    ref_gigaam.rope = fixed_rope(Tp, d // H, 5000.0)
    torch.onnx.export(Net(case), (torch.zeros(1, mels, T), torch.tensor([T], dtype=torch.int64)),
                      os.path.join(out_dir, "model.onnx"), input_names=["features", "feature_lengths"],
                      output_names=["log_probs"], opset_version=17)
    pieces = case.kv["tokenizer.ggml.tokens"]
    with open(os.path.join(out_dir, "vocab.txt"), "w", encoding="utf-8") as f:
        for i, p in enumerate(pieces):
            f.write(f"{p} {i}\n")
        f.write(f"<blk> {len(pieces)}\n")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
