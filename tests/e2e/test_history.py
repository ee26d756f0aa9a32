"""The job history over real WebSocket connections with a real database file in a temporary
ENGINE_STATE_DIR: the record of each processing job (completed, cancelled, failed, refused,
dropped from the queue), paging and totals, records left `running` by a killed daemon marked
`interrupted` (but not by a second daemon that cannot take the port), a corrupt file, a file
of a newer schema, an older one, a directory that cannot be written, ENGINE_STATE_DIR=none, and
100,000 records (inserted with Python's sqlite3) paged through: the page times are printed and
written to $ENGINE_BUILD_DIR/reliability/history.json."""
import asyncio
import json
import os
import re
import sqlite3
import subprocess
import time
import uuid

import pytest

from conftest import ENGINE_BIN, Client, run, write_figures
from test_cancel import LONG_JOB
from test_processing import load, make_image, params, process
from zvcontainer import read_container

FINAL = {"image-stats", "processing-error"}


@pytest.fixture
def state_dir(tmp_path):
    return tmp_path / "history-state"


def history_file(state_dir):
    return state_dir / "history.sqlite3"


async def connected():
    c = await Client.connect()
    await c.subscribe()
    return c


def test_each_processing_job_leaves_its_record(start_daemon, state_dir, tmp_path):
    start_daemon({"ENGINE_STATE_DIR": str(state_dir)})
    src = make_image(tmp_path / "in.png", "RGB", size=(600, 400))

    async def scenario():
        c = await connected()
        await c.result("identify", {"client_name": "records", "client_id": "r-1"})
        # Refused before any work: no image loaded.
        await c.call("processImage", ["x", str(tmp_path / "none.zv"), params()])
        assert (await c.events_until(FINAL))[-1] == ("processing-error", {"runtimeError": "NoImageLoaded"})
        await load(c, src)
        out = tmp_path / "done.zv"
        events = await process(c, out, params(passes=2, dpi=740, vdpi=740))
        stats = events[-1][1]
        # Stopped while running, then one dropped from the queue behind it.
        await c.call("processImage", ["x", str(tmp_path / "stopped.zv"), LONG_JOB])
        await c.call("processImage", ["x", str(tmp_path / "dropped.zv"), params()])
        await c.events_until({"image-processing"})
        assert await c.result("cancelProcessing") is True
        for _ in range(2):
            assert (await c.events_until(FINAL))[-1] == ("processing-error", {"runtimeError": "Cancelled"})
        # Refused by its parameters.
        await c.call("processImage", ["x", str(tmp_path / "bad.zv"), params(passes=3)])
        failed_error = (await c.events_until(FINAL))[-1][1]
        await c.read_for(0.3)
        page = await c.result("getJobHistory", {"limit": 10})
        totals = await c.result("getJobTotals")
        return stats, out, page, failed_error, totals

    stats, out, page, failed_error, totals = run(scenario())
    jobs = page["jobs"]
    assert page["more"] is False
    assert [j["status"] for j in jobs] == ["failed", "cancelled", "cancelled", "completed", "failed"]
    assert [j["output_path"] for j in jobs] == [str(tmp_path / n) for n in
                                                ("bad.zv", "dropped.zv", "stopped.zv", "done.zv", "none.zv")]
    bad, dropped, stopped, done, none = jobs
    assert bad["error"] == failed_error
    assert none["error"] == {"runtimeError": "NoImageLoaded"} and none["image_path"] == ""
    assert dropped["error"] == stopped["error"] == {"runtimeError": "Cancelled"}
    # The completed one: the loaded image (not the request's path), the dots of image-stats, the
    # container's size, and metadata.json's uuid is its id.
    assert done["client"] == "records" and done["image_path"] == str(src)
    assert (done["file_name"], done["width"], done["height"], done["color_type"]) == ("in.png", 600, 400, "RGB")
    sums = [sum(s["ink_counts"][k] for s in stats) for k in range(4)]
    assert done["dots"] == dict(zip(["cyan", "magenta", "yellow", "black"], sums))
    assert done["swaths"] == len(stats) and done["container_bytes"] == out.stat().st_size
    _, files, _ = read_container(out)
    assert json.loads(files["metadata.json"])["uuid"] == done["id"]
    assert done["parameters"] == params(passes=2, dpi=740, vdpi=740)
    assert 0 <= done["seconds"] < 60 and done["started_at"] <= done["finished_at"]
    assert done["error"] is None
    assert totals["counts"] == {"completed": 1, "cancelled": 2, "failed": 2, "running": 0, "interrupted": 0}
    assert totals["completed"]["dots"] == done["dots"]
    assert totals["completed"]["container_bytes"] == done["container_bytes"]
    # 600 × 400 pixels at 370 pixels per inch, in square metres.
    assert totals["completed"]["print_area"] == pytest.approx(600 / 370 * 400 / 370 * 0.0254 ** 2)


