"""Image loading through the running daemon: "image-loading", then "image-loaded" with the
seven facts or "image-load-error"; a failed load keeps the image loaded before it."""
import json
import os
import struct
import subprocess
import zlib

from conftest import Client, run

INFO_MEMBERS = ["color_type", "file_name", "file_size", "height", "print_height", "print_width", "width"]


def convert(*args):
    subprocess.run(["convert", *map(str, args)], check=True, capture_output=True)


def claimed_tiff(width, height):
    """A little-endian TIFF whose directory claims width x height CMYK pixels in one 16-byte
    LZW strip: a header whose pixels were never written."""
    entries = [(256, 4, 1, width), (257, 4, 1, height), (258, 3, 4, 122), (259, 3, 1, 5),
               (262, 3, 1, 5), (273, 4, 1, 130), (277, 3, 1, 4), (278, 4, 1, height), (279, 4, 1, 16)]
    ifd = struct.pack("<H", len(entries))
    for tag, kind, count, value in entries:
        ifd += struct.pack("<HHII", tag, kind, count, value)
    ifd += struct.pack("<I", 0)
    data = b"II*\x00" + struct.pack("<I", 8) + ifd + struct.pack("<4H", 8, 8, 8, 8) + bytes(range(16))
    assert len(data) == 146
    return data


async def load(client, path):
    await client.result("loadImage", {"image_path": str(path)})
    return await client.events_until({"image-loaded", "image-load-error"})


def test_png_and_tiff_load_with_their_facts(daemon, tmp_path):
    png = tmp_path / "wall.png"
    convert("-size", "3700x1850", "gradient:red-blue", "png24:" + str(png))
    tiff = tmp_path / "scan.TIF"
    convert("-size", "1000x370", "xc:orange", "-depth", "8", "-type", "TrueColorAlpha", tiff)

    async def scenario():
        c = await Client.connect()
        await c.subscribe()
        first = await load(c, png)
        second = await load(c, tiff)
        await c.close()
        return first, second, c.raw_notifications

    first, second, raw = run(scenario())
    assert first == [("image-loading", None), ("image-loaded", {
        "color_type": "RGB", "file_name": "wall.png", "file_size": os.path.getsize(png),
        "height": 1850, "print_height": 13, "print_width": 25, "width": 3700})]
    assert second == [("image-loading", None), ("image-loaded", {
        "color_type": "RGBA", "file_name": "scan.TIF", "file_size": os.path.getsize(tiff),
        "height": 370, "print_height": 3, "print_width": 7, "width": 1000})]
    # The members arrive in byte order of their names.
    loaded = [json.loads(text, object_pairs_hook=list) for text in raw if "image-loaded" in text]
    for notification in loaded:
        result = dict(dict(notification)["params"])["result"]
        assert [name for name, _ in dict(result)["event_data"]] == INFO_MEMBERS


def test_failed_loads_report_their_error_and_keep_the_earlier_image(daemon, tmp_path):
    good = tmp_path / "good.png"
    convert("-size", "64x32", "gradient:green-yellow", "png24:" + str(good))
    grey = tmp_path / "grey.png"
    convert("-size", "8x8", "gradient:", "-define", "png:color-type=0", "png:" + str(grey))
    (tmp_path / "photo.jpg").write_bytes(good.read_bytes())
    huge = tmp_path / "huge.tif"  # 4,000,000 x 4,000,000 CMYK: 64,000,000,000,000 bytes
    huge.write_bytes(claimed_tiff(4000000, 4000000))

    async def scenario():
        c = await Client.connect()
        await c.subscribe()
        results = [await load(c, good)]
        for path in [tmp_path / "missing.png", tmp_path / "photo.jpg", grey, huge, good.with_suffix(".tif")]:
            results.append(await load(c, path))
        await c.result("generateThumbnail", {"thumbnail_width": 64})
        results.append(await c.events_until({"thumbnail-done", "thumbnail-error"}))
        await c.close()
        return results

    results = run(scenario())
    assert results[0][-1][0] == "image-loaded"
    errors = [events for events in results[1:-1]]
    for events in errors:
        assert [kind for kind, _ in events] == ["image-loading", "image-load-error"]
    data = [events[-1][1] for events in errors]
    assert data[0] == {"loadError": {"Io": "No such file or directory (os error 2)"}}
    assert data[1] == {"loadError": "UnsupportedFileExtension"}
    assert data[2] == {"loadError": "UnsupportedColorType"}
    message = data[3]["loadError"]["Decoding"]["Tiff"]
    assert "decoded image buffer of 64000000000000 bytes" in message, message
    assert data[4] == {"loadError": {"Io": "No such file or directory (os error 2)"}}
    # The thumbnail is made from the image of the first, successful load.
    assert [kind for kind, _ in results[-1]] == ["thumbnail-processing", "thumbnail-done"], results[-1]


