"""Pillow's thumbnail as its users write it: shrink on load, then fit and crop with Lanczos.

Usage: pil_thumb.py IN OUT QUALITY. Makes a 150 x 150 centre crop; alpha is flattened onto white.
"""
import sys

from PIL import Image, ImageOps

SIZE = (150, 150)


def main(src, dst, quality):
    img = Image.open(src)
    # Lets libjpeg decode at 1/2, 1/4 or 1/8 scale while still covering twice the target.
    img.draft("RGB", (2 * SIZE[0], 2 * SIZE[1]))
    if img.mode in ("RGBA", "LA") or (img.mode == "P" and "transparency" in img.info):
        img = img.convert("RGBA")
        thumb = ImageOps.fit(img, SIZE, Image.LANCZOS)
        flat = Image.new("RGB", SIZE, (255, 255, 255))
        flat.paste(thumb, mask=thumb.getchannel("A"))
        thumb = flat
    else:
        thumb = ImageOps.fit(img.convert("RGB"), SIZE, Image.LANCZOS)
    thumb.save(dst, "JPEG", quality=quality)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], int(sys.argv[3]))
