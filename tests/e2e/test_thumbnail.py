"""Thumbnails through the running daemon: "thumbnail-processing", then "thumbnail-done" with an
AVIF data URI that libavif's avifdec reads back, or "thumbnail-error". The last thumbnail made is
sent again for the same width until the next image is loaded."""
import base64
import math
import re
import subprocess

import pytest

from conftest import Client, run

PREFIX = "data:image/avif;base64,"


def convert(*args):
    subprocess.run(["convert", *map(str, args)], check=True, capture_output=True)


async def load(client, path):
    await client.result("loadImage", {"image_path": str(path)})
    events = await client.events_until({"image-loaded", "image-load-error"})
    assert events[-1][0] == "image-loaded", events


async def thumbnail(client, width):
    assert await client.result("generateThumbnail", {"thumbnail_width": width}) is None
    return await client.events_until({"thumbnail-done", "thumbnail-error"}, timeout=300)


def avif_of(events, tmp_path, name):
    """The AVIF file of a "thumbnail-done" event, written out, and what avifdec --info says."""
    assert [kind for kind, _ in events] == ["thumbnail-processing", "thumbnail-done"], events
    data = events[-1][1]
    assert list(data) == ["thumbnail"]
    uri = data["thumbnail"]
    assert uri.startswith(PREFIX)
    path = tmp_path / name
    path.write_bytes(base64.b64decode(uri[len(PREFIX):], validate=True))
    info = subprocess.run(["avifdec", "--info", str(path)], capture_output=True, text=True)
    assert info.returncode == 0, info.stdout + info.stderr
    fields = dict(re.findall(r"\* ([^:\n]+?) *: ([^\n]*)", info.stdout))
    return path, fields


def psnr(a, b):
    """Peak signal-to-noise ratio in dB of two byte strings of the same length."""
    assert len(a) == len(b) and a
    squared = sum((x - y) ** 2 for x, y in zip(a, b))
    return math.inf if squared == 0 else 10 * math.log10(255 ** 2 * len(a) / squared)


def decoded_rgba(path):
    """avifdec's PNG rendering of the file as RGBA bytes (ImageMagick reads the PNG)."""
    png = path.with_suffix(".png")
    subprocess.run(["avifdec", str(path), str(png)], check=True, capture_output=True)
    return subprocess.run(["convert", str(png), "-depth", "8", "rgba:-"], check=True,
                          capture_output=True).stdout


def test_thumbnail_before_any_image_is_an_error(daemon):
    async def scenario():
        c = await Client.connect()
        await c.subscribe()
        events = await thumbnail(c, 64)
        await c.close()
        return events

    assert run(scenario()) == [("thumbnail-processing", None),
                               ("thumbnail-error", {"runtimeError": "NoImageLoaded"})]


def test_rgb_rgba_and_cmyk_images_give_avif_thumbnails(daemon, tmp_path):
    rgb = tmp_path / "flat.png"
    convert("-size", "400x300", "xc:rgb(200,120,60)", "png24:" + str(rgb))
    rgba = tmp_path / "fade.tif"  # opaque on the left, transparent on the right
    convert("-size", "300x400", "gradient:rgba(40,90,160,1)-rgba(40,90,160,0)", "-rotate", "-90",
            "-depth", "8", "-type", "TrueColorAlpha", rgba)
    cmyk = tmp_path / "press.tif"
    convert("-size", "120x120", "xc:white", "-colorspace", "CMYK", "-depth", "8", cmyk)

    async def scenario():
        c = await Client.connect()
        await c.subscribe()
        results = []
        for path, width in [(rgb, 64), (rgba, 48), (cmyk, 16)]:
            await load(c, path)
            results.append(await thumbnail(c, width))
        await c.close()
        return results

    results = run(scenario())
    flat, flat_info = avif_of(results[0], tmp_path, "flat.avif")
    assert flat_info["Resolution"] == "64x48"
    assert flat_info["Alpha"] == "Absent"
    assert flat_info["Format"] == "YUV444" and flat_info["Range"] == "Limited"
    assert (flat_info["Color Primaries"], flat_info["Transfer Char."], flat_info["Matrix Coeffs."]) == ("1", "13", "1")
    pixels = decoded_rgba(flat)
    assert len(pixels) == 64 * 48 * 4
    for i in range(0, len(pixels), 4):
        r, g, b, a = pixels[i:i + 4]
        assert abs(r - 200) <= 6 and abs(g - 120) <= 6 and abs(b - 60) <= 6 and a == 255, (r, g, b, a)

    fade, fade_info = avif_of(results[1], tmp_path, "fade.avif")
    assert fade_info["Resolution"] == "48x36"  # wider than tall after the rotation
    assert fade_info["Alpha"] == "Not premultiplied"
    pixels = decoded_rgba(fade)
    left, right = pixels[3], pixels[(48 - 1) * 4 + 3]
    assert left > 230 and right < 25, (left, right)

    white, white_info = avif_of(results[2], tmp_path, "press.avif")
    assert white_info["Resolution"] == "16x16"
    assert white_info["Alpha"] == "Absent"
    pixels = decoded_rgba(white)
    assert min(pixels) >= 240, min(pixels)  # paper white stays near white


