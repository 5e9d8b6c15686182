#!/usr/bin/env python3
"""Writes a large PNG whose rows are each one colour (a ramp from top to bottom), row by row, so
that a picture of a gigabyte of samples is made in little memory and compresses about 1000:1:
the size of file that makes a decoder hold or work through far more than the file itself.

Usage: flat-png.py WIDTH HEIGHT rgba|rgba16|grey16 plain|interlaced GAMMA OUT
  rgba:   8-bit RGBA, red falling and blue rising down the picture, alpha from opaque to 1/4
  rgba16: the same in 16-bit RGBA, 8 bytes a pixel: the widest rows a PNG can have
  grey16: 16-bit grey rising down the picture
  GAMMA:  a gAMA chunk with this file gamma (1.0: linear light); 0 for none
"""
import struct
import sys
import zlib

ADAM7 = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2),
         (0, 1, 1, 2)]


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def pixel(kind, y, height):
    level = y * 255 // max(1, height - 1)
    if kind == "rgba":
        return bytes((255 - level, 128, level, 255 - level * 3 // 4))
    if kind == "rgba16":
        return bytes(value for sample in (255 - level, 128, level, 255 - level * 3 // 4)
                     for value in (sample, sample))
    return struct.pack(">H", y * 65535 // max(1, height - 1))


def main():
    width, height, kind, layout = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
    gamma, out = float(sys.argv[5]), sys.argv[6]
    colour_type, depth = {"rgba": (6, 8), "rgba16": (6, 16), "grey16": (0, 16)}[kind]
    passes = ADAM7 if layout == "interlaced" else [(0, 0, 1, 1)]
    compressor = zlib.compressobj(9)
    with open(out, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, colour_type, 0, 0,
                                           1 if layout == "interlaced" else 0)))
        if gamma > 0:
            f.write(chunk(b"gAMA", struct.pack(">I", round(100000 / gamma))))
        for x0, y0, dx, dy in passes:
            pass_width = (width - x0 + dx - 1) // dx if width > x0 else 0
            if pass_width == 0:
                continue
            for y in range(y0, height, dy):
                data = compressor.compress(b"\0" + pixel(kind, y, height) * pass_width)
                if data:
                    f.write(chunk(b"IDAT", data))
        f.write(chunk(b"IDAT", compressor.flush()))
        f.write(chunk(b"IEND", b""))


main()
