#!/usr/bin/env python3
"""Writes a grey progressive JPEG of one DC scan and then AC scans that each cover every block
with end-of-band runs: each AC coefficient alone, in 8 steps of successive approximation, so that
the progression stays valid for up to 505 scans. A small file that makes a decoder visit every
block once a scan.
Usage: many-scans.py WIDTH HEIGHT SCANS OUT"""
import sys


def segment(marker, payload):
    return bytes([0xFF, marker, (len(payload) + 2) >> 8, (len(payload) + 2) & 0xFF]) + payload


class Bits:
    def __init__(self):
        self.out = bytearray()
        self.acc = 0
        self.count = 0

    def put(self, value, length):
        self.acc = (self.acc << length) | value
        self.count += length
        while self.count >= 8:
            self.count -= 8
            byte = (self.acc >> self.count) & 0xFF
            self.out.append(byte)
            if byte == 0xFF:
                self.out.append(0)
        self.acc &= (1 << self.count) - 1

    def flush(self):
        if self.count:
            self.put((1 << (8 - self.count)) - 1, 8 - self.count)
        return bytes(self.out)


def main():
    width, height, scans, out = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    blocks = ((width + 7) // 8) * ((height + 7) // 8)
    jpeg = b"\xFF\xD8" + segment(0xDB, b"\x00" + b"\x01" * 64)
    jpeg += segment(0xC2, bytes([8, height >> 8, height & 0xFF, width >> 8, width & 0xFF,
                                 1, 1, 0x11, 0]))
    # DC: one code, no difference. AC: EOBn, n = 0..14, each a 4-bit code (its index).
    jpeg += segment(0xC4, bytes([0x00, 1] + [0] * 15 + [0]))
    jpeg += segment(0xC4, bytes([0x10, 0, 0, 0, 15] + [0] * 12 + [n << 4 for n in range(15)]))
    jpeg += segment(0xDA, bytes([1, 1, 0, 0, 0, 0])) + bytes((blocks + 7) // 8)
    ac = Bits()
    left = blocks
    while left:
        run = min(left, 32767)
        n = run.bit_length() - 1
        ac.put(n, 4)
        ac.put(run - (1 << n), n)
        left -= run
    ac_data = ac.flush()
    done = 1
    for k in range(1, 64):
        for step in range(8):
            if done == scans:
                break
            ah = 0 if step == 0 else 8 - step
            jpeg += segment(0xDA, bytes([1, 1, 0, k, k, ah << 4 | (7 - step)])) + ac_data
            done += 1
    with open(out, "wb") as f:
        f.write(jpeg + b"\xFF\xD9")


main()
