"""The deviation of our first window's prompt logits from transformers' on the same audio.

  prompt_logits.py <dump dir> <hub id> <wav 16 kHz mono>

The dump dir holds a run's stages (VOCRIN_DUMP_DIR=<dir> tivok-derizur --transcribe-file ...).
The prompt's token ids are read back from the dumped token embeddings. Prints max |d| of the
logits (all prompt rows and per row) and of the log-mel front end.
"""
import json
import sys
import wave

import numpy as np
import torch
from transformers import WhisperFeatureExtractor, WhisperForConditionalGeneration


def dumped(folder, name):
    with open(f"{folder}/{name}.json") as f:
        shape = json.load(f)["shape"]
    return np.fromfile(f"{folder}/{name}.f32", dtype=np.float32).reshape(shape)


def main(folder, hub_id, wav_path):
    with wave.open(wav_path) as w:
        pcm = np.frombuffer(w.readframes(w.getnframes()), dtype=np.int16).astype(np.float32) / 32768.0
    fe = WhisperFeatureExtractor.from_pretrained(hub_id)
    model = WhisperForConditionalGeneration.from_pretrained(hub_id, dtype=torch.float32).eval()
    mel = fe(pcm, sampling_rate=16000, return_tensors="pt").input_features
    ours_mel = dumped(folder, "encoder.mel")  # [frames, mels]
    print(f"log-mel max |d| {np.abs(ours_mel.T - mel[0].numpy()[:, :ours_mel.shape[0]]).max():.2e}")
    emb = model.model.decoder.embed_tokens.weight.detach().numpy()
    ours_emb = dumped(folder, "decoder.embedding")
    ids = [int(np.argmin(np.abs(emb - row).sum(axis=1))) for row in ours_emb]
    with torch.no_grad():
        logits = model(input_features=mel, decoder_input_ids=torch.tensor([ids])).logits[0].numpy()
    ours = dumped(folder, "decoder.logits_raw")
    d = np.abs(ours - logits)
    print(f"prompt {ids}: logits max |d| {d.max():.4f} (rows {', '.join(f'{x:.4f}' for x in d.max(axis=1))}), "
          f"largest logit {np.abs(logits).max():.1f}")


if __name__ == "__main__":
    main(*sys.argv[1:4])
