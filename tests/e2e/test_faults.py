"""Faults around a job: the scratch directory's file system full, read-only or missing, the
output directory vanishing mid-job, the output's file system too small for the finished frames,
the image file removed, truncated or replaced while it
loads, profile paths that are a directory or a FIFO, and the daemon killed mid-job.

Each orderly failure ends its job with exactly one error event, leaves no scratch directory and
no output behind, damages nothing written before (a container from an earlier job keeps its
bytes), and the next job works. Every daemon here gets a scratch directory of its own (TMPDIR)
so that what a job leaves behind can be seen. The tests run as root, which ignores permission
bits: unwritable places are read-only or tiny tmpfs mounts."""
import asyncio
import contextlib
import os
import re
import shutil
import signal
import subprocess
import time

import pytest
from PIL import Image, ImageCms

from conftest import Client, mounted_tmpfs, run
from test_processing import check_job, load, make_image, params

FINAL = {"image-stats", "processing-error"}


def start(start_daemon, scratch):
    scratch.mkdir(exist_ok=True)
    return start_daemon({"TMPDIR": str(scratch)})


async def connect_and_load(path):
    c = await Client.connect()
    await c.subscribe()
    await load(c, path)
    return c


async def job(c, out, p=None, timeout=600):
    reply = await c.call("processImage", ["in.png", str(out), p or params()])
    assert reply["result"] is None, reply
    return await c.events_until(FINAL, timeout=timeout)


def one_error(events):
    """The error value of a job that ended with exactly one processing-error."""
    kinds = [t for t, _ in events]
    assert kinds.count("processing-error") == 1 and kinds[-1] == "processing-error", events
    assert "image-stats" not in kinds, events
    return events[-1][1]


def no_scratch_left(scratch):
    """After a successful job the scratch directory goes when the engine releases the job,
    just after the last event; after a failure it is gone before the error event."""
    deadline = time.time() + 10
    while os.listdir(scratch) and time.time() < deadline:
        time.sleep(0.05)
    return os.listdir(scratch) == []


async def good_job(c, out, p=None):
    p = p or params()
    check_job(out, await job(c, out, p), p)
    return out.read_bytes()


@pytest.mark.parametrize("fault", ["full", "read-only", "missing"])
def test_scratch_directory_faults(start_daemon, tmp_path, fault):
    small = make_image(tmp_path / "small.png", "RGB", size=(64, 32))
    large = make_image(tmp_path / "large.png", "RGB", size=(800, 600))
    scratch = tmp_path / "scratch"  # TMPDIR: tiny, read-only, or not there at all
    mount = (contextlib.nullcontext() if fault == "missing"
             else mounted_tmpfs(scratch, "size=96k" if fault == "full" else "ro"))
    with mount:
        start_daemon({"TMPDIR": str(scratch)})

        async def scenario():
            c = await connect_and_load(small)
            earlier = tmp_path / "earlier.zv"
            if fault == "full":
                before = await good_job(c, earlier)  # a small job fits; the large one does not
                await load(c, large)
            else:
                earlier.write_bytes(b"an earlier file")
                before = earlier.read_bytes()
            failed = tmp_path / "failed.zv"
            # The full scratch space takes the large image's frames at 1480 dpi even at LZ4's
            # best ratio: only the frames go to scratch, the head files are never written.
            p = params(passes=2, dpi=1480, vdpi=1480) if fault == "full" else params(passes=2)
            error = one_error(await job(c, failed, p))
            if fault == "full":
                # Refused before any work: its frames alone cannot fit.
                text = error["runtimeError"]["IoError"]
                assert text.startswith(f"{scratch}: the job needs at least "), text
                assert text.endswith(" are free"), text
            else:
                assert list(error["runtimeError"]) == ["TempdirCreationFailed"], error
            assert not failed.exists()
            assert earlier.read_bytes() == before
            # Once the scratch space is usable again, the next job works.
            if fault == "missing":
                scratch.mkdir()
            else:
                assert os.listdir(scratch) == []  # no scratch directory stays behind
            if fault == "read-only":
                subprocess.run(["mount", "-o", "remount,rw", str(scratch)], check=True)
            await load(c, small)
            await good_job(c, tmp_path / "next.zv")
            assert no_scratch_left(scratch)
            await c.close()

        run(scenario())


def slicing_swath(event):
    """(swath number, swath count) of a slicing step, or None for another event."""
    kind, data = event
    if kind != "image-processing" or not data["progress_msg"].startswith("slicing_swath_"):
        return None
    number, count = data["progress_msg"][len("slicing_swath_"):].split("_")
    return int(number), int(count)


