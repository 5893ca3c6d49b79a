"""convert <hub id or folder> <out.gguf> [--type f32|f16|q8_0]

Reads the checkpoint's config.json to pick its family, maps every tensor onto our loader's table
and writes the model file under a temporary name, renamed into place only when complete.
Exit status: 0 written, 2 refused (usage, layout, tensors), 3 the download failed, 1 otherwise.
TIVOK_CONVERT_REPORT=<file>: a failure's reason goes to that file instead of standard error.
"""
import argparse
import json
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import gguf_file as gg  # noqa: E402
import safetensors_read  # noqa: E402
import whisper_hf  # noqa: E402

FAMILIES = [whisper_hf]
TYPES = {"f32": gg.F32, "f16": gg.F16, "q8_0": gg.Q8_0}
CHECKPOINT_FILES = ["config.json", "generation_config.json", "preprocessor_config.json", "tokenizer.json",
                    "vocab.json", "merges.txt", "added_tokens.json", "model.safetensors",
                    "model.safetensors.index.json", "model-*.safetensors"]

EXIT_REFUSED, EXIT_DOWNLOAD = 2, 3
# When set, names a file that gets the reason of a failure instead of standard error (for a caller
# that says it in its own words).
REPORT_ENV = "TIVOK_CONVERT_REPORT"


class Stop(Exception):
    def __init__(self, message, code):
        super().__init__(message)
        self.code = code


def say(msg):
    print(f"convert: {msg}", file=sys.stderr, flush=True)


def download_failure(e):
    """What stopped a download, in a few words: the hub's refusal with its status, or no connection."""
    seen = []
    while e is not None and e not in seen:
        seen.append(e)
        response = getattr(e, "response", None)
        status = getattr(response, "status_code", None)
        if status in (401, 403):
            return f"the hub refused it ({status}; it is gated, private or not served here)"
        if status == 404:
            return "the hub has no such model (404)"
        if status is not None:
            return f"the hub answered {status}"
        e = e.__cause__ or e.__context__
    first = seen[0]
    text = str(first).strip().splitlines()[0] if str(first).strip() else type(first).__name__
    return f"the hub could not be reached ({type(first).__name__}: {text[:160]})"


def fetch(source):
    """The checkpoint folder: `source` itself, or the hub repository `source` downloaded into the
    hub's cache (progress on stderr)."""
    if os.path.isdir(source):
        return source
    if os.path.exists(source) or source.count("/") != 1 or source.startswith((".", "/")):
        raise Stop(f"{source!r} is neither a checkpoint folder nor a hub id (owner/name)", EXIT_REFUSED)
    try:
        from huggingface_hub import snapshot_download
        from huggingface_hub.utils import disable_progress_bars, enable_progress_bars
    except ImportError as e:
        raise Stop(f"the hub client is missing ({e})", 1)
    if not os.environ.get(REPORT_ENV):
        say(f"downloading {source} from the hub")
    enable_progress_bars()
    try:
        return snapshot_download(source, allow_patterns=CHECKPOINT_FILES)
    except Exception as e:  # the client's errors (not found, refused, offline) have many types
        raise Stop(f"could not download {source} from the hub: {download_failure(e)}", EXIT_DOWNLOAD)
    finally:
        disable_progress_bars()


def family_of(folder):
    path = os.path.join(folder, "config.json")
    if not os.path.isfile(path):
        raise Stop(f"{folder} has no config.json: not a checkpoint this converter reads", EXIT_REFUSED)
    with open(path, encoding="utf-8") as f:
        cfg = json.load(f)
    model_type = cfg.get("model_type")
    for fam in FAMILIES:
        if model_type in fam.MODEL_TYPES:
            archs = cfg.get("architectures") or ["WhisperForConditionalGeneration"]
            if not any(a in ("WhisperForConditionalGeneration", "WhisperModel") for a in archs):
                raise Stop(f"model type {model_type!r} with architecture {archs[0]!r}: only the encoder-decoder "
                           f"layout (WhisperForConditionalGeneration) converts", EXIT_REFUSED)
            return fam
    known = ", ".join(t for fam in FAMILIES for t in fam.MODEL_TYPES)
    raise Stop(f"model type {model_type!r} is not a layout this converter knows (it converts: {known})",
               EXIT_REFUSED)


