"""Exports one chunk of the torch Sortformer streaming pass to ONNX.

Usage: /usr/bin/python3 export_sortformer_stream.py CASE.gguf OUT_DIR
The case holds the diarizer's F32 weights and keys, the chunk's inputs (in.chunk [mels, T] mel
frames, in.cache [C, D] the speaker cache, in.fifo [F, D] the FIFO) and kit.drop. The chunk: its
pre-encode less `drop` frames, then [cache | FIFO | chunk] scaled by sqrt(D) through the conformer,
the transformer and the head (ref_sortformer_stream.py).
Writes OUT_DIR/chunk.onnx (outputs chunk_emb [T', D] and probs [C + F + T', S]), the inputs as
OUT_DIR/<input>.f32, torch's outputs as OUT_DIR/torch_<output>.f32 and OUT_DIR/step.json.
"""
import math
import os
import sys

import torch
import torch.nn.functional as F

KIT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "vocrin", "kit")
sys.path.insert(0, KIT)
import reference  # noqa: E402
from step_export import export_step  # noqa: E402
import ref_sortformer_net as rn  # noqa: E402
import ref_sortformer_stream as rss  # noqa: E402

# The width from the weight, a constant while the module is traced.
rn.ln = lambda x, w, b, eps=1e-5: F.layer_norm(x, (w.shape[0],), w, b, eps)

INPUTS = ["chunk", "cache", "fifo"]
OUTPUTS = ["chunk_emb", "probs"]


class Chunk(torch.nn.Module):
    def __init__(self, case):
        super().__init__()
        self.c = case
        self.enc = rss.Encoder(case)
        self.drop = case.i("kit.drop")

    def forward(self, chunk, cache, fifo):
        emb = self.enc.pre_encode(chunk)[self.drop:]
        seq = torch.cat([cache, fifo, emb], 0) * math.sqrt(emb.shape[1])
        return emb, rss.head(self.c, self.enc.blocks(seq))


def main(case_path, out_dir):
    case = reference.Case(case_path)
    torch.set_grad_enabled(False)
    export_step(case, out_dir, Chunk(case), INPUTS, OUTPUTS, "chunk.onnx")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
