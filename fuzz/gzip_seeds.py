#!/usr/bin/env python3
"""Writes seeds for gzip_reader_fuzzer and gzip_header_fuzzer into the folder
given: gzip inputs made by zlib (Python's zlib module), each behind the two
bytes that choose the slicing and the read sizes. Members one after the
other, zero padding, every optional header field, the old magic, and the
same cut short, with a flipped byte and with trailing bytes."""
import os
import random
import struct
import sys
import zlib


def member(data, level=6, name=None, comment=None, extra=None, header_crc=False, magic=b"\x1f\x8b"):
    flags = (0x02 if header_crc else 0) | (0x04 if extra is not None else 0) | \
        (0x08 if name is not None else 0) | (0x10 if comment is not None else 0)
    header = magic + bytes([8, flags]) + struct.pack("<I", 0) + b"\x00\x03"
    if extra is not None:
        header += struct.pack("<H", len(extra)) + extra
    if name is not None:
        header += name + b"\x00"
    if comment is not None:
        header += comment + b"\x00"
    if header_crc:
        header += struct.pack("<H", zlib.crc32(header) & 0xFFFF)
    deflate = zlib.compressobj(level, zlib.DEFLATED, -15)
    body = deflate.compress(data) + deflate.flush()
    return header + body + struct.pack("<II", zlib.crc32(data), len(data) & 0xFFFFFFFF)


def layout_like(size, seed):
    rng = random.Random(seed)
    return bytes(rng.randrange(256) if i % 7 == 0 else (i // 64) & 0xFF for i in range(size))


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    a, b = layout_like(3000, 1), layout_like(700, 2)
    whole = {
        "one": member(a),
        "stored": member(b, level=0),
        "members": member(a) + member(b, level=1) + member(b"", level=9),
        "fields": member(a, name=b"chip.gds", comment=b"seed", extra=b"SX\x04\x00abcd", header_crc=True),
        "old-magic": member(b, magic=b"\x1f\x9e"),
        "padding": member(a) + bytes(300),
    }
    seeds = dict(whole)
    for name, data in whole.items():
        seeds[name + "-cut"] = data[:len(data) * 2 // 3]
        flipped = bytearray(data)
        flipped[len(data) // 2] ^= 0x10
        seeds[name + "-flip"] = bytes(flipped)
        seeds[name + "-trailing"] = data + b"\x1f\x8c\x08\x00"
    for i, (name, data) in enumerate(sorted(seeds.items())):
        with open(os.path.join(folder, "gzip-" + name), "wb") as out:
            out.write(bytes([i * 37 % 256, i * 11 % 256]) + data)


if __name__ == "__main__":
    main()