def test_history_reads_keep_the_reply_envelope_alone_and_in_a_batch(start_daemon, state_dir):
    """The history answers from a thread of its own: a read alone is replied when it is done (with
    an id beyond 64 bits as sent), and inside a batch its reply keeps its place in the array."""
    start_daemon({"ENGINE_STATE_DIR": str(state_dir)})
    big = 18446744073709551617

    async def scenario():
        c = await Client.connect()
        alone = await c.send_raw('{"jsonrpc":"2.0","id":%d,"method":"getJobTotals"}' % big, big)
        batch = [{"jsonrpc": "2.0", "id": "a", "method": "getJobHistory", "params": {"limit": 1}},
                 {"jsonrpc": "2.0", "method": "getJobTotals"},
                 {"jsonrpc": "2.0", "id": "b", "method": "getVersion"},
                 {"jsonrpc": "2.0", "id": "c", "method": "getJobHistory", "params": {"limit": 0}}]
        await c.ws.send(json.dumps(batch))
        await c._read_until(lambda: "other" in c.replies, 10)
        await c.close()
        return alone, c.replies["other"][0]

    alone, replies = run(scenario())
    assert alone["id"] == big and alone["result"]["counts"]["completed"] == 0
    assert [r["id"] for r in replies] == ["a", "b", "c"]
    assert replies[0]["result"] == {"jobs": [], "more": False}
    assert replies[2]["error"]["code"] == -32602 and "limit" in replies[2]["error"]["message"]


def test_paging_by_before_and_status(start_daemon, state_dir, tmp_path):
    start_daemon({"ENGINE_STATE_DIR": str(state_dir)})

    async def scenario():
        c = await connected()
        # Five jobs refused for want of an image: five failed records.
        for i in range(5):
            await c.call("processImage", ["x", str(tmp_path / f"{i}.zv"), params()])
            await c.events_until(FINAL)
        await c.read_for(0.2)
        first = await c.result("getJobHistory", {"limit": 2})
        second = await c.result("getJobHistory", {"limit": 2, "before": first["jobs"][-1]["id"]})
        third = await c.result("getJobHistory", {"limit": 2, "before": second["jobs"][-1]["id"]})
        none = await c.result("getJobHistory", {"status": "completed"})
        bad = [await c.call("getJobHistory", p) for p in ({"limit": 0}, {"limit": 1001}, {"status": 3}, [1])]
        return first, second, third, none, bad

    first, second, third, none, bad = run(scenario())
    names = [os.path.basename(j["output_path"]) for p in (first, second, third) for j in p["jobs"]]
    assert names == ["4.zv", "3.zv", "2.zv", "1.zv", "0.zv"]
    assert [first["more"], second["more"], third["more"]] == [True, True, False]
    assert none == {"jobs": [], "more": False}
    assert all(r["error"]["code"] == -32602 for r in bad), bad


def test_a_killed_daemons_running_job_is_interrupted_at_the_next_start(start_daemon, state_dir, tmp_path):
    src = make_image(tmp_path / "in.png", "RGB", size=(1200, 800))
    first = start_daemon({"ENGINE_STATE_DIR": str(state_dir)})

    async def start_long_job():
        c = await connected()
        await load(c, src)
        await c.call("processImage", ["x", str(tmp_path / "long.zv"), LONG_JOB])
        await c.events_until({"image-processing"})
        return (await c.result("getState"))["running"]["id"]

    job_id = run(start_long_job())
    first.stop()  # SIGKILL
    # A second daemon that cannot take the port (a stand-in holds it) touches nothing.
    import socket
    holder = socket.socket()
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    holder.bind(("127.0.0.1", 5555))
    holder.listen()
    env = dict(os.environ, ENGINE_STATE_DIR=str(state_dir))
    second = subprocess.run([ENGINE_BIN], env=env, capture_output=True, timeout=30)
    holder.close()
    assert second.returncode == 101
    with sqlite3.connect(history_file(state_dir)) as db:
        assert db.execute("SELECT status FROM jobs WHERE id = ?", (job_id,)).fetchone() == ("running",)

    third = start_daemon({"ENGINE_STATE_DIR": str(state_dir)})

    async def read_back():
        c = await Client.connect()
        return await c.result("getJobHistory", {}), await c.result("getJobTotals")

    page, totals = run(read_back())
    assert [(j["id"], j["status"]) for j in page["jobs"]] == [(job_id, "interrupted")]
    assert page["jobs"][0]["finished_at"] is None
    assert totals["counts"]["interrupted"] == 1
    assert "1 interrupted jobs marked" in third.log()


