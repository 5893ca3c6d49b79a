"""References of the Granite Speech NAR family.

granite_nar.network (torch): the encoder of in.feat [T, input_dim]: the input projection, conformer
blocks (half-step feed-forwards, block-local attention with Shaw relative positions and padded keys
masked, a GLU/depthwise/eval-BatchNorm convolution module, the post norm), the character CTC head
after block n_layers / 2 - 1 whose softmax feeds the bypass back, the captures of layer_indices (1-based
from the front, negative from the back, 0 the first block) and the BPE head; cfg.stage names the output.

granite_nar.projector (torch): in.enc [T, Ep x L]: per-layer layer norms, the tanh-GELU layer
projector, windows of block_size frames (zero padded), keys and values with the window positions,
queries started as the mean of each run of downsample_rate frames plus the learned query, cross
attention and MLP blocks, the output norm and linear; cfg.stage "proj.out" or "proj.qformer.out".

granite_nar.decoder (torch): in.audio [n_audio, hidden] and in.ids [n_text]: the embedded slots
behind the audio, scaled by embedding_multiplier, bidirectional RMS-norm blocks with NeoX rotary
positions, grouped key/value heads, attention_multiplier and residual_multiplier, logits by the token
embedding over the slots, divided by logits_scaling when it is positive and not 1.

granite_nar.bpe_ctc (numpy): in.importance [T], in.logits [T, V], cfg.window, cfg.blank: windows
pooled by normalised importance, empty windows (total <= 1e-9) reset the previous class to blank,
greedy collapse; the emitted ids (class - 1 when the blank is 0).

granite_nar.collapse (numpy): in.logits [S, V], cfg.eos: argmax per slot, eos resets and emits
nothing, repeats collapse."""
import math

import numpy as np
import torch
import torch.nn.functional as F

from reference import reference, lin, ln, rms, rope

E = "stt.granite_nar.encoder."
P = "stt.granite_nar.projector."
X = "stt.granite_nar.text."


