"""Stopping work through the running daemon: cancelProcessing in each stage of each job kind,
queued jobs dropped in order, one client never stopping another's work, the per-connection job
limit, the preflight refusals before any work, SIGTERM, SIGINT and SIGHUP mid-job, and the scratch
directories a killed daemon left behind.

Every daemon here gets a scratch directory of its own (TMPDIR) so that what a job leaves behind
can be seen. A stopped job ends with its one error event {"runtimeError": "Cancelled"}."""
import asyncio
import fcntl
import json
import os
import signal
import socket
import subprocess
import time

import pytest
import websockets
from PIL import Image

from conftest import URL, Client, mounted_tmpfs, run
from test_processing import check_job, load, make_image, params, process

CANCELLED = {"runtimeError": "Cancelled"}
FINAL_PROCESSING = {"image-stats", "processing-error"}
ERRORS = {"image-load-error", "thumbnail-error", "processing-error"}
# A job that runs for many seconds on two cores: a 1200 × 800 picture at 2960 dpi in 4 passes.
LONG_JOB = params(passes=4, dpi=2960, vdpi=2960)


@pytest.fixture
def scratch(tmp_path):
    path = tmp_path / "scratch"
    path.mkdir()
    return path


@pytest.fixture
def engine(start_daemon, scratch):
    return start_daemon({"TMPDIR": str(scratch)})


def noisy_image(path, size):
    """Noise compresses badly, so the file is large and slow to load and to thumbnail."""
    Image.frombytes("RGB", size, os.urandom(size[0] * size[1] * 3)).save(path)
    return path


async def subscribed():
    c = await Client.connect()
    await c.subscribe()
    return c


async def wait_for_progress(c, message_prefix, timeout=120):
    while True:
        event = (await c.next_event(timeout=timeout))["result"]
        assert event["event_type"] == "image-processing", event
        if event["event_data"]["progress_msg"].startswith(message_prefix):
            return


def wait_until_empty(path, timeout=5):
    deadline = time.time() + timeout
    while os.listdir(path) and time.time() < deadline:
        time.sleep(0.05)
    return os.listdir(path)


async def long_job_over_an_earlier_container(tmp_path):
    """A subscribed client with a 1200 × 800 picture loaded, a container at tmp_path/job.zv from a
    small job, and the long job started over it, writing to the same path; returns the client,
    the output path and the earlier container's bytes."""
    src = make_image(tmp_path / "in.png", "RGB", size=(1200, 800))
    out = tmp_path / "job.zv"
    c = await subscribed()
    await load(c, src)
    check_job(out, await process(c, out, params()), params())
    earlier = out.read_bytes()
    assert (await c.call("processImage", ["in.png", str(out), LONG_JOB]))["result"] is None
    return c, out, earlier


@pytest.mark.parametrize("stage", ["at-once", "start_slicing", "slicing_swath_"])
def test_cancel_a_processing_job(engine, tmp_path, scratch, stage):
    async def scenario():
        c, out, earlier = await long_job_over_an_earlier_container(tmp_path)
        if stage != "at-once":
            await wait_for_progress(c, stage)
        asked = time.time()
        assert await c.result("cancelProcessing") is True
        events = await c.events_until(FINAL_PROCESSING, timeout=10)
        took = time.time() - asked
        assert events[-1] == ("processing-error", CANCELLED), events
        assert [t for t, _ in events].count("processing-error") == 1
        assert took < 3, f"the job took {took:.2f} s to stop"
        # No output: the earlier container is whole, nothing beside it, no scratch left.
        assert out.read_bytes() == earlier
        assert sorted(os.listdir(tmp_path)) == sorted(["engine0.log", "in.png", "job.zv", "scratch"])
        assert wait_until_empty(scratch) == []
        # Nothing is left to cancel, and the next job works.
        assert await c.result("cancelProcessing") is False
        check_job(tmp_path / "next.zv", await process(c, tmp_path / "next.zv", params()), params())
        await c.close()

    run(scenario())