def test_a_corrupt_file_is_kept_aside_and_a_new_one_made(start_daemon, state_dir):
    state_dir.mkdir()
    garbage = b"this is not an SQLite database\n" * 200
    history_file(state_dir).write_bytes(garbage)
    d = start_daemon({"ENGINE_STATE_DIR": str(state_dir)})

    async def scenario():
        c = await Client.connect()
        return (await c.result("getState"))["history"], await c.result("getJobHistory", {})

    history, page = run(scenario())
    assert history == {"available": True} and page == {"jobs": [], "more": False}
    kept = [p for p in state_dir.iterdir() if p.name.startswith("history.sqlite3.corrupt-")]
    assert len(kept) == 1 and kept[0].read_bytes() == garbage
    assert "was not a usable database" in d.log()
    with sqlite3.connect(history_file(state_dir)) as db:
        assert db.execute("PRAGMA journal_mode").fetchone() == ("wal",)
        assert db.execute("PRAGMA user_version").fetchone() == (1,)


def test_a_newer_file_leaves_the_history_unavailable_and_untouched(start_daemon, state_dir):
    state_dir.mkdir()
    with sqlite3.connect(history_file(state_dir)) as db:
        db.execute("CREATE TABLE future (x)")
        db.execute("PRAGMA user_version = 7")
    before = history_file(state_dir).read_bytes()
    start_daemon({"ENGINE_STATE_DIR": str(state_dir)})

    async def scenario():
        c = await Client.connect()
        return (await c.result("getState"))["history"], await c.call("getJobHistory", {}), \
            await c.call("getJobTotals")

    history, page, totals = run(scenario())
    assert history["available"] is False and "schema version 7" in history["reason"]
    for reply in (page, totals):
        assert reply["error"]["code"] == -32010
        assert reply["error"]["message"] == "Job history unavailable: " + history["reason"]
    assert history_file(state_dir).read_bytes() == before
    assert [p.name for p in state_dir.iterdir()] == ["history.sqlite3"]


def test_an_older_file_is_migrated_in_place(start_daemon, state_dir):
    state_dir.mkdir()
    with sqlite3.connect(history_file(state_dir)) as db:
        db.execute("CREATE TABLE notes (text)")
        db.execute("INSERT INTO notes VALUES ('kept')")
    start_daemon({"ENGINE_STATE_DIR": str(state_dir)})

    async def scenario():
        c = await Client.connect()
        return await c.result("getJobHistory", {})

    assert run(scenario()) == {"jobs": [], "more": False}
    with sqlite3.connect(history_file(state_dir)) as db:
        assert db.execute("PRAGMA user_version").fetchone() == (1,)
        assert db.execute("SELECT text FROM notes").fetchall() == [("kept",)]


@pytest.mark.parametrize("setting", ["unwritable", "none"])
def test_without_a_usable_directory_the_daemon_runs_without_history(start_daemon, tmp_path, setting):
    if setting == "unwritable":
        blocker = tmp_path / "a-file"
        blocker.write_text("x")
        value = str(blocker / "state")  # a directory cannot be made under a file
    else:
        value = "none"
    start_daemon({"ENGINE_STATE_DIR": value})
    src = make_image(tmp_path / "in.png", "RGB")

    async def scenario():
        c = await connected()
        history = (await c.result("getState"))["history"]
        await load(c, src)
        events = await process(c, tmp_path / "out.zv", params())
        return history, events, await c.call("getJobHistory", {})

    history, events, page = run(scenario())
    assert history["available"] is False and history["reason"]
    if setting == "none":
        assert "ENGINE_STATE_DIR=none" in history["reason"]
    assert events[-1][0] == "image-stats"
    assert page["error"] == {"code": -32010, "message": "Job history unavailable: " + history["reason"]}


def insert_records(path, count):
    """`count` completed records, written directly as the daemon's schema has them."""
    with sqlite3.connect(path) as db:
        db.executemany(
            "INSERT INTO jobs (id, client, status, image_path, file_name, width, height, color_type,"
            " output_path, parameters, queued_at, started_at, finished_at, seconds, swaths, dots_cyan,"
            " dots_magenta, dots_yellow, dots_black, container_bytes, error, print_area)"
            " VALUES (?, 'helper', ?, '/in.png', 'in.png', 100, 100, 'RGB', ?, '{}',"
            " '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:01.000Z',"
            " 1.0, 1, 1, 2, 3, 4, 1000, NULL, 0.0001)",
            ((str(uuid.uuid4()), "completed" if i % 10 else "failed", f"/out/{i}.zv") for i in range(count)))