@pytest.mark.parametrize("fault", ["removed", "moved-away"])
def test_output_directory_vanishes_mid_job(start_daemon, tmp_path, fault):
    """The job holds its output directory from the preflight and looks at it before every
    swath: removed or moved away mid-slicing, the job ends within a few swaths, long before its
    last one, with the output path and the directory in the error."""
    src = make_image(tmp_path / "in.png", "RGB", size=(600, 400))
    scratch = tmp_path / "scratch"
    start(start_daemon, scratch)
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    out = out_dir / "job.zv"
    moved = tmp_path / "moved"

    async def scenario():
        c = await connect_and_load(src)
        earlier = await good_job(c, tmp_path / "earlier.zv")
        await c.call("processImage", ["in.png", str(out), params(passes=4, dpi=1480, vdpi=1480)])
        first = await c.next_event(timeout=120)
        assert first["result"]["event_data"] == {"progress_msg": "start_slicing", "progress_int": 0}
        # Wait until the job is slicing, then take the directory away.
        while True:
            event = await c.next_event(timeout=120)
            step = slicing_swath((event["result"]["event_type"], event["result"]["event_data"]))
            if step:
                break
        seen, count = step
        if fault == "removed":
            shutil.rmtree(out_dir)
        else:
            os.rename(out_dir, moved)
        events = await c.events_until(FINAL, timeout=600)
        error = one_error(events)
        why = "was removed" if fault == "removed" else "was moved away"
        assert error == {"runtimeError": {
            "IoError": f"{out}: the directory {out_dir} {why} while the job ran"}}, error
        # Ended mid-slicing: no packaging, and no swath far past the one seen at the removal.
        steps = [e[1]["progress_msg"] for e in events if e[0] == "image-processing"]
        assert "packaging" not in steps and "finished" not in steps, steps
        last = max([seen] + [s[0] for s in map(slicing_swath, events) if s])
        print(f"{fault}: {count} swaths; removed after swath {seen} began, ended by swath {last}")
        assert count >= 60 and last < count // 2, (seen, last, count)
        assert not out_dir.exists()
        assert fault == "removed" or os.listdir(moved) == []
        assert os.listdir(scratch) == []
        assert (tmp_path / "earlier.zv").read_bytes() == earlier
        await good_job(c, tmp_path / "next.zv")
        await c.close()

    run(scenario())


def test_output_file_system_too_small_for_the_frames(start_daemon, tmp_path):
    """The job passes the preflight (its frames' least size fits) but its frames, once made, do
    not fit in the output's file system: the job ends before the container is written, with the
    output path, what the container needs and what is free; the file system is left as it was."""
    small = make_image(tmp_path / "small.png", "RGB", size=(64, 32))
    noise = tmp_path / "noise.png"
    Image.merge("RGB", [Image.effect_noise((800, 600), 120 + i) for i in range(3)]).save(noise)
    scratch = tmp_path / "scratch"
    start(start_daemon, scratch)
    with mounted_tmpfs(tmp_path / "small-fs", "size=256k") as mount:
        out = mount / "job.zv"

        async def scenario():
            c = await connect_and_load(small)
            earlier = await good_job(c, out)  # a small job fits
            await load(c, noise)
            free = os.statvfs(mount)
            events = await job(c, out, params(passes=2))
            error = one_error(events)
            text = error["runtimeError"]["IoError"]
            match = re.fullmatch(re.escape(str(out)) +
                                 r": the container needs at least (\d+) bytes, only (\d+) are free",
                                 text)
            assert match, text
            needed, available = int(match[1]), int(match[2])
            assert needed > available == free.f_bavail * free.f_frsize, (needed, available, free)
            # The whole job ran: the room is checked once the frames exist.
            steps = [e[1]["progress_msg"] for e in events if e[0] == "image-processing"]
            assert steps[-1] == "packaging", steps
            print(f"frames of {needed} bytes refused, {available} free")
            assert os.statvfs(mount).f_bavail == free.f_bavail
            assert os.listdir(mount) == ["job.zv"]
            assert out.read_bytes() == earlier
            assert os.listdir(scratch) == []
            await load(c, small)
            await good_job(c, mount / "next.zv")
            await c.close()

        run(scenario())


@pytest.fixture(scope="module")
def large_images(tmp_path_factory):
    """A 3000 × 2000 noise image as an uncompressed TIFF and an uncompressed PNG (tens of
    megabytes, so that a load takes long enough to be interfered with)."""
    base = tmp_path_factory.mktemp("large")
    noise = Image.effect_noise((3000, 2000), 80)
    image = Image.merge("RGB", (noise, noise.transpose(Image.FLIP_LEFT_RIGHT),
                                noise.transpose(Image.FLIP_TOP_BOTTOM)))
    image.save(base / "large.tif")
    image.save(base / "large.png", compress_level=0)
    return base


