"""An independent reader of container files for the tests: header, LZ4 frames (decoded by the
`lz4` command, which also checks each frame's content checksum), the marker and the index."""
import os
import struct
import subprocess
import tempfile

HEADER = b"zvcontainer 0.3.0"
MARKER = b"zorvane"


def read_index(data):
    """Returns {name: (offset, length)}; asserts the layout on the way."""
    assert data[:17] == HEADER
    entries = {}
    # The index follows the last frame; the frames are back to back from offset 17, so find the
    # marker after the end of the frame that ends last.
    pos = data.rfind(MARKER)
    while pos >= 0:
        try:
            entries = _parse_index(data, pos + len(MARKER))
            break
        except (AssertionError, struct.error, UnicodeDecodeError):
            pos = data.rfind(MARKER, 0, pos)
    assert entries, "no index found"
    return entries


def _parse_index(data, pos):
    (vlen,) = struct.unpack_from("<Q", data, pos)
    assert vlen == 5
    assert data[pos + 8:pos + 13] == b"0.3.0"
    (count,) = struct.unpack_from("<Q", data, pos + 13)
    p = pos + 21
    entries = {}
    for _ in range(count):
        (nlen,) = struct.unpack_from("<Q", data, p)
        name = data[p + 8:p + 8 + nlen].decode()
        offset, length = struct.unpack_from("<QQ", data, p + 8 + nlen)
        entries[name] = (offset, length)
        p += 24 + nlen
    assert p == len(data), "index does not end the file"
    return entries


def decode_frame(frame):
    """Decodes one LZ4 frame with the lz4 command (which verifies the content checksum)."""
    with tempfile.TemporaryDirectory() as d:
        src = os.path.join(d, "f.lz4")
        with open(src, "wb") as f:
            f.write(frame)
        out = subprocess.run(["lz4", "-d", "-c", src], capture_output=True, check=True)
        return out.stdout


def read_container(path):
    """Returns (entries in file order as [(name, offset, length)], {name: decoded bytes}, index size)."""
    with open(path, "rb") as f:
        data = f.read()
    index = read_index(data)
    ordered = sorted(((n, o, l) for n, (o, l) in index.items()), key=lambda e: e[1])
    files = {n: decode_frame(data[o:o + l]) for n, o, l in ordered}
    marker_at = ordered[-1][1] + ordered[-1][2] if ordered else 17
    assert data[marker_at:marker_at + 7] == MARKER
    return ordered, files, len(data) - marker_at - 7


def bmp_images(data):
    """Splits a head file into its BMP images; returns [(header bytes, pixel bytes)]."""
    images = []
    p = 0
    while p < len(data):
        assert data[p:p + 2] == b"BM", f"no BMP image at {p}"
        (size,) = struct.unpack_from("<I", data, p + 2)
        (pixel_offset,) = struct.unpack_from("<I", data, p + 10)
        images.append((data[p:p + pixel_offset], data[p + pixel_offset:p + size]))
        p += size
    return images


def popcount(data):
    return int.from_bytes(data, "little").bit_count() if data else 0
