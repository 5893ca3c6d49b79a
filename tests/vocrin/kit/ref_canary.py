"""Torch reference of the Canary network from given mel features: the conformer encoder of the
Cohere reference (without projection unless the file has one), Canary's decoder names and untied
head, the decoder's log-probabilities and greedy decoding from a prompt."""
import importlib.util
import os

import torch

from reference import reference

_spec = importlib.util.spec_from_file_location("ref_cohere_for_canary",
                                               os.path.join(os.path.dirname(os.path.abspath(__file__)), "ref_cohere.py"))
rc = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(rc)

NAMES = {"block": "dec.layer.", "norm1": "norm1", "norm2": "norm2", "norm3": "norm3", "out": "o", "up": "ffn.up",
         "down": "ffn.down", "final": "dec.norm", "head": "dec.head.weight", "head_bias": "dec.head.bias"}


class Sizes:
    def __init__(self, c):
        self.d = c.i("stt.canary.encoder.d_model")
        self.h = c.i("stt.canary.encoder.n_heads")
        self.k = c.i("stt.canary.encoder.conv_kernel")
        self.enc_layers = c.i("stt.canary.encoder.n_layers")
        self.H = c.i("stt.canary.decoder.d_model")
        self.dec_heads = c.i("stt.canary.decoder.n_heads")
        self.dec_layers = c.i("stt.canary.decoder.n_layers")
        self.relu = c.kv["stt.canary.decoder.activation"] == "relu"
        self.eos = c.i("tokenizer.ggml.eos_token_id")
        self.proj = bool(c.kv.get("stt.canary.decoder.encoder_decoder_proj", False))


def encoder(c, s):
    return rc.encoder(c, s, "enc.proj" if s.proj else None)


@reference("canary.encoder")
def _encoder(c):
    return encoder(c, Sizes(c))


@reference("canary.decoder")
def _decoder(c):
    s = Sizes(c)
    tokens = [int(t) for t in c.w("in.tokens").tolist()]
    given = c.w("in.encoder_out")  # the encoder output under test, when the case carries it
    enc = given if given is not None else encoder(c, s)
    return torch.log_softmax(rc.decoder_logits(c, s, enc, tokens, NAMES), dim=-1)


@reference("canary.greedy")
def _greedy(c):
    """Greedy tokens after the prompt until the end token or cfg.max_new tokens."""
    s = Sizes(c)
    enc = encoder(c, s)
    fed = [int(t) for t in c.w("in.tokens").tolist()]
    out = []
    for _ in range(c.i("cfg.max_new")):
        tok = int(torch.argmax(rc.decoder_logits(c, s, enc, fed, NAMES)[-1]))
        if tok == s.eos:
            break
        out.append(tok)
        fed.append(tok)
    return torch.tensor(out, dtype=torch.float32)
