#!/usr/bin/env bash
# Writes the seed inputs of the loader fuzz targets into corpus/tiff and corpus/png: small
# files in every layout the loaders handle or refuse, made by ImageMagick, tiffcp and Pillow.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$here/corpus/tiff" "$here/corpus/png"
cd "$work"
# Raw noise of exactly one 8 × 6 image for each number of bytes per pixel.
for bytes in 1 3 4 6; do head -c $((8 * 6 * bytes)) /dev/urandom >noise$bytes; done
convert -size 8x6 -depth 8 rgb:noise3 -type TrueColor -compress None rgb.tif
convert -size 8x6 -depth 8 rgba:noise4 -type TrueColorAlpha -compress None rgba.tif
convert -size 8x6 -depth 8 cmyk:noise4 -type ColorSeparation -compress None cmyk.tif
t=$here/corpus/tiff
cp rgb.tif "$t/rgb.tif"
cp rgba.tif "$t/rgba.tif"
cp cmyk.tif "$t/cmyk.tif"
tiffcp -c lzw:2 rgb.tif "$t/rgb-lzw.tif"
tiffcp -c zip rgba.tif "$t/rgba-zip.tif"
tiffcp -c packbits cmyk.tif "$t/cmyk-packbits.tif"
tiffcp -c jpeg rgb.tif "$t/ycbcr-jpeg.tif"
tiffcp -t -w 16 -l 16 rgb.tif "$t/rgb-tiled.tif"
tiffcp -p separate -r 2 rgba.tif "$t/rgba-planar.tif"
tiffcp -p separate -t -w 16 -l 16 -c lzw cmyk.tif "$t/cmyk-planar-tiled.tif"
tiffcp -8 -r 3 rgb.tif "$t/rgb-bigtiff.tif"
convert -size 8x6 -depth 16 rgb:noise6 -type TrueColor -compress None "$t/rgb16.tif"
convert -size 8x6 -depth 8 gray:noise1 -type Grayscale -compress None "$t/grey.tif"
convert -size 8x6 -depth 8 rgb:noise3 -type Palette -compress None "$t/palette.tif"
p=$here/corpus/png
convert -size 8x6 -depth 8 rgb:noise3 -strip png24:"$p/rgb.png"
convert -size 8x6 -depth 16 rgb:noise6 -strip png48:"$p/rgb16.png"
convert -size 8x6 -depth 8 rgba:noise4 -strip png32:"$p/rgba.png"
convert -size 8x6 -depth 8 rgb:noise3 -strip -interlace PNG png24:"$p/rgb-interlaced.png"
convert -size 8x6 -depth 8 gray:noise1 -strip -define png:color-type=0 png:"$p/grey.png"
/usr/bin/python3 - "$p" <<'PY'
import sys
from PIL import Image
out = sys.argv[1]
for colours in (2, 16, 256):
    im = Image.frombytes("P", (8, 6), bytes((i * 7) % colours for i in range(48)))
    im.putpalette(bytes((i * 37) % 256 for i in range(colours * 3)))
    im.save(f"{out}/palette{colours}.png")
    im.save(f"{out}/palette{colours}-trns.png", transparency=bytes((i * 97) % 256 for i in range(colours // 2)))
rgb = Image.frombytes("RGB", (8, 6), bytes((i * 11) % 256 for i in range(144)))
rgb.save(f"{out}/rgb-trns.png", transparency=(0, 11, 22))
PY
