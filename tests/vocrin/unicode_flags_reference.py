#!/usr/bin/python3
"""Writes the expected flags of every code point U+0000..U+10FFFF as little-endian uint16.

    unicode_flags_reference.py UCD_DIR OUT_FILE
"""
import struct
import sys

GROUPS = {"C": 0x080, "N": 0x002, "L": 0x004, "Z": 0x008, "M": 0x010, "P": 0x020, "S": 0x040}


def main():
    ucd, out = sys.argv[1:3]
    flags = [0x001] * 0x110000
    start = None
    for line in open(ucd + "/UnicodeData.txt", encoding="utf-8"):
        f = line.split(";")
        cp, name, cat = int(f[0], 16), f[1], f[2]
        if name.endswith("First>"):
            start = cp
            continue
        value = 0x001 if cat == "Cn" else GROUPS[cat[0]]
        for c in range(start if name.endswith("Last>") else cp, cp + 1):
            flags[c] = value
        start = None
    for line in open(ucd + "/PropList.txt", encoding="utf-8"):
        body = line.split("#")[0]
        if ";" not in body or body.split(";")[1].strip() != "White_Space":
            continue
        rng = body.split(";")[0].strip().split("..")
        for c in range(int(rng[0], 16), int(rng[-1], 16) + 1):
            flags[c] |= 0x100
    with open(out, "wb") as f:
        f.write(struct.pack("<%dH" % len(flags), *flags))


if __name__ == "__main__":
    main()
