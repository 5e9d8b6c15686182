#!/usr/bin/env python3
"""Writes a GIF of one colour, WIDTH x HEIGHT, plain or interlaced: the smallest file for the
most pixels, since each LZW code stands for one pixel more than the one before (an 8192 x 8192
picture is about 50 KB). The LZW codes are written here directly, with a clear code whenever the
table is full, as encoders do.

Usage: bench/flat-gif.py WIDTH HEIGHT plain|interlaced OUT
"""
import struct
import sys


class Codes:
    """Packs codes lowest bit first, counting them as a decoder does to know each one's width."""

    def __init__(self, min_code_size):
        self.clear = 1 << min_code_size
        self.min_code_size = min_code_size
        self.out = bytearray()
        self.bits = 0
        self.count = 0
        self.reset()

    def reset(self):
        self.width = self.min_code_size + 1
        self.running = self.clear + 2
        self.widen_at = 1 << self.width

    def put(self, code):
        self.bits |= code << self.count
        self.count += self.width
        while self.count >= 8:
            self.out.append(self.bits & 0xFF)
            self.bits >>= 8
            self.count -= 8
        if self.running < 4097:
            self.running += 1
            if self.running > self.widen_at and self.width < 12:
                self.widen_at <<= 1
                self.width += 1

    def finish(self):
        if self.count:
            self.out.append(self.bits & 0xFF)
        return bytes(self.out)


def flat_lzw(pixels, min_code_size=8, colour=1):
    codes = Codes(min_code_size)
    first_free = codes.clear + 2
    codes.put(codes.clear)
    codes.reset()
    length = 1  # the string the next code stands for: `length` pixels of the colour
    next_free = first_free
    while pixels > 0:
        length = min(length, pixels)
        # The string of `length` pixels is the colour itself or the entry made `length - 2` codes
        # after a clear code.
        codes.put(colour if length == 1 else first_free + length - 2)
        pixels -= length
        if next_free < 4096:
            next_free += 1
            length += 1
        else:
            codes.put(codes.clear)
            codes.reset()
            next_free = first_free
            length = 1
    codes.put(codes.clear + 1)
    return codes.finish()


def main():
    width, height, kind, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
    palette = bytes(v for i in range(256) for v in (i, 255 - i, (i * 7) & 0xFF))
    gif = bytearray(b"GIF89a" + struct.pack("<HHBBB", width, height, 0xF7, 0, 0) + palette)
    gif += b"," + struct.pack("<HHHHB", 0, 0, width, height, 0x40 if kind == "interlaced" else 0)
    gif.append(8)
    data = flat_lzw(width * height)
    for at in range(0, len(data), 255):
        block = data[at:at + 255]
        gif.append(len(block))
        gif += block
    gif += b"\x00;"
    with open(out, "wb") as f:
        f.write(gif)


if __name__ == "__main__":
    main()