@pytest.mark.parametrize("fault", ["removed", "truncated", "replaced"])
@pytest.mark.parametrize("extension", ["tif", "png"])
def test_image_file_changes_while_it_loads(start_daemon, tmp_path, large_images, fault, extension):
    small = make_image(tmp_path / "small.png", "RGB", size=(64, 32))
    other = make_image(tmp_path / f"other.{extension}", "RGB", size=(40, 20))
    scratch = tmp_path / "scratch"
    start(start_daemon, scratch)
    path = tmp_path / f"image.{extension}"
    outcomes = []

    async def scenario():
        c = await connect_and_load(small)
        for delay in (0, 0.02, 0.08):
            shutil.copy(large_images / f"large.{extension}", path)
            await c.call("loadImage", [str(path)])
            assert (await c.next_event())["result"]["event_type"] == "image-loading"
            await asyncio.sleep(delay)
            if fault == "removed":
                path.unlink()
            elif fault == "truncated":
                with open(path, "r+b") as f:
                    f.truncate(os.path.getsize(path) // 3)
            else:
                tmp = path.with_suffix(".new")
                shutil.copy(other, tmp)
                os.rename(tmp, path)
            events = await c.events_until({"image-loaded", "image-load-error"}, timeout=60)
            assert [t for t, _ in events] in (["image-loaded"], ["image-load-error"]), events
            kind, data = events[-1]
            outcomes.append(kind)
            # The image in use is the large one (the load won the race), the replacement, or,
            # after an error, still the earlier one.
            if kind == "image-loaded":
                assert (data["width"], data["height"]) in ((3000, 2000), (40, 20)), data
                expected = data["width"]
            else:
                assert list(data["loadError"])[0] in ("Io", "Decoding"), data
                expected = 64
            out = tmp_path / "check.zv"
            if expected == 3000:
                await load(c, small)  # a job on the large image would take too long here
                expected = 64
            p = params()
            events = await job(c, out, p)
            assert check_job(out, events, p)["width"] == expected
            out.unlink()
        await c.close()

    run(scenario())
    assert no_scratch_left(scratch)
    print(f"{fault} {extension}: {outcomes}")


@pytest.mark.parametrize("role", ["source", "device"])
@pytest.mark.parametrize("kind", ["directory", "fifo"])
def test_profile_path_that_is_not_a_file(start_daemon, tmp_path, role, kind):
    src = make_image(tmp_path / "in.png", "RGB", size=(64, 32))
    scratch = tmp_path / "scratch"
    start(start_daemon, scratch)
    odd = tmp_path / "profile.icc"
    if kind == "directory":
        odd.mkdir()
    else:
        os.mkfifo(odd)  # nobody ever writes to it: reading it must not wait for a writer
    # The other profile is a good one: Little CMS's sRGB, written by Pillow.
    srgb = tmp_path / "srgb.icc"
    srgb.write_bytes(ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB")).tobytes())
    profiles = (str(odd), str(srgb)) if role == "source" else (str(srgb), str(odd))

    async def scenario():
        c = await connect_and_load(src)
        out = tmp_path / "job.zv"
        error = one_error(await job(c, out, params(icc=True, profiles=profiles), timeout=30))
        failed_role, text = error["iccError"]["profileLoadFailed"]
        assert failed_role == role
        if kind == "directory":
            assert text == "Is a directory (os error 21)"
        assert not out.exists()
        assert os.listdir(scratch) == []
        await good_job(c, tmp_path / "next.zv")
        await c.close()

    run(scenario())


@pytest.mark.parametrize("moment", ["slicing", "packaging"])
def test_daemon_killed_mid_job_leaves_no_partial_container(start_daemon, tmp_path, moment):
    src = make_image(tmp_path / "in.png", "RGB", size=(600, 400))
    scratch = tmp_path / "scratch"
    daemon = start(start_daemon, scratch)
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    out = out_dir / "job.zv"

    async def first_run():
        c = await connect_and_load(src)
        earlier = await good_job(c, out)  # the job below writes over this container
        await c.call("processImage", ["in.png", str(out), params(passes=4, dpi=1480, vdpi=1480)])
        while True:
            event = (await c.next_event(timeout=600))["result"]
            assert event["event_type"] == "image-processing", event
            msg = event["event_data"]["progress_msg"]
            if (moment == "slicing" and msg.startswith("slicing_swath_")) or msg == "packaging":
                daemon.proc.send_signal(signal.SIGKILL)
                break
        return earlier

    earlier = run(first_run())
    daemon.proc.wait()
    # Nothing new at the output path: the earlier container, whole, and nothing beside it.
    assert os.listdir(out_dir) == ["job.zv"]
    assert out.read_bytes() == earlier
    start(start_daemon, scratch)

    async def second_run():
        c = await connect_and_load(src)
        await good_job(c, out_dir / "next.zv")
        await c.close()

    run(second_run())
