"""Exports one torch Whisper decoder step with its key/value cache to ONNX.

Usage: /usr/bin/python3 export_decoder_step.py CASE.gguf OUT_DIR
The case holds the model's weights, "in.enc" (the encoder output [T_enc, width]) and "in.tokens"
(P + 1 tokens: the P cached ones, then the token of the step at position P).
Writes OUT_DIR/decoder_step.onnx with the inputs
  token, pos        int64 [1]
  past_k, past_v    [layers, P, width]      the self-attention cache of positions 0 .. P - 1
  cross_k, cross_v  [layers, T_enc, width]  the cross-attention cache of the window
and the outputs logits [1, V], new_k and new_v [layers, 1, width] (the step's cache rows);
the inputs as OUT_DIR/<name>.f32 (.i64 for the two ids) and torch's logits of the whole sequence,
computed without any cache, as OUT_DIR/torch_step.f32.
"""
import math
import os
import sys

import torch

KIT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "vocrin", "kit")
sys.path.insert(0, KIT)
import reference  # noqa: E402
import ref_whisper  # noqa: E402
from reference import lin, ln  # noqa: E402


def heads(x, H):
    """[T, E] -> [H, T, hd]."""
    return x.view(x.shape[0], H, -1).transpose(0, 1)


def attend(q, k, v, H, hd):
    """q [1, E] over k, v [S, E] -> [1, E]."""
    qh, kh, vh = heads(q, H), heads(k, H), heads(v, H)
    s = qh @ kh.transpose(-1, -2) / math.sqrt(hd)
    return (torch.softmax(s, dim=-1) @ vh).transpose(0, 1).reshape(1, -1)


class Step(torch.nn.Module):
    def __init__(self, case):
        super().__init__()
        self.c = case
        self.H = case.i("cfg.dec_heads")
        self.L = case.i("cfg.dec_layers")
        self.hd = case.w("dec.token_embd.weight").shape[1] // self.H
        # Parameters, so that the export keeps them as initialisers rather than inlined constants.
        self.p = torch.nn.ParameterDict({k.replace(".", "_"): torch.nn.Parameter(v, requires_grad=False)
                                         for k, v in case.t.items() if k.startswith("dec.")})

    def w(self, name):
        return self.p[name.replace(".", "_")]

    def forward(self, token, pos, past_k, past_v, cross_k, cross_v):
        w = self.w
        x = w("dec.token_embd.weight")[token] + w("dec.pos_emb.weight")[pos]  # [1, E]
        new_k, new_v = [], []
        for i in range(self.L):
            p = f"dec.blocks.{i}."
            h = ln(x, w(p + "norm_self.weight"), w(p + "norm_self.bias"))
            q = lin(h, w(p + "self_attn.q.weight"), w(p + "self_attn.q.bias"))
            k = lin(h, w(p + "self_attn.k.weight"))
            v = lin(h, w(p + "self_attn.v.weight"), w(p + "self_attn.v.bias"))
            new_k.append(k)
            new_v.append(v)
            o = attend(q, torch.cat([past_k[i], k], 0), torch.cat([past_v[i], v], 0), self.H, self.hd)
            x = x + lin(o, w(p + "self_attn.out.weight"), w(p + "self_attn.out.bias"))
            h = ln(x, w(p + "norm_cross.weight"), w(p + "norm_cross.bias"))
            q = lin(h, w(p + "cross_attn.q.weight"), w(p + "cross_attn.q.bias"))
            o = attend(q, cross_k[i], cross_v[i], self.H, self.hd)
            x = x + lin(o, w(p + "cross_attn.out.weight"), w(p + "cross_attn.out.bias"))
            h = ln(x, w(p + "norm_ffn.weight"), w(p + "norm_ffn.bias"))
            h = torch.nn.functional.gelu(lin(h, w(p + "ffn.fc1.weight"), w(p + "ffn.fc1.bias")))
            x = x + lin(h, w(p + "ffn.fc2.weight"), w(p + "ffn.fc2.bias"))
        x = ln(x, w("dec.final_norm.weight"), w("dec.final_norm.bias"))
        return x @ w("dec.token_embd.weight").transpose(0, 1), torch.stack(new_k), torch.stack(new_v)


def caches(c, enc, tokens):
    """The self-attention keys and values of `tokens` and the cross-attention ones of `enc`, per layer."""
    S, H = len(tokens), c.i("cfg.dec_heads")
    x = c.w("dec.token_embd.weight")[torch.tensor(tokens)] + c.w("dec.pos_emb.weight")[:S]
    mask = torch.full((S, S), float("-inf")).triu(1)
    sk, sv, ck, cv = [], [], [], []
    for i in range(c.i("cfg.dec_layers")):
        p = f"dec.blocks.{i}."
        h = ln(x, c.w(p + "norm_self.weight"), c.w(p + "norm_self.bias"))
        sk.append(lin(h, c.w(p + "self_attn.k.weight")))
        sv.append(lin(h, c.w(p + "self_attn.v.weight"), c.w(p + "self_attn.v.bias")))
        ck.append(lin(enc, c.w(p + "cross_attn.k.weight")))
        cv.append(lin(enc, c.w(p + "cross_attn.v.weight"), c.w(p + "cross_attn.v.bias")))
        x = x + ref_whisper.attn(h, h, c, p + "self_attn.", H, mask)
        h = ln(x, c.w(p + "norm_cross.weight"), c.w(p + "norm_cross.bias"))
        x = x + ref_whisper.attn(h, enc, c, p + "cross_attn.", H)
        x = x + ref_whisper.mlp(x, c, p)
    return [torch.stack(t).contiguous() for t in (sk, sv, ck, cv)]


def main(case_path, out_dir):
    c = reference.Case(case_path)
    enc = c.w("in.enc")
    tokens = [int(t) for t in c.w("in.tokens").tolist()]
    P = len(tokens) - 1
    with torch.no_grad():
        past_k, past_v, cross_k, cross_v = caches(c, enc, tokens[:P])
        want = ref_whisper.decoder_logits(c, enc, tokens)[-1:]
        token = torch.tensor([tokens[P]], dtype=torch.long)
        pos = torch.tensor([P], dtype=torch.long)
        args = (token, pos, past_k, past_v, cross_k, cross_v)
        model = Step(c).eval()
        got = model(*args)[0]
        if not torch.allclose(got, want, atol=1e-4, rtol=1e-4):
            raise SystemExit(f"step network differs from the full decoder: {(got - want).abs().max():.3g}")
        names = ["token", "pos", "past_k", "past_v", "cross_k", "cross_v"]
        torch.onnx.export(model, args, os.path.join(out_dir, "decoder_step.onnx"), input_names=names,
                          output_names=["logits", "new_k", "new_v"], opset_version=17, do_constant_folding=True)
    for name, t in zip(names, args):
        t.numpy().tofile(os.path.join(out_dir, name + (".i64" if t.dtype == torch.long else ".f32")))
    want.numpy().tofile(os.path.join(out_dir, "torch_step.f32"))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