def _encoder(c):
    H, hd, C = c.i(E + "n_heads"), c.i(E + "head_dim"), c.i(E + "context_size")
    M, k, L = c.i(E + "max_pos_emb"), c.i(E + "conv_kernel_size"), c.i(E + "n_layers")
    indices = [int(v) for v in c.kv.get(E + "layer_indices", [-1])]
    A = H * hd
    stages = {}

    def w(p, n):
        return c.w(p + n + ".weight"), c.w(p + n + ".bias")

    def ff(p, x, n):
        h = ln(x, *w(p, "norm_" + n))
        return x + 0.5 * lin(F.silu(lin(h, *w(p, n + "_up"))), *w(p, n + "_down"))

    def attention(p, x):
        T = x.shape[0]
        nb = (T + C - 1) // C
        n = F.pad(ln(x, *w(p, "norm_attn")), (0, 0, 0, nb * C - T))
        q = lin(n, c.w(p + "attn_q.weight")).view(nb, C, H, hd).transpose(1, 2)
        kv = lin(n, c.w(p + "attn_kv.weight"))
        kk = kv[:, :A].reshape(nb, C, H, hd).transpose(1, 2)
        v = kv[:, A:].reshape(nb, C, H, hd).transpose(1, 2)
        i = torch.arange(C)
        rows = M + torch.clamp(i[:, None] - i[None, :], -C, C)
        e = c.w(p + "attn_rel_pos_emb.weight")[rows]
        s = q @ kk.transpose(-1, -2) + torch.einsum("nhqd,qkd->nhqk", q, e)
        key_at = torch.arange(nb * C).view(nb, 1, 1, C)
        s = s / math.sqrt(hd) + torch.where(key_at >= T, torch.full((), float("-inf")), torch.zeros(()))
        out = (torch.softmax(s, -1) @ v).transpose(1, 2).reshape(nb * C, A)[:T]
        return lin(out, *w(p, "attn_out"))

    def conv(p, x):
        X2 = c.w(p + "conv_bn.weight").shape[0]
        pw1 = c.w(p + "conv_pointwise1.weight")
        pw2 = c.w(p + "conv_pointwise2.weight")
        y = lin(ln(x, *w(p, "norm_conv")), pw1.reshape(pw1.shape[0], -1), c.w(p + "conv_pointwise1.bias"))
        y = (y[:, :X2] * torch.sigmoid(y[:, X2:])).t()[None]
        y = F.conv1d(y, c.w(p + "conv_depthwise.weight").reshape(X2, 1, k), padding=(k - 1) // 2, groups=X2)
        y = F.batch_norm(y, c.w(p + "conv_bn.running_mean"), c.w(p + "conv_bn.running_var"),
                         c.w(p + "conv_bn.weight"), c.w(p + "conv_bn.bias"), training=False, eps=1e-5)
        return lin(F.silu(y)[0].t(), pw2.reshape(pw2.shape[0], -1), c.w(p + "conv_pointwise2.bias"))

    blocks = [j - 1 if j > 0 else (j + L if j < 0 else 0) for j in indices]
    captures = [None] * len(indices)
    x = lin(c.w("in.feat"), *w("enc.", "input_linear"))
    stages["enc.input_linear.out"] = x
    for i in range(L):
        p = "enc.blocks.%d." % i
        x = ff(p, x, "ff1")
        stages["enc.block.%d.post_ff1" % i] = x
        x = x + attention(p, x)
        stages["enc.block.%d.post_attn" % i] = x
        x = x + conv(p, x)
        stages["enc.block.%d.post_conv" % i] = x
        x = ln(ff(p, x, "ff2"), *w(p, "norm_post"))
        stages["enc.block.%d.out" % i] = x
        if i == L // 2 - 1:
            logits = lin(x, *w("enc.", "ctc_proj"))
            s = torch.softmax(logits, -1)
            stages["enc.ctc_logits"] = logits
            stages["enc.mid_blank_probs"] = s[:, 0]
            x = x + lin(s, *w("enc.", "ctc_bypass"))
        for n, b in enumerate(blocks):
            if b == i:
                captures[n] = x
    if c.w("enc.ctc_bpe.weight") is not None:
        stages["enc.ctc_bpe_logits"] = lin(x, *w("enc.", "ctc_bpe"))
    stages["enc.cat_out"] = torch.cat(captures, -1)
    return stages


@reference("granite_nar.network")
def _network(c):
    return _encoder(c)[c.kv["cfg.stage"]]


@reference("granite_nar.projector")
def _projector(c):
    D, nh, Ep = c.i(P + "hidden"), c.i(P + "n_heads"), c.i(P + "encoder_dim")
    L, S, ds = c.i(P + "num_encoder_layers"), c.i(P + "block_size"), c.i(P + "downsample_rate")
    eps = c.f(P + "layernorm_eps")
    dh, Qw = D // nh, S // ds
    x = c.w("in.enc")
    T = x.shape[0]
    parts = [F.layer_norm(x[:, l * Ep:(l + 1) * Ep], (Ep,), c.w("prj.layer_norms.%d.weight" % l),
                          c.w("prj.layer_norms.%d.bias" % l), eps) for l in range(L)]
    y = F.gelu(lin(torch.cat(parts, -1), c.w("prj.layer_projector.weight"), c.w("prj.layer_projector.bias")),
               approximate="tanh")
    W = (T + S - 1) // S
    y = F.pad(y, (0, 0, 0, W * S - T)).view(W, S, D)
    k_in = y + c.w("prj.window_positions").reshape(S, D)[None]
    B = y.view(W, Qw, ds, D).mean(2) + c.w("prj.query").reshape(Qw, D)[None]

    def norm(t, name):
        return F.layer_norm(t, (D,), c.w(name + ".weight"), c.w(name + ".bias"), eps)

    def proj(t, name):
        return lin(t, c.w(name + ".weight"), c.w(name + ".bias"))

    for i in range(c.i(P + "n_layers")):
        p = "prj.blocks.%d." % i
        q = proj(norm(B, p + "norm_attn"), p + "cross_attn_q").view(W, Qw, nh, dh).transpose(1, 2)
        k = proj(k_in, p + "cross_attn_k").view(W, S, nh, dh).transpose(1, 2)
        v = proj(k_in, p + "cross_attn_v").view(W, S, nh, dh).transpose(1, 2)
        a = torch.softmax(q @ k.transpose(-1, -2) / math.sqrt(dh), -1)
        o = (a @ v).transpose(1, 2).reshape(W, Qw, D)
        wres = B + proj(o, p + "cross_attn_o")
        f = proj(F.silu(proj(norm(wres, p + "norm_ffn"), p + "ffn_fc1")), p + "ffn_fc2")
        B = wres + f
    if c.kv["cfg.stage"] == "proj.qformer.out":
        return B
    z = norm(B, "prj.out_norm").reshape(W * Qw, D)
    return proj(z, "prj.out_linear")


@reference("granite_nar.decoder")
def _decoder(c):
    Hq, Hk, hd = c.i(X + "n_heads"), c.i(X + "n_kv_heads"), c.i(X + "head_dim")
    eps, theta = c.f(X + "rms_norm_eps"), c.f(X + "rope_theta")
    em, am, rm = c.f(X + "embedding_multiplier"), c.f(X + "attention_multiplier"), c.f(X + "residual_multiplier")
    ls = c.f(X + "logits_scaling")
    emb = c.w("dec.token_embd.weight")
    audio = c.w("in.audio")
    ids = c.w("in.ids").long().reshape(-1)
    x = torch.cat([audio, emb[ids]], 0) * em
    N = x.shape[0]
    pos = torch.arange(N)
    for i in range(c.i(X + "n_layers")):
        p = "dec.blocks.%d." % i
        n = rms(x, c.w(p + "norm_attn.weight"), None, eps)
        q = rope(lin(n, c.w(p + "attn.q.weight")).view(N, Hq, hd), pos, hd, True, theta)
        k = rope(lin(n, c.w(p + "attn.k.weight")).view(N, Hk, hd), pos, hd, True, theta)
        v = lin(n, c.w(p + "attn.v.weight")).view(N, Hk, hd)
        k = k.repeat_interleave(Hq // Hk, dim=1)
        v = v.repeat_interleave(Hq // Hk, dim=1)
        a = torch.softmax(torch.einsum("qhd,khd->hqk", q, k) * am, -1)
        o = torch.einsum("hqk,khd->qhd", a, v).reshape(N, Hq * hd)
        x = x + lin(o, c.w(p + "attn.o.weight")) * rm
        m = rms(x, c.w(p + "norm_ffn.weight"), None, eps)
        g = F.silu(lin(m, c.w(p + "ffn.gate.weight"))) * lin(m, c.w(p + "ffn.up.weight"))
        x = x + lin(g, c.w(p + "ffn.down.weight")) * rm
    h = rms(x, c.w("dec.output_norm.weight"), None, eps)[audio.shape[0]:]
    logits = h @ emb.t()
    if ls > 0 and ls != 1:
        logits = logits / ls
    return logits


@reference("granite_nar.bpe_ctc")
def _bpe_ctc(c):
    imp = c.w("in.importance").numpy().astype(np.float64).reshape(-1)
    logits = c.w("in.logits").numpy().astype(np.float64)
    T, V = logits.shape
    w, blank = c.i("cfg.window"), c.i("cfg.blank")
    out, prev = [], -1
    for start in range(0, T, w):
        seg = slice(start, min(start + w, T))
        total = imp[seg].sum()
        if total <= 1e-9:
            prev = blank
            continue
        row = ((imp[seg] / total)[:, None] * logits[seg]).sum(0)
        j = 1 + int(np.argmax(row[1:])) if V > 1 else 0
        best = j if V > 1 and row[j] > row[0] else blank
        if best != blank and best != prev:
            out.append(best - 1 if blank == 0 else best)
        prev = best
    return torch.tensor(out, dtype=torch.float32)


@reference("granite_nar.collapse")
def _collapse(c):
    logits = c.w("in.logits").numpy()
    eos = c.i("cfg.eos")
    out, prev = [], -1
    for cls in np.argmax(logits, axis=1):
        cls = int(cls)
        if cls == eos:
            prev = cls
            continue
        if cls != prev:
            out.append(cls)
        prev = cls
    return torch.tensor(out, dtype=torch.float32)
