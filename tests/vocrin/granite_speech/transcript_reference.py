#!/usr/bin/python3
"""Independent parser of Granite Speech transcripts for the fuzz test.

    transcript_reference.py TEXTS_HEX_FILE AUDIO_MS OUT_JSON

For every hex-encoded text (one a line): the word-tag parse (words with their times, the cleaned
text, the tag count) and the speaker-tag parse (found or not, segments, speakers, full text).
Whitespace is space, tab, line feed and carriage return; a tag value must fit a signed 64-bit
integer, and so must its end time in milliseconds.
"""
import json
import sys

WS = b" \t\n\r"
I64 = 2 ** 63 - 1
I32 = 2 ** 31 - 1


def trim(b):
    return b.strip(WS)


def time_tag(t, i):
    if not t.startswith(b"[T:", i):
        return None
    j = i + 3
    while j < len(t) and t[j] in WS:
        j += 1
    k = j
    while k < len(t) and 48 <= t[k] <= 57:
        k += 1
    if k == j:
        return None
    v = int(t[j:k])
    if v > I64:
        return None
    while k < len(t) and t[k] in WS:
        k += 1
    if k >= len(t) or t[k] != ord("]"):
        return None
    return v, k + 1


def words(t, audio_ms):
    out, buf, wraps, prev_end, prev_v, tags = [], b"", 0, 0, None, 0
    i = 0
    while i < len(t):
        if t[i] == ord("["):
            tag = time_tag(t, i)
            if tag is not None:
                v, nxt = tag
                w = wraps + (1 if prev_v is not None and v < prev_v else 0)
                end = (v + w * 1000) * 10
                if end <= I64:
                    wraps = w
                    tags += 1
                    word = trim(buf)
                    if word and word != b"_":
                        out.append((word, prev_end, end))
                    buf, prev_end, prev_v, i = b"", end, v, nxt
                    continue
        buf += t[i:i + 1]
        i += 1
    rest = trim(buf)
    if rest and rest != b"_":
        out.append((rest, prev_end, max(prev_end, audio_ms)))
    return out, b" ".join(w for w, _, _ in out), tags


def speakers(t):
    turns = [[0, b""]]
    found = False
    i = 0
    while i < len(t):
        if t.startswith(b"[Speaker ", i) and i + 9 < len(t) and 48 <= t[i + 9] <= 57:
            j, n, ok = i + 9, 0, True
            while j < len(t) and 48 <= t[j] <= 57:
                n = n * 10 + t[j] - 48
                if n > I32:
                    ok = False
                    break
                j += 1
            if ok and j < len(t) and n >= 1 and t[j] == ord("]"):
                j += 1
                if j < len(t) and t[j] == ord(":"):
                    j += 1
                if j < len(t) and t[j] == ord(" "):
                    j += 1
                turns.append([n, b""])
                found = True
                i = j
                continue
        turns[-1][1] += t[i:i + 1]
        i += 1
    segs, spk, full = [], [], b""
    if found:
        for n, text in turns:
            body = trim(text)
            if n == 0 and not body:
                continue
            segs.append([body.hex(), n])
            if full and body:
                full += b" "
            full += body
            if n > 0:
                spk.append(n)
    return found, segs, spk, full


def main():
    path, audio_ms, out_path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    results = []
    with open(path) as f:
        for line in f:
            t = bytes.fromhex(line.strip())
            ws, cleaned, tags = words(t, audio_ms)
            found, segs, spk, full = speakers(t)
            results.append({
                "words": [[w.hex(), s, e] for w, s, e in ws],
                "cleaned": cleaned.hex(),
                "tags": tags,
                "found": found,
                "segments": segs,
                "speakers": spk,
                "full": full.hex(),
            })
    with open(out_path, "w") as f:
        json.dump(results, f)


if __name__ == "__main__":
    main()
