#!/usr/bin/python3
"""Log-mel features with numpy in double precision, for the feature tests.

    mel_reference.py CONFIG_JSON PCM_F32 OUT_F32

CONFIG_JSON: f_max (or null), preemphasis (or null), n_mels, frame_len, hop, sample_rate, f_min,
periodic_hann, snip_edges, samples_normalised. OUT_F32 receives [frames, n_mels] float32 values.
"""
import json
import sys

import numpy as np


def filterbank(n_mels, n_fft, rate, f_min, f_max):
    mel = lambda f: 1127.0 * np.log1p(np.asarray(f, dtype=np.float64) / 700.0)
    pts = np.linspace(mel(f_min), mel(f_max), n_mels + 2)
    b = 700.0 * (np.exp(pts / 1127.0) - 1.0) * n_fft / rate
    k = np.arange(n_fft // 2 + 1, dtype=np.float64)
    fb = np.zeros((n_mels, k.size))
    for m in range(n_mels):
        l, c, r = b[m], b[m + 1], b[m + 2]
        up = (k > l) & (k < c)
        down = (k >= c) & (k < r)
        fb[m, up] = (k[up] - l) / (c - l)
        fb[m, down] = (r - k[down]) / (r - c)
    return fb


def window(periodic, n):
    i = np.arange(n, dtype=np.float64)
    if periodic:
        return 0.5 * (1 - np.cos(2 * np.pi * i / n))
    return 0.54 - 0.46 * np.cos(2 * np.pi * i / (n - 1))


def main():
    cfg = json.load(open(sys.argv[1]))
    x = np.fromfile(sys.argv[2], dtype=np.float32).astype(np.float64)
    R, hop, n_mels, rate = cfg["frame_len"], cfg["hop"], cfg["n_mels"], cfg["sample_rate"]
    f_max = cfg["f_max"] if cfg["f_max"] is not None else rate / 2
    w = window(cfg["periodic_hann"], R)
    rows = []
    if cfg["preemphasis"] is None:
        fb = filterbank(n_mels, R, rate, cfg["f_min"], f_max)
        frames = 0 if x.size < R else (x.size - R) // hop + 1
        for t in range(frames):
            spec = np.fft.rfft(x[t * hop:t * hop + R] * w)
            e = fb @ (np.abs(spec) ** 2)
            rows.append(np.log(np.clip(e, 1e-9, 1e9)))
    else:
        p = cfg["preemphasis"]
        if not cfg["samples_normalised"]:
            x = x * 32768.0
        if cfg["snip_edges"]:
            frames = 0 if x.size < R else (x.size - R) // hop + 1
        else:
            frames = -(-x.size // hop)
        size = 1
        while size < R:
            size *= 2
        fb = filterbank(n_mels, size, rate, cfg["f_min"], f_max)
        for t in range(frames):
            f = np.zeros(R)
            seg = x[t * hop:t * hop + R]
            f[:seg.size] = seg
            f = np.concatenate(([f[0] * (1 - p)], f[1:] - p * f[:-1]))
            spec = np.fft.rfft(f * w, n=size)
            e = fb @ (np.abs(spec) ** 2)
            rows.append(np.log(np.maximum(e, 1e-10)))
    out = np.array(rows, dtype=np.float32).reshape(-1, n_mels)
    out.tofile(sys.argv[3])


if __name__ == "__main__":
    main()
