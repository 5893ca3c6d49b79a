"""A small GGUF (version 3) writer: keys, then tensors streamed one at a time.

The header, which holds every tensor's offset, is written first, so the tensors are declared with
their shapes and element types before their data is given. Element types: F32, F16 and Q8_0.
"""
import struct

import numpy as np

ALIGNMENT = 32

F32, F16, Q8_0 = 0, 1, 8
TYPE_NAMES = {F32: "F32", F16: "F16", Q8_0: "Q8_0"}
_Q8_BLOCK = 32

# Key value types.
_U32, _I32, _F32, _BOOL, _STR, _ARR = 4, 5, 6, 7, 8, 9


def row_bytes(ggml_type, width):
    if ggml_type == F32:
        return 4 * width
    if ggml_type == F16:
        return 2 * width
    if ggml_type == Q8_0:
        if width % _Q8_BLOCK != 0:
            raise ValueError(f"Q8_0 rows need a multiple of {_Q8_BLOCK} values, not {width}")
        return (width // _Q8_BLOCK) * (2 + _Q8_BLOCK)
    raise ValueError(f"element type {ggml_type} is not written here")


def tensor_bytes(ggml_type, ne):
    rows = 1
    for n in ne[1:]:
        rows *= n
    return row_bytes(ggml_type, ne[0]) * rows


def quantize_q8_0(values):
    """Rows of 32 values: an F16 scale (largest magnitude / 127), then 32 int8 values rounded half
    away from zero."""
    x = np.ascontiguousarray(values, dtype=np.float32).reshape(-1, _Q8_BLOCK)
    amax = np.max(np.abs(x), axis=1, keepdims=True)
    d = amax / np.float32(127.0)
    inv = np.divide(np.float32(1.0), d, out=np.zeros_like(d), where=d != 0)
    v = x * inv
    q = (np.sign(v) * np.floor(np.abs(v) + np.float32(0.5))).astype(np.int8)
    out = np.empty((x.shape[0], 2 + _Q8_BLOCK), dtype=np.uint8)
    out[:, :2] = d.astype(np.float16).view(np.uint8).reshape(-1, 2)
    out[:, 2:] = q.view(np.uint8)
    return out.tobytes()


def encode(ggml_type, values):
    if ggml_type == F32:
        return np.ascontiguousarray(values, dtype=np.float32).tobytes()
    if ggml_type == F16:
        return np.ascontiguousarray(values, dtype=np.float16).tobytes()
    if ggml_type == Q8_0:
        return quantize_q8_0(values)
    raise ValueError(f"element type {ggml_type} is not written here")


def _string(s):
    b = s.encode("utf-8")
    return struct.pack("<Q", len(b)) + b


class Writer:
    """Collects keys and tensor declarations, then writes them to an open binary file."""

    def __init__(self):
        self._kv = []
        self._tensors = []  # (name, ne, type, produce)

    def add_u32(self, key, value):
        if not 0 <= int(value) < 2**32:
            raise ValueError(f"{key}={value} does not fit an unsigned 32-bit key")
        self._kv.append(_string(key) + struct.pack("<II", _U32, int(value)))

    def add_f32(self, key, value):
        self._kv.append(_string(key) + struct.pack("<If", _F32, float(value)))

    def add_bool(self, key, value):
        self._kv.append(_string(key) + struct.pack("<IB", _BOOL, 1 if value else 0))

    def add_str(self, key, value):
        self._kv.append(_string(key) + struct.pack("<I", _STR) + _string(value))

    def add_i32_array(self, key, values):
        values = [int(v) for v in values]
        self._kv.append(_string(key) + struct.pack("<IIQ", _ARR, _I32, len(values)) +
                        struct.pack(f"<{len(values)}i", *values))

    def add_str_array(self, key, values):
        self._kv.append(_string(key) + struct.pack("<IIQ", _ARR, _STR, len(values)) +
                        b"".join(_string(v) for v in values))

    def add_tensor(self, name, ne, ggml_type, produce):
        """`ne` first dimension first; `produce()` returns the values (a numpy array) when written."""
        self._tensors.append((name, [int(n) for n in ne], ggml_type, produce))

    def write(self, f, on_tensor=None):
        head = [b"GGUF", struct.pack("<IQQ", 3, len(self._tensors), len(self._kv) + 1)]
        head += self._kv
        head.append(_string("general.alignment") + struct.pack("<II", _U32, ALIGNMENT))
        offset = 0
        sizes = []
        for name, ne, t, _ in self._tensors:
            size = tensor_bytes(t, ne)
            sizes.append(size)
            head.append(_string(name) + struct.pack("<I", len(ne)) + struct.pack(f"<{len(ne)}Q", *ne) +
                        struct.pack("<IQ", t, offset))
            offset += (size + ALIGNMENT - 1) // ALIGNMENT * ALIGNMENT
        data = b"".join(head)
        f.write(data)
        f.write(b"\0" * (-len(data) % ALIGNMENT))
        for (name, ne, t, produce), size in zip(self._tensors, sizes):
            values = np.asarray(produce())
            count = 1
            for n in ne:
                count *= n
            if values.size != count:
                raise ValueError(f"tensor {name}: {values.size} values for a shape of {count}")
            blob = encode(t, values)
            if len(blob) != size:
                raise ValueError(f"tensor {name}: {len(blob)} bytes, expected {size}")
            f.write(blob)
            f.write(b"\0" * (-size % ALIGNMENT))
            if on_tensor is not None:
                on_tensor(name, ne, t)
