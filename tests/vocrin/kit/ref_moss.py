"""Torch reference of MOSS's audio path: each window of mel through the two convolutions, the first
T learned positions, the encoder blocks (keys without bias) and the final norm; the kept frames
of all windows merged in groups into audio tokens by the adaptor (SiLU between its linears, then a
layer norm with the decoder's epsilon); and greedy decoding of the prompt whose placeholder rows
hold the audio tokens (q/k norms, rotary positions, grouped keys, the head tied to the token
table). Sizes come from the case's stt.moss.* keys."""
import math

import torch
import torch.nn.functional as F

from reference import reference, lin
import ref_qwen3_asr as qwen


def key(c, k):
    return c.i("stt.moss." + k)


def window(c, mel):
    """mel [mels, M] -> encoder frames [M / 2, d]."""
    d, H, L = key(c, "encoder.d_model"), key(c, "encoder.n_heads"), key(c, "encoder.n_layers")
    x = F.gelu(F.conv1d(mel[None], c.w("enc.conv.0.weight"), c.w("enc.conv.0.bias"), padding=1))
    x = F.gelu(F.conv1d(x, c.w("enc.conv.1.weight"), c.w("enc.conv.1.bias"), stride=2, padding=1))[0].t()
    x = x + c.w("enc.pos_emb.weight")[: x.shape[0]]
    hd = d // H
    for l in range(L):
        p = f"enc.blocks.{l}."
        h = F.layer_norm(x, (d,), c.w(p + "norm_attn.weight"), c.w(p + "norm_attn.bias"), 1e-5)
        q = lin(h, c.w(p + "attn.q.weight"), c.w(p + "attn.q.bias")).view(-1, H, hd).transpose(0, 1)
        k = lin(h, c.w(p + "attn.k.weight")).view(-1, H, hd).transpose(0, 1)
        v = lin(h, c.w(p + "attn.v.weight"), c.w(p + "attn.v.bias")).view(-1, H, hd).transpose(0, 1)
        a = torch.softmax(q @ k.transpose(-1, -2) / math.sqrt(hd), dim=-1) @ v
        x = x + lin(a.transpose(0, 1).reshape(-1, d), c.w(p + "attn.out.weight"), c.w(p + "attn.out.bias"))
        h = F.layer_norm(x, (d,), c.w(p + "norm_ffn.weight"), c.w(p + "norm_ffn.bias"), 1e-5)
        x = x + lin(F.gelu(lin(h, c.w(p + "ffn.fc1.weight"), c.w(p + "ffn.fc1.bias"))), c.w(p + "ffn.fc2.weight"),
                    c.w(p + "ffn.fc2.bias"))
    return F.layer_norm(x, (d,), c.w("enc.final_norm.weight"), c.w("enc.final_norm.bias"), 1e-5)


