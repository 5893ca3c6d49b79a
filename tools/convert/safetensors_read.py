"""Reads safetensors checkpoints (one file or an index of shards) into numpy arrays, F32 out.

The header is parsed here so that BF16 tensors, which numpy has no type for, read as well.
"""
import json
import os
import struct

import numpy as np

_DTYPES = {"F32": np.float32, "F16": np.float16, "BF16": np.uint16, "F64": np.float64}


class Checkpoint:
    def __init__(self, files):
        self._where = {}  # name -> (path, dtype, shape, begin, end, data start)
        for path in files:
            with open(path, "rb") as f:
                (n,) = struct.unpack("<Q", f.read(8))
                if n > 100 << 20:
                    raise ValueError(f"{path}: a header of {n} bytes is not a safetensors file")
                header = json.loads(f.read(n))
            for name, info in header.items():
                if name == "__metadata__":
                    continue
                begin, end = info["data_offsets"]
                self._where[name] = (path, info["dtype"], tuple(info["shape"]), begin, end, 8 + n)

    def names(self):
        return list(self._where)

    def dtype(self, name):
        return self._where[name][1]

    def shape(self, name):
        return self._where[name][2]

    def read(self, name):
        path, dtype, shape, begin, end, start = self._where[name]
        if dtype not in _DTYPES:
            raise ValueError(f"tensor {name}: element type {dtype} cannot be converted")
        raw = np.fromfile(path, dtype=np.uint8, count=end - begin, offset=start + begin)
        a = raw.view(_DTYPES[dtype])
        if dtype == "BF16":
            a = (a.astype(np.uint32) << 16).view(np.float32)
        a = a.astype(np.float32, copy=False).reshape(shape)
        return a


def open_folder(folder):
    index = os.path.join(folder, "model.safetensors.index.json")
    single = os.path.join(folder, "model.safetensors")
    if os.path.isfile(single):
        return Checkpoint([single])
    if os.path.isfile(index):
        with open(index, encoding="utf-8") as f:
            shards = sorted(set(json.load(f)["weight_map"].values()))
        return Checkpoint([os.path.join(folder, s) for s in shards])
    return None
