#!/usr/bin/python3
"""Writes the start and stop feedback sounds of the built-in themes as 16-bit mono WAV files.

marimba: a struck bar (a fundamental with its fourth harmonic and a fast decay), rising for start,
falling for stop. pop: a short sine burst with a pitch glide, up for start, down for stop.

Usage: tools/make_feedback_sounds.py [output folder, default resources/]
"""
import sys
import wave
from pathlib import Path

import numpy as np

RATE = 44100


def envelope(n, attack, decay):
    t = np.arange(n) / RATE
    env = np.exp(-t / decay)
    a = int(attack * RATE)
    if a > 0:
        env[:a] *= np.linspace(0.0, 1.0, a, endpoint=False)
    return env


def bar(freq, length):
    n = int(length * RATE)
    t = np.arange(n) / RATE
    tone = np.sin(2 * np.pi * freq * t) + 0.35 * np.sin(2 * np.pi * 4 * freq * t) * np.exp(-t / 0.03)
    return tone * envelope(n, 0.002, 0.09)


def marimba(notes):
    gap = int(0.085 * RATE)
    parts = [bar(f, 0.35) for f in notes]
    out = np.zeros(gap * (len(parts) - 1) + len(parts[-1]))
    for i, p in enumerate(parts):
        out[i * gap:i * gap + len(p)] += p
    return out


def pop(f0, f1, length=0.09):
    n = int(length * RATE)
    t = np.arange(n) / RATE
    freq = np.geomspace(f0, f1, n)
    phase = 2 * np.pi * np.cumsum(freq) / RATE
    return np.sin(phase) * envelope(n, 0.003, 0.025) * (1 - t / length)


def write(path, samples, peak=0.6):
    samples = samples / np.max(np.abs(samples)) * peak
    pcm = np.round(samples * 32767).astype("<i2")
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(pcm.tobytes())


def main():
    out = Path(sys.argv[1] if len(sys.argv) > 1 else "resources")
    out.mkdir(parents=True, exist_ok=True)
    write(out / "marimba_start.wav", marimba([523.25, 783.99]))
    write(out / "marimba_stop.wav", marimba([783.99, 523.25]))
    write(out / "pop_start.wav", pop(420, 900))
    write(out / "pop_stop.wav", pop(900, 380))


if __name__ == "__main__":
    main()
