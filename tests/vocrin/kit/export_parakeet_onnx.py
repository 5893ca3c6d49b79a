"""Exports the torch Parakeet network of a case file (ref_parakeet.py) to the three ONNX graphs and
the vocabulary that the application's ONNX Parakeet pipeline reads.

Usage: /usr/bin/python3 export_parakeet_onnx.py CASE.gguf OUT_DIR [--encoder-only]
The case holds a tiny RNN-T model's tensors and keys, its tokenizer pieces, and "in.window" and
"in.filterbank" (the library's analysis window and mel filterbank); "kit.n_samples" is the waveform
length the graphs are made for (fixed shapes). Writes OUT_DIR/nemo128.onnx (waveforms ->
log-mel features as the library computes them), OUT_DIR/encoder-model.onnx,
OUT_DIR/decoder_joint-model.onnx (one predictor step and the joint over a run of encoder frames,
[1, d, T] -> [1, T, 1, classes] with T left open, as NeMo exports it) and OUT_DIR/vocab.txt. With
--encoder-only, only OUT_DIR/encoder-model.onnx for the case's "in.mel" frame count (the benchmarks'
peer network).
"""
import os
import sys

import torch
import torch.nn.functional as F

KIT = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, KIT)
import reference  # noqa: E402
import ref_parakeet  # noqa: E402

FE = "stt.frontend."


