"""The daemon's memory budget (ENGINE_MEMORY_BUDGET): a load, a thumbnail or a print job whose
estimated peak does not fit beside what the daemon holds is refused before it allocates, with
{"runtimeError": {"MemoryBudgetExceeded": "needs N bytes, budget M (ENGINE_MEMORY_BUDGET)"}},
and the daemon's peak memory, its children's included, stays within the budget for the work it
takes on. Peaks are read from /proc: the daemon's VmHWM, and the resident memory of the daemon
and its child processes sampled while the work runs."""
import asyncio
import os
import re
import struct
import threading

import pytest
from PIL import Image

from conftest import Client, run, write_figures
from test_processing import check_job, params, process

MIB = 1 << 20
BUDGET_ERROR = re.compile(r"needs (\d+) bytes, budget (\d+) \(ENGINE_MEMORY_BUDGET\)")


def kib_field(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return 0


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


class PeakSampler:
    """Samples the resident memory of a process and its children together every few
    milliseconds on a thread of its own; `peak` is the largest sum seen."""

    def __init__(self, pid):
        self.pid, self.peak, self._stop = pid, 0, threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            total = 0
            for p in [self.pid, *children(self.pid)]:
                try:
                    total += kib_field(p, "VmRSS")
                except OSError:
                    pass  # a child that just ended
            self.peak = max(self.peak, total)
            self._stop.wait(0.005)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


def sparse_bigtiff(path, width, height):
    """An uncompressed RGB BigTIFF of width × height whose strips all lie in one sparse file of the
    full decoded size: nothing in the file tells a reader that the pixels are not there."""
    rows_per_strip = 64
    strips = (height + rows_per_strip - 1) // rows_per_strip
    strip_bytes = rows_per_strip * width * 3
    data_at = 1 << 20
    entries = [  # tag, type (3 SHORT, 4 LONG, 16 LONG8), count, value or offset
        (256, 4, 1, width), (257, 4, 1, height), (258, 3, 3, None), (259, 3, 1, 1),
        (262, 3, 1, 2), (273, 16, strips, None), (277, 3, 1, 3), (278, 4, 1, rows_per_strip),
        (279, 16, strips, None), (284, 3, 1, 1),
    ]
    ifd_at = 16
    arrays_at = ifd_at + 8 + 20 * len(entries) + 8
    offsets_at, counts_at = arrays_at, arrays_at + 8 * strips
    ifd = struct.pack("<Q", len(entries))
    for tag, kind, count, value in entries:
        if tag == 258:
            ifd += struct.pack("<HHQ", tag, kind, count) + struct.pack("<3HH", 8, 8, 8, 0)
        elif tag in (273, 279):
            ifd += struct.pack("<HHQQ", tag, kind, count, offsets_at if tag == 273 else counts_at)
        else:
            ifd += struct.pack("<HHQQ", tag, kind, count, value)
    ifd += struct.pack("<Q", 0)
    offsets = b"".join(struct.pack("<Q", data_at + i * strip_bytes) for i in range(strips))
    counts = b"".join(struct.pack("<Q", min(strip_bytes, (height - i * rows_per_strip) * width * 3))
                      for i in range(strips))
    with open(path, "wb") as f:
        f.write(b"II+\x00" + struct.pack("<HHQ", 8, 0, ifd_at) + ifd + offsets + counts)
        f.truncate(data_at + width * height * 3)
    return path


def photo(path, size):
    """A smooth picture of `size`, saved by Pillow in the format its suffix names."""
    small = Image.new("RGB", (16, 12))
    small.putdata([((x * 53 + y * 31) % 256, (x * 17) % 256, (y * 41) % 256)
                   for y in range(12) for x in range(16)])
    small.resize(size, Image.BICUBIC).save(path)
    return path


async def connect():
    c = await Client.connect()
    await c.subscribe()
    return c


async def job(c, method, params_, final):
    reply = await c.call(method, params_)
    assert reply["result"] is None, reply
    return await c.events_until(final, timeout=600)


def budget_refusal(events):
    """The (needs, budget) of a MemoryBudgetExceeded error event."""
    kind, data = events[-1]
    assert kind.endswith("-error"), events
    match = BUDGET_ERROR.fullmatch(data["runtimeError"]["MemoryBudgetExceeded"])
    assert match, data
    return int(match.group(1)), int(match.group(2))


def test_huge_images_and_thumbnails_are_refused_before_they_allocate(start_daemon, tmp_path):
    budget = 1 << 30
    engine = start_daemon({"ENGINE_MEMORY_BUDGET": "1G"})
    huge = sparse_bigtiff(tmp_path / "huge.tif", 80000, 80000)  # 19.2 GB decoded
    picture = photo(tmp_path / "picture.png", (2000, 1500))

    async def scenario():
        c = await connect()
        refused_load = await job(c, "loadImage", [str(huge)], {"image-loaded", "image-load-error"})
        loaded = await job(c, "loadImage", [str(picture)], {"image-loaded", "image-load-error"})
        assert loaded[-1][0] == "image-loaded", loaded
        # 20,000 × 15,000 pixels: gigabytes for the frame, the planes and the encoder.
        refused_thumbnail = await job(c, "generateThumbnail", [20000],
                                      {"thumbnail-done", "thumbnail-error"})
        # The daemon goes on: a small thumbnail of the same image is made.
        small = await job(c, "generateThumbnail", [128], {"thumbnail-done", "thumbnail-error"})
        assert small[-1][0] == "thumbnail-done", small
        return refused_load, refused_thumbnail

    refused_load, refused_thumbnail = run(scenario())
    needs, said = budget_refusal(refused_load)
    assert said == budget and needs >= 80000 * 80000 * 3
    needs, said = budget_refusal(refused_thumbnail)
    assert said == budget and needs >= 20000 * 15000 * 8
    peak = kib_field(engine.proc.pid, "VmHWM")
    assert peak < budget
    write_figures("memory_budget_refusals", {"budget": budget, "daemon_peak_bytes": peak,
                                             "load_needs": budget_refusal(refused_load)[0],
                                             "thumbnail_needs": needs})


def daemon_held_after_load(start_daemon, picture):
    """The resident memory of a daemon (with no budget to speak of) once `picture` is loaded."""
    engine = start_daemon()

    async def scenario():
        c = await connect()
        loaded = await job(c, "loadImage", [str(picture)], {"image-loaded", "image-load-error"})
        assert loaded[-1][0] == "image-loaded", loaded
    run(scenario())
    held = kib_field(engine.proc.pid, "VmRSS")
    engine.stop()
    return held


def test_work_that_fits_stays_within_the_budget_and_work_that_does_not_is_refused(start_daemon,
                                                                                  tmp_path):
    picture = photo(tmp_path / "picture.tif", (3000, 2000))  # 18 MB of pixels
    held = daemon_held_after_load(start_daemon, picture)
    # Room for the image and a thumbnail beside it, not for a print job (whose colour table alone
    # may take 66 MiB), then room for the job too.
    tight, roomy = held + 60 * MIB, held + 400 * MIB
    figures = {}
    for budget in (tight, roomy):
        engine = start_daemon({"ENGINE_MEMORY_BUDGET": str(budget)})
        out = tmp_path / f"job-{budget}.zv"
        p = params(passes=2, dpi=740, vdpi=740)

        async def scenario():
            c = await connect()
            with PeakSampler(engine.proc.pid) as sampled:
                loaded = await job(c, "loadImage", [str(picture)],
                                   {"image-loaded", "image-load-error"})
                thumbnail = await job(c, "generateThumbnail", [512],
                                      {"thumbnail-done", "thumbnail-error"})
                processed = await process(c, out, p)
            return loaded, thumbnail, processed, sampled.peak

        loaded, thumbnail, processed, sampled_peak = run(scenario())
        assert loaded[-1][0] == "image-loaded", loaded
        assert thumbnail[-1][0] == "thumbnail-done", thumbnail
        if budget == tight:
            needs, said = budget_refusal(processed)
            assert said == budget and needs > budget
            assert [kind for kind, _ in processed] == ["processing-error"]
            assert not out.exists()
        else:
            check_job(out, processed, p)
        peak = kib_field(engine.proc.pid, "VmHWM")
        assert peak <= budget and sampled_peak <= budget, (peak, sampled_peak, budget)
        figures["tight" if budget == tight else "roomy"] = {
            "budget": budget, "daemon_peak_bytes": peak, "sampled_peak_with_children": sampled_peak}
        engine.stop()
    write_figures("memory_budget_peaks", figures)


@pytest.mark.parametrize("setting", ["lots", "0", "1.5G"])
def test_an_unreadable_setting_is_warned_about_and_the_default_used(start_daemon, setting):
    engine = start_daemon({"ENGINE_MEMORY_BUDGET": setting})
    log = engine.log()
    assert f'ENGINE_MEMORY_BUDGET="{setting}" is not a size' in log, log
    match = re.search(r"Memory budget: (\d+) bytes \(([^)]*)\)", log)
    assert match and match.group(2) in ("the cgroup's memory.max", "half of physical memory"), log
