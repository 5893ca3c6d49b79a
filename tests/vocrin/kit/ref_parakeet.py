"""Torch reference of the Parakeet network: the conformer encoder from log-mel features (stage by
stage) and the greedy TDT, RNN-T and CTC decoders with the LSTM predictor and the joint. Weights
are the case's tensors under the family's names; sizes come from its stt.parakeet.* keys."""
import math

import numpy as np
import torch
import torch.nn.functional as F

from reference import reference, lin

P = "stt.parakeet."


def ln(x, w, b):
    # The width from the weight: a constant also while the module is traced for export.
    return F.layer_norm(x, (w.shape[0],), w, b, 1e-5)


def key(c, name, default=None):
    return c.kv.get(P + name, default)


def style(c):
    return key(c, "encoder.att_context_style", "regular")


def pre_encode(c, mel):
    """mel [mels, frames] -> [T, d]."""
    x = mel.t()[None, None]  # [1, 1, T, F]
    causal = style(c) == "chunked_limited"
    pad = 0 if causal else 1

    def cpad(t):
        return F.pad(t, (2, 1, 2, 1)) if causal else t

    p = "enc.pre_encode."
    x = F.relu(F.conv2d(cpad(x), c.w(p + "conv.0.weight"), c.w(p + "conv.0.bias"), stride=2, padding=pad))
    for dw, pw in (("2", "3"), ("5", "6")):
        ch = x.shape[1]
        x = F.conv2d(cpad(x), c.w(p + f"conv.{dw}.weight"), c.w(p + f"conv.{dw}.bias"), stride=2, padding=pad,
                     groups=ch)
        x = F.relu(F.conv2d(x, c.w(p + f"conv.{pw}.weight"), c.w(p + f"conv.{pw}.bias")))
    _, C, T, Fq = x.shape
    x = x[0].transpose(0, 1).reshape(T, C * Fq)
    return lin(x, c.w(p + "out.weight"), c.w(p + "out.bias"))