class Preprocessor(torch.nn.Module):
    """Pre-emphasis, zero padding of n_fft / 2, windowed frames, power spectrum, mel bands, the
    log with its 2^-24 guard and per-feature normalisation over all frames but the padded last."""

    def __init__(self, case, n):
        super().__init__()
        kv = case.kv
        self.n_fft, self.hop = int(kv[FE + "n_fft"]), int(kv[FE + "hop_length"])
        self.pre = float(kv[FE + "pre_emphasis"])
        self.window = case.w("in.window").double()
        self.fb = case.w("in.filterbank").double()  # [mels, bins]
        self.n = n
        self.frames = n // self.hop + 1
        bins = self.n_fft // 2 + 1
        k = torch.arange(bins, dtype=torch.float64)[None, :]
        i = torch.arange(self.n_fft, dtype=torch.float64)[:, None]
        ang = 2.0 * torch.pi * i * k / self.n_fft
        self.cos, self.sin = torch.cos(ang), torch.sin(ang)
        self.index = torch.arange(self.frames)[:, None] * self.hop + torch.arange(self.n_fft)[None, :]

    def forward(self, waveforms, waveforms_lens):
        x = waveforms[0].double()
        x = torch.cat([x[:1], x[1:] - self.pre * x[:-1]])
        sig = F.pad(x, (self.n_fft // 2, self.n_fft // 2))
        fr = sig[self.index] * self.window[None, :]
        power = (fr @ self.cos) ** 2 + (fr @ self.sin) ** 2
        mel = torch.log(power @ self.fb.t() + 2.0 ** -24).t()  # [mels, frames]
        u = mel[:, : self.frames - 1]
        mean = u.mean(dim=1, keepdim=True)
        std = torch.sqrt(((u - mean) ** 2).sum(dim=1, keepdim=True) / (u.shape[1] - 1)) + 1e-5
        out = (mel - mean) / std
        out = torch.cat([out[:, :-1], torch.zeros_like(out[:, -1:])], dim=1)
        return out.float()[None], waveforms_lens // self.hop + 1


class Encoder(torch.nn.Module):
    def __init__(self, case):
        super().__init__()
        self.case = case

    def forward(self, audio_signal, length):
        enc = ref_parakeet.encoder(self.case, audio_signal[0])["final"]  # [T, d]
        n = length
        for _ in range(3):  # the three stride-2 convolutions, padding 1 on each side
            n = (n - 1) // 2 + 1
        return enc.t()[None], n


class DecoderJoint(torch.nn.Module):
    """One LSTM step on the target token's embedding, then the joint over T encoder frames."""

    def __init__(self, case):
        super().__init__()
        c = case
        self.layers = int(c.kv["stt.parakeet.predictor.n_layers"])
        self.embed = c.w("pred.embed.weight")
        self.w = [(c.w(f"pred.lstm.{i}.Wx"), c.w(f"pred.lstm.{i}.Wh"), c.w(f"pred.lstm.{i}.bias"))
                  for i in range(self.layers)]
        self.enc_w, self.enc_b = c.w("joint.enc.weight"), c.w("joint.enc.bias")
        self.pred_w, self.pred_b = c.w("joint.pred.weight"), c.w("joint.pred.bias")
        self.out_w, self.out_b = c.w("joint.out.weight"), c.w("joint.out.bias")

    # Products as x W^T (F.linear), the form of an exported nn.Linear: ONNX Runtime packs the
    # constant right operand once, where W x runs its generic product each call (about 4 ms for
    # 2560 x 640).
    def forward(self, encoder_outputs, targets, target_length, input_states_1, input_states_2):
        x = self.embed[targets[0, 0].long()]
        hs, cs = [], []
        for i, (wx, wh, b) in enumerate(self.w):
            g = F.linear(x, wx) + F.linear(input_states_1[i, 0], wh) + b
            H = g.shape[0] // 4
            ig, fg, gg, og = torch.sigmoid(g[:H]), torch.sigmoid(g[H:2 * H]), torch.tanh(g[2 * H:3 * H]), \
                torch.sigmoid(g[3 * H:])
            c2 = fg * input_states_2[i, 0] + ig * gg
            h2 = og * torch.tanh(c2)
            hs.append(h2)
            cs.append(c2)
            x = h2
        e = F.linear(encoder_outputs[0].t(), self.enc_w, self.enc_b)  # [T, joint]
        a = F.relu(e + F.linear(x, self.pred_w, self.pred_b)[None])
        logits = F.linear(a, self.out_w, self.out_b) + 0.0 * target_length.float()  # every declared input is read
        return logits[None, :, None], torch.stack(hs)[:, None], torch.stack(cs)[:, None]


def main(case_path, out_dir, encoder_only=False):
    case = reference.Case(case_path)
    if encoder_only:
        torch.set_grad_enabled(False)
        mel = case.w("in.mel")
        torch.onnx.export(Encoder(case), (mel[None].clone(), torch.tensor([mel.shape[1]], dtype=torch.int64)),
                          os.path.join(out_dir, "encoder-model.onnx"), input_names=["audio_signal", "length"],
                          output_names=["outputs", "encoded_lengths"], opset_version=17)
        return
    n = int(case.kv["kit.n_samples"])
    mels = int(case.kv[FE + "num_mels"])
    d = int(case.kv["stt.parakeet.encoder.d_model"])
    H = int(case.kv["stt.parakeet.predictor.hidden"])
    L = int(case.kv["stt.parakeet.predictor.n_layers"])
    torch.set_grad_enabled(False)
    pre = Preprocessor(case, n)
    wave, lens = torch.zeros(1, n), torch.tensor([n], dtype=torch.int64)
    torch.onnx.export(pre, (wave, lens), os.path.join(out_dir, "nemo128.onnx"), input_names=["waveforms", "waveforms_lens"],
                      output_names=["features", "features_lens"], opset_version=17)
    feats = torch.zeros(1, mels, pre.frames)
    torch.onnx.export(Encoder(case), (feats, torch.tensor([pre.frames], dtype=torch.int64)),
                      os.path.join(out_dir, "encoder-model.onnx"), input_names=["audio_signal", "length"],
                      output_names=["outputs", "encoded_lengths"], opset_version=17)
    torch.onnx.export(DecoderJoint(case),
                      (torch.zeros(1, d, 1), torch.zeros(1, 1, dtype=torch.int32), torch.ones(1, dtype=torch.int32),
                       torch.zeros(L, 1, H), torch.zeros(L, 1, H)),
                      os.path.join(out_dir, "decoder_joint-model.onnx"),
                      input_names=["encoder_outputs", "targets", "target_length", "input_states_1", "input_states_2"],
                      output_names=["outputs", "output_states_1", "output_states_2"],
                      dynamic_axes={"encoder_outputs": {2: "T"}, "outputs": {1: "T"}}, opset_version=17)
    with open(os.path.join(out_dir, "vocab.txt"), "w", encoding="utf-8") as f:
        for i, piece in enumerate(case.kv["tokenizer.ggml.tokens"]):
            f.write(f"{piece} {i}\n")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], "--encoder-only" in sys.argv[3:])