@pytest.mark.parametrize("stage,layout", [
    ("queued", "-r 64"),
    ("running", "-r 64"),
    # One strip for each plane, 48 MB each: read in pieces of 4 MiB, a stop is seen between them.
    ("running", "-p separate -r 6000"),
])
def test_cancel_a_load_keeps_the_earlier_image(engine, tmp_path, stage, layout):
    first = make_image(tmp_path / "first.png", "RGB", size=(64, 32))
    # 144 MB, uncompressed, in strips of 64 rows as most writers make them (a load stops at the
    # next strip), or in one strip a plane.
    noisy_image(tmp_path / "one-strip.tif", (8000, 6000))
    big = tmp_path / "big.tif"
    subprocess.run(["tiffcp", "-c", "none", *layout.split(), str(tmp_path / "one-strip.tif"),
                    str(big)], check=True)

    async def thumbnail(c):
        await c.call("generateThumbnail", [32])
        return await c.events_until({"thumbnail-done", "thumbnail-error"}, timeout=60)

    async def scenario():
        c = await subscribed()
        await load(c, first)
        kept = await thumbnail(c)
        other = await Client.connect()
        if stage == "queued":
            # Another client's long job runs first; the load waits behind it.
            await other.call("processImage", ["x", str(tmp_path / "long.zv"), LONG_JOB])
        await c.call("loadImage", [str(big)])
        if stage == "running":
            assert (await c.next_event())["result"]["event_type"] == "image-loading"
        asked = time.time()
        assert await c.result("cancelProcessing") is True
        events = await c.events_until({"image-loaded", "image-load-error"}, timeout=10)
        took = time.time() - asked
        assert took < 3
        assert events[-1] == ("image-load-error", CANCELLED), events
        print(f"load of 8000 x 6000 (tiffcp {layout}) cancelled while {stage}: Cancelled "
              f"{took * 1000:.0f} ms after the request")
        if stage == "queued":
            assert await other.result("cancelProcessing") is True
            await c.events_until(FINAL_PROCESSING, timeout=10)
        # The earlier image is still the loaded one, and its last thumbnail is sent again.
        assert await thumbnail(c) == kept
        assert engine.log().count("Thumbnail of width 32 sent again") == 1
        # A job prints 64 dots across.
        out = tmp_path / "after.zv"
        meta = check_job(out, await process(c, out, params()), params())
        assert meta["width"] == 64
        await c.close()
        await other.close()

    run(scenario())


def test_cancel_a_thumbnail_then_make_one(engine, tmp_path):
    big = noisy_image(tmp_path / "big.png", (4000, 3000))

    async def thumbnail(c, width):
        await c.call("generateThumbnail", [width])
        return await c.events_until({"thumbnail-done", "thumbnail-error"}, timeout=300)

    async def scenario():
        c = await subscribed()
        await load(c, big)
        kept = await thumbnail(c, 48)
        assert kept[-1][0] == "thumbnail-done", kept
        await c.call("generateThumbnail", [256])  # some seconds of encoding
        assert (await c.next_event())["result"]["event_type"] == "thumbnail-processing"
        await asyncio.sleep(1.5)  # into the encoder
        asked = time.time()
        assert await c.result("cancelProcessing") is True
        events = await c.events_until({"thumbnail-done", "thumbnail-error"}, timeout=10)
        assert time.time() - asked < 3
        assert events == [("thumbnail-error", CANCELLED)], events
        # The stopped thumbnail leaves the last one made kept: sent again without an encode.
        assert await thumbnail(c, 48) == kept
        assert engine.log().count("Thumbnail of width 48 sent again") == 1
        # Nothing is left of the stopped encode; the next thumbnail is made at once.
        events = await thumbnail(c, 64)
        assert events[-1][0] == "thumbnail-done", events
        assert events[-1][1]["thumbnail"].startswith("data:image/avif;base64,")
        await c.close()

    run(scenario())


def encoder_processes(daemon_pid):
    """The daemon's child processes (its thumbnail encoders), zombies included: {pid: state}."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue  # ended meanwhile
        state, ppid = stat[stat.rindex(")") + 2:].split()[:2]
        if int(ppid) == daemon_pid:
            children[int(entry)] = state
    return children


def peak_resident_mib(pid):
    """The peak resident size of a running process (VmHWM), or None once it is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        return None


