#!/usr/bin/python3
"""Independent byte-level BPE for the tokenizer tests.

    bpe_reference.py PRE TEXTS_HEX_FILE OUT_JSON

Learns a small merge list from a fixed corpus with the PRE ("gpt2" or "qwen2") pattern, then
encodes every text of TEXTS_HEX_FILE (one hex-encoded text per line). Writes
{"tokens": [...], "merges": [...], "ids": [[...] or null for text that is not UTF-8]}.
"""
import json
import sys

import regex

PATTERNS = {
    "gpt2": r"""'s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+""",
    "qwen2": r"""(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+""",
}

CORPUS = (
    "The quick brown fox jumps over the lazy dog. It's 2024, and we'll see what they've done. "
    "Don't stop: numbers 12345 and 67890 are fine, aren't they? I'm here; you're there! "
    "hello hello hello world world  spaces   and\ttabs\nnew lines\n\n"
    "东京是日本的首都。你好世界 😀😀 🎉 café naïve résumé "
) * 3


def byte_alphabet():
    printable = list(range(33, 127)) + list(range(161, 173)) + list(range(174, 256))
    table, extra = {}, 0
    for b in range(256):
        if b in printable:
            table[b] = chr(b)
        else:
            table[b] = chr(256 + extra)
            extra += 1
    return table


B2U = byte_alphabet()


def pieces(pattern, text):
    return ["".join(B2U[b] for b in m.encode("utf-8")) for m in regex.findall(pattern, text)]


def learn(pattern, n_merges):
    words = {}
    for p in pieces(pattern, CORPUS):
        words[tuple(p)] = words.get(tuple(p), 0) + 1
    merges = []
    for _ in range(n_merges):
        counts = {}
        for w, c in words.items():
            for pair in zip(w, w[1:]):
                counts[pair] = counts.get(pair, 0) + c
        if not counts:
            break
        best = max(counts.items(), key=lambda kv: (kv[1], kv[0]))[0]
        merges.append(best)
        merged = {}
        for w, c in words.items():
            out, i = [], 0
            while i < len(w):
                if i + 1 < len(w) and (w[i], w[i + 1]) == best:
                    out.append(w[i] + w[i + 1])
                    i += 2
                else:
                    out.append(w[i])
                    i += 1
            merged[tuple(out)] = merged.get(tuple(out), 0) + c
        words = merged
    return merges


def bpe(piece, ranks):
    word = list(piece)
    while len(word) > 1:
        pairs = [(ranks.get((a, b), None), i) for i, (a, b) in enumerate(zip(word, word[1:]))]
        pairs = [p for p in pairs if p[0] is not None]
        if not pairs:
            break
        rank = min(pairs)[0]
        out, i = [], 0
        while i < len(word):
            if i + 1 < len(word) and ranks.get((word[i], word[i + 1])) == rank:
                out.append(word[i] + word[i + 1])
                i += 2
            else:
                out.append(word[i])
                i += 1
        word = out
    return word


def main():
    pre, texts_path, out_path = sys.argv[1:4]
    pattern = PATTERNS[pre]
    merges = learn(pattern, 300)
    tokens = [B2U[b] for b in range(256)]
    for a, b in merges:
        if a + b not in tokens:
            tokens.append(a + b)
    tokens += ["<|endoftext|>"]
    index = {t: i for i, t in enumerate(tokens)}
    ranks = {m: r for r, m in enumerate(merges)}
    results = []
    with open(texts_path) as f:
        for line in f:
            raw = bytes.fromhex(line.strip())
            try:
                text = raw.decode("utf-8")
            except UnicodeDecodeError:
                results.append(None)
                continue
            ids = []
            for p in pieces(pattern, text):
                ids.extend(index[s] for s in bpe(p, ranks))
            results.append(ids)
    with open(out_path, "w") as f:
        json.dump({"tokens": tokens, "merges": [a + " " + b for a, b in merges], "ids": results}, f)


if __name__ == "__main__":
    main()
