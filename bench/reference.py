"""Builds the reference thumbnail that every tool's output is compared with.

The picture is decoded in full, turned upright by its EXIF orientation, converted from its ICC
profile to sRGB (relative colorimetric with black point compensation), flattened onto white,
resized with ImageMagick's Lanczos filter to exactly the scaled size pixnib uses, and cropped at
pixnib's offsets (the sizes being those of the upright picture):
  tall when sh * W >= sw * H: scaled W x round(W * sh / sw), offset (0, (scaled height - H) // 2)
  wide otherwise:             scaled round(H * sw / sh) x H, offset ((scaled width - W) // 2, 0)
with the single rounding to nearest, halves to even, done in integers.

Usage: reference.py IN OUT.png W H
"""
import subprocess
import sys

SRGB_PROFILE = "/usr/share/color/icc/ghostscript/default_rgb.icc"


def round_half_even(num, den):
    q, r = divmod(num, den)
    if 2 * r > den or (2 * r == den and q % 2 == 1):
        q += 1
    return q


def geometry(sw, sh, w, h):
    """Returns (scaled width, scaled height, x, y)."""
    if sh * w >= sw * h:
        scaled_h = round_half_even(w * sh, sw)
        return w, scaled_h, 0, (scaled_h - h) // 2
    scaled_w = round_half_even(h * sw, sh)
    return scaled_w, h, (scaled_w - w) // 2, 0


def main(src, dst, w, h):
    info = subprocess.run(["/usr/bin/identify", "-format", "%w|%h|%[orientation]|%[profiles]",
                           src + "[0]"], check=True, capture_output=True, text=True).stdout
    width, height, orientation, profiles = info.split("|")
    sw, sh = int(width), int(height)
    if orientation.startswith(("Left", "Right")):  # stored turned a quarter
        sw, sh = sh, sw
    colour = []
    if "icc" in profiles.split(","):
        colour = ["-intent", "relative", "-black-point-compensation", "-profile", SRGB_PROFILE]
    scaled_w, scaled_h, x, y = geometry(sw, sh, w, h)
    subprocess.run(["/usr/bin/convert", src + "[0]", "-auto-orient"] + colour + [
                    "-background", "white", "-alpha", "remove",
                    "-alpha", "off", "-filter", "Lanczos", "-resize", f"{scaled_w}x{scaled_h}!",
                    "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-depth", "8", "-type", "TrueColor",
                    "png24:" + dst], check=True, stderr=subprocess.DEVNULL)
    print(f"{sw}x{sh} -> {scaled_w}x{scaled_h} +{x}+{y}")


if __name__ == "__main__":
    assert geometry(4, 7, 150, 150) == (150, 262, 0, 56)
    assert geometry(50, 40, 150, 150) == (188, 150, 19, 0)
    assert geometry(640, 480, 100, 100) == (133, 100, 16, 0)
    main(sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
