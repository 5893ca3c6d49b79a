"""Minimal GGUF reader for the test references: metadata and F32/F16/I32 tensors.

Tensors come back as numpy arrays in torch order: the shape is the tensor library's
dimension list reversed (ne0 last), so a weight [in, out] reads as [out, in].
"""
import struct

import numpy as np

_SCALARS = {0: "<B", 1: "<b", 2: "<H", 3: "<h", 4: "<I", 5: "<i", 6: "<f", 7: "<?", 10: "<Q", 11: "<q", 12: "<d"}
_DTYPES = {0: np.float32, 1: np.float16, 24: np.int8, 25: np.int16, 26: np.int32, 27: np.int64, 28: np.float64}
_Q8_0 = 8


def _q8_0_values(data, at, count):
    """Q8_0 blocks (a half-precision scale, then 32 signed bytes) as float32 values."""
    blocks = np.frombuffer(data, dtype=np.uint8, count=count // 32 * 34, offset=at).reshape(-1, 34)
    scale = blocks[:, :2].copy().view(np.float16).astype(np.float32)
    return (blocks[:, 2:].copy().view(np.int8).astype(np.float32) * scale).reshape(-1)


class _Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def take(self, fmt):
        v = struct.unpack_from(fmt, self.data, self.pos)[0]
        self.pos += struct.calcsize(fmt)
        return v

    def string(self):
        n = self.take("<Q")
        s = self.data[self.pos:self.pos + n].decode("utf-8")
        self.pos += n
        return s

    def value(self, t):
        if t == 8:
            return self.string()
        if t == 9:
            et, n = self.take("<I"), self.take("<Q")
            return [self.value(et) for _ in range(n)]
        return self.take(_SCALARS[t])


def read(path):
    """Returns (kv dict, tensors dict of numpy arrays)."""
    with open(path, "rb") as f:
        data = f.read()
    r = _Reader(data)
    if data[:4] != b"GGUF":
        raise ValueError(f"{path}: not a GGUF file")
    r.pos = 4
    r.take("<I")
    n_tensors, n_kv = r.take("<Q"), r.take("<Q")
    kv = {}
    for _ in range(n_kv):
        key = r.string()
        kv[key] = r.value(r.take("<I"))
    infos = []
    for _ in range(n_tensors):
        name = r.string()
        nd = r.take("<I")
        ne = [r.take("<Q") for _ in range(nd)]
        infos.append((name, ne, r.take("<I"), r.take("<Q")))
    align = kv.get("general.alignment", 32)
    start = (r.pos + align - 1) // align * align
    tensors = {}
    for name, ne, ttype, off in infos:
        count = int(np.prod(ne))
        if ttype == _Q8_0:
            tensors[name] = _q8_0_values(data, start + off, count).reshape(list(reversed(ne)))
            continue
        dt = _DTYPES[ttype]
        arr = np.frombuffer(data, dtype=dt, count=count, offset=start + off)
        tensors[name] = arr.reshape(list(reversed(ne))).copy()
    return kv, tensors
