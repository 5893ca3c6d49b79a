#!/usr/bin/env python3
"""Draws the eight tray icons into resources/: a microphone, with a red dot while recording,
three dots while transcribing and a warning triangle for blocked shortcuts. Light artwork for dark
panels, "_dark" artwork for light ones. Our own drawing, 44 x 44 pixels, written with zlib only."""
import math
import os
import struct
import sys
import zlib

SIZE = 44
SS = 4  # supersampling per axis


def png(path, pixels):
    raw = b"".join(b"\x00" + bytes(row) for row in pixels)
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
    data += chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(data)


def capsule(px, py, x0, y0, x1, y1, r):
    # distance to the segment (x0,y0)-(x1,y1) minus r
    dx, dy = x1 - x0, y1 - y0
    t = max(0.0, min(1.0, ((px - x0) * dx + (py - y0) * dy) / (dx * dx + dy * dy or 1)))
    return math.hypot(px - (x0 + t * dx), py - (y0 + t * dy)) - r


def arc(px, py, cx, cy, r, w):
    # the lower half ring of a U around the microphone head
    if py < cy:
        return min(math.hypot(px - (cx - r), py - cy), math.hypot(px - (cx + r), py - cy)) - w / 2
    return abs(math.hypot(px - cx, py - cy) - r) - w / 2


def triangle(px, py, cx, cy, s):
    # inside test of an upright triangle with side s centred at (cx, cy)
    h = s * math.sqrt(3) / 2
    top, bottom = cy - h * 2 / 3, cy + h / 3
    if py < top or py > bottom:
        return False
    half = (py - top) / h * s / 2
    return abs(px - cx) <= half


def microphone(px, py, scale=1.0, ox=0.0):
    x, y = (px - ox) / scale, py / scale
    return (capsule(x, y, 22, 11, 22, 21, 5.5) <= 0 or arc(x, y, 22, 20, 9, 2.6) <= 0 or
            capsule(x, y, 22, 29, 22, 34, 1.3) <= 0 or capsule(x, y, 16, 35, 28, 35, 1.3) <= 0)


def draw(kind, ink):
    red = (228, 52, 52)
    amber = (240, 170, 30)
    pixels = []
    for y in range(SIZE):
        row = []
        for x in range(SIZE):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SS):
                for sx in range(SS):
                    px, py = x + (sx + 0.5) / SS, y + (sy + 0.5) / SS
                    colour = None
                    if kind == "recording":
                        if math.hypot(px - 34, py - 10) <= 7:
                            colour = red
                        elif microphone(px, py, 0.95, -2):
                            colour = ink
                    elif kind == "transcribing":
                        if microphone(px, py, 0.85, -4):
                            colour = ink
                        elif any(math.hypot(px - cx, py - 39) <= 2.4 for cx in (29, 35, 41)):
                            colour = ink
                    elif kind == "warning":
                        if triangle(px, py, 33, 33, 17):
                            inner = abs(px - 33) <= 1.2 and 27 <= py <= 33.5 or math.hypot(px - 33, py - 36.5) <= 1.3
                            colour = (20, 20, 20) if inner else amber
                        elif microphone(px, py, 0.9, -3):
                            colour = ink
                    elif microphone(px, py):
                        colour = ink
                    if colour:
                        acc[0] += colour[0]
                        acc[1] += colour[1]
                        acc[2] += colour[2]
                        acc[3] += 1
            n = SS * SS
            a = acc[3] / n
            if acc[3]:
                row += [round(acc[0] / acc[3]), round(acc[1] / acc[3]), round(acc[2] / acc[3]), round(a * 255)]
            else:
                row += [0, 0, 0, 0]
        pixels.append(row)
    return pixels


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "resources")
    names = {"idle": "idle", "recording": "recording", "transcribing": "transcribing", "warning": "idle_warning"}
    for kind, name in names.items():
        png(os.path.join(out, f"tray_{name}.png"), draw(kind, (245, 245, 245)))
        png(os.path.join(out, f"tray_{name}_dark.png"), draw(kind, (28, 28, 28)))


if __name__ == "__main__":
    main()