def plan_whisper(folder, out_type, name):
    fam = whisper_hf
    hp = fam.hparams(folder)
    pieces, types, merges = fam.tokenizer(folder, hp)
    ckpt = safetensors_read.open_folder(folder)
    if ckpt is None:
        raise fam.Refused("the checkpoint has no model.safetensors (other weight formats are not read)")
    table = {n: (kind, ne) for n, kind, ne in fam.loader_table(hp)}
    source_of = {}
    for src in ckpt.names():
        ours = fam.our_name(src)
        if ours is None:
            bare = src[len("model."):] if src.startswith("model.") else src
            if src == fam.TIED_OUTPUT or bare == fam.TIED_OUTPUT:
                continue  # checked against the token table below
            raise fam.Refused(f"tensor {src!r} {list(ckpt.shape(src))} has no place in our loader's table")
        if ours not in table:
            raise fam.Refused(f"tensor {src!r} maps to {ours!r}, which the loader does not read for this "
                              f"model's sizes")
        if ours in source_of:
            raise fam.Refused(f"tensors {source_of[ours]!r} and {src!r} both map to {ours!r}")
        kind, ne = table[ours]
        want = tuple(reversed(ne))
        if ckpt.shape(src) != want:
            raise fam.Refused(f"tensor {src!r} has shape {list(ckpt.shape(src))}, the loader's {ours!r} needs "
                              f"{list(want)}")
        source_of[ours] = src
    for tied in (fam.TIED_OUTPUT, "model." + fam.TIED_OUTPUT):
        if tied in ckpt.names():
            emb = source_of.get("dec.token_embd.weight")
            if emb is None or ckpt.shape(tied) != ckpt.shape(emb) or not (ckpt.read(tied) == ckpt.read(emb)).all():
                raise fam.Refused(f"tensor {tied!r} differs from the token table: the loader reads no separate "
                                  f"output projection")
    fb = fam.filterbank(hp)
    window = fam.periodic_hann(hp["n_fft"])
    generated = {"frontend.mel_filterbank": lambda: fb, "frontend.window": lambda: window}
    missing = [n for n in table if n not in source_of and n not in generated]
    if missing:
        raise fam.Refused(f"the checkpoint lacks {len(missing)} tensor(s) the loader needs, first {missing[0]!r}")

    w = gg.Writer()
    fam.write_keys(w, hp, name, pieces, types, merges)
    for ours, (kind, ne) in table.items():
        t = fam.element_type(kind, ne, out_type)
        if t not in fam.ACCEPTED[kind]:
            raise fam.Refused(f"{ours}: element type {gg.TYPE_NAMES[t]} is not one the loader accepts")
        produce = generated.get(ours) or (lambda s=source_of[ours]: ckpt.read(s))
        w.add_tensor(ours, ne, t, produce)
    return w, len(table)


def write_atomically(out, writer, count):
    out = os.path.abspath(out)
    folder = os.path.dirname(out)
    os.makedirs(folder, exist_ok=True)
    # A dot-name: the application's model discovery never sees the file while it is being written.
    fd, tmp = tempfile.mkstemp(prefix="." + os.path.basename(out) + ".", suffix=".partial", dir=folder)
    done = [0]

    def progress(name, ne, t):
        done[0] += 1
        if done[0] % 25 == 0 or done[0] == count:
            say(f"written {done[0]}/{count} tensors")

    try:
        with os.fdopen(fd, "wb") as f:
            writer.write(f, on_tensor=progress)
            f.flush()
            os.fsync(f.fileno())
        os.chmod(tmp, 0o644)
        os.replace(tmp, out)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def main(argv):
    ap = argparse.ArgumentParser(prog="convert", description="Turns a speech checkpoint into a model file.")
    ap.add_argument("source", help="a hub id (owner/name) or a checkpoint folder")
    ap.add_argument("out", help="the model file to write (.gguf)")
    ap.add_argument("--type", choices=sorted(TYPES), default="f16",
                    help="element type of the projections and embeddings (default f16)")
    args = ap.parse_args(argv)
    if not args.out.endswith(".gguf"):
        say(f"the output {args.out!r} must end in .gguf")
        return EXIT_REFUSED
    try:
        folder = fetch(args.source)
        fam = family_of(folder)
        name = os.path.basename(os.path.normpath(args.source))
        try:
            writer, count = plan_whisper(folder, TYPES[args.type], name)
        except fam.Refused as e:
            raise Stop(f"{args.source}: {e}", EXIT_REFUSED)
        say(f"{args.source}: {fam.FAMILY}, {count} tensors, writing {args.out} ({args.type})")
        write_atomically(args.out, writer, count)
    except Stop as e:
        report = os.environ.get(REPORT_ENV)
        if report:
            with open(report, "w", encoding="utf-8") as f:
                f.write(str(e) + "\n")
        else:
            say(str(e))
        return e.code
    except KeyboardInterrupt:
        say("stopped; nothing was written")
        return 130
    say(f"wrote {args.out} ({os.path.getsize(args.out) / 2**20:.1f} MiB)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
