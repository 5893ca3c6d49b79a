"""Torch and numpy reference of the diarizer's chunked pass: each chunk of mel features
pre-encoded, placed behind the speaker cache and the FIFO, the whole sequence scaled by sqrt(D)
through the conformer blocks (ref_parakeet.py), the transformer and the head
(ref_sortformer_net.py); then the FIFO refresh and pops, the running silence mean, the cache
growth and its compression (ref_sortformer.py). Gives the accumulated probabilities, R rows of S.

Case: the diarizer's tensors and keys, in.mel [mels, frames] (the recording's features) and
cfg.chunk, cfg.left, cfg.right, cfg.fifo, cfg.spkcache, cfg.period (the stream settings)."""
import math

import numpy as np
import torch
import torch.nn.functional as F

from reference import reference, lin
import ref_parakeet as rp
import ref_sortformer as rs
import ref_sortformer_net as rn

SF = "stt.sortformer."
SILENCE_SLOTS = 3
SILENCE_THRESHOLD = 0.2


class Encoder:
    """The diarizer's conformer under the names ref_parakeet reads: full attention, symmetric
    convolution padding, batch norm, input scaling."""

    def __init__(self, c):
        self.c = c
        self.kv = {
            rp.P + "encoder.n_heads": c.kv[SF + "encoder.n_heads"],
            rp.P + "encoder.conv_kernel": c.kv[SF + "encoder.conv_kernel"],
            rp.P + "encoder.n_layers": c.kv[SF + "encoder.n_layers"],
            rp.P + "encoder.att_context_style": "regular",
            rp.P + "encoder.att_context_left": -1,
            rp.P + "encoder.att_context_right": -1,
            rp.P + "encoder.conv_norm_type": "batch_norm",
        }

    def w(self, name):
        return self.c.w(name)

    def pre_encode(self, mel):
        return rp.pre_encode(self, mel)

    def blocks(self, x):
        for i in range(int(self.kv[rp.P + "encoder.n_layers"])):
            b = f"enc.blocks.{i}."
            x = rp.ff(self, b, "ff1", x)
            x = x + rp.mhsa(self, b, rp.ln(x, self.w(b + "norm_attn.weight"), self.w(b + "norm_attn.bias")), None)
            x = x + rp.conv_module(self, b, rp.ln(x, self.w(b + "norm_conv.weight"), self.w(b + "norm_conv.bias")))
            x = rp.ff(self, b, "ff2", x)
            x = rp.ln(x, self.w(b + "norm_out.weight"), self.w(b + "norm_out.bias"))
        return x


def head(c, x):
    x = lin(x, c.w("diar.encoder_proj.weight"), c.w("diar.encoder_proj.bias"))
    for i in range(c.i(SF + "transformer.n_layers")):
        x = rn.transformer_block(c, x, "tf.blocks.%d." % i, c.i(SF + "transformer.n_heads"))
    x = F.relu(lin(F.relu(x), c.w("diar.fc1.weight"), c.w("diar.fc1.bias")))
    return torch.sigmoid(lin(x, c.w("diar.single_spk_head.weight"), c.w("diar.single_spk_head.bias")))


@reference("sortformer.stream")
def _stream(c):
    for k, v in list(c.t.items()):
        if v.is_floating_point():
            c.t[k] = v.double()
    enc = Encoder(c)
    mel = c.w("in.mel")
    N = mel.shape[1]
    sub = c.i(SF + "encoder.subsampling_factor")
    D, S = c.i(SF + "encoder.d_model"), c.i(SF + "max_speakers")
    chunk, lc, rc = c.i("cfg.chunk"), c.i("cfg.left"), c.i("cfg.right")
    fifo_len, K, period = c.i("cfg.fifo"), c.i("cfg.spkcache"), c.i("cfg.period")

    cache_emb, cache_p, cache_valid = np.zeros((0, D)), np.zeros((0, S), np.float32), False
    fifo_emb, fifo_p = np.zeros((0, D)), np.zeros((0, S), np.float32)
    silence, silent_count = np.zeros(D), 0
    acc = []
    s = 0
    while s < N:
        left = min(s, lc * sub)
        end = min(N, s + chunk * sub)
        right = min(N - end, rc * sub)
        l, r = (left + sub // 2) // sub, (right + sub - 1) // sub
        emb = enc.pre_encode(mel[:, s - left:end + right]).numpy()
        T = emb.shape[0]
        seq = np.concatenate([cache_emb, fifo_emb, emb]) * math.sqrt(D)
        probs = head(c, enc.blocks(torch.from_numpy(seq))).numpy().astype(np.float32)
        nc, nf, w = cache_emb.shape[0], fifo_emb.shape[0], T - l - r
        own = probs[nc + nf + l:nc + nf + l + w]
        fifo_emb = np.concatenate([fifo_emb, emb[l:T - r]])
        fifo_p = np.concatenate([probs[nc:nc + nf], own])
        if fifo_emb.shape[0] > fifo_len:
            pop = min(max(period, fifo_emb.shape[0] - fifo_len), fifo_emb.shape[0])
            out_emb, out_p = fifo_emb[:pop], fifo_p[:pop]
            fifo_emb, fifo_p = fifo_emb[pop:], fifo_p[pop:]
            quiet = out_p.sum(axis=1, dtype=np.float32) < np.float32(SILENCE_THRESHOLD)
            if quiet.any():
                n = silent_count + int(quiet.sum())
                silence = (out_emb[quiet].sum(axis=0) + silence * silent_count) / max(n, 1)
                silent_count = n
            if cache_valid:
                cache_p = np.concatenate([cache_p, out_p])
            old = probs[:nc]
            cache_emb = np.concatenate([cache_emb, out_emb])
            if cache_emb.shape[0] > K:
                if not cache_valid:
                    cache_p, cache_valid = np.concatenate([old, out_p]), True
                kept = rs.compress(cache_p.astype(np.float32), K, SILENCE_SLOTS)
                cache_emb = np.stack([silence if i < 0 else cache_emb[i] for i in kept])
                cache_p = np.stack([np.zeros(S, np.float32) if i < 0 else cache_p[i] for i in kept])
        acc.append(own)
        s = end
    out = np.concatenate(acc) if acc else np.zeros((0, S), np.float32)
    rows = min(-(-N // sub), out.shape[0])
    return torch.from_numpy(out[:rows].astype(np.float32))