def test_impossible_sizes_are_encoding_errors_and_a_large_uri_is_sent_with_a_warning(daemon, tmp_path):
    noise = tmp_path / "noise.png"
    convert("-size", "220x220", "xc:", "+noise", "Random", "-depth", "8", "png24:" + str(noise))

    async def scenario():
        c = await Client.connect()
        await c.subscribe()
        await load(c, noise)
        small = await thumbnail(c, 15)
        huge = await thumbnail(c, 2 ** 64 - 1)
        large = await thumbnail(c, 220)
        await c.close()
        return small, huge, large

    small, huge, large = run(scenario())
    # Square: the width is 220 x (15 / 220) = 14.999..., truncated to 14.
    assert small == [("thumbnail-processing", None), ("thumbnail-error", {"thumbnailError": {
        "EncodingError": "thumbnail width of 14 pixels is outside the encoder's range of 16 to 65535 pixels"}})]
    assert huge[-1] == ("thumbnail-error", {"thumbnailError": {"EncodingError":
        "thumbnail width of 18446744073709551615 pixels is outside the encoder's range of 16 to 65535 pixels"}})
    # Random noise barely compresses: the URI passes 60,000 characters, is logged, and still sent.
    path, info = avif_of(large, tmp_path, "noise.avif")
    assert info["Resolution"] == "220x220"
    assert len(large[-1][1]["thumbnail"]) - len(PREFIX) > 60000
    assert "WARN  engine] Thumbnail is too large for websocket message" in daemon.log()


def photograph(path, alpha):
    """A photograph-like picture of 1200 x 800 made by ImageMagick: a plasma fractal enlarged, so
    that its detail is smooth at thumbnail size; with alpha, opaque on the left and falling to 20 %
    on the right."""
    args = ["-seed", "11", "-size", "150x100", "plasma:fractal", "-resize", "1200x800!"]
    if alpha:
        args += ["(", "-size", "800x1200", "gradient:white-gray20", "-rotate", "-90", ")",
                 "-alpha", "off", "-compose", "CopyOpacity", "-composite"]
    convert(*args, ("png32:" if alpha else "png24:") + str(path))
    return path


@pytest.mark.parametrize("alpha", [False, True])
def test_thumbnails_decode_close_to_the_source_scaled(daemon, tmp_path, alpha):
    # 256 x 170 pixels: wider than one 64-pixel superblock, so each picture is cut into tiles.
    # (Not photo.png: avifdec writes its decoding of photo.avif there.)
    source = photograph(tmp_path / "source.png", alpha)

    async def scenario():
        c = await Client.connect()
        await c.subscribe()
        await load(c, source)
        events = await thumbnail(c, 256)
        await c.close()
        return events

    path, info = avif_of(run(scenario()), tmp_path, "photo.avif")
    assert info["Resolution"] == "256x170"
    assert info["Alpha"] == ("Not premultiplied" if alpha else "Absent")
    pixels = decoded_rgba(path)
    # The source scaled by ImageMagick to the same size: another resampler, so the bound allows
    # for the two kernels as well as for the encoding.
    scaled = subprocess.run(["convert", str(source), "-alpha", "on", "-filter", "Catrom", "-resize",
                             "256x170!", "-depth", "8", "rgba:-"], check=True,
                            capture_output=True).stdout
    def colour(rgba):
        return bytes(v for i, v in enumerate(rgba) if i % 4 != 3)

    assert psnr(colour(pixels), colour(scaled)) > 34
    if alpha:
        assert psnr(pixels[3::4], scaled[3::4]) > 40
    else:
        assert set(pixels[3::4]) == {255}


def test_the_last_thumbnail_is_sent_again_until_the_next_load(daemon, tmp_path):
    image = tmp_path / "flat.png"
    convert("-size", "400x300", "gradient:rgb(200,120,60)-rgb(20,60,160)", "png24:" + str(image))
    again = "Thumbnail of width {} sent again"

    async def scenario():
        c = await Client.connect()
        await c.subscribe()
        await load(c, image)
        uris = {}
        first = await thumbnail(c, 64)
        uris["64"] = first[-1][1]["thumbnail"]
        # The same width: the kept one, the same events and bytes, no encoding.
        assert await thumbnail(c, 64) == first
        assert daemon.log().count(again.format(64)) == 1
        # Another width is made, and becomes the kept one.
        made = await thumbnail(c, 48)
        assert daemon.log().count(again.format(48)) == 0
        assert await thumbnail(c, 48) == made
        assert daemon.log().count(again.format(48)) == 1
        assert (await thumbnail(c, 64)) == first
        assert daemon.log().count(again.format(64)) == 1
        # A failed load keeps the image and its thumbnail.
        await c.result("loadImage", {"image_path": str(tmp_path / "missing.png")})
        events = await c.events_until({"image-loaded", "image-load-error"})
        assert events[-1][0] == "image-load-error", events
        assert await thumbnail(c, 64) == first
        assert daemon.log().count(again.format(64)) == 2
        # A successful load drops it, even of the same file: the thumbnail is made anew (the same
        # bytes, as the image is the same).
        await load(c, image)
        assert await thumbnail(c, 64) == first
        assert daemon.log().count(again.format(64)) == 2
        await c.close()

    run(scenario())
