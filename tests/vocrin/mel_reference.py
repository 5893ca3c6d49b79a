#!/usr/bin/python3
"""Log-mel features with numpy in double precision, for the mel front-end tests.

    mel_reference.py CONFIG_JSON PCM_F32 OUT_F32

CONFIG_JSON holds the front-end settings (and optional "filterbank_file" / "window_file" with
float32 values). OUT_F32 receives num_mels x frames float32 values, band by band.
"""
import json
import sys

import numpy as np


def slaney_mel(f):
    f = np.asarray(f, dtype=np.float64)
    lin = f / (200.0 / 3.0)
    log = 15.0 + np.log(np.maximum(f, 1e-12) / 1000.0) / (np.log(6.4) / 27.0)
    return np.where(f < 1000.0, lin, log)


def slaney_hz(m):
    m = np.asarray(m, dtype=np.float64)
    return np.where(m < 15.0, m * 200.0 / 3.0, 1000.0 * np.exp((m - 15.0) * np.log(6.4) / 27.0))


def filterbank(c, n_bins):
    freqs = np.arange(n_bins) * c["sample_rate"] / c["n_fft"]
    pts = slaney_hz(np.linspace(slaney_mel(c["f_min"]), slaney_mel(c["f_max"]), c["num_mels"] + 2))
    fb = np.zeros((c["num_mels"], n_bins))
    for m in range(c["num_mels"]):
        lo, mid, hi = pts[m], pts[m + 1], pts[m + 2]
        tri = np.minimum((freqs - lo) / (mid - lo), (hi - freqs) / (hi - mid))
        fb[m] = np.maximum(0.0, tri) * 2.0 / (hi - lo)
    return fb


def main():
    c = json.load(open(sys.argv[1]))
    x = np.fromfile(sys.argv[2], dtype=np.float32).astype(np.float64)
    n_fft, win, hop = c["n_fft"], c["win_length"], c["hop_length"]
    n_bins = n_fft // 2 + 1
    n = len(x)
    pow2 = n_fft >= 2 and (n_fft & (n_fft - 1)) == 0

    window = np.zeros(n_fft)
    off = (n_fft - win) // 2
    if c.get("window_file"):
        w = np.fromfile(c["window_file"], dtype=np.float32).astype(np.float64)[:win]
        start = 0 if c["pad_mode"] == "none" else off
        window[start:start + len(w)] = w
    else:
        if c["window"] == "hann_periodic":
            w = np.hanning(win + 1)[:-1]
        else:
            w = np.hanning(win)
        window[off:off + win] = w

    fb = (np.fromfile(c["filterbank_file"], dtype=np.float32).astype(np.float64).reshape(c["num_mels"], n_bins)
          if c.get("filterbank_file") else filterbank(c, n_bins).astype(np.float32).astype(np.float64))

    if c["pre_emphasis"] != 0:
        x = np.concatenate([x[:1], x[1:] - c["pre_emphasis"] * x[:-1]])

    mode = c["pad_mode"]
    if mode == "none":
        n_frames = (n - win) // hop + 1
    elif c["ceil_frame_count"]:
        n_frames = -(-n // hop)
    else:
        n_frames = n // hop + 1

    half = n_fft // 2
    if mode == "none" and pow2:
        sig = np.concatenate([x, np.zeros(n_fft - win)])
    elif mode in ("none", "constant"):
        sig = np.pad(x, (half, half), mode="constant")
    else:
        sig = np.pad(x, (half, half), mode="reflect")
    sig = np.concatenate([sig, np.zeros(n_fft)])

    frames = np.stack([sig[f * hop:f * hop + n_fft] * window for f in range(n_frames)])
    power = np.abs(np.fft.rfft(frames, axis=1)) ** 2
    mel = fb @ power.T

    norm = c["normalize"]
    if norm not in ("none", "per_utterance", "global"):
        norm = "per_feature"
    if norm in ("per_utterance", "global"):
        logmel = np.log10(np.maximum(mel, 1e-10))
    elif c.get("log_floor", 0) > 0 and pow2:
        logmel = np.log(np.maximum(mel, c["log_floor"]))
    else:
        logmel = np.log(mel + 2.0 ** -24)

    if norm == "none":
        if mode != "none":
            logmel[:, n // hop:] = 0.0
    elif norm in ("per_utterance", "global"):
        k = c["n_out_frames"] if c["n_out_frames"] >= 1 else n_frames - 1
        logmel = logmel[:, :k]
        top = logmel.max() if norm == "per_utterance" else c["global_log_mel_max"]
        logmel = (np.maximum(logmel, top - 8.0) + 4.0) / 4.0
    else:
        u = n_frames - (1 if mode == "constant" else 0)
        part = logmel[:, :u]
        if u < 2:
            logmel[:, :u] = 0.0
        else:
            mean = part.mean(axis=1, keepdims=True)
            std = part.std(axis=1, ddof=1, keepdims=True)
            logmel[:, :u] = (part - mean) / (std + np.float32(1e-5))
        if mode == "constant":
            logmel[:, -1] = 0.0
    logmel.astype(np.float32).tofile(sys.argv[3])


if __name__ == "__main__":
    main()