def pos_table(d, L, centre):
    """Rows of positions centre - r, in double precision; a constant when the module is traced."""
    inv = np.exp(-2.0 * np.arange(d // 2, dtype=np.float64) * math.log(10000.0) / d)
    p = centre - np.arange(L, dtype=np.float64)
    out = np.zeros((L, d), dtype=np.float64)
    out[:, 0::2] = np.sin(p[:, None] * inv[None])
    out[:, 1::2] = np.cos(p[:, None] * inv[None])
    return torch.from_numpy(out)


def chunked_mask(T, left, right):
    m = torch.full((T, T), float("-inf"))
    if right < 0:
        return m
    G = right + 1
    for q in range(T):
        ch = q // G
        lo, hi = max(ch - left // G, 0) * G, (ch + 1) * G
        m[q, lo:min(hi, T)] = 0.0
    return m


def mhsa(c, b, x, mask, window=False):
    """window: every relative position (a window of the buffered stream, whose mask does the limiting)."""
    T, d = x.shape
    H = int(key(c, "encoder.n_heads"))
    hd = d // H
    left, right = int(key(c, "encoder.att_context_left", -1)), int(key(c, "encoder.att_context_right", -1))
    chunked = style(c) == "chunked_limited"
    banded = not window and not chunked and left >= 0 and right >= 0
    L = left + right + 1 if banded else 2 * T - 1
    centre = left if banded else (L - 1) // 2
    pe = pos_table(d, L, centre).to(x.dtype)
    q = lin(x, c.w(b + "attn.linear_q.weight"), c.w(b + "attn.linear_q.bias")).view(T, H, hd).transpose(0, 1)
    k = lin(x, c.w(b + "attn.linear_k.weight"), c.w(b + "attn.linear_k.bias")).view(T, H, hd).transpose(0, 1)
    v = lin(x, c.w(b + "attn.linear_v.weight"), c.w(b + "attn.linear_v.bias")).view(T, H, hd).transpose(0, 1)
    p = lin(pe, c.w(b + "attn.linear_pos.weight")).view(L, H, hd).transpose(0, 1)
    qu = q + c.w(b + "attn.pos_bias_u")[:, None, :]
    qv = q + c.w(b + "attn.pos_bias_v")[:, None, :]
    ac = qu @ k.transpose(-1, -2)
    full = qv @ p.transpose(-1, -2)  # [H, T, L]
    rel = torch.arange(T)[None, :] - torch.arange(T)[:, None]  # key - query
    idx = centre + rel
    ok = (rel >= -left) & (rel <= right) if banded else torch.ones_like(rel, dtype=torch.bool)
    bd = torch.gather(full, 2, idx.clamp(0, L - 1).expand(H, T, T)).masked_fill(~ok, float("-inf"))
    s = (ac + bd) / math.sqrt(hd)
    if mask is not None:
        s = s + mask
    w = torch.softmax(s, dim=-1)
    if window:
        w = torch.nan_to_num(w, nan=0.0)  # a query that sees no key attends to nothing
    out = (w @ v).transpose(0, 1).reshape(T, d)
    return lin(out, c.w(b + "attn.linear_out.weight"), c.w(b + "attn.linear_out.bias"))


def conv_module(c, b, x, valid=None):
    """valid: the frames before the padding; the padding is zeroed ahead of the depthwise convolution."""
    T, d = x.shape
    k = int(key(c, "encoder.conv_kernel"))
    y = x.t()[None]  # [1, d, T]
    y = F.conv1d(y, c.w(b + "conv.pointwise1.weight"), c.w(b + "conv.pointwise1.bias"))
    y = F.glu(y, dim=1)
    if valid is not None and valid < T:
        y = y.clone()
        y[:, :, valid:] = 0.0
    left, right = int(key(c, "encoder.conv_context_left", -1)), int(key(c, "encoder.conv_context_right", -1))
    if left < 0 or right < 0:
        left = right = (k - 1) // 2
    y = F.pad(y, (left, right))
    y = F.conv1d(y, c.w(b + "conv.depthwise.weight"), c.w(b + "conv.depthwise.bias"), groups=d)
    if key(c, "encoder.conv_norm_type", "batch_norm") == "layer_norm":
        y = ln(y.transpose(1, 2), c.w(b + "conv.bn.weight"), c.w(b + "conv.bn.bias")).transpose(1, 2)
    else:
        mean, var = c.w(b + "conv.bn.running_mean"), c.w(b + "conv.bn.running_var")
        y = (y - mean[None, :, None]) / torch.sqrt(var[None, :, None] + 1e-5)
        y = y * c.w(b + "conv.bn.weight")[None, :, None] + c.w(b + "conv.bn.bias")[None, :, None]
    y = F.silu(y)
    y = F.conv1d(y, c.w(b + "conv.pointwise2.weight"), c.w(b + "conv.pointwise2.bias"))
    return y[0].t()


def ff(c, b, name, x):
    h = ln(x, c.w(b + f"norm_{name}.weight"), c.w(b + f"norm_{name}.bias"))
    h = lin(F.silu(lin(h, c.w(b + f"{name}.linear1.weight"), c.w(b + f"{name}.linear1.bias"))),
            c.w(b + f"{name}.linear2.weight"), c.w(b + f"{name}.linear2.bias"))
    return x + 0.5 * h


def speaker_kernels(c, x):
    if c.w("enc.spk_kernel.0.0.weight") is None:
        return x

    def kern(p, z):
        return lin(F.relu(lin(z, c.w(p + "0.weight"), c.w(p + "0.bias"))), c.w(p + "3.weight"), c.w(p + "3.bias"))

    x = x + kern("enc.spk_kernel.0.", x)
    if c.w("enc.bg_spk_kernel.0.0.weight") is not None:
        x = x + kern("enc.bg_spk_kernel.0.", torch.zeros_like(x[:1]))
    return x


def encoder(c, mel, prompt_id=-1, window=None):
    """Stages by name: pre_encode, block0.<stage>, block.<i>.out, final, prompted. window: (attention
    mask, valid frames) of a buffered stream's window."""
    stages = {}
    x = pre_encode(c, mel)
    stages["pre_encode"] = x
    d = x.shape[1]
    if bool(key(c, "encoder.xscaling", False)):
        x = x * math.sqrt(d)
    x = speaker_kernels(c, x)
    T = x.shape[0]
    mask = None
    if style(c) == "chunked_limited":
        mask = chunked_mask(T, int(key(c, "encoder.att_context_left", -1)), int(key(c, "encoder.att_context_right", -1)))
    valid = None
    if window is not None:
        mask, valid = window[0](T).to(x.dtype), window[1]
    for i in range(int(key(c, "encoder.n_layers"))):
        b = f"enc.blocks.{i}."
        x = ff(c, b, "ff1", x)
        st = {"after_ff1": x}
        x = x + mhsa(c, b, ln(x, c.w(b + "norm_attn.weight"), c.w(b + "norm_attn.bias")), mask, window is not None)
        st["after_attn"] = x
        x = x + conv_module(c, b, ln(x, c.w(b + "norm_conv.weight"), c.w(b + "norm_conv.bias")), valid)
        st["after_conv"] = x
        x = ff(c, b, "ff2", x)
        st["after_ff2"] = x
        x = ln(x, c.w(b + "norm_out.weight"), c.w(b + "norm_out.bias"))
        st["out"] = x
        if i == 0:
            for k, v in st.items():
                stages["block0." + k] = v
        stages[f"block.{i}.out"] = x
    stages["final"] = x
    if c.w("prompt.mlp.0.weight") is not None:
        Pn = int(key(c, "prompt.num_prompts"))
        oh = torch.zeros(T, Pn, dtype=x.dtype)
        oh[:, prompt_id] = 1.0
        h = F.relu(lin(torch.cat([x, oh], dim=1), c.w("prompt.mlp.0.weight"), c.w("prompt.mlp.0.bias")))
        stages["prompted"] = lin(h, c.w("prompt.mlp.2.weight"), c.w("prompt.mlp.2.bias"))
    return stages


@reference("parakeet.encoder")
def _encoder(c):
    # In double precision, so that the comparison measures the library's rounding alone.
    for k, v in list(c.t.items()):
        if v.is_floating_point():
            c.t[k] = v.double()
    return encoder(c, c.w("in.mel"), c.i("kit.prompt", -1))[c.kv["kit.stage"]]


# ---- decoders ------------------------------------------------------------------------------

def lstm_step(c, layers, tok, h, cc):
    emb = c.w("pred.embed.weight").double()
    x = emb[tok] if tok >= 0 else torch.zeros(emb.shape[1], dtype=torch.float64)
    nh, nc = [], []
    for l in range(layers):
        p = f"pred.lstm.{l}."
        g = c.w(p + "Wx").double() @ x + c.w(p + "Wh").double() @ h[l] + c.w(p + "bias").double()
        H = g.shape[0] // 4
        i, f, gg, o = torch.sigmoid(g[:H]), torch.sigmoid(g[H:2 * H]), torch.tanh(g[2 * H:3 * H]), torch.sigmoid(g[3 * H:])
        c2 = f * cc[l] + i * gg
        h2 = o * torch.tanh(c2)
        nh.append(h2), nc.append(c2)
        x = h2
    return nh, nc


def joint(c, e, g):
    h = e + c.w("joint.pred.weight").double() @ g + c.w("joint.pred.bias").double()
    act = c.kv.get(P + "joint.activation", "relu")
    a = F.relu(h) if act == "relu" else torch.sigmoid(h) if act == "sigmoid" else torch.tanh(h)
    return c.w("joint.out.weight").double() @ a + c.w("joint.out.bias").double()


def first_max(v):
    return int(torch.nonzero(v == v.max())[0, 0])


def greedy(c, enc):
    """Tokens as [id, frame, duration] rows, then the status (0, or 8 at the iteration cap)."""
    head = key(c, "head_kind", "tdt")
    T = enc.shape[0]
    out = []
    if head == "ctc":
        w = c.w("head.ctc.weight").double().reshape(-1, enc.shape[1])
        lp = torch.log_softmax(enc.double() @ w.t() + c.w("head.ctc.bias").double(), dim=-1)
        blank, prev = w.shape[0] - 1, -1
        for t in range(T):
            k = first_max(lp[t])
            if k != prev and k != blank:
                out.append([k, t, 1])
            prev = k
        return out, 0
    V = int(key(c, "predictor.vocab"))
    layers, H = int(key(c, "predictor.n_layers")), int(key(c, "predictor.hidden"))
    durations = list(key(c, "tdt.durations", [])) if head == "tdt" else []
    max_symbols = 10 if head == "rnnt" else int(key(c, "tdt.max_symbols", 10))
    proj = enc.double() @ c.w("joint.enc.weight").double().t() + c.w("joint.enc.bias").double()
    h = [torch.zeros(H, dtype=torch.float64) for _ in range(layers)]
    cc = [torch.zeros(H, dtype=torch.float64) for _ in range(layers)]
    cap = 16 * T + 1024
    t = iters = symbols = 0
    last, g_state = -1, None
    while t < T and iters < cap:
        if g_state is None:
            g_state = lstm_step(c, layers, last, h, cc)
        logits = joint(c, proj[t], g_state[0][-1])
        tok = first_max(logits[:V])
        iters += 1
        if head == "rnnt":
            if tok == V - 1:
                t, symbols = t + 1, 0
                continue
            out.append([tok, t, 1])
            h, cc = g_state
            last, g_state = tok, None
            symbols += 1
            if symbols >= max_symbols:
                t, symbols = t + 1, 0
            continue
        dur = durations[0] if len(durations) < 2 else durations[first_max(logits[V:])]
        blank = tok == V - 1
        if not blank:
            out.append([tok, t, dur])
            h, cc = g_state
            last, g_state = tok, None
        t += dur
        forced = False
        if dur > 0:
            symbols = 0
        else:
            symbols += 1
            if max_symbols >= 1 and symbols >= max_symbols:
                t, symbols, forced = t + 1, 0, True
        if blank and dur == 0 and not forced and max_symbols >= 1 and iters + (max_symbols - symbols) < cap:
            iters += max_symbols - symbols
            t, symbols = t + 1, 0
    return out, (8 if iters >= cap else 0)


@reference("parakeet.decode")
def _decode(c):
    toks, status = greedy(c, c.w("in.enc"))
    flat = [float(v) for row in toks for v in row] + [float(status)]
    return torch.tensor(flat, dtype=torch.float32)


# ---- buffered streaming --------------------------------------------------------------------

def buffered_mask(T, L, C, R, G):
    """Query i of the first G frames sees from C * (i // C) - L to the end of its chunk's right
    context, within the valid frames; the padding's queries see nothing."""
    m = torch.full((T, T), float("-inf"), dtype=torch.float64)
    for i in range(min(T, G)):
        h = C * (i // C)
        m[i, max(h - L, 0):min(h + C + R - 1, T - 1, G - 1) + 1] = 0.0
    return m


def buffered_windows(fed, feed, Ls, Cs, Rs):
    """The window bookkeeping for feeds of `feed` samples up to `fed`: one row a window of (final,
    a, position, left, chunk, pending, N) after it, in samples."""
    st = {"position": 0, "left": 0, "chunk": 0, "pending": 0}
    rows = []

    def window(a, final, extra):
        P, LS, RS = st["pending"], st["left"], st["chunk"]
        drop = max(0, a + RS + LS + P - Cs - Ls - Rs)
        N = P + a + extra + RS + LS - drop
        st["pending"] = 0 if final else P + a - Cs
        st["left"] = RS + LS - drop
        st["chunk"] = extra + (P + a if final else Cs)
        st["position"] += a
        rows.append((final, a, extra, st["position"], st["left"], st["chunk"], st["pending"], N))

    got, first = 0, True
    while got < fed:
        got = min(got + feed, fed)
        need = Cs + (Rs if first else 0)
        while st["position"] + need <= got:
            window(need, False, 0)
            first, need = False, Cs
    if st["position"] < fed or st["pending"] > 0:
        window(fed - st["position"], True, Rs)
    return rows


@reference("parakeet.buffered")
def _buffered(c):
    """The windows' bookkeeping rows (position, left, chunk, pending, N), then the tokens that the
    RNN-T greedy decoder finds in the chunk frames of every window ([id, frame, duration] rows) and
    its status. Each window's features come in as in.mel.<i>; its encoder runs in double precision."""
    for k, v in list(c.t.items()):
        if v.is_floating_point():
            c.t[k] = v.double()
    fs = c.i("kit.frame_samples")
    L, C, R = c.i("kit.L"), c.i("kit.C"), c.i("kit.R")
    rows = buffered_windows(c.i("kit.fed"), c.i("kit.feed"), c.i("kit.Ls"), c.i("kit.Cs"), c.i("kit.Rs"))
    frames = []
    for i, (final, a, extra, position, left, chunk, pending, N) in enumerate(rows):
        G = N // fs
        enc = encoder(c, c.w(f"in.mel.{i}"), window=(lambda T, G=G: buffered_mask(T, L, C, R, G), G))["final"]
        skip = left // fs
        available = enc.shape[0] - skip
        n_dec = available if final else min(available, chunk // fs)
        if n_dec >= 1:
            frames.append(enc[skip:skip + n_dec])
    toks, status = greedy(c, torch.cat(frames, dim=0))
    flat = [float(v) for r in rows for v in r[3:]]
    flat += [float(v) for row in toks for v in row] + [float(status)]
    return torch.tensor(flat, dtype=torch.float32)


# ---- multitalker ---------------------------------------------------------------------------

def kept_frames(target, T, g):
    """Windows of g diarizer frames whose neighbourhood (the window before and itself) is active."""
    kept = []
    if g < 1 or T < 1:
        return kept
    windows = -(-T // g)
    for i in range(windows):
        lo, hi = max((i - 1) * g, 0), min(T, (i + 1) * g)
        if not np.max(target[lo:hi]) > 0.5:
            continue
        kept += list(range(i * g, min(T, (i + 1) * g)))
        if i == windows - 1:
            kept.append(min(T, (i + 1) * g))
    return kept


@reference("parakeet.multitalker_kept")
def _multitalker_kept(c):
    """The kept frames of in.target (count, then the frames), then every (start, end) pair of
    in.times mapped onto the recording with Q = kit.Q ms a frame."""
    target = c.w("in.target").double().numpy().reshape(-1)
    kept = kept_frames(target, c.i("kit.T"), c.i("kit.g"))
    Qi, n = int(c.f("kit.Q")), len(kept)
    out = [float(n)] + [float(k) for k in kept]
    times = c.t["in.times"].numpy().reshape(-1, 2).astype(np.int64)
    for start, end in times:
        if Qi == 0 or n == 0:  # nothing kept: no record to map
            out += [0.0, 0.0]
            continue
        out.append(float(Qi * kept[min(max(int(start), 0) // Qi, n - 1)]))
        out.append(float(Qi + Qi * kept[min((max(int(end), 1) - 1) // Qi, n - 1)]))
    return torch.tensor(out, dtype=torch.float32)


@reference("parakeet.multitalker_stream")
def _multitalker_stream(c):
    """The speaker steps of the streaming form over the probabilities in.P [T, M]: for each chunk
    and each active speaker taking part, [chunk, speaker, window start, window frames, drop,
    chunk frames, activity count, speaker activity..., background activity...] (kernel
    supervision). The geometry comes from kit.n_frames, kit.s, kit.R and the stored
    kit.first, kit.cache and kit.drop (below 1: s, s + 1 and (cache - 1) / s + 1)."""
    P = c.w("in.P").double().numpy()
    T, M = P.shape
    n_frames, s, R = c.i("kit.n_frames"), c.i("kit.s"), c.i("kit.R")
    first = c.i("kit.first") if c.i("kit.first") >= 1 else s
    cache = c.i("kit.cache") if c.i("kit.cache") >= 1 else s + 1
    drop = c.i("kit.drop") if c.i("kit.drop") >= 1 else (cache - 1) // s + 1
    N = R + 1
    F1 = first + s * R
    active = [m for m in range(M) if P[:, m].max() > 0.5]
    background = {w: np.array([1.0 if any(P[t, o] > 0.5 for o in active if o != w) else 0.0 for t in range(T)])
                  for w in active}
    out = []
    k = 0
    while True:
        H = 0 if k == 0 else F1 + s * N * (k - 1)
        J = min(n_frames, F1) if k == 0 else min(n_frames, H + s * N)
        ws = 0 if k == 0 else H - cache
        if J - H < 1 or J - ws < 1:
            break
        O = k * N
        Pk = min(T - O, N)
        for w in active:
            lo, hi = max((k - 1) * N, 0), min(T, (k + 1) * N)
            if not (hi > lo and P[lo:hi, w].max() > 0.5):
                continue
            n_act = Pk if Pk >= 1 else 0
            out += [k, w, ws, J - ws, 0 if k == 0 else drop, J - H, n_act]
            out += list(P[O:O + n_act, w]) + list(background[w][O:O + n_act])
        if J >= n_frames:
            break
        k += 1
    return torch.tensor(out, dtype=torch.float32)
