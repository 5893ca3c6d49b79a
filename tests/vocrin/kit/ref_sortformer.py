"""Numpy reference of the diarizer's speaker-cache compression: scores from the cache
probabilities, non-speech and overlap removal, the newest-frame and top-k boosts, Z silence slots
per speaker and the K best (speaker, frame) pairs grouped by speaker in time order.

usage: ref_sortformer.py IN OUT
IN holds int32 N, S, K, Z then N x S float32 probabilities (row-major); OUT receives K int32
frame indices, -1 for a slot that holds the silence embedding."""
import sys

import numpy as np

LN2 = np.float32(0.6931472)
FLOOR = np.float32(0.25)


def topk_rows(col, k):
    """The k best rows of one column: score descending, row ascending."""
    order = sorted(range(len(col)), key=lambda i: (-float(col[i]), i))
    return order[:k]


def compress(p, K, Z):
    N, S = p.shape
    q = np.float32((K // S if S else 0) - Z)
    min_pos = int(np.floor(np.float32(0.5) * q))
    strong = int(np.floor(np.float32(0.75) * q))
    weak = int(np.floor(np.float32(1.5) * q))
    sc = np.empty((N, S), np.float32)
    for i in range(N):
        base = np.float32(0)
        for j in range(S):
            base = np.float32(base + np.log(np.maximum(np.float32(1) - p[i, j], FLOOR)))
        for j in range(S):
            d = np.float32(np.log(np.maximum(p[i, j], FLOOR)) - np.log(np.maximum(np.float32(1) - p[i, j], FLOOR)))
            sc[i, j] = np.float32(np.float32(base + d) + LN2)
    sc[~(p > 0.5)] = -np.inf
    for j in range(S):
        if np.sum(sc[:, j] > 0) >= min_pos:
            sc[(p[:, j] > 0.5) & ~(sc[:, j] > 0), j] = -np.inf
    if K < N:
        sc[K:, :] = sc[K:, :] + np.float32(0.05)
    for k, scale in ((strong, 2), (weak, 1)):
        if k < 1:
            continue
        for j in range(S):
            for i in topk_rows(sc[:, j], min(k, N)):
                sc[i, j] = np.float32(sc[i, j] + np.float32(scale) * LN2)
    R = N + Z
    flat = np.full(S * R, np.inf, np.float32)
    for j in range(S):
        flat[j * R: j * R + N] = sc[:, j]
    order = sorted(range(S * R), key=lambda x: (-float(flat[x]), x))[: min(S * R, K)]
    sel = [order[e] if e < len(order) and flat[order[e]] != -np.inf else 99999 for e in range(K)]
    sel.sort()
    return [-1 if x == 99999 or x % R >= N else x % R for x in sel]


def main():
    raw = open(sys.argv[1], "rb").read()
    N, S, K, Z = np.frombuffer(raw[:16], np.int32)
    p = np.frombuffer(raw[16:], np.float32).reshape(N, S)
    out = compress(p, int(K), int(Z))
    np.asarray(out, np.int32).tofile(sys.argv[2])


if __name__ == "__main__":
    main()
