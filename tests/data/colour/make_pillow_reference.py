#!/usr/bin/env python3
"""Writes pillow_reference.txt: pixels converted by Pillow's ImageCms (Little CMS underneath).

Each transform uses perceptual intent and the no-cache flag (0x40), as the engine does, so the
engine's conversions must give the same bytes. Usage (Debian's python3-pil):

    /usr/bin/python3 make_pillow_reference.py ../../../../shared/icc > pillow_reference.txt

Lines: "<case> <input bytes...> : <C> <M> <Y> <K>", case being
  stored-rgb   stored sRGB -> stored CMYK, RGB input
  stored-cmyk  stored CMYK -> stored CMYK, CMYK input
  file-rgb     Little CMS's built-in sRGB -> stored CMYK, RGB input
  thumb-rgb    stored sRGB -> stored sRGB, RGB input, output "<R> <G> <B>"
  thumb-cmyk   stored CMYK -> stored sRGB, CMYK input, output "<R> <G> <B>"
"""
import io
import itertools
import sys

from PIL import Image, ImageCms

NOCACHE = 0x40


def convert(source_profile, device_profile, mode, pixels, out_mode="CMYK"):
    transform = ImageCms.buildTransform(source_profile, device_profile, mode, out_mode,
                                        renderingIntent=ImageCms.Intent.PERCEPTUAL, flags=NOCACHE)
    image = Image.new(mode, (len(pixels), 1))
    image.putdata(pixels)
    return list(ImageCms.applyTransform(image, transform).getdata())


def main():
    icc_dir = sys.argv[1]
    srgb = ImageCms.ImageCmsProfile(f"{icc_dir}/sRGB_v4_ICC_preference.icc")
    cmyk = ImageCms.ImageCmsProfile(f"{icc_dir}/eciCMYK.icc")
    # Saved and read back, as the test writes it to a file: saving rounds the curve parameters.
    builtin_srgb = ImageCms.ImageCmsProfile(
        io.BytesIO(ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB")).tobytes()))

    rgb_levels = (0, 37, 64, 100, 128, 173, 200, 230, 255)
    rgb = list(itertools.product(rgb_levels, repeat=3))
    cmyk_levels = (0, 51, 128, 204, 255)
    cmyk_pixels = list(itertools.product(cmyk_levels, repeat=4))

    out = io.StringIO()
    for case, source, mode, pixels in (("stored-rgb", srgb, "RGB", rgb),
                                       ("stored-cmyk", cmyk, "CMYK", cmyk_pixels),
                                       ("file-rgb", builtin_srgb, "RGB", rgb)):
        for pixel, result in zip(pixels, convert(source, cmyk, mode, pixels)):
            out.write(f"{case} {' '.join(map(str, pixel))} : {' '.join(map(str, result))}\n")
    for case, source, mode, pixels in (("thumb-rgb", srgb, "RGB", rgb),
                                       ("thumb-cmyk", cmyk, "CMYK", cmyk_pixels)):
        for pixel, result in zip(pixels, convert(source, srgb, mode, pixels, "RGB")):
            out.write(f"{case} {' '.join(map(str, pixel))} : {' '.join(map(str, result))}\n")
    sys.stdout.write(out.getvalue())


if __name__ == "__main__":
    main()