def test_a_hundred_thousand_records_page_quickly_and_no_more_are_kept(start_daemon, state_dir, tmp_path):
    first = start_daemon({"ENGINE_STATE_DIR": str(state_dir)})
    deadline = time.time() + 20
    while "Job history: " not in first.log():  # the file is made once the port is held
        assert time.time() < deadline
        time.sleep(0.05)
    first.stop()
    insert_records(history_file(state_dir), 100_000)
    # At trace level the daemon logs how long each record took to write.
    second = start_daemon({"ENGINE_STATE_DIR": str(state_dir), "ENGINE_LOG": "engine=trace"})
    src = make_image(tmp_path / "in.png", "RGB")

    async def scenario():
        c = await connected()
        times, before, pages = [], None, 0
        while pages < 40:
            t0 = time.perf_counter()
            page = await c.result("getJobHistory", {"limit": 50, **({"before": before} if before else {})})
            times.append((time.perf_counter() - t0) * 1000)
            before = page["jobs"][-1]["id"]
            pages += 1
        t0 = time.perf_counter()
        failed = await c.result("getJobHistory", {"limit": 1000, "status": "failed", "before": before})
        filtered_ms = (time.perf_counter() - t0) * 1000
        assert len(failed["jobs"]) == 1000 and failed["more"] is True
        t0 = time.perf_counter()
        totals = await c.result("getJobTotals")
        totals_ms = (time.perf_counter() - t0) * 1000
        assert totals["counts"]["completed"] == 90_000 and totals["counts"]["failed"] == 10_000
        # Reads sent faster than the history answers them: 32 wait, the rest are told to retry,
        # and every one is answered.
        burst = list(range(10_000, 10_060))
        for rid in burst:
            await c.ws.send(json.dumps({"jsonrpc": "2.0", "id": rid, "method": "getJobTotals"}))
        await c._read_until(lambda: all(rid in c.replies for rid in burst), 60)
        answers = [c.replies.pop(rid) for rid in burst]
        busy = [a for a in answers if "error" in a]
        assert busy and all(a["error"] == {"code": -32010, "message": "Job history unavailable: "
                                           "too many history requests waiting; try again"} for a in busy)
        assert len(answers) - len(busy) >= 32
        await load(c, src)
        await process(c, tmp_path / "out.zv", params())
        await c.read_for(0.2)
        newest = await c.result("getJobHistory", {"limit": 1})
        return sorted(times), filtered_ms, totals_ms, newest

    times, filtered_ms, totals_ms, newest = run(scenario())
    assert newest["jobs"][0]["output_path"] == str(tmp_path / "out.zv")
    with sqlite3.connect(history_file(state_dir)) as db:
        assert db.execute("SELECT count(*) FROM jobs").fetchone() == (100_000,)
        assert db.execute("SELECT count(*) FROM jobs WHERE output_path = '/out/0.zv'").fetchone() == (0,)
    writes = [float(ms) for ms in re.findall(r"written in ([0-9.]+) ms", second.log())]
    assert len(writes) == 2  # the job's record when it started, and when it ended
    figures = {"records": 100_000, "record_write_ms": writes, "page_of_50_p50_ms": round(times[len(times) // 2], 3),
               "page_of_50_max_ms": round(times[-1], 3), "page_of_1000_failed_ms": round(filtered_ms, 3),
               "totals_ms": round(totals_ms, 3)}
    print("history of 100,000 records:", figures)
    write_figures("history", figures)


def test_a_full_disk_fails_only_the_record(start_daemon, state_dir, tmp_path):
    from conftest import mounted_tmpfs
    src = make_image(tmp_path / "in.png", "RGB")
    with mounted_tmpfs(state_dir, "size=4m"):
        d = start_daemon({"ENGINE_STATE_DIR": str(state_dir)})
        deadline = time.time() + 20
        while "Job history: " not in d.log():
            assert time.time() < deadline
            time.sleep(0.05)
        filler = state_dir / "filler"
        try:
            with open(filler, "wb") as f:
                while True:
                    f.write(b"\0" * 4096)
                    f.flush()
        except OSError:
            pass  # the disk is full

        async def job(c, name):
            await c.call("processImage", ["x", str(tmp_path / name), params()])
            return await c.events_until(FINAL)

        async def scenario():
            c = await connected()
            await load(c, src)
            full = await job(c, "full.zv")
            filler.unlink(missing_ok=True)
            after = await job(c, "after.zv")
            await c.read_for(0.2)
            return full, after, await c.result("getJobHistory", {})

        full, after, page = run(scenario())
        # The job itself went on; only its record was lost, with a warning.
        assert full[-1][0] == "image-stats" and (tmp_path / "full.zv").exists()
        assert after[-1][0] == "image-stats"
        assert "not written" in d.log()
        assert page["jobs"][0]["output_path"] == str(tmp_path / "after.zv")
        assert page["jobs"][0]["status"] == "completed"
        d.stop()