async def wait_for_encoder(daemon, timeout=120):
    """The pid of the daemon's encoder process, once it runs."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        children = encoder_processes(daemon.proc.pid)
        if children:
            assert len(children) == 1, children
            return next(iter(children))
        await asyncio.sleep(0.02)
    raise AssertionError("no encoder process started")


@pytest.fixture(scope="module")
def large_noisy_image(tmp_path_factory):
    """A 4000 × 3000 picture of noise: its 1024-pixel thumbnail takes rav1e a minute or more."""
    return noisy_image(tmp_path_factory.mktemp("large") / "noise.png", (4000, 3000))


def test_a_cancelled_large_thumbnail_leaves_no_encoder_behind(engine, large_noisy_image):
    """A 1024-pixel thumbnail of a large noisy picture cancelled while rav1e encodes it: its encoder
    process is killed and reaped before the Cancelled event, and a small thumbnail right after is
    made at once. (Before, the abandoned encode ran to its end, and the next thumbnail waited a
    minute or more for it.)"""
    async def thumbnail(c, width):
        await c.call("generateThumbnail", [width])
        return await c.events_until({"thumbnail-done", "thumbnail-error"}, timeout=300)

    async def scenario():
        c = await subscribed()
        await load(c, large_noisy_image)
        await c.call("generateThumbnail", [1024])
        assert (await c.next_event())["result"]["event_type"] == "thumbnail-processing"
        encoder = await wait_for_encoder(engine)
        await asyncio.sleep(1)  # into rav1e's encoding
        resident = peak_resident_mib(encoder)
        asked = time.time()
        assert await c.result("cancelProcessing") is True
        events = await c.events_until({"thumbnail-done", "thumbnail-error"}, timeout=10)
        stopped = time.time() - asked
        assert events == [("thumbnail-error", CANCELLED)], events
        # Gone before the event: killed and reaped, no zombie, nothing else running.
        assert encoder_processes(engine.proc.pid) == {}
        assert not os.path.exists(f"/proc/{encoder}")

        asked = time.time()
        events = await thumbnail(c, 64)
        took = time.time() - asked
        assert [kind for kind, _ in events] == ["thumbnail-processing", "thumbnail-done"], events
        assert events[-1][1]["thumbnail"].startswith("data:image/avif;base64,")
        assert encoder_processes(engine.proc.pid) == {}
        # Generous: what the old way took is a minute or more.
        assert took < 30, f"the next thumbnail took {took:.1f} s"
        await c.close()
        return stopped, took, resident

    stopped, took, resident = run(scenario())
    print(f"1024-px thumbnail of 4000 x 3000 noise cancelled 1 s into its encode: Cancelled "
          f"{stopped * 1000:.0f} ms after the request (encoder's peak resident size so far "
          f"{resident:.1f} MiB); the 64-px thumbnail after it took {took:.2f} s")


def test_an_encoder_killed_from_outside_is_a_thumbnail_error(engine, tmp_path):
    """An encoder process that dies (the kernel's out-of-memory killer, an operator's kill) is a
    thumbnail-error that says so, and the daemon goes on."""
    src = noisy_image(tmp_path / "noise.png", (1500, 1000))

    async def scenario():
        c = await subscribed()
        await load(c, src)
        await c.call("generateThumbnail", [512])
        encoder = await wait_for_encoder(engine)
        os.kill(encoder, signal.SIGKILL)
        events = await c.events_until({"thumbnail-done", "thumbnail-error"}, timeout=60)
        assert events[-1] == ("thumbnail-error", {"thumbnailError": {"EncodingError": (
            "the thumbnail encoder process was killed by signal 9 (Killed)")}}), events
        assert encoder_processes(engine.proc.pid) == {}
        await c.call("generateThumbnail", [32])
        events = await c.events_until({"thumbnail-done", "thumbnail-error"}, timeout=60)
        assert events[-1][0] == "thumbnail-done", events
        await c.close()

    run(scenario())


def test_sigterm_while_an_encoder_runs_stops_it_and_the_daemon(engine, large_noisy_image):
    async def scenario():
        c = await subscribed()
        await load(c, large_noisy_image)
        await c.call("generateThumbnail", [1024])
        encoder = await wait_for_encoder(engine)
        await asyncio.sleep(0.5)
        asked = time.time()
        engine.proc.send_signal(signal.SIGTERM)
        assert await asyncio.to_thread(engine.proc.wait, 10) == 0
        return encoder, time.time() - asked

    encoder, took = run(scenario())
    assert took < 5
    # The daemon killed and reaped it before it exited.
    assert not os.path.exists(f"/proc/{encoder}")
    log = engine.log()
    assert "Stopping engine daemon (SIGTERM received)" in log
    assert "The running job did not stop in time" not in log
    assert "Engine daemon stopped" in log


@pytest.mark.parametrize("stage", ["packaging", "finished"])
def test_cancel_answers_true_only_for_a_job_that_then_reports_cancelled(engine, tmp_path, scratch, stage):
    """cancelProcessing sent as soon as the job reports `stage`: true exactly when the job then
    ends with Cancelled and no container; once the container is in place ("finished" comes after
    it), false, and the job completes."""
    src = make_image(tmp_path / "in.png", "RGB", size=(600, 400))
    p = params(passes=2, dpi=740, vdpi=740)

    async def scenario():
        c = await subscribed()
        await load(c, src)
        answers = []
        for n in range(4):
            out = tmp_path / f"job{n}.zv"
            await c.call("processImage", ["in.png", str(out), p])
            events = []
            while True:
                ev = (await c.next_event(timeout=300))["result"]
                events.append((ev["event_type"], ev["event_data"]))
                if ev["event_type"] == "image-processing" and ev["event_data"]["progress_msg"] == stage:
                    break
                assert ev["event_type"] == "image-processing", events
            answer = await c.result("cancelProcessing")
            events += await c.events_until(FINAL_PROCESSING, timeout=60)
            if answer:
                assert events[-1] == ("processing-error", CANCELLED), events[-3:]
                assert not out.exists()
            else:
                check_job(out, events, p)
            answers.append(answer)
        assert wait_until_empty(scratch) == []
        await c.close()
        return answers

    answers = run(scenario())
    if stage == "finished":
        assert answers == [False] * 4


def test_cancel_drops_only_the_callers_queued_jobs_in_order(engine, tmp_path, scratch):
    src = make_image(tmp_path / "in.png", "RGB", size=(1200, 800))
    small = make_image(tmp_path / "small.png", "RGB", size=(64, 32))

    async def scenario():
        mine = await subscribed()
        theirs = await Client.connect()
        await load(mine, src)
        await mine.call("processImage", ["in.png", str(tmp_path / "long.zv"), LONG_JOB])
        await wait_for_progress(mine, "slicing_swath_")
        await mine.call("generateThumbnail", [64])
        await theirs.call("loadImage", [str(small)])  # queued between my jobs
        await mine.call("loadImage", [str(small)])
        # Another client cannot stop my work, and has only its queued load to drop.
        assert await theirs.result("cancelProcessing") is True
        assert await theirs.result("cancelProcessing") is False

        assert await mine.result("cancelProcessing") is True
        events = []
        while len(events) < 4:
            events += [e for e in await mine.events_until(ERRORS, timeout=10) if e[0] in ERRORS]
        assert events == [("image-load-error", CANCELLED),  # theirs, dropped at once
                          ("processing-error", CANCELLED),
                          ("thumbnail-error", CANCELLED),
                          ("image-load-error", CANCELLED)], events
        assert not (tmp_path / "long.zv").exists()
        assert wait_until_empty(scratch) == []
        await mine.close()
        await theirs.close()

    run(scenario())


def test_a_closed_connection_does_not_stop_its_job(engine, tmp_path):
    src = make_image(tmp_path / "in.png", "RGB", size=(300, 200))
    out = tmp_path / "job.zv"
    p = params(passes=2, dpi=740, vdpi=740)

    async def scenario():
        watcher = await subscribed()
        owner = await Client.connect()
        await owner.call("loadImage", [str(src)])
        await owner.call("processImage", ["in.png", str(out), p])
        await owner.close()
        events = await watcher.events_until(FINAL_PROCESSING, timeout=300)
        check_job(out, [e for e in events if e[0] in ("image-processing", "image-stats")], p)
        await watcher.close()

    run(scenario())


def test_each_connection_has_at_most_sixteen_jobs(engine, tmp_path):
    src = make_image(tmp_path / "in.png", "RGB", size=(1200, 800))

    async def scenario():
        c = await subscribed()
        await load(c, src)
        replies = [await c.call("processImage", ["in.png", str(tmp_path / f"{i}.zv"), LONG_JOB])
                   for i in range(17)]
        assert [r.get("result", "refused") for r in replies[:16]] == [None] * 16
        assert replies[16]["error"] == {"code": -32006, "message": "Too many queued jobs (limit 16)"}
        # Another connection is not held back by the first one's burst.
        other = await Client.connect()
        assert (await other.call("getVersion", timeout=2))["result"] == "0.6.5"
        assert (await other.call("generateThumbnail", [32]))["result"] is None
        assert await c.result("cancelProcessing") is True
        events = await c.events_until({"thumbnail-done", "thumbnail-error"}, timeout=60)
        errors = [e for e in events if e[0] == "processing-error"]
        assert errors == [("processing-error", CANCELLED)] * 16
        assert events[-1][0] == "thumbnail-done", events[-1]
        assert not any(tmp_path.glob("*.zv"))
        await c.close()
        await other.close()

    run(scenario())


def test_all_connections_together_have_at_most_sixty_four_jobs(engine, tmp_path):
    """Connections that queue jobs and close, over and over, leave at most 64 jobs queued or
    running; getState shows them, cancelJob clears them, and then a new client's job is taken."""
    # Four times the long job's pixels: the job must hold the worker through every cycle, also
    # under a sanitizer on a shared machine (it is cancelled at the end).
    src = make_image(tmp_path / "in.png", "RGB", size=(2400, 1600))
    missing = str(tmp_path / "never-loaded.png")
    # 70,000 loads, the flood that once queued them all, in the plain build. Under a sanitizer
    # the cycles take minutes beside the long job, which keeps both processors busy meanwhile,
    # and a tenth of them meets the same limit (it is reached in the fourth cycle) over the
    # same code paths.
    cycles = 437 if engine.sanitized else 4375
    refused = {"code": -32006, "message": "Too many queued jobs (limit 64)"}

    async def queue_and_close():
        """One cycle: connect, 16 loads sent at once, their replies read, close. The replies."""
        async with websockets.connect(URL) as ws:
            for rid in range(16):
                await ws.send(json.dumps({"jsonrpc": "2.0", "id": rid, "method": "loadImage",
                                          "params": [missing]}))
            return [json.loads(await ws.recv()) for _ in range(16)]

    async def scenario():
        owner = await subscribed()
        await load(owner, src)
        await owner.call("processImage", ["in.png", str(tmp_path / "long.zv"), LONG_JOB])
        await wait_for_progress(owner, "slicing_swath_")
        # The owner goes (its job runs on): a client that stopped reading its events for the
        # length of the cycles would miss its library's keepalive pongs and be dropped.
        await owner.close()
        accepted = 0
        started = time.time()
        for _ in range(cycles):
            for reply in await queue_and_close():
                if "error" in reply:
                    assert reply["error"] == refused, reply
                else:
                    accepted += 1
        seconds = time.time() - started

        operator = await Client.connect()
        state = await operator.result("getState")
        assert state["running"]["kind"] == "process"  # the long job held the worker throughout
        assert accepted == 63 and len(state["queue"]) == 63, (accepted, len(state["queue"]))
        assert (await operator.call("loadImage", [missing]))["error"] == refused
        # An operator clears the closed connections' jobs by their ids.
        for job in state["queue"]:
            assert await operator.result("cancelJob", {"id": job["id"]}) is True
        assert (await operator.result("getState"))["queue"] == []
        assert (await operator.call("loadImage", [missing]))["result"] is None
        assert await operator.result("cancelJob", {"id": state["running"]["id"]}) is True
        await operator.close()
        return seconds

    seconds = run(scenario())
    print(f"{cycles} connect-queue-close cycles of 16 loads each in {seconds:.1f} s: "
          f"63 queued behind the running job, {cycles * 16 - 63} refused")


