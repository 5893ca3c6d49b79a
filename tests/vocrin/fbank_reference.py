#!/usr/bin/python3
"""Kaldi-compatible log mel filterbank by torchaudio, for the filterbank tests.

    fbank_reference.py PCM_F32 OUT_F32 NUM_MEL_BINS SAMPLE_RATE FRAME_LENGTH FRAME_SHIFT UPSCALE

Lengths in samples; UPSCALE 1 multiplies the samples by 32768. OUT_F32 receives frames x bins.
"""
import sys

import numpy as np
import torch
import torchaudio.compliance.kaldi as kaldi


def main():
    pcm, out = sys.argv[1], sys.argv[2]
    bins, rate, length, shift, upscale = (int(v) for v in sys.argv[3:8])
    x = torch.from_numpy(np.fromfile(pcm, dtype=np.float32).copy())
    if upscale:
        x = x * 32768.0
    feats = kaldi.fbank(x.unsqueeze(0).double(), num_mel_bins=bins, sample_frequency=rate,
                        frame_length=1000.0 * length / rate, frame_shift=1000.0 * shift / rate,
                        dither=0.0, window_type="hamming", snip_edges=True, low_freq=20.0, high_freq=0.0,
                        preemphasis_coefficient=0.97, remove_dc_offset=True, round_to_power_of_two=True,
                        use_energy=False, use_log_fbank=True, use_power=True)
    feats.float().numpy().tofile(out)


if __name__ == "__main__":
    main()
