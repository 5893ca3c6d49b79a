"""Exports one torch step of the causal speech-LLM decoder (q/k norm, NeoX rotary, grouped
key/value heads, SwiGLU, tied head) with its key/value cache to ONNX.

Usage: /usr/bin/python3 export_causal_step.py CASE.gguf OUT_DIR
The case holds the weights, "in.tokens" (P + 1 ids: the P cached ones, then the step's) and the
cfg.* sizes. Writes OUT_DIR/causal_step.onnx with the inputs
  token, pos       int64 [1]
  past_k, past_v   [layers, P, kv_heads * head_dim]   the keys (rotated) and values of 0 .. P - 1
and the output logits [1, V]; the inputs as OUT_DIR/<name>.f32 (.i64 for the ids) and torch's
logits of the whole sequence without cache as OUT_DIR/torch_step.f32.
"""
import math
import os
import sys

import torch
import torch.nn.functional as F

KIT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "vocrin", "kit")
sys.path.insert(0, KIT)
import reference  # noqa: E402
from reference import lin  # noqa: E402


def rms(x, w, eps):
    return x * torch.rsqrt((x * x).mean(-1, keepdim=True) + eps) * w


def rotary(x, pos, base):
    """x [T, heads, hd], pos [T] (any integer type)."""
    hd = x.shape[-1]
    half = hd // 2
    freq = base ** (-2.0 * torch.arange(half, dtype=torch.float32) / hd)
    ang = pos.to(torch.float32)[:, None] * freq[None, :]
    cos, sin = torch.cos(ang)[:, None, :], torch.sin(ang)[:, None, :]
    a, b = x[..., :half], x[..., half:]
    return torch.cat([a * cos - b * sin, a * sin + b * cos], dim=-1)


class Step(torch.nn.Module):
    def __init__(self, c):
        super().__init__()
        self.L, self.H, self.Hkv = c.i("cfg.layers"), c.i("cfg.heads"), c.i("cfg.kv_heads")
        self.hd, self.eps, self.base = c.i("cfg.head_dim"), c.f("cfg.rms_eps"), c.f("cfg.rope_theta")
        self.p = torch.nn.ParameterDict({k.replace(".", "_"): torch.nn.Parameter(v, requires_grad=False)
                                         for k, v in c.t.items() if k.startswith("dec.")})

    def w(self, name):
        return self.p[name.replace(".", "_")]

    def layer(self, x, pos, l, past_k=None, past_v=None):
        """x [T, d] at positions pos; the keys and values of earlier positions in front."""
        w, H, Hkv, hd, T = self.w, self.H, self.Hkv, self.hd, x.shape[0]
        p = f"dec.blocks.{l}."
        h = rms(x, w(p + "norm_attn.weight"), self.eps)
        q = rotary(rms(lin(h, w(p + "attn.q.weight")).view(T, H, hd), w(p + "attn.q_norm.weight"), self.eps), pos,
                   self.base)
        k = rotary(rms(lin(h, w(p + "attn.k.weight")).view(T, Hkv, hd), w(p + "attn.k_norm.weight"), self.eps), pos,
                   self.base)
        v = lin(h, w(p + "attn.v.weight")).view(T, Hkv, hd)
        new_k, new_v = k.reshape(T, Hkv * hd), v.reshape(T, Hkv * hd)
        if past_k is not None:
            k = torch.cat([past_k.view(-1, Hkv, hd), k])
            v = torch.cat([past_v.view(-1, Hkv, hd), v])
        S = k.shape[0]
        k, v = k.repeat_interleave(H // Hkv, dim=1), v.repeat_interleave(H // Hkv, dim=1)
        s = torch.einsum("qhd,khd->hqk", q, k) / math.sqrt(hd)
        if T > 1:
            s = s + torch.full((T, S), float("-inf")).triu(S - T + 1)
        o = torch.einsum("hqk,khd->qhd", torch.softmax(s, dim=-1), v).reshape(T, H * hd)
        x = x + lin(o, w(p + "attn.o.weight"))
        f = rms(x, w(p + "norm_ffn.weight"), self.eps)
        x = x + lin(F.silu(lin(f, w(p + "ffn.gate.weight"))) * lin(f, w(p + "ffn.up.weight")), w(p + "ffn.down.weight"))
        return x, new_k, new_v

    def logits(self, x):
        return rms(x, self.w("dec.output_norm.weight"), self.eps) @ self.w("dec.token_embd.weight").transpose(0, 1)

    def forward(self, token, pos, past_k, past_v):
        x = self.w("dec.token_embd.weight")[token]
        for l in range(self.L):
            x, _, _ = self.layer(x, pos, l, past_k[l], past_v[l])
        return self.logits(x)


def main(case_path, out_dir):
    c = reference.Case(case_path)
    tokens = [int(t) for t in c.w("in.tokens").tolist()]
    P = len(tokens) - 1
    model = Step(c).eval()
    with torch.no_grad():
        # The cache of the first P tokens, and the whole sequence's last logits without cache.
        x = model.w("dec.token_embd.weight")[torch.tensor(tokens[:P])]
        ks, vs = [], []
        for l in range(model.L):
            x, k, v = model.layer(x, torch.arange(P), l)
            ks.append(k)
            vs.append(v)
        past_k, past_v = torch.stack(ks).contiguous(), torch.stack(vs).contiguous()
        y = model.w("dec.token_embd.weight")[torch.tensor(tokens)]
        for l in range(model.L):
            y, _, _ = model.layer(y, torch.arange(P + 1), l)
        want = model.logits(y[-1:])
        token = torch.tensor([tokens[P]], dtype=torch.long)
        pos = torch.tensor([P], dtype=torch.long)
        args = (token, pos, past_k, past_v)
        got = model(*args)
        if not torch.allclose(got, want, atol=1e-3, rtol=1e-3):
            raise SystemExit(f"step network differs from the full decoder: {(got - want).abs().max():.3g}")
        names = ["token", "pos", "past_k", "past_v"]
        torch.onnx.export(model, args, os.path.join(out_dir, "causal_step.onnx"), input_names=names,
                          output_names=["logits"], opset_version=17, do_constant_folding=True)
    for name, t in zip(names, args):
        t.numpy().tofile(os.path.join(out_dir, name + (".i64" if t.dtype == torch.long else ".f32")))
    want.numpy().tofile(os.path.join(out_dir, "torch_step.f32"))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
