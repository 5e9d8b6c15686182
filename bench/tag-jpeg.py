"""Adds an EXIF orientation to a JPEG without touching its scans: an APP1 segment whose first
IFD holds only the orientation tag goes in right after SOI.

Usage: tag-jpeg.py IN OUT ORIENTATION
"""
import struct
import sys


def exif_segment(orientation):
    tiff = b"MM\0*" + struct.pack(">I", 8)
    tiff += struct.pack(">H", 1) + struct.pack(">HHIHH", 0x0112, 3, 1, orientation, 0)
    tiff += struct.pack(">I", 0)
    payload = b"Exif\0\0" + tiff
    return b"\xff\xe1" + struct.pack(">H", len(payload) + 2) + payload


def main(src, dst, orientation):
    data = open(src, "rb").read()
    assert data[:2] == b"\xff\xd8", "not a JPEG"
    with open(dst, "wb") as f:
        f.write(data[:2] + exif_segment(orientation) + data[2:])


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], int(sys.argv[3]))
