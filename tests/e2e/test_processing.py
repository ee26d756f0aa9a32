"""Whole print jobs through the running daemon: load an image, process it, read back what was
written with an independent container reader and the lz4 command."""
import json
import os
import re

import pytest
from PIL import Image

from conftest import Client, mounted_tmpfs, run
from zvcontainer import bmp_images, popcount, read_container

HEAD_OF_INK = ["H1.bmp", "H2.bmp", "H0.bmp", "H3.bmp"]  # cyan, magenta, yellow, black


def make_image(path, mode, size=(300, 140)):
    w, h = size
    img = Image.new(mode, size)
    px = img.load()
    for y in range(h):
        for x in range(w):
            if mode == "CMYK":
                px[x, y] = (x * 255 // w, y * 255 // h, (x + y) % 256, 40)
            elif mode == "RGBA":
                px[x, y] = (x * 255 // w, y * 255 // h, 128, 255 if x % 7 else 0)
            else:
                px[x, y] = (x * 255 // w, y * 255 // h, (x * y) % 256)
    img.save(path)
    return path


def params(passes=1, dpi=370, vdpi=370, bidirectional=False, offsets=(0, 0, 0, 0), voffset=0,
           intensities=(100, 100, 100, 100), no_filter=0, icc=False, profiles=("", "")):
    return {
        "intensities": dict(zip(["cyan", "magenta", "yellow", "black"], intensities)),
        "offsets": dict(zip(["cyan", "magenta", "yellow", "black"], offsets), voffset=voffset),
        "general": {"hcalibration": 1, "vdpi": vdpi, "dpi": dpi, "passes": passes,
                    "bidirectional": bidirectional, "input_profile": profiles[0],
                    "output_profile": profiles[1], "icc_transformation": icc, "no_filter": no_filter},
    }


async def load(c, path):
    await c.call("loadImage", [str(path)])
    events = await c.events_until({"image-loaded", "image-load-error"})
    assert events[-1][0] == "image-loaded", events


async def process(c, out, p, image="ignored.png"):
    reply = await c.call("processImage", {"image_path": image, "output_path": str(out), "parameters": p})
    assert reply["result"] is None
    return await c.events_until({"image-stats", "processing-error"}, timeout=600)


def check_job(out, events, p):
    """Checks the event sequence and everything in the container against each other."""
    assert events[-1][0] == "image-stats", events
    steps = [(d["progress_int"], d["progress_msg"]) for t, d in events if t == "image-processing"]
    stats = events[-1][1]
    n = len(stats)
    expected = [(0, "start_slicing")]
    expected += [(int(s / n * 95), f"slicing_swath_{s + 1}_{n}") for s in range(1, n)]
    expected += [(95, "packaging"), (100, "finished")]
    assert steps == expected

    ordered, files, index_size = read_container(out)
    assert [e[0] for e in ordered] == ["metadata.json", "H0.bmp", "H1.bmp", "H2.bmp", "H3.bmp"]
    assert ordered[0][1] == 17
    assert index_size == 178
    text = files["metadata.json"].decode()
    meta = json.loads(text)
    assert list(meta) == ["uuid", "timestamp", "version", "filetype", "filename", "width", "height",
                          "x_dpi", "y_dpi", "pass_count", "swath_count", "bitsize", "bidirectional",
                          "swaths", "engine_metadata"]
    assert " " not in text and "\n" not in text
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", meta["uuid"])
    assert meta["filename"] == os.path.basename(out)
    assert meta["pass_count"] == p["general"]["passes"]
    assert meta["bidirectional"] == p["general"]["bidirectional"]
    assert meta["engine_metadata"] == {"build_id": "000", "version": "0.6.5"}
    assert meta["swath_count"] == n
    assert [s["ink_counts"] for s in meta["swaths"]] == [s["ink_counts"] for s in stats]

    for ink, head in enumerate(HEAD_OF_INK):
        images = bmp_images(files[head])
        assert len(images) == n
        for s, (header, pixels) in enumerate(images):
            assert len(header) == 62
            assert popcount(pixels) == meta["swaths"][s]["ink_counts"][ink], (head, s)
    return meta


@pytest.mark.parametrize("mode", ["RGB", "RGBA", "CMYK"])
def test_single_pass_job_per_colour_type(daemon, tmp_path, mode):
    src = make_image(tmp_path / ("in.tif" if mode == "CMYK" else "in.png"), mode)
    out = tmp_path / "job.zv"

    async def scenario():
        c = await Client.connect()
        await c.subscribe()
        await load(c, src)
        events = await process(c, out, params())
        meta = check_job(out, events, params())
        assert meta["width"] == 300 and meta["height"] == 140
        assert sum(sum(s["ink_counts"]) for s in meta["swaths"]) > 0
        await c.close()

    run(scenario())


@pytest.mark.parametrize(
    "p",
    [
        params(passes=2),
        params(passes=4, bidirectional=True, voffset=-3),
        params(passes=2, offsets=(0, 5, -7, 2), bidirectional=True, voffset=4),
        params(no_filter=1),
        params(no_filter=2, intensities=(50, 150, -20, 0)),
        params(dpi=740, vdpi=185),
    ],
    ids=["2-pass", "4-pass-bidi", "offsets", "no_filter-1", "no_filter-2", "dpi"],
)
def test_jobs_with_settings(daemon, tmp_path, p):
    src = make_image(tmp_path / "in.png", "RGB", size=(200, 90))
    out = tmp_path / "job.zv"

    async def scenario():
        c = await Client.connect()
        await c.subscribe()
        await load(c, src)
        events = await process(c, out, p)
        meta = check_job(out, events, p)
        if p["intensities"]["black"] == 0:
            assert all(s["ink_counts"][3] == 0 for s in meta["swaths"])
        await c.close()

    run(scenario())


def test_failures_leave_no_file_and_the_next_job_succeeds(daemon, tmp_path):
    src = make_image(tmp_path / "in.png", "RGB", size=(64, 32))

    async def scenario():
        c = await Client.connect()
        await c.subscribe()
        await load(c, src)
        missing = tmp_path / "nope" / "job.zv"
        events = await process(c, missing, params())
        assert events[-1][0] == "processing-error"
        assert list(events[-1][1]["runtimeError"]) == ["IoError"]
        assert [t for t, _ in events].count("processing-error") == 1
        assert not missing.parent.exists()

        # A late progress step of the failed job before may still arrive: the progress thread
        # runs on its own and is not ordered against the job's error event.
        events = [e for e in await process(c, tmp_path / "x.zv", params(passes=3))
                  if e[0] != "image-processing"]
        assert events == [("processing-error",
                           {"runtimeError": {"InvalidParameters": events[0][1]["runtimeError"]["InvalidParameters"]}})]
        assert "passes" in events[0][1]["runtimeError"]["InvalidParameters"]

        events = await process(c, tmp_path / "x.zv", params(icc=True, profiles=("/no/such.icc", "")))
        assert events[-1][0] == "processing-error"
        assert events[-1][1]["iccError"]["profileLoadFailed"][0] == "source"

        good = tmp_path / "good.zv"
        check_job(good, await process(c, good, params()), params())
        assert sorted(os.listdir(tmp_path)) == ["engine.log", "good.zv", "in.png"]
        await c.close()

    run(scenario())


def test_get_version_answers_while_a_job_runs(daemon, tmp_path):
    src = make_image(tmp_path / "in.png", "RGB", size=(600, 400))
    out = tmp_path / "job.zv"

    async def scenario():
        c = await Client.connect()
        other = await Client.connect()
        await c.subscribe()
        await load(c, src)
        await c.call("processImage", ["x", str(out), params(passes=4, dpi=1480, vdpi=1480)])
        assert (await other.call("getVersion", timeout=2))["result"] == "0.6.5"
        events = await c.events_until({"image-stats", "processing-error"}, timeout=600)
        assert events[-1][0] == "image-stats"
        await c.close()
        await other.close()

    run(scenario())


@pytest.mark.parametrize("options", ["size=64k", "ro"], ids=["full", "read-only"])
def test_unwritable_output_directory(daemon, tmp_path, options):
    mount_point = tmp_path / "mnt"
    with mounted_tmpfs(mount_point, options):
        src = make_image(tmp_path / "in.png", "RGB", size=(800, 600))

        async def scenario():
            c = await Client.connect()
            await c.subscribe()
            await load(c, src)
            events = await process(c, mount_point / "job.zv", params(passes=2))
            assert [t for t, _ in events].count("processing-error") == 1
            assert events[-1][0] == "processing-error"
            assert list(events[-1][1]["runtimeError"]) == ["IoError"], events[-1]
            assert os.listdir(mount_point) == []
            good = tmp_path / "good.zv"
            check_job(good, await process(c, good, params()), params())
            await c.close()

        run(scenario())
