"""The command-line tools against the running daemon: engine-client drives it (version, load,
thumbnail, process) and zvcontainer looks at what it wrote (verify, list, extract, preview).
Thumbnails are read back by avifdec, containers by the tests' own reader and the `lz4` command,
previews by Pillow."""
import json
import signal
import struct
import os
import subprocess
import time

import pytest
from PIL import Image, ImageCms

import zvcontainer
from conftest import Client, run

BUILD = os.environ.get("ENGINE_BUILD_DIR", os.path.join(os.path.dirname(__file__), "../../build"))
CLIENT = os.path.join(BUILD, "tools/engine_client/engine-client")
INSPECTOR = os.path.join(BUILD, "tools/zvcontainer/zvcontainer")

pytestmark = pytest.mark.skipif(not (os.path.exists(CLIENT) and os.path.exists(INSPECTOR)),
                                reason="engine-client and zvcontainer are not built")

# Four bars over the top two thirds of the picture, white below.
BARS = [("red", (255, 0, 0)), ("green", (0, 255, 0)), ("blue", (0, 0, 255)), ("black", (0, 0, 0))]


def kill(daemon):
    """Takes the daemon away; the fixture's teardown still collects its log."""
    daemon.proc.kill()
    daemon.proc.wait()


def tool(*args, check=True, cwd=None, timeout=300):
    result = subprocess.run([str(a) for a in args], capture_output=True, text=True, cwd=cwd,
                            timeout=timeout)
    if check:
        assert result.returncode == 0, f"{args}: {result.returncode}\n{result.stdout}\n{result.stderr}"
    return result


def client(*args, **kwargs):
    return tool(CLIENT, *args, **kwargs)


def inspector(*args, **kwargs):
    return tool(INSPECTOR, *args, **kwargs)


