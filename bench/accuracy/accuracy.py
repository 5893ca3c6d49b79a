"""Word error and real-time factor of our library beside transformers and CTranslate2 on the
spoken set (tests/fixtures/spoken: <clip>.wav with <clip>.json holding "sentence" and "language").

  accuracy.py --ours <tivok-derizur> --models <folder of converted files> --work <folder>
              [--sizes tiny,base,small] [--threads 4] [--clips DIR]

Every engine runs on the same CPUs (the caller pins the process) with the same thread count,
greedy decoding with timestamps as the application decodes, the clip's language given. The
real-time factor is compute time over audio time (model load excluded), summed over the clips.
"""
import argparse
import glob
import json
import os
import re
import subprocess
import sys
import time
import wave

import numpy as np


def words(text):
    return re.sub(r"[^\w' ]+", " ", text.lower()).split()


def word_errors(expected, got):
    a, b = words(expected), words(got)
    row = list(range(len(b) + 1))
    for i in range(1, len(a) + 1):
        diag, row[0] = row[0], i
        for j in range(1, len(b) + 1):
            up = row[j]
            row[j] = min(row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] != b[j - 1]))
            diag = up
    return row[len(b)], len(a)


def read_pcm(path):
    with wave.open(path) as w:
        return np.frombuffer(w.readframes(w.getnframes()), dtype=np.int16).astype(np.float32) / 32768.0


