"""Exports the torch Moonshine streaming network of a case file (ref_moonshine_streaming.py) to the
five graphs, "streaming_config.json" and "tokenizer.bin" that the application's ONNX Moonshine
streaming pipeline reads.

Usage: /usr/bin/python3 export_moonshine_streaming_onnx.py CASE.gguf OUT_DIR
The case holds a model's tensors, keys and tokenizer pieces. The frontend carries the embedder's
state between chunks of whole frames: the samples of an unfinished frame, the last four inputs of
each causal convolution and the count of embedded frames (which gives the convolutions' phase).
"""
import json
import os
import sys

import torch
import torch.nn.functional as F

KIT = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, KIT)
import reference  # noqa: E402
import ref_moonshine_streaming as ref  # noqa: E402
from reference import lin  # noqa: E402

K = ref.K


def norm_with_zero_bias(x, w):
    """ref.norm with an explicit zero bias: ONNX Runtime's extended optimisations crash on a
    bias-free layer norm that follows an addition."""
    return F.layer_norm(x, (w.shape[0],), w, torch.zeros_like(w), 1e-5)


ref.norm = norm_with_zero_bias
HELD = 79  # samples carried between frontend calls


def tail(x, n):
    """The last n columns of x [C, L]."""
    L = x.shape[1]
    return torch.index_select(x, 1, torch.arange(L - n, L))


def strided_conv(buffer, x, phase, w, b):
    """A stride-2 causal convolution of kernel 5 over x [C, n] after the four carried inputs of
    `buffer` [C, 4]: outputs at the new inputs whose absolute index has the parity of `phase`."""
    full = torch.cat([buffer, x], dim=1)
    shifted = torch.index_select(full, 1, torch.arange(phase, full.shape[1]))
    return F.conv1d(shifted[None], w, b, stride=2)[0], tail(full, 4)


class Frontend(torch.nn.Module):
    def __init__(self, case, sizes):
        super().__init__()
        self.c, self.s = case, sizes

    def forward(self, audio_chunk, sample_buffer, sample_len, conv1_buffer, conv2_buffer, frame_count):
        c, s = self.c, self.s
        held = torch.index_select(sample_buffer[0], 0, torch.arange(sample_len[0]))
        audio = torch.cat([held, audio_chunk[0]])
        n = audio.shape[0]
        used = n // s.F * s.F
        x = torch.index_select(audio, 0, torch.arange(used)).reshape(-1, s.F)
        rest = torch.index_select(audio, 0, torch.arange(used, n))
        buffer_out = torch.cat([rest, torch.zeros(HELD)])[:HELD][None]
        mean = x.mean(dim=-1, keepdim=True)
        var = ((x - mean) ** 2).mean(dim=-1, keepdim=True)
        x = (x - mean) / torch.sqrt(var + s.eps)
        z = torch.exp(c.w("enc.embedder.comp.log_k")) * x
        x = torch.log(z + torch.sqrt(z * z + 1.0))
        x = F.silu(lin(x, c.w("enc.embedder.linear.weight")))
        count = frame_count[0]
        y, conv1_out = strided_conv(conv1_buffer[0], x.transpose(0, 1), count % 2,
                                    c.w("enc.embedder.conv1.weight"), c.w("enc.embedder.conv1.bias"))
        y = F.silu(y)
        y, conv2_out = strided_conv(conv2_buffer[0], y, (count + 1) // 2 % 2,
                                    c.w("enc.embedder.conv2.weight"), c.w("enc.embedder.conv2.bias"))
        frames = torch.div(used, s.F, rounding_mode="floor")
        return (y.transpose(0, 1)[None], buffer_out, (n - used).reshape(1), conv1_out[None], conv2_out[None],
                frame_count + frames)


class Encoder(torch.nn.Module):
    def __init__(self, case, sizes):
        super().__init__()
        self.c, self.s = case, sizes

    def forward(self, features):
        return ref.layers(self.c, self.s, features[0], {})[None]


class Adapter(torch.nn.Module):
    def __init__(self, case, sizes):
        super().__init__()
        self.c, self.s = case, sizes

    def forward(self, encoded, pos_offset):
        x = encoded[0]
        pos = torch.arange(x.shape[0]) + pos_offset[0]
        x = x + torch.index_select(self.c.w("adapter.pos_emb.weight"), 0, pos)
        proj = self.c.w("adapter.proj.weight")
        return (lin(x, proj) if proj is not None else x)[None]


class CrossKv(torch.nn.Module):
    def __init__(self, case, sizes):
        super().__init__()
        self.c, self.s = case, sizes

    def forward(self, memory):
        c, s = self.c, self.s
        m = memory[0]
        ks, vs = [], []
        for i in range(s.dec_layers):
            p = f"dec.blocks.{i}.cross_attn."
            ks.append(lin(m, c.w(p + "k.weight")).reshape(-1, s.H, s.hd).transpose(0, 1)[None])
            vs.append(lin(m, c.w(p + "v.weight")).reshape(-1, s.H, s.hd).transpose(0, 1)[None])
        return torch.stack(ks), torch.stack(vs)


def rotary32(x, pos, s):
    """ref.rotary with float32 angles (the runtime has no double-precision cosine)."""
    half = s.rot // 2
    if half == 0:
        return x
    freq = (s.theta ** (-2.0 * torch.arange(half, dtype=torch.float64) / s.rot)).float()
    ang = pos.float()[:, None] * freq[None, :]
    cos, sin = torch.cos(ang)[:, None, :], torch.sin(ang)[:, None, :]
    a, b = x[..., 0:s.rot:2], x[..., 1:s.rot:2]
    turned = torch.stack([a * cos - b * sin, a * sin + b * cos], dim=-1).flatten(-2)
    return torch.cat([turned, x[..., s.rot:]], dim=-1)