def make_bars(path, width=256, height=96):
    image = Image.new("RGB", (width, height), (255, 255, 255))
    bar = width // len(BARS)
    for i, (_, colour) in enumerate(BARS):
        image.paste(colour, (i * bar, 0, (i + 1) * bar, height * 2 // 3))
    image.save(path)


def mean(image, box):
    pixels = list(image.crop(box).getdata())
    return tuple(sum(p[c] for p in pixels) / len(pixels) for c in range(3))


def check_bars(preview_path, width=256, height=96):
    """The preview shows the bars in their order, each in its dominant colour, on white."""
    image = Image.open(preview_path).convert("RGB")
    assert image.size == (width, height)
    bar = width // len(BARS)
    for i, (name, _) in enumerate(BARS):
        # The middle of the bar, away from its edges.
        r, g, b = mean(image, (i * bar + 8, 8, (i + 1) * bar - 8, height * 2 // 3 - 8))
        if name == "black":
            assert max(r, g, b) < 80, (name, r, g, b)
        else:
            channels = {"red": r, "green": g, "blue": b}
            strongest = max(channels, key=channels.get)
            assert strongest == name, (name, r, g, b)
            others = [v for k, v in channels.items() if k != name]
            assert channels[name] > 150 and max(others) < 120, (name, r, g, b)
    r, g, b = mean(image, (0, height * 2 // 3 + 4, width, height))
    assert min(r, g, b) == 255, (r, g, b)


def test_version_and_a_daemon_that_is_not_there(daemon):
    assert client("version").stdout == "0.6.5\n"
    assert client("--json", "version").stdout == '"0.6.5"\n'
    # The client's own version needs no daemon.
    assert client("--version").stdout == "engine-client 0.6.5\n"
    kill(daemon)
    result = client("version", check=False)
    assert result.returncode == 1
    assert "cannot connect to the daemon at 127.0.0.1:5555" in result.stderr


def test_load_and_thumbnail(daemon, tmp_path):
    make_bars(tmp_path / "bars.png")
    # A relative path is made absolute for the daemon, which runs elsewhere.
    loaded = client("load", "bars.png", cwd=tmp_path)
    assert "bars.png (RGB)" in loaded.stdout
    assert "256 x 96" in loaded.stdout
    thumb = tmp_path / "bars.avif"
    client("thumbnail", "64", "--out", thumb)
    tool("avifdec", thumb, tmp_path / "thumb.png")
    image = Image.open(tmp_path / "thumb.png").convert("RGB")
    assert image.width == 64
    # The thumbnail shows the bars in their order.
    for i, (name, colour) in enumerate(BARS):
        got = image.getpixel((i * 16 + 8, image.height // 4))
        assert all(abs(a - b) < 60 for a, b in zip(got, colour)), (name, got)

    # Load failures read as sentences that name the file and say what to do; --json keeps
    # the daemon's values.
    Image.new("L", (8, 8), 128).save(tmp_path / "grey.png")
    (tmp_path / "renamed.tif").write_bytes((tmp_path / "bars.png").read_bytes())
    (tmp_path / "bars.gif").write_bytes(b"GIF89a")
    cases = [
        ("missing.png", "could not be read: No such file or directory (os error 2). Check the path",
         {"loadError": {"Io": "No such file or directory (os error 2)"}}),
        ("bars.gif", "was not loaded: its name does not end in .tif, .tiff or .png",
         {"loadError": "UnsupportedFileExtension"}),
        ("grey.png", "was not loaded: its colour layout is not one the daemon prints",
         {"loadError": "UnsupportedColorType"}),
        ("renamed.tif", "is not a readable TIFF image:", None),
    ]
    for name, sentence, value in cases:
        path = tmp_path / name
        failed = client("load", path, check=False)
        assert failed.returncode == 1, failed
        assert f"engine-client: {path} {sentence}" in failed.stderr, failed.stderr
        raw = client("--json", "load", path, check=False)
        assert raw.returncode == 1
        error = json.loads(raw.stdout.splitlines()[-1])
        assert error["event_type"] == "image-load-error"
        if value is not None:
            assert error["event_data"] == value
    assert ".png" in client("load", tmp_path / "renamed.tif", check=False).stderr


def test_process_then_verify_list_extract_and_preview(daemon, tmp_path):
    make_bars(tmp_path / "bars.png")
    out = tmp_path / "bars.zvc"
    result = client("process", tmp_path / "bars.png", out, "--swaths")
    # Plain progress lines when the output is not a terminal, the stage in words with the time,
    # then with --swaths the statistics table.
    lines = result.stdout.splitlines()
    assert any(l.startswith("  0% preparing the swaths  0:0") for l in lines), lines
    assert any(l.startswith("100% finished  ") for l in lines), lines
    assert not any("slicing" in l for l in lines), lines
    table = lines[lines.index(next(l for l in lines if l.split()[:1] == ["swath"])):]

    verified = inspector("verify", out)
    assert verified.stdout.rstrip().endswith(": valid"), verified.stdout
    assert "FAIL" not in verified.stdout

    # list agrees with the tests' own reader of the layout.
    entries = zvcontainer.read_index(out.read_bytes())
    listed = inspector("list", out).stdout.splitlines()
    rows = {l.split()[0]: l.split() for l in listed[1:6]}
    assert set(rows) == {"metadata.json", "H0.bmp", "H1.bmp", "H2.bmp", "H3.bmp"}
    for name, (offset, length) in entries.items():
        assert (int(rows[name][1]), int(rows[name][2])) == (offset, length)

    # extract restores exactly what the lz4 command restores from each frame.
    inspector("extract", out, tmp_path / "files")
    data = out.read_bytes()
    for name, (offset, length) in entries.items():
        frame = data[offset:offset + length]
        decoded = subprocess.run(["lz4", "-d", "-c"], input=frame, capture_output=True, check=True)
        assert (tmp_path / "files" / name).read_bytes() == decoded.stdout, name
    metadata = json.loads((tmp_path / "files" / "metadata.json").read_text())
    # The client's table shows the same per-swath figures.
    for s, swath in enumerate(metadata["swaths"]):
        assert table[1 + s].split()[:5] == [str(s)] + [str(c) for c in swath["ink_counts"]]

    inspector("preview", out, tmp_path / "preview.png", "--inks")
    check_bars(tmp_path / "preview.png")
    inspector("preview", out, tmp_path / "small.png", "--size", "64")
    assert Image.open(tmp_path / "small.png").size == (64, 24)

    # Damaged copies: each fails with the byte where the damage lies.
    damaged = tmp_path / "damaged.zvc"
    damaged.write_bytes(data[:-10])
    result = inspector("verify", damaged, check=False)
    assert result.returncode == 1
    assert f"FAIL container: byte {len(data) - 30}: expected an entry name length" in result.stdout
    offset, length = entries["H1.bmp"]
    flipped = bytearray(data)
    flipped[offset + length - 1] ^= 0xFF
    damaged.write_bytes(bytes(flipped))
    result = inspector("verify", damaged, check=False)
    assert result.returncode == 1
    assert (f"FAIL H1.bmp: byte {offset + length - 4}: the content checksum does not match"
            in result.stdout), result.stdout
    result = inspector("preview", damaged, tmp_path / "damaged.png", check=False)
    assert result.returncode == 1 and "content checksum" in result.stderr


def test_two_pass_bidirectional_preview_needs_the_vertical_offset(daemon, tmp_path):
    make_bars(tmp_path / "bars.png")
    out = tmp_path / "bidi.zvc"
    made = client("process", tmp_path / "bars.png", out, "--passes=2", "--bidirectional",
                  "--offsets=0,0,0,0,6")
    # The client names the offset the preview needs.
    assert f"zvcontainer preview --voffset 6 {out}" in made.stdout, made.stdout
    inspector("verify", out)
    result = inspector("preview", out, tmp_path / "preview.png", "--voffset", "6", "--inks")
    assert "warning" not in result.stdout + result.stderr
    # The multi-pass job leaves part of the last columns without all their passes; the bars
    # are compared away from the right edge.
    check_bars(tmp_path / "preview.png")
    # The wrong side of the offset leaves dots without a place, and says so.
    wrong = inspector("preview", out, tmp_path / "wrong.png", "--voffset", "-6")
    assert "dots lie where the job's geometry prints nothing" in wrong.stdout
    # Without --voffset the preview is drawn, but a warning says what it lacks.
    bare = inspector("preview", out, tmp_path / "bare.png")
    assert "is a bidirectional job" in bare.stderr and "--voffset" in bare.stderr
    # A one-directional job needs no offset and gets no warning.
    client("process", tmp_path / "bars.png", tmp_path / "plain.zvc")
    plain = inspector("preview", tmp_path / "plain.zvc", tmp_path / "plain.png")
    assert "warning" not in plain.stdout + plain.stderr


def test_json_mode_and_processing_errors(daemon, tmp_path):
    make_bars(tmp_path / "bars.png")
    result = client("--json", "process", tmp_path / "bars.png", tmp_path / "out.zvc")
    events = [json.loads(line) for line in result.stdout.splitlines()]
    types = [e["event_type"] for e in events]
    assert types[:2] == ["image-loading", "image-loaded"]
    assert types[-1] == "image-stats"
    assert {"image-processing"} <= set(types)
    assert all(list(e) == ["event_data", "event_type"] for e in events)

    # Without --swaths, one summary line instead of the table.
    summary = client("process", tmp_path / "bars.png", tmp_path / "out.zvc").stdout
    assert "swath" in summary.splitlines()[-1] and "dots: cyan" in summary.splitlines()[-1]
    assert not any(l.split()[:1] == ["swath"] for l in summary.splitlines())

    # What the daemon would refuse is refused before anything is sent: a usage error, one line
    # and a pointer to --help.
    for options, words in [(["--passes", "3"], "--passes 3: accepted values are 1, 2, 4"),
                           (["--dpi=0"], "--dpi 0"),
                           (["--dpi", "100", "--hcalibration", "0.001"], "0 dots wide")]:
        refused = client("process", tmp_path / "bars.png", tmp_path / "x.zvc", *options,
                         check=False)
        assert refused.returncode == 2, refused
        assert words in refused.stderr, refused.stderr
        assert not (tmp_path / "x.zvc").exists()
    # Surprising settings are accepted with a warning.
    warned = client("process", tmp_path / "bars.png", tmp_path / "w.zvc", "--no-filter", "7",
                    "--intensities", "100,100,100,300")
    assert "--no-filter 7 acts as 0" in warned.stderr
    assert "black at 300%" in warned.stderr

    # The daemon's preflight refusal names the path and says what to do.
    missing_dir = tmp_path / "nodir" / "x.zvc"
    refused = client("process", tmp_path / "bars.png", missing_dir, check=False)
    assert refused.returncode == 1
    assert f"{missing_dir}: the directory {tmp_path / 'nodir'} does not exist" in refused.stderr
    assert "Check that the directory exists" in refused.stderr
    raw = client("--json", "process", tmp_path / "bars.png", missing_dir, check=False)
    assert json.loads(raw.stdout.splitlines()[-1])["event_data"]["runtimeError"]["IoError"]

    usage = client("process", tmp_path / "bars.png", check=False)
    assert usage.returncode == 2
    assert usage.stderr.splitlines()[-1] == "Run `engine-client --help` for the usage."
    assert len(usage.stderr.splitlines()) == 2


def long_job(tmp_path):
    """A job of several seconds: a 1000 x 1000 image at four times the resolution."""
    big = tmp_path / "big.png"
    subprocess.run(["convert", "-size", "1000x1000", "plasma:fractal", "-depth", "8", str(big)],
                   check=True, capture_output=True)
    return big, ["--dpi", "1480", "--vdpi", "1480", "--passes", "4"]


def test_the_daemon_going_away_mid_job(daemon, tmp_path):
    big, options = long_job(tmp_path)
    proc = subprocess.Popen([CLIENT, "process", str(big), str(tmp_path / "big.zvc"), *options],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    # Wait for the job to start, then take the daemon away.
    for line in proc.stdout:
        if "preparing the swaths" in line:
            break
    kill(daemon)
    _, err = proc.communicate(timeout=60)
    assert proc.returncode == 1
    assert "the connection to the daemon at 127.0.0.1:5555 was lost" in err


def start_long_process(tmp_path):
    """engine-client processing a long job, once its progress says the job has begun; the
    client and the container path it writes."""
    big, options = long_job(tmp_path)
    out = tmp_path / "big.zvc"
    proc = subprocess.Popen([CLIENT, "process", str(big), str(out), *options],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    for line in proc.stdout:
        if "preparing the swaths" in line:
            break
    return proc, out


def test_ctrl_c_cancels_the_job(daemon, tmp_path):
    proc, out = start_long_process(tmp_path)
    proc.send_signal(signal.SIGINT)
    _, err = proc.communicate(timeout=60)
    assert proc.returncode == 1, err
    assert "cancelling: asking the daemon to stop the job" in err
    assert "The job was cancelled and stopped before it finished: it wrote nothing" in err
    # The client returned after the daemon's Cancelled event: the job has ended, and wrote
    # nothing. A later job runs at once.
    assert not out.exists()
    client("process", tmp_path / "big.png", tmp_path / "small.zvc", "--dpi", "100", "--vdpi", "100")
    assert not out.exists()
    assert (tmp_path / "small.zvc").exists()


def test_ctrl_c_twice_quits_at_once(daemon, tmp_path):
    proc, out = start_long_process(tmp_path)
    # A stopped daemon never answers the cancel request, so the client is still waiting for
    # it when the second Ctrl-C comes.
    daemon.proc.send_signal(signal.SIGSTOP)
    try:
        proc.send_signal(signal.SIGINT)
        assert "cancelling: asking the daemon to stop the job" in proc.stderr.readline()
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=60)
    finally:
        daemon.proc.send_signal(signal.SIGCONT)
    assert proc.returncode == 1, err
    assert "quitting without waiting; the daemon goes on with the job" in err


def test_a_request_behind_another_clients_job_says_it_is_waiting(daemon, tmp_path):
    big, _ = long_job(tmp_path)
    # Four times the long job's resolution in each direction: well over the client's 5 s.
    proc = subprocess.Popen([CLIENT, "process", str(big), str(tmp_path / "big.zvc"), "--dpi",
                             "2960", "--vdpi", "2960", "--passes", "4"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    for line in proc.stdout:
        if "preparing the swaths" in line:
            break
    thumb = client("thumbnail", "32", "--out", tmp_path / "t.avif")
    assert "still waiting: the daemon may be busy with another client's job" in thumb.stderr
    assert thumb.stderr.count("still waiting") == 1
    proc.communicate(timeout=300)
    assert proc.returncode == 0


def test_another_clients_load_between_load_and_processing_is_reported(daemon, tmp_path):
    big, options = long_job(tmp_path)
    make_bars(tmp_path / "bars.png")
    make_bars(tmp_path / "other.png", width=128)

    async def scenario():
        other = await Client.connect()
        await other.subscribe()
        # Another client's long job keeps the engine busy ...
        await other.result("loadImage", {"image_path": str(big)})
        await other.events_until({"image-loaded"})
        await other.result("processImage", {
            "image_path": str(big), "output_path": str(tmp_path / "long.zvc"),
            "parameters": {"intensities": {"cyan": 100, "magenta": 100, "yellow": 100, "black": 100},
                           "offsets": {"cyan": 0, "magenta": 0, "yellow": 0, "black": 0, "voffset": 0},
                           "general": {"hcalibration": 1, "vdpi": 1480, "dpi": 1480, "passes": 4,
                                       "bidirectional": False, "input_profile": "",
                                       "output_profile": "", "icc_transformation": False,
                                       "no_filter": 0}}})
        await other.events_until({"image-processing"})
        # ... while engine-client queues its load, and then the other client queues a load of
        # its own, which the engine takes up before engine-client's processing.
        proc = subprocess.Popen([CLIENT, "process", str(tmp_path / "bars.png"),
                                 str(tmp_path / "bars.zvc")],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = proc.stdout.readline()
        assert line.startswith("loading")
        time.sleep(1)
        await other.result("loadImage", {"image_path": str(tmp_path / "other.png")})
        out, err = proc.communicate(timeout=300)
        await other.close()
        return proc.returncode, out, err

    code, out, err = run(scenario())
    assert code == 0, err
    assert "another client loaded an image after" in err
    # The daemon processed the other client's image: 128 dots wide.
    inspector("extract", tmp_path / "bars.zvc", tmp_path / "files")
    metadata = json.loads((tmp_path / "files" / "metadata.json").read_text())
    assert metadata["width"] == 128


def craft_container(entries):
    """A container of the given (name, bytes) entries, framed by the lz4 command."""
    out = b"zvcontainer 0.3.0"
    index = []
    for name, data in entries:
        frame = subprocess.run(["lz4", "-c"], input=data, capture_output=True, check=True).stdout
        index.append((name.encode(), len(out), len(frame)))
        out += frame
    out += b"zorvane" + struct.pack("<Q", 5) + b"0.3.0" + struct.pack("<Q", len(index))
    for name, offset, length in index:
        out += struct.pack("<Q", len(name)) + name + struct.pack("<QQ", offset, length)
    return out


def test_extract_writes_only_into_its_directory(tmp_path):
    container = tmp_path / "evil.zvc"
    container.write_bytes(craft_container([("metadata.json", b"{}"), ("../escape.bmp", b"BM")]))
    (tmp_path / "out").mkdir()
    result = inspector("extract", container, tmp_path / "out", check=False)
    assert result.returncode == 1
    assert 'entry name "../escape.bmp" is not a plain file name' in result.stderr
    assert not (tmp_path / "escape.bmp").exists()
    assert list((tmp_path / "out").iterdir()) == []
    # The frames themselves are sound: list shows both entries.
    listed = inspector("list", container).stdout
    assert "../escape.bmp" in listed


# The soft proof against its source: CIE76 colour differences in Little CMS's CIELAB (D50) of
# Pillow's ImageCms, between the preview and the source scaled to the preview's size. Sources
# are 2400 x 1600 pixels, one dot each at the default resolution, and previews 200 pixels wide,
# so that each preview pixel averages 12 x 12 dots: fewer leave the screening's grain in the
# picture (a 4 x 4 dot pixel can hold only 17 levels of each ink).
SOURCE_SIZE = (2400, 1600)
PROOF_SIZE = 200
SRGB = ImageCms.createProfile("sRGB")
TO_LAB = ImageCms.buildTransformFromOpenProfiles(SRGB, ImageCms.createProfile("LAB"), "RGB", "LAB")


def lab(image):
    """CIELAB values of an RGB image (Pillow's LAB mode: L scaled to 0-255, a and b offset 128)."""
    return [(l * 100 / 255, a - 128, b - 128)
            for l, a, b in ImageCms.applyTransform(image.convert("RGB"), TO_LAB).getdata()]


def mean_delta_e(preview, source):
    """Mean CIE76 colour difference between the preview and the source scaled to its size."""
    scaled = source.convert("RGB").resize(preview.size, Image.BOX)
    pairs = list(zip(lab(preview), lab(scaled)))
    return sum(sum((p - q) ** 2 for p, q in zip(a, b)) ** 0.5 for a, b in pairs) / len(pairs)


def stored_cmyk_profile_path():
    """The eciCMYK profile file the build embedded, as its cache names the directory."""
    cache = open(os.path.join(BUILD, "CMakeCache.txt")).read()
    directory = next(l.split("=", 1)[1] for l in cache.splitlines()
                     if l.startswith("ENGINE_ICC_DIR:"))
    return os.path.join(directory, "eciCMYK.icc")


def stored_cmyk_profile():
    return ImageCms.getOpenProfile(stored_cmyk_profile_path())


def grey_patch(path):
    Image.new("RGB", SOURCE_SIZE, (118, 118, 118)).save(path)


def grey_ramp(path):
    """White to black, left to right."""
    ramp = Image.linear_gradient("L").rotate(90, expand=True).resize(SOURCE_SIZE)
    ramp.transpose(Image.FLIP_LEFT_RIGHT).convert("RGB").save(path)


def photograph(path):
    """ImageMagick's built-in photograph, enlarged."""
    subprocess.run(["convert", "rose:", "-filter", "Lanczos", "-resize", f"{SOURCE_SIZE[0]}x",
                    str(path)],
                   check=True, capture_output=True)


def in_gamut_photograph(path):
    """The photograph after a trip through the print's colour space (sRGB to eciCMYK and back,
    relative colorimetric): every colour in it is one the inks can print."""
    photograph(path)
    cmyk = stored_cmyk_profile()
    image = Image.open(path).convert("RGB")
    to_cmyk = ImageCms.buildTransformFromOpenProfiles(SRGB, cmyk, "RGB", "CMYK",
                                                      ImageCms.Intent.RELATIVE_COLORIMETRIC)
    back = ImageCms.buildTransformFromOpenProfiles(cmyk, SRGB, "CMYK", "RGB",
                                                   ImageCms.Intent.RELATIVE_COLORIMETRIC)
    ImageCms.applyTransform(ImageCms.applyTransform(image, to_cmyk), back).save(path)


# The mean colour difference the soft proof of an in-gamut source stays within.
PROOF_DELTA_E = 5.0


@pytest.mark.parametrize("make", [grey_patch, grey_ramp, in_gamut_photograph])
def test_the_soft_proof_shows_the_source_colours(daemon, tmp_path, make):
    source = tmp_path / "source.png"
    make(source)
    client("process", source, tmp_path / "job.zvc")
    inspector("preview", tmp_path / "job.zvc", tmp_path / "preview.png", "--size", PROOF_SIZE)
    preview = Image.open(tmp_path / "preview.png")
    assert preview.width == PROOF_SIZE
    delta = mean_delta_e(preview, Image.open(source))
    print(f"{make.__name__}: mean CIE76 delta E {delta:.2f}")
    assert delta < PROOF_DELTA_E, delta
    if make in (grey_patch, grey_ramp):
        # What prints grey previews grey: a* and b* near 0 on average.
        values = lab(preview)
        assert all(abs(sum(v[i] for v in values) / len(values)) < 2 for i in (1, 2))
        # The ink picture paints ideal inks, which the printer's are not: far off on greys.
        inspector("preview", tmp_path / "job.zvc", tmp_path / "inks.png", "--size", PROOF_SIZE,
                  "--inks")
        assert mean_delta_e(Image.open(tmp_path / "inks.png"), Image.open(source)) > 10


def test_extract_split_writes_one_bmp_per_swath(daemon, tmp_path):
    make_bars(tmp_path / "bars.png")
    out = tmp_path / "bars.zvc"
    client("process", tmp_path / "bars.png", out, "--passes", "2")
    inspector("extract", out, tmp_path / "whole")
    result = inspector("extract", out, tmp_path / "split", "--split")
    metadata = json.loads((tmp_path / "split" / "metadata.json").read_text())
    swaths = metadata["swath_count"]
    assert swaths > 1
    for head in ("H0", "H1", "H2", "H3"):
        files = sorted((tmp_path / "split").glob(f"{head}_swath*.bmp"))
        assert [f.name for f in files] == [f"{head}_swath{s:03}.bmp" for s in range(swaths)]
        assert f"({swaths} images of " in result.stdout
        # Put back together, they are the head file; each opens on its own in Pillow and
        # ImageMagick, 512 pixels wide and as tall as the job.
        assert b"".join(f.read_bytes() for f in files) == (tmp_path / "whole" / f"{head}.bmp").read_bytes()
        for f in (files[0], files[-1]):
            image = Image.open(f)
            image.load()
            assert image.size == (512, metadata["height"])
            assert tool("identify", "-format", "%w %h", f).stdout == f"512 {metadata['height']}"
    # Each swath's file holds that swath's dots of the head's ink: the set nozzle bits (the
    # first 16 bytes of each 64-byte row after the 62-byte header) are the swath's ink count.
    for ink, head in enumerate(("H1", "H2", "H0", "H3")):  # cyan, magenta, yellow, black
        for s in range(swaths):
            data = (tmp_path / "split" / f"{head}_swath{s:03}.bmp").read_bytes()
            dots = sum(bin(b).count("1") for row in range(62, len(data), 64)
                       for b in data[row:row + 16])
            assert dots == metadata["swaths"][s]["ink_counts"][ink], (head, s)
    assert sum(sw["ink_counts"][0] for sw in metadata["swaths"]) > 0

    # A damaged head file fails the extraction and leaves none of its swath files behind.
    data = bytearray(out.read_bytes())
    offset, length = zvcontainer.read_index(bytes(data))["H1.bmp"]
    data[offset + length - 1] ^= 0xFF
    damaged = tmp_path / "damaged.zvc"
    damaged.write_bytes(bytes(data))
    failed = inspector("extract", damaged, tmp_path / "damaged", "--split", check=False)
    assert failed.returncode == 1 and "content checksum" in failed.stderr
    assert list((tmp_path / "damaged").glob("H1_swath*.bmp")) == []


@pytest.mark.parametrize("args, status, out, err", [
    (["--version"], 0, "zvcontainer 0.6.5\n", ""),
    (["--help"], 0, "Exit status: 0 success, 1 ", ""),
    (["preview", "--help"], 0, "--voffset", ""),
    ([], 2, "", "zvcontainer: A subcommand is required (see zvcontainer --help)\n"),
    (["frobnicate"], 2, "", "(see zvcontainer --help)\n"),
    (["list"], 2, "", "CONTAINER is required (see zvcontainer list --help)\n"),
    (["preview", "a.zvc", "b.png", "--size", "0"], 2, "", "(see zvcontainer preview --help)\n"),
    (["preview", "a.zvc", "b.png", "--size=x"], 2, "", "--size"),
    (["preview", "a.zvc", "b.png", "--frob"], 2, "", "--frob"),
    (["preview", "a.zvc", "b.png", "--inks", "--profile", "p.icc"], 2, "", "excludes"),
    (["extract", "a.zvc"], 2, "", "DIR is required"),
    (["verify", "missing.zvc"], 1, "", "missing.zvc"),
    (["preview", "a.zvc", "b.png", "--profile=missing.icc"], 1, "", "missing.icc"),
])
def test_command_line_forms(tmp_path, args, status, out, err):
    result = inspector(*args, check=False, cwd=tmp_path)
    assert result.returncode == status, result
    assert out in result.stdout
    assert err in result.stderr
    if status == 2:
        # One line, not the whole usage.
        assert result.stderr.count("\n") == 1 and result.stdout == ""


def test_option_forms_with_equals_sign_and_negative_offset(daemon, tmp_path):
    make_bars(tmp_path / "bars.png")
    out = tmp_path / "bidi.zvc"
    client("process", tmp_path / "bars.png", out, "--bidirectional", "--offsets", "0,0,0,0,-4")
    inspector("preview", out, tmp_path / "a.png", "--voffset", "-4", "--size", "64")
    inspector("preview", out, tmp_path / "b.png", "--voffset=-4", "--size=64")
    assert (tmp_path / "a.png").read_bytes() == (tmp_path / "b.png").read_bytes()
    assert Image.open(tmp_path / "a.png").width == 64
    # A profile given by file gives the same picture as the stored one it copies.
    inspector("preview", out, tmp_path / "c.png", "--voffset=-4", "--size=64",
              "--profile", stored_cmyk_profile_path())
    assert (tmp_path / "c.png").read_bytes() == (tmp_path / "a.png").read_bytes()
