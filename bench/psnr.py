"""PSNR in dB of picture B against reference A, over the R, G and B samples together.

Usage: psnr.py A B. Prints "inf" for identical pictures and "size" when the sizes differ.
"""
import math
import sys

import numpy as np
from PIL import Image


def psnr(a_path, b_path):
    a = np.asarray(Image.open(a_path).convert("RGB"), dtype=np.float64)
    b = np.asarray(Image.open(b_path).convert("RGB"), dtype=np.float64)
    if a.shape != b.shape:
        return "size"
    mse = np.mean((a - b) ** 2)
    return "inf" if mse == 0 else f"{10 * math.log10(255.0 ** 2 / mse):.2f}"


if __name__ == "__main__":
    print(psnr(sys.argv[1], sys.argv[2]))