class DecoderKv(torch.nn.Module):
    """One step: the previous token at position self length over both caches."""

    def __init__(self, case, sizes):
        super().__init__()
        self.c, self.s = case, sizes

    def forward(self, token, k_self, v_self, out_k_cross, out_v_cross):
        c, s = self.c, self.s
        x = torch.index_select(c.w("dec.token_embd.weight"), 0, token[0])  # [1, D]
        pos = torch.arange(1) + k_self.shape[3]
        ks, vs = [], []
        for i in range(s.dec_layers):
            p = f"dec.blocks.{i}."
            h = ref.norm(x, c.w(p + "norm_self.weight"))
            q, k, v = (lin(h, c.w(p + f"self_attn.{n}.weight")).reshape(1, s.H, s.hd) for n in "qkv")
            q, k = rotary32(q, pos, s), rotary32(k, pos, s)
            keys = torch.cat([k_self[i, 0].transpose(0, 1), k], dim=0)
            values = torch.cat([v_self[i, 0].transpose(0, 1), v], dim=0)
            ks.append(keys.transpose(0, 1)[None])
            vs.append(values.transpose(0, 1)[None])
            x = x + lin(ref.attention(q, keys, values, s), c.w(p + "self_attn.out.weight"))
            h = ref.norm(x, c.w(p + "norm_cross.weight"))
            q = lin(h, c.w(p + "cross_attn.q.weight")).reshape(1, s.H, s.hd)
            x = x + lin(ref.attention(q, out_k_cross[i, 0].transpose(0, 1), out_v_cross[i, 0].transpose(0, 1), s),
                        c.w(p + "cross_attn.out.weight"))
            x = x + ref.gated(ref.norm(x, c.w(p + "norm_ffn.weight")), c, p)
        logits = lin(ref.norm(x, c.w("dec.final_norm.weight")), c.w("dec.lm_head.weight"))
        return logits[None], torch.stack(ks), torch.stack(vs)


def token_record(piece):
    data = piece.encode("utf-8")
    n = len(data)
    head = bytes([n]) if n < 128 else bytes([128 + n % 128, n // 128])
    return head + data


def main(case_path, out_dir):
    case = reference.Case(case_path)
    s = ref.Sizes(case)
    torch.set_grad_enabled(False)
    E, D, L, H, hd = s.E, s.D, s.dec_layers, s.H, s.hd

    def export(module, name, args, inputs, outputs, axes):
        torch.onnx.export(module, args, os.path.join(out_dir, name + ".onnx"), input_names=inputs,
                          output_names=outputs, dynamic_axes=axes, opset_version=17)

    i64 = torch.int64
    export(Frontend(case, s), "frontend",
           (torch.zeros(1, 1280), torch.zeros(1, HELD), torch.zeros(1, dtype=i64), torch.zeros(1, E, 4),
            torch.zeros(1, 2 * E, 4), torch.zeros(1, dtype=i64)),
           ["audio_chunk", "sample_buffer", "sample_len", "conv1_buffer", "conv2_buffer", "frame_count"],
           ["features", "sample_buffer_out", "sample_len_out", "conv1_buffer_out", "conv2_buffer_out",
            "frame_count_out"],
           {"audio_chunk": {1: "n"}, "features": {1: "T"}})
    export(Encoder(case, s), "encoder", (torch.zeros(1, 13, E),), ["features"], ["encoded"],
           {"features": {1: "W"}, "encoded": {1: "W"}})
    export(Adapter(case, s), "adapter", (torch.zeros(1, 13, E), torch.zeros(1, dtype=i64)),
           ["encoded", "pos_offset"], ["memory"], {"encoded": {1: "F"}, "memory": {1: "F"}})
    export(CrossKv(case, s), "cross_kv", (torch.zeros(1, 13, D),), ["memory"], ["k_cross", "v_cross"],
           {"memory": {1: "T"}, "k_cross": {3: "T"}, "v_cross": {3: "T"}})
    cache = {3: "S"}
    export(DecoderKv(case, s), "decoder_kv",
           (torch.zeros(1, 1, dtype=i64), torch.zeros(L, 1, H, 3, hd), torch.zeros(L, 1, H, 3, hd),
            torch.zeros(L, 1, H, 13, hd), torch.zeros(L, 1, H, 13, hd)),
           ["token", "k_self", "v_self", "out_k_cross", "out_v_cross"], ["logits", "out_k_self", "out_v_self"],
           {"k_self": cache, "v_self": cache, "out_k_cross": {3: "T"}, "out_v_cross": {3: "T"},
            "out_k_self": {3: "S1"}, "out_v_self": {3: "S1"}})

    pieces = case.kv["tokenizer.ggml.tokens"]
    config = {"encoder_dim": E, "decoder_dim": D, "depth": L, "nheads": H, "head_dim": hd,
              "vocab_size": len(pieces), "bos_id": s.start, "eos_id": s.eos, "frame_len": s.F,
              "total_lookahead": 0, "d_model_frontend": E, "c1": 2 * E, "c2": E,
              "max_seq_len": s.max_pos}
    with open(os.path.join(out_dir, "streaming_config.json"), "w") as f:
        json.dump(config, f)
    with open(os.path.join(out_dir, "tokenizer.bin"), "wb") as f:
        for p in pieces:
            f.write(token_record(p))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