def audio_tokens(c):
    """in.mel [windows, mels, M] and cfg.keep_<i> frames kept of window i -> audio tokens [A, h]."""
    mel = c.w("in.mel")
    d, k = key(c, "encoder.d_model"), key(c, "audio_merge_size")
    kept = torch.cat([window(c, mel[i])[: c.i(f"cfg.keep_{i}")] for i in range(mel.shape[0])])
    x = kept.reshape(kept.shape[0] // k, k * d)
    x = lin(F.silu(lin(x, c.w("adaptor.fc1.weight"), c.w("adaptor.fc1.bias"))), c.w("adaptor.fc2.weight"),
            c.w("adaptor.fc2.bias"))
    eps = c.f("stt.moss.decoder.rms_norm_eps")
    return F.layer_norm(x, (x.shape[1],), c.w("adaptor.norm_out.weight"), c.w("adaptor.norm_out.bias"), eps)


@reference("moss.audio")
def moss_audio(c):
    return audio_tokens(c)


def logits(c, x):
    H, Hkv, hd = key(c, "decoder.n_heads"), key(c, "decoder.n_kv_heads"), key(c, "decoder.head_dim")
    eps, base = c.f("stt.moss.decoder.rms_norm_eps"), c.f("stt.moss.decoder.rope_theta")
    T = x.shape[0]
    pos = torch.arange(T)
    causal = torch.triu(torch.full((T, T), float("-inf")), diagonal=1)
    for l in range(key(c, "decoder.n_layers")):
        p = f"dec.blocks.{l}."
        h = qwen.rms(x, c.w(p + "norm_attn.weight"), eps)
        q = qwen.rms(lin(h, c.w(p + "attn.q.weight")).view(T, H, hd), c.w(p + "attn.q_norm.weight"), eps)
        k = qwen.rms(lin(h, c.w(p + "attn.k.weight")).view(T, Hkv, hd), c.w(p + "attn.k_norm.weight"), eps)
        v = lin(h, c.w(p + "attn.v.weight")).view(T, Hkv, hd)
        q, k = qwen.rotary(q, pos, base), qwen.rotary(k, pos, base)
        k, v = k.repeat_interleave(H // Hkv, dim=1), v.repeat_interleave(H // Hkv, dim=1)
        s = torch.einsum("qhd,khd->hqk", q, k) / math.sqrt(hd) + causal
        o = torch.einsum("hqk,khd->qhd", torch.softmax(s, dim=-1), v).reshape(T, H * hd)
        x = x + lin(o, c.w(p + "attn.o.weight"))
        f = qwen.rms(x, c.w(p + "norm_ffn.weight"), eps)
        x = x + lin(F.silu(lin(f, c.w(p + "ffn.gate.weight"))) * lin(f, c.w(p + "ffn.up.weight")),
                    c.w(p + "ffn.down.weight"))
    x = qwen.rms(x[-1:], c.w("dec.output_norm.weight"), eps)
    return (x @ c.w("dec.token_embd.weight").transpose(0, 1))[0]


@reference("moss.greedy")
def moss_greedy(c):
    """Greedy tokens after in.prompt with audio token i at row in.audio_pos[i]; at most cfg.steps."""
    audio = audio_tokens(c)
    emb = c.w("dec.token_embd.weight")
    ids = [int(t) for t in c.w("in.prompt").reshape(-1)]
    at = [int(t) for t in c.w("in.audio_pos").reshape(-1)]
    eos = c.i("tokenizer.ggml.eos_token_id")
    out = []
    for _ in range(c.i("cfg.steps")):
        x = emb[torch.tensor(ids)].clone()
        x[torch.tensor(at)] = audio
        t = int(torch.argmax(logits(c, x)))
        out.append(t)
        if t == eos:
            break
        ids.append(t)
    return torch.tensor(out, dtype=torch.float32)


# ---- speaker-tagged text ------------------------------------------------------------------

I64_MAX = (1 << 63) - 1


def timestamp(s, p):
    """(ms, end) of "[<digits>[.<digits>]]" at p, or None."""
    if p >= len(s) or s[p] != "[":
        return None
    i = p + 1
    j = i
    while j < len(s) and s[j].isdigit():
        j += 1
    if j == i:
        return None
    whole = int(s[i:j])
    if whole * 1000 > I64_MAX:
        return None
    frac = 0
    if j < len(s) and s[j] == ".":
        k = j + 1
        e = k
        while e < len(s) and "0" <= s[e] <= "9":
            e += 1
        if e == k:
            return None
        digits = s[k:e]
        frac = int((digits[:3] + "000")[:3])
        if len(digits) > 3 and digits[3] >= "5":
            frac += 1
        j = e
    if j >= len(s) or s[j] != "]":
        return None
    if whole * 1000 + frac > I64_MAX:
        return None
    return whole * 1000 + frac, j + 1


def speaker(s, p):
    if not s.startswith("[S", p):
        return None
    i = p + 2
    j = i
    while j < len(s) and "0" <= s[j] <= "9":
        j += 1
    if j == i or j >= len(s) or s[j] != "]":
        return None
    n = int(s[i:j])
    if n < 1 or n > 2147483647:
        return None
    return n, j + 1


def parse(text, duration):
    outside, spans, open_ = [], [], False  # span: [start, end, speaker, chars]

    def cur():
        return spans[-1][3] if open_ else outside

    p = 0
    while p < len(text):
        if text[p] != "[":
            cur().append(text[p])
            p += 1
            continue
        t1 = timestamp(text, p)
        if t1 is not None:
            tag = speaker(text, t1[1])
            t2 = timestamp(text, t1[1])
            tag2 = speaker(text, t2[1]) if t2 is not None else None
            if tag is not None:
                if open_:
                    spans[-1][1] = t1[0]
                spans.append([t1[0], -1, tag[0], []])
                open_ = True
                p = tag[1]
            elif tag2 is not None:
                if open_:
                    spans[-1][1] = t1[0]
                    spans.append([t2[0], -1, tag2[0], []])
                    p = tag2[1]
                else:
                    outside.extend(text[p:t1[1]])
                    p = t1[1]
            else:
                if t1[1] == len(text) and open_:
                    spans[-1][1] = t1[0]
                    open_ = False
                else:
                    cur().extend(text[p:t1[1]])
                p = t1[1]
            continue
        tag = speaker(text, p)
        if tag is not None:
            if open_:
                spans[-1][1] = -1
            spans.append([-1, -1, tag[0], []])
            open_ = True
            p = tag[1]
            continue
        cur().append("[")
        p += 1
    if not spans:
        return None
    if spans[0][0] < 0:
        spans[0][0] = 0
    for i in range(1, len(spans)):
        if spans[i][0] < 0:
            prev = spans[i - 1]
            spans[i][0] = prev[1] if prev[1] >= 0 else prev[0]
        if spans[i][0] < 0:
            spans[i][0] = 0
    for i in reversed(range(len(spans))):
        if spans[i][1] < 0:
            spans[i][1] = spans[i + 1][0] if i + 1 < len(spans) else duration
        if spans[i][1] < spans[i][0]:
            spans[i][1] = spans[i][0]
    ws = " \t\n\r"
    o = "".join(outside).strip(ws)
    segs, full = [], ""
    if o:
        segs.append((o, 0, spans[0][0], 0))
        full = o
    for s, e, n, chars in spans:
        t = "".join(chars).strip(ws)
        if t:
            full = full + " " + t if full else t
        segs.append((t, s, e, n))
    return full, segs


@reference("moss.parse")
def moss_parse(c):
    """Per text of in.texts: the segment count, then per segment start, end, speaker and its text's
    bytes (length first), then the full text's bytes; -1 for a text without speaker tags."""
    out = []
    duration = c.i("cfg.duration")
    for text in c.kv["in.texts"]:
        r = parse(text, duration)
        if r is None:
            out.append(-1)
            continue
        full, segs = r
        out.append(len(segs))
        for t, s, e, n in segs:
            b = t.encode()
            out += [s, e, n, len(b)] + list(b)
        b = full.encode()
        out += [len(b)] + list(b)
    return torch.tensor(out, dtype=torch.float64).float()
