"""Torch reference of the Whisper network: encoder, decoder log-probabilities and greedy decoding."""
import math

import torch
import torch.nn.functional as F

from reference import reference, lin, ln


def attn(x, src, c, p, H, mask=None):
    T, E = x.shape
    S = src.shape[0]
    hd = E // H
    q = lin(x, c.w(p + "q.weight"), c.w(p + "q.bias")).view(T, H, hd).transpose(0, 1)
    k = lin(src, c.w(p + "k.weight")).view(S, H, hd).transpose(0, 1)
    v = lin(src, c.w(p + "v.weight"), c.w(p + "v.bias")).view(S, H, hd).transpose(0, 1)
    s = q @ k.transpose(-1, -2) / math.sqrt(hd)
    if mask is not None:
        s = s + mask
    o = (torch.softmax(s, dim=-1) @ v).transpose(0, 1).reshape(T, E)
    return lin(o, c.w(p + "out.weight"), c.w(p + "out.bias"))


def mlp(x, c, p):
    h = ln(x, c.w(p + "norm_ffn.weight"), c.w(p + "norm_ffn.bias"))
    h = F.gelu(lin(h, c.w(p + "ffn.fc1.weight"), c.w(p + "ffn.fc1.bias")))
    return lin(h, c.w(p + "ffn.fc2.weight"), c.w(p + "ffn.fc2.bias"))


def encoder(c):
    mel = c.w("in.mel")  # [T, mels]
    x = mel.transpose(0, 1)[None]
    x = F.gelu(F.conv1d(x, c.w("enc.conv.0.weight"), c.w("enc.conv.0.bias"), padding=1))
    x = F.gelu(F.conv1d(x, c.w("enc.conv.1.weight"), c.w("enc.conv.1.bias"), stride=2, padding=1))
    x = x[0].transpose(0, 1)
    x = x + c.w("enc.pos_emb.weight")[: x.shape[0]]
    H = c.i("cfg.enc_heads")
    for i in range(c.i("cfg.enc_layers")):
        p = f"enc.blocks.{i}."
        h = ln(x, c.w(p + "norm_attn.weight"), c.w(p + "norm_attn.bias"))
        x = x + attn(h, h, c, p + "attn.", H)
        x = x + mlp(x, c, p)
    return ln(x, c.w("enc.final_norm.weight"), c.w("enc.final_norm.bias"))


def decoder_logits(c, enc, tokens):
    S = len(tokens)
    ids = torch.tensor(tokens, dtype=torch.long)
    x = c.w("dec.token_embd.weight")[ids] + c.w("dec.pos_emb.weight")[:S]
    mask = torch.full((S, S), float("-inf")).triu(1)
    H = c.i("cfg.dec_heads")
    for i in range(c.i("cfg.dec_layers")):
        p = f"dec.blocks.{i}."
        h = ln(x, c.w(p + "norm_self.weight"), c.w(p + "norm_self.bias"))
        x = x + attn(h, h, c, p + "self_attn.", H, mask)
        h = ln(x, c.w(p + "norm_cross.weight"), c.w(p + "norm_cross.bias"))
        x = x + attn(h, enc, c, p + "cross_attn.", H)
        x = x + mlp(x, c, p)
    x = ln(x, c.w("dec.final_norm.weight"), c.w("dec.final_norm.bias"))
    return x @ c.w("dec.token_embd.weight").transpose(0, 1)  # [S, V]


@reference("whisper.encoder")
def _encoder(c):
    return encoder(c)


@reference("whisper.decoder")
def _decoder(c):
    tokens = [int(t) for t in c.w("in.tokens").tolist()]
    return torch.log_softmax(decoder_logits(c, encoder(c), tokens), dim=-1)


@reference("whisper.greedy")
def _greedy(c):
    """Greedy decoding without timestamps: suppression lists, the first-step list, EOT or context end."""
    enc = encoder(c)
    prompt = [int(t) for t in c.w("in.prompt").tolist()]
    sup = [int(t) for t in c.w("in.suppress").tolist()]
    begin = [int(t) for t in c.w("in.begin_suppress").tolist()]
    eot, n_ctx = c.i("cfg.eot"), c.i("cfg.n_ctx")

    def pick(row, extra):
        row = row.clone()
        row[sup + extra] = float("-inf")
        return int(torch.argmax(row))

    tok = pick(decoder_logits(c, enc, prompt)[-1], begin)
    out, p = [], len(prompt)
    for _ in range(256):
        if tok == eot:
            break
        out.append(tok)
        if p >= n_ctx:
            break
        tok = pick(decoder_logits(c, enc, prompt + out)[-1], [])
        p += 1
    return torch.tensor(out, dtype=torch.float32)