def ours(exe, data_home, model_id, clip):
    env = dict(os.environ, XDG_DATA_HOME=data_home, HOME=os.path.join(data_home, "home"))
    os.makedirs(env["HOME"], exist_ok=True)
    r = subprocess.run([exe, "--transcribe-file", clip, "--model", model_id, "--json"], env=env,
                       capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError(f"{model_id} on {clip}: {r.stderr.strip()[-300:]}")
    j = json.loads(r.stdout.strip().splitlines()[-1])
    return j["text"], j["best_ms"] / 1000.0


class Transformers:
    def __init__(self, hub_id, threads):
        import torch
        from transformers import WhisperForConditionalGeneration, WhisperProcessor
        torch.set_num_threads(threads)
        self.torch = torch
        self.proc = WhisperProcessor.from_pretrained(hub_id)
        self.model = WhisperForConditionalGeneration.from_pretrained(hub_id, dtype=torch.float32).eval()

    def __call__(self, pcm, language):
        # Past 30 s the clip goes whole to the long-form generation, not cut at the first window.
        long = len(pcm) > 480000
        inputs = self.proc(pcm, sampling_rate=16000, return_tensors="pt", truncation=not long,
                           padding="longest" if long else "max_length", return_attention_mask=True)
        start = time.perf_counter()
        with self.torch.no_grad():
            ids = self.model.generate(inputs.input_features, attention_mask=inputs.attention_mask, language=language,
                                      task="transcribe", return_timestamps=True, do_sample=False, num_beams=1)
        took = time.perf_counter() - start
        return self.proc.batch_decode(ids, skip_special_tokens=True)[0].strip(), took


class CTranslate2:
    def __init__(self, hub_id, work, compute_type, threads):
        from faster_whisper import WhisperModel
        folder = os.path.join(work, "ct2-" + hub_id.replace("/", "--"))
        if not os.path.isfile(os.path.join(folder, "model.bin")):
            import ctranslate2.converters
            ctranslate2.converters.TransformersConverter(
                hub_id, copy_files=["tokenizer.json", "preprocessor_config.json"]).convert(folder, force=True)
        self.model = WhisperModel(folder, device="cpu", compute_type=compute_type, cpu_threads=threads)

    def __call__(self, pcm, language):
        start = time.perf_counter()
        segments, _ = self.model.transcribe(pcm, language=language, beam_size=1, temperature=0.0,
                                            condition_on_previous_text=False, vad_filter=False,
                                            without_timestamps=False)
        text = " ".join(s.text.strip() for s in segments)
        return text.strip(), time.perf_counter() - start


def cpu_line():
    flags = set()
    name = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("flags") and not flags:
                flags = set(line.split(":", 1)[1].split())
            elif line.startswith("model name") and name == "?":
                name = line.split(":", 1)[1].strip()
    isa = [x for x in ("sse4_2", "avx", "avx2", "fma", "f16c", "avx512f", "avx512_vnni", "avx512_bf16", "amx_tile")
           if x in flags]
    return f"{name}; instruction set: {' '.join(isa)}; CPUs {sorted(os.sched_getaffinity(0))}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ours", required=True)
    ap.add_argument("--models", required=True, help="folder with whisper-<size>-<type>.gguf")
    ap.add_argument("--work", required=True)
    ap.add_argument("--clips", default=os.path.join(os.path.dirname(__file__), "../../tests/fixtures/spoken"))
    ap.add_argument("--sizes", default="tiny,base,small")
    ap.add_argument("--threads", type=int, default=4)
    args = ap.parse_args()

    clips = []
    for js in sorted(glob.glob(os.path.join(args.clips, "*.json"))):
        with open(js) as f:
            meta = json.load(f)
        if meta.get("language") == "en" and meta.get("sentence"):
            clips.append((js[:-5] + ".wav", meta))
    audio = sum(len(read_pcm(c)) for c, _ in clips) / 16000.0
    print(cpu_line())
    print(f"{len(clips)} English clips, {audio:.1f} s of audio, {args.threads} threads\n")

    data_home = os.path.join(args.work, "data")
    models_dir = os.path.join(data_home, "app.tivok.derizur", "models")
    os.makedirs(models_dir, exist_ok=True)
    rows, diffs = [], []
    for size in args.sizes.split(","):
        hub_id = f"openai/whisper-{size}"
        engines = []
        for t in ("f32", "f16", "q8_0"):
            name = f"whisper-{size}-{t}"
            src = os.path.join(args.models, name + ".gguf")
            dst = os.path.join(models_dir, name + ".gguf")
            if not os.path.exists(dst):
                os.symlink(os.path.abspath(src), dst)
            engines.append((f"ours {t.upper()}", lambda pcm, lang, clip, n=name: ours(args.ours, data_home, n, clip)))
        tf = Transformers(hub_id, args.threads)
        engines.append(("transformers F32", lambda pcm, lang, clip: tf(pcm, lang)))
        for ct in ("float32", "int8"):
            c2 = CTranslate2(hub_id, args.work, ct, args.threads)
            engines.append((f"CTranslate2 {ct}", lambda pcm, lang, clip, c2=c2: c2(pcm, lang)))
        texts = {}
        for label, run in engines:
            errors = total = 0
            compute = 0.0
            warm = read_pcm(clips[0][0])
            run(warm, clips[0][1]["language"], clips[0][0])  # loads and warms once
            for clip, meta in clips:
                pcm = read_pcm(clip)
                text, took = run(pcm, meta["language"], clip)
                e, n = word_errors(meta["sentence"], text)
                errors, total, compute = errors + e, total + n, compute + took
                texts.setdefault(os.path.basename(clip), {})[label] = text
            rows.append((size, label, 100.0 * errors / total, compute / audio))
            print(f"  {size:5s} {label:18s} WER {100.0 * errors / total:5.2f} %  RTF {compute / audio:.3f}", flush=True)
        for clip, by in texts.items():
            if by.get("ours F32") != by.get("transformers F32"):
                diffs.append((size, clip, by))

    print("\n| model | engine | WER % | RTF |\n|---|---|---|---|")
    for size, label, wer, rtf in rows:
        print(f"| {size} | {label} | {wer:.2f} | {rtf:.3f} |")
    print("\nClips where our F32 text differs from transformers':")
    for size, clip, by in diffs:
        print(f"- {size} {clip}:")
        for label in ("ours F32", "transformers F32", "ours Q8_0", "CTranslate2 int8"):
            print(f"    {label:18s} {by.get(label)!r}")


if __name__ == "__main__":
    sys.exit(main())