def separate_planes_tiff(width, height, planes, byte_counts, trailing):
    """A little-endian uncompressed RGB TIFF with separate planes, one strip per plane
    (RowsPerStrip beyond the height): the strips hold the bytes of `planes` back to back, their
    StripByteCounts say `byte_counts`, and `trailing` bytes of other data follow them."""
    entry_count = 10
    bits_at = 8 + 2 + entry_count * 12 + 4
    offsets_at = bits_at + 6
    counts_at = offsets_at + 12
    data_at = counts_at + 12
    offsets = [data_at + sum(len(p) for p in planes[:i]) for i in range(3)]
    entries = [(256, 4, 1, width), (257, 4, 1, height), (258, 3, 3, bits_at), (259, 3, 1, 1),
               (262, 3, 1, 2), (273, 4, 3, offsets_at), (277, 3, 1, 3), (278, 4, 1, 1000),
               (279, 4, 3, counts_at), (284, 3, 1, 2)]
    assert len(entries) == entry_count
    ifd = struct.pack("<H", entry_count)
    for tag, kind, count, value in entries:
        ifd += struct.pack("<HHII", tag, kind, count, value)
    ifd += struct.pack("<I", 0)
    head = (b"II*\x00" + struct.pack("<I", 8) + ifd + struct.pack("<3H", 8, 8, 8) +
            struct.pack("<3I", *offsets) + struct.pack("<3I", *byte_counts))
    assert len(head) == data_at
    return head + b"".join(planes) + trailing


def test_uncompressed_strips_shorter_than_their_planes_are_refused(daemon, tmp_path):
    width, height = 20, 10
    planes = [bytes((x * 13 + c * 80) % 256 for x in range(width * height)) for c in range(3)]
    whole = tmp_path / "whole.tif"
    whole.write_bytes(separate_planes_tiff(width, height, planes, [200, 200, 200], b""))
    # The second and third planes hold only 120 bytes, as StripByteCounts says, and other data
    # follow them: reading a plane whole from its offset would take in the next plane's bytes.
    short = tmp_path / "short.tif"
    cut = [planes[0], planes[1][:120], planes[2][:120]]
    short.write_bytes(separate_planes_tiff(width, height, cut, [200, 120, 120], bytes(400)))
    # libtiff's own tools stop on the short file.
    copied = subprocess.run(["tiffcp", str(short), str(tmp_path / "copy.tif")], capture_output=True)
    assert copied.returncode != 0 and b"Not enough data" in copied.stderr, copied

    async def scenario():
        c = await Client.connect()
        await c.subscribe()
        results = [await load(c, whole), await load(c, short)]
        await c.close()
        return results

    loaded, refused = run(scenario())
    assert [kind for kind, _ in loaded] == ["image-loading", "image-loaded"], loaded
    assert loaded[-1][1]["color_type"] == "RGB"
    assert refused == [("image-loading", None), ("image-load-error", {"loadError": {"Decoding": {
        "Tiff": "strip 1 holds 120 bytes, fewer than the 200 bytes of its uncompressed rows"}}})]
