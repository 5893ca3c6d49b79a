"""Exports one cache-aware streaming step of the torch Parakeet encoder to ONNX.

Usage: /usr/bin/python3 export_parakeet_stream.py CASE.gguf OUT_DIR
The case holds the F32 weights, the step's inputs (in.window [mels, W], in.k_cache and in.v_cache
[layers, Tc, d], in.time_cache [layers, d, k - 1], in.mask [T, Tc + T]) and kit.drop. The step:
the causal pre-encode of the window less its first `drop` frames; in each layer the keys and
values of the cached frames before the chunk's own, the convolution's cached columns before its
input; the caches' new tails out.
Writes OUT_DIR/stream.onnx, the inputs as OUT_DIR/<input>.f32, torch's outputs as
OUT_DIR/torch_<output>.f32 and OUT_DIR/step.json (the graph's inputs and outputs).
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
import ref_parakeet as rp  # noqa: E402
from reference import lin  # noqa: E402

INPUTS = ["window", "k_cache", "v_cache", "time_cache", "mask"]
OUTPUTS = ["encoded", "k_cache_out", "v_cache_out", "time_cache_out"]


class Step(torch.nn.Module):
    def __init__(self, case):
        super().__init__()
        self.c = case
        self.drop = case.i("kit.drop")
        self.layers = int(rp.key(case, "encoder.n_layers"))
        self.heads = int(rp.key(case, "encoder.n_heads"))

    def attention(self, b, n, kc, vc, mask):
        c = self.c
        T, d = n.shape
        H, hd, Tc = self.heads, d // self.heads, kc.shape[0]
        T_kv = Tc + T
        L = T + T_kv - 1
        k = torch.cat([kc, lin(n, c.w(b + "attn.linear_k.weight"), c.w(b + "attn.linear_k.bias"))], 0)
        v = torch.cat([vc, lin(n, c.w(b + "attn.linear_v.weight"), c.w(b + "attn.linear_v.bias"))], 0)
        q = lin(n, c.w(b + "attn.linear_q.weight"), c.w(b + "attn.linear_q.bias")).view(T, H, hd).transpose(0, 1)
        kh, vh = k.view(T_kv, H, hd).transpose(0, 1), v.view(T_kv, H, hd).transpose(0, 1)
        # Rows of positions T_kv - 1 down to -(T - 1): query (at Tc + i) minus key.
        p = lin(rp.pos_table(d, L, T_kv - 1).float(), c.w(b + "attn.linear_pos.weight")).view(L, H, hd).transpose(0, 1)
        ac = (q + c.w(b + "attn.pos_bias_u")[:, None, :]) @ kh.transpose(-1, -2)
        full = (q + c.w(b + "attn.pos_bias_v")[:, None, :]) @ p.transpose(-1, -2)  # [H, T, L]
        idx = (T - 1) - torch.arange(T)[:, None] + torch.arange(T_kv)[None, :]
        bd = torch.gather(full, 2, idx.expand(H, T, T_kv))
        w = torch.softmax((ac + bd + mask) / math.sqrt(hd), dim=-1)
        out = (w @ vh).transpose(0, 1).reshape(T, d)
        return lin(out, c.w(b + "attn.linear_out.weight"), c.w(b + "attn.linear_out.bias")), k[-Tc:], v[-Tc:]

    def conv(self, b, x, tc):
        c = self.c
        d = x.shape[1]
        y = F.glu(F.conv1d(x.t()[None], c.w(b + "conv.pointwise1.weight"), c.w(b + "conv.pointwise1.bias")), dim=1)
        y = torch.cat([tc[None], y], 2)
        tail = y[0, :, -tc.shape[1]:]
        y = F.conv1d(y, c.w(b + "conv.depthwise.weight"), c.w(b + "conv.depthwise.bias"), groups=d)
        mean, var = c.w(b + "conv.bn.running_mean"), c.w(b + "conv.bn.running_var")
        y = (y - mean[None, :, None]) / torch.sqrt(var[None, :, None] + 1e-5)
        y = F.silu(y * c.w(b + "conv.bn.weight")[None, :, None] + c.w(b + "conv.bn.bias")[None, :, None])
        y = F.conv1d(y, c.w(b + "conv.pointwise2.weight"), c.w(b + "conv.pointwise2.bias"))
        return y[0].t(), tail

    def forward(self, window, k_cache, v_cache, time_cache, mask):
        c = self.c
        x = rp.pre_encode(c, window)[self.drop:]
        ks, vs, ts = [], [], []
        for i in range(self.layers):
            b = f"enc.blocks.{i}."
            x = rp.ff(c, b, "ff1", x)
            a, k, v = self.attention(b, rp.ln(x, c.w(b + "norm_attn.weight"), c.w(b + "norm_attn.bias")), k_cache[i],
                                     v_cache[i], mask)
            x = x + a
            y, t = self.conv(b, rp.ln(x, c.w(b + "norm_conv.weight"), c.w(b + "norm_conv.bias")), time_cache[i])
            x = rp.ff(c, b, "ff2", x + y)
            x = rp.ln(x, c.w(b + "norm_out.weight"), c.w(b + "norm_out.bias"))
            ks.append(k), vs.append(v), ts.append(t)
        return x, torch.stack(ks), torch.stack(vs), torch.stack(ts)


def main(case_path, out_dir):
    case = reference.Case(case_path)
    torch.set_grad_enabled(False)
    export_step(case, out_dir, Step(case), INPUTS, OUTPUTS, "stream.onnx")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