def test_preflight_refuses_before_any_work(engine, tmp_path, scratch):
    src = make_image(tmp_path / "in.png", "RGB", size=(300, 200))
    (tmp_path / "folder").mkdir()
    os.mkfifo(tmp_path / "fifo")
    unix = socket.socket(socket.AF_UNIX)
    unix.bind(str(tmp_path / "sock"))
    refusals = {
        tmp_path / "missing" / "job.zv": f"the directory {tmp_path / 'missing'} does not exist",
        tmp_path / "folder": "is a directory, not a file",
        tmp_path / "fifo": "is a FIFO, not a regular file",
        tmp_path / "sock": "is a socket, not a regular file",
        "/dev/null": "is a device, not a regular file",
        src: "is the loaded image's file; the container would replace the image",
    }

    async def scenario():
        c = await subscribed()
        await load(c, src)
        image_bytes = src.read_bytes()
        for out, why in refusals.items():
            asked = time.time()
            events = await process(c, out, LONG_JOB)
            assert time.time() - asked < 1, out
            assert events == [("processing-error", {"runtimeError": {"IoError": f"{out}: {why}"}})]
            assert os.listdir(scratch) == []
        assert src.read_bytes() == image_bytes
        assert os.path.isdir(tmp_path / "folder") and not os.listdir(tmp_path / "folder")
        await c.close()

    run(scenario())
    unix.close()


