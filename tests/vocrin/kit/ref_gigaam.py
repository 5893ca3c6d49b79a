"""References of the GigaAM family: the encoder in torch (two stride-2 convolutions with ReLU,
conformer blocks whose attention rotates the normed input rotate-half with base 5000 and keeps V
unrotated, a convolution module with layer norm), the predictor's LSTM step against
torch.nn.LSTMCell, a frame-by-frame greedy transducer, and the features in numpy. Sizes come from
the case's stt.gigaam.* and stt.frontend.* keys."""
import math

import numpy as np
import torch
import torch.nn.functional as F

from reference import reference, lin, ln, rope

K = "stt.gigaam.encoder."


def encoder(c, mel):
    """The stages of the encoder over mel [mels, T]."""
    d, H, k, sk = c.i(K + "d_model"), c.i(K + "n_heads"), c.i(K + "conv_kernel"), c.i(K + "subs_kernel_size")
    hd = d // H
    stages = {}
    y = mel[None]  # [1, mels, T]
    for n in ("0", "2"):
        p = "enc.pre_encode.conv." + n
        y = F.relu(F.conv1d(y, c.w(p + ".weight"), c.w(p + ".bias"), stride=2, padding=(sk - 1) // 2))
    x = y[0].t()  # [T', d]
    stages["enc.subsample.out"] = x
    T = x.shape[0]
    pos = torch.arange(T)

    def w(p, n):
        return c.w(p + n + ".weight"), c.w(p + n + ".bias")

    def ff(p, x, n):
        h = ln(x, *w(p, "norm_" + n))
        h = lin(F.silu(lin(h, *w(p, n + ".linear1"))), *w(p, n + ".linear2"))
        return x + 0.5 * h

    for i in range(c.i(K + "n_layers")):
        p = "enc.blocks.%d." % i
        u = ff(p, x, "ff1")
        n = ln(u, *w(p, "norm_attn"))
        r = rope(n.view(T, H, hd), pos, hd, True, 5000.0).reshape(T, d)
        q = lin(r, *w(p, "attn.linear_q")).view(T, H, hd).transpose(0, 1)
        kk = lin(r, *w(p, "attn.linear_k")).view(T, H, hd).transpose(0, 1)
        v = lin(n, *w(p, "attn.linear_v")).view(T, H, hd).transpose(0, 1)
        a = torch.softmax(q @ kk.transpose(-1, -2) / math.sqrt(hd), -1) @ v
        x2 = u + lin(a.transpose(0, 1).reshape(T, d), *w(p, "attn.linear_out"))
        stages["enc.block.%d.after_attn" % i] = x2
        z = ln(x2, *w(p, "norm_conv")).t()[None]  # [1, d, T]
        z = F.glu(F.conv1d(z, *w(p, "conv.pointwise1")), dim=1)
        z = F.conv1d(z, *w(p, "conv.depthwise"), padding=(k - 1) // 2, groups=d)
        z = F.silu(ln(z[0].t(), *w(p, "conv.ln"))).t()[None]
        z = F.conv1d(z, *w(p, "conv.pointwise2"))
        x3 = x2 + z[0].t()
        stages["enc.block.%d.after_conv" % i] = x3
        x = ln(ff(p, x3, "ff2"), *w(p, "norm_out"))
        stages["enc.block.%d.out" % i] = x
    stages["rnnt.encoded"] = x
    return stages


@reference("gigaam.network")
def _network(c):
    return encoder(c, c.w("in.mel"))[c.kv["cfg.stage"]]


def cell(c, Hs):
    """torch.nn.LSTMCell with the case's pred.lstm.0 weights (gates i, f, g, o)."""
    m = torch.nn.LSTMCell(Hs, Hs)
    m.weight_ih.copy_(c.w("pred.lstm.0.Wx"))
    m.weight_hh.copy_(c.w("pred.lstm.0.Wh"))
    m.bias_ih.copy_(c.w("pred.lstm.0.bias"))
    m.bias_hh.zero_()
    return m


@reference("gigaam.lstm_step")
def _lstm(c):
    Hs = c.i("stt.gigaam.predictor.hidden")
    h, cc = cell(c, Hs)(c.w("in.x")[None], (c.w("in.h")[None], c.w("in.c")[None]))
    return torch.cat([h[0], cc[0]])


@reference("gigaam.rnnt")
def _rnnt(c):
    """Frame by frame: the joint of the frame and the current prediction; blank moves on, a token
    is emitted, advances the predictor and the same frame is tried again, at most cfg.max_symbols
    times. Output: the ids, then their frames."""
    Hs = c.i("stt.gigaam.predictor.hidden")
    Kc = c.i("stt.gigaam.joint.num_classes")
    limit = c.i("cfg.max_symbols")
    blank = Kc - 1
    enc = c.w("in.enc")  # [T, d]
    m = cell(c, Hs)
    emb = c.w("pred.embed.weight")
    h = torch.zeros(1, Hs)
    s = torch.zeros(1, Hs)
    ids, frames = [], []
    hp, sp = m(torch.zeros(1, Hs), (h, s))
    for t in range(enc.shape[0]):
        count = 0
        while limit < 1 or count < limit:
            g = lin(hp[0], c.w("joint.pred.weight"), c.w("joint.pred.bias"))
            e = lin(enc[t], c.w("joint.enc.weight"), c.w("joint.enc.bias"))
            logits = lin(F.relu(e + g), c.w("joint.out.weight"), c.w("joint.out.bias"))
            kk = int(torch.argmax(logits))
            if kk == blank:
                break
            ids.append(kk)
            frames.append(t)
            h, s = hp, sp
            hp, sp = m(emb[kk][None], (h, s))
            count += 1
    return torch.tensor(ids + frames, dtype=torch.float32)


@reference("gigaam.features")
def _features(c):
    pcm = c.w("in.pcm").double().numpy()
    win = c.w("frontend.window").double().numpy()
    fb = c.w("frontend.mel_filterbank").double().numpy()  # [mels, bins]
    n_fft, hop = c.i("stt.frontend.n_fft"), c.i("stt.frontend.hop_length")
    wl = win.shape[0]
    frames = (len(pcm) - wl) // hop + 1
    spec = np.zeros((frames, n_fft // 2 + 1))
    for t in range(frames):
        buf = np.zeros(n_fft)
        buf[:wl] = pcm[t * hop:t * hop + wl] * win
        X = np.fft.rfft(buf)
        spec[t] = X.real ** 2 + X.imag ** 2
    mel = fb @ spec.T  # [mels, frames]
    return torch.from_numpy(np.log(np.clip(mel, 1e-9, 1e9)))