def test_preflight_refuses_a_job_the_disk_cannot_hold(start_daemon, tmp_path):
    src = make_image(tmp_path / "in.png", "RGB", size=(300, 200))
    scratch = tmp_path / "scratch"
    with mounted_tmpfs(scratch, "size=1m"):
        start_daemon({"TMPDIR": str(scratch)})

        async def scenario():
            c = await subscribed()
            await load(c, src)
            # Ink offsets of 2^31 − 1 dots: millions of swaths, terabytes of head files.
            out = tmp_path / "huge.zv"
            asked = time.time()
            events = await process(c, out, params(offsets=(2**31 - 1, 0, 0, 0)))
            assert time.time() - asked < 1
            assert len(events) == 1 and events[0][0] == "processing-error", events
            text = events[0][1]["runtimeError"]["IoError"]
            assert text.startswith(f"{scratch}: the job needs at least "), text
            assert text.endswith(" are free"), text
            assert not out.exists() and os.listdir(scratch) == []
            # A job that fits is not refused.
            check_job(tmp_path / "ok.zv", await process(c, tmp_path / "ok.zv", params()), params())
            await c.close()

        run(scenario())


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP])
def test_a_signal_stops_the_job_and_the_daemon(engine, tmp_path, scratch, signum):
    out = tmp_path / "job.zv"

    async def scenario():
        c, _, earlier = await long_job_over_an_earlier_container(tmp_path)
        await wait_for_progress(c, "slicing_swath_")
        assert os.listdir(scratch) != []
        asked = time.time()
        engine.proc.send_signal(signum)
        assert await asyncio.to_thread(engine.proc.wait, 10) == 0
        assert time.time() - asked < 5
        return earlier

    earlier = run(scenario())
    assert os.listdir(scratch) == []
    assert out.read_bytes() == earlier
    assert sorted(os.listdir(tmp_path)) == sorted(["engine0.log", "in.png", "job.zv", "scratch"])
    log = engine.log()
    name = signal.Signals(signum).name
    assert f"Stopping engine daemon ({name} received)" in log
    assert "Engine daemon stopped" in log
    assert log.count("Finishing up") == 1  # the small job's; the long one never got there


def test_start_removes_only_abandoned_scratch_directories(start_daemon, tmp_path, scratch):
    left = scratch / "engine-job-Ab12Cd"
    left.mkdir()
    (left / "H0.bmp").write_bytes(b"\0" * 4096)
    # One that a live process still holds (its lock), and names that are not ours.
    held = scratch / "engine-job-live01"
    held.mkdir()
    holder = os.open(held, os.O_RDONLY)
    fcntl.flock(holder, fcntl.LOCK_EX)
    (scratch / "engine-job-notmine").mkdir()
    (scratch / "other").mkdir()
    try:
        daemon = start_daemon({"TMPDIR": str(scratch)})
        # The sweep runs once the port is bound, so it may end just after the daemon listens.
        deadline = time.time() + 10
        while "Removed 1 scratch directories" not in daemon.log() and time.time() < deadline:
            time.sleep(0.05)
        assert "Removed 1 scratch directories left by a stopped daemon" in daemon.log()
        assert sorted(os.listdir(scratch)) == ["engine-job-live01", "engine-job-notmine", "other"]
    finally:
        os.close(holder)
