"""The console's view of the whole daemon, in headless chromium against the real daemon with its
job history in a temporary ENGINE_STATE_DIR, beside a second client over a real WebSocket:

- A page opened (and reloaded) during another client's job shows that client's image with its
  facts and kept thumbnail (no new job), the job running as "another client's job" with its
  progress moving, and stops it with Cancel only once the operator says yes; the page's own job
  queued behind it and stopped by the other client ends as cancelled from the state alone; the
  page never takes the other job's end as its own, and the History panel lists it.
- A print job that the page queues behind another client's ends with the page's own outcome
  (its chart and totals are the dots of its own container); the History panel lists both with
  the dots of their records, More pages back, the totals are the daemon's, and the CSV download,
  read back by Python's csv module, holds what engine-client's `history --csv` prints."""
import asyncio
import csv
import io
import json
import os
import subprocess
import time

from cdp import Browser
from conftest import Client, run
from test_cancel import LONG_JOB
from test_console import CLIENT, ORIGIN, SHOTS, WAIT, needs_chromium, page_ready, set_field, text
from test_history import insert_records
from test_processing import HEAD_OF_INK, load, make_image, params
from zvcontainer import bmp_images, popcount, read_container

FINAL = {"image-stats", "processing-error"}
INKS = ["cyan", "magenta", "yellow", "black"]


async def other_client():
    c = await Client.connect()
    assert await c.result("identify", {"client_name": "other", "client_id": "other-1"}) is True
    await c.subscribe()
    return c


async def history_ready():
    """The daemon's history, once it has opened its file."""
    c = await Client.connect()
    deadline = time.time() + WAIT
    while (await c.result("getState"))["history"] != {"available": True}:
        assert time.time() < deadline, "the history did not become available"
        await asyncio.sleep(0.05)
    await c.close()


def container_dots(path):
    _, files, _ = read_container(path)
    return {ink: sum(popcount(pixels) for _, pixels in bmp_images(files[head]))
            for ink, head in zip(INKS, HEAD_OF_INK)}


async def running_line(b):
    return await b.evaluate("[document.getElementById('state-running').dataset.whose, "
                            "document.getElementById('state-running').textContent]")


async def shows_progress_moving(b):
    """Three different progress values of the shown running job."""
    seen = set()
    deadline = time.time() + WAIT
    while len(seen) < 3:
        assert time.time() < deadline, f"the progress did not move: {seen}"
        whose, line = await running_line(b)
        assert whose == "other" and "another client's job" in line, line
        seen.add(await b.evaluate("document.getElementById('state-progress').value"))
        await asyncio.sleep(0.2)
    return seen


@needs_chromium
def test_a_reload_during_another_clients_job_shows_it_and_cancel_asks_first(start_daemon, tmp_path):
    start_daemon({"ENGINE_STATE_DIR": str(tmp_path / "state")})
    src = make_image(tmp_path / "theirs.png", "RGB", size=(1200, 800))
    out = tmp_path / "theirs.zvc"

    async def scenario():
        other = await other_client()
        await load(other, src)
        await other.call("generateThumbnail", [64])
        assert (await other.events_until({"thumbnail-done"}))[-1][0] == "thumbnail-done"
        assert (await other.call("processImage", ["x", str(out), LONG_JOB]))["result"] is None
        await other.events_until({"image-processing"})
        job_id = (await other.result("getState"))["running"]["id"]

        async with Browser(tmp_path / "profile") as b:
            for visit in ["first", "reload"]:
                await page_ready(b)
                await b.wait_for("document.getElementById('state-running').dataset.whose === 'other'",
                                 WAIT, f"another client's job shown ({visit})")
                await shows_progress_moving(b)
                # The image the daemon holds, with its facts and the thumbnail the other
                # client made (64 pixels wide), fetched without a job.
                facts = await text(b, "facts")
                assert "theirs.png" in facts and "1,200 × 800" in facts, facts
                await b.wait_for("document.getElementById('thumbnail').naturalWidth === 64", WAIT,
                                 "the kept thumbnail")
                assert await text(b, "thumbnail-caption") == "Thumbnail, 64 pixels on the longer side"
                # The page's own job controls are free: the running job is not its own.
                assert await b.evaluate("document.getElementById('cancel').disabled") is True
                assert await text(b, "status") == "Nothing is running."
            # The page's own job waits behind theirs, and the other client stops it: the page
            # learns its end from the state (no event of its job comes while theirs runs).
            mine = tmp_path / "mine.zvc"
            await set_field(b, "output-path", mine)
            await b.evaluate("document.getElementById('process').click()")
            mine_id = await b.wait_for(
                "(() => { const li = document.querySelector('#state-queue li');"
                " return li && li.textContent.includes(\"this page's job\") && li.dataset.id; })()",
                WAIT, "the page's job waiting")
            await b.screenshot(os.path.join(SHOTS, "another-clients-job.png"))
            assert await other.result("cancelJob", {"id": mine_id}) is True
            assert (await other.events_until(FINAL))[-1] == ("processing-error", {"runtimeError": "Cancelled"})
            own_end = await b.wait_for(
                "document.getElementById('status').dataset.state === 'cancelled' && "
                "document.getElementById('status').textContent", WAIT, "the page's job cancelled")
            assert own_end.startswith(f"Cancelled: processing into {mine}."), own_end
            await shows_progress_moving(b)

            # Cancel asks first; No leaves the job running.
            question = await b.click_and_answer_dialog("state-cancel", accept=False)
            assert question.startswith("Stop another client's job: processing theirs.png into "
                                       f"{out}?"), question
            await shows_progress_moving(b)
            question = await b.click_and_answer_dialog("state-cancel", accept=True)
            ended = await other.events_until(FINAL)
            assert ended[-1] == ("processing-error", {"runtimeError": "Cancelled"})
            await b.wait_for("document.getElementById('state-running').textContent === "
                             "'The daemon runs no job.'", WAIT, "the job's end")
            last = await text(b, "state-last")
            assert "another client's job, cancelled" in last, last
            # Another client's end is not the page's.
            assert await text(b, "status") == own_end
            # The History panel lists it.
            row = await b.wait_for(
                f"(() => {{ const r = document.querySelector('#history-table tbody tr[data-id=\"{job_id}\"]');"
                " return r && r.dataset.status === 'cancelled' && r.textContent; })()", WAIT,
                "the cancelled job in the history")
            assert str(out) in row, row
        # The page asked for no thumbnail of its own: the other client saw no second one.
        await other.read_for(0.3)
        later = []
        while not other.events.empty():
            later.append(other.events.get_nowait()["result"]["event_type"])
        assert "thumbnail-processing" not in later, later
        await other.close()

    run(scenario())
    assert not out.exists()


def fields(row):
    """A CSV row's fields as values: JSON text (numbers, objects) parsed, other text as it is."""
    def value(field):
        try:
            return json.loads(field)
        except ValueError:
            return field
    return [value(f) for f in row]


@needs_chromium
def test_own_job_beside_anothers_and_the_history_panel(start_daemon, tmp_path):
    state_dir = tmp_path / "state"
    start_daemon({"ENGINE_STATE_DIR": str(state_dir)})
    src = make_image(tmp_path / "wall.png", "RGB", size=(600, 400))
    theirs = tmp_path / "theirs.zvc"
    # A comma and a quote: the CSV must quote the field.
    ours = tmp_path / 'ours, "b".zvc'
    downloads = tmp_path / "downloads"
    downloads.mkdir()

    async def scenario():
        await history_ready()
        # Older records, as the daemon's schema has them: the panel shows a page of them.
        insert_records(state_dir / "history.sqlite3", 30)
        other = await other_client()
        await load(other, src)

        async with Browser(tmp_path / "profile") as b:
            await page_ready(b)
            await b.allow_downloads(downloads)
            # The image another client loaded is the page's to print.
            await b.wait_for("document.getElementById('facts').textContent.includes('wall.png')",
                             WAIT, "the loaded image's facts")
            # Their job runs; the page's, with other settings, waits behind it.
            await other.call("processImage", ["x", str(theirs), LONG_JOB])
            await other.events_until({"image-processing"})
            await set_field(b, "output-path", ours)
            await b.evaluate("document.getElementById('process').click()")
            await b.wait_for("document.querySelector('#state-queue li') !== null", WAIT,
                             "the page's job waiting")
            status = await b.wait_for(
                "document.querySelectorAll('#chart svg g.swath').length > 0 && "
                "document.getElementById('status').textContent", WAIT * 2, "the page's outcome")
            assert status.startswith(f"Wrote {ours}: "), status
            shown = await b.evaluate(
                "Object.fromEntries(Array.from(document.querySelectorAll('#ink-totals tbody tr'), "
                "r => [r.dataset.ink, Number(r.cells[1].textContent.replace(/,/g, ''))]))")
            their_events = await other.events_until(FINAL)
            assert their_events[-1][0] == "image-stats"

            # The history, newest first: the page's job, theirs, then a page of older records.
            c = await Client.connect()
            newest = (await c.result("getJobHistory", {"limit": 2}))["jobs"]
            totals = await c.result("getJobTotals")
            await c.close()
            assert [(j["output_path"], j["status"]) for j in newest] == [
                (str(ours), "completed"), (str(theirs), "completed")]
            await b.wait_for(f"document.querySelector('#history-table tbody tr').dataset.id === "
                             f"{json.dumps(newest[0]['id'])}", WAIT, "the page's job in the history")
            rows = await b.evaluate("""Array.from(document.querySelectorAll('#history-table tbody tr'),
                r => [r.dataset.id, r.dataset.status, Object.fromEntries(Array.from(
                    r.querySelectorAll('td[data-ink]'), d => [d.dataset.ink, Number(d.dataset.value)])),
                    r.querySelector('td.path').textContent])""")
            assert len(rows) == 25
            assert [r[:4] for r in rows[:2]] == [[j["id"], j["status"], j["dots"], j["output_path"]]
                                                  for j in newest]
            assert await b.evaluate("document.getElementById('history-more').disabled") is False
            await b.evaluate("document.getElementById('history-more').click()")
            await b.wait_for("document.querySelectorAll('#history-table tbody tr').length === 32",
                             WAIT, "More's page")
            assert await b.evaluate("document.getElementById('history-more').disabled") is True
            ids = await b.evaluate("Array.from(document.querySelectorAll('#history-table tbody tr'),"
                                   " r => r.dataset.id)")
            assert len(set(ids)) == 32
            # The totals are the daemon's.
            shown_totals = await b.evaluate(
                "Object.fromEntries(Array.from(document.querySelectorAll('#totals dd'), "
                "d => [d.dataset.key, JSON.parse(d.dataset.value)]))")
            assert shown_totals == {"counts": totals["counts"], "dots": totals["completed"]["dots"],
                                    "container_bytes": totals["completed"]["container_bytes"],
                                    "print_area": totals["completed"]["print_area"],
                                    "seconds": totals["completed"]["seconds"]}
            assert totals["counts"]["completed"] == 29  # 27 of the 30 older ones, and both jobs
            await b.evaluate("document.getElementById('history-csv').click()")
            deadline = time.time() + WAIT
            while not [p for p in downloads.iterdir() if p.suffix == ".csv"]:
                assert time.time() < deadline, "no CSV was downloaded"
                await asyncio.sleep(0.1)
            await b.evaluate("window.scrollTo(0, document.documentElement.scrollHeight)")
            await b.screenshot(os.path.join(SHOTS, "history.png"))
        await other.close()
        return shown, newest, ids

    shown, newest, ids = run(scenario())
    # The page's chart is its own job's: the dots of its container, not of theirs.
    assert shown == container_dots(ours) == newest[0]["dots"]
    assert container_dots(theirs) == newest[1]["dots"] != shown
    # The CSV read back: the shown records, in their order, as engine-client writes them.
    (download,) = [p for p in downloads.iterdir() if p.suffix == ".csv"]
    text_of_csv = download.read_bytes().decode("utf-8")
    ours_csv = list(csv.reader(io.StringIO(text_of_csv, newline="")))
    client = subprocess.run([CLIENT, "history", "--limit", "32", "--csv"], capture_output=True,
                            text=True, timeout=WAIT, check=True)
    theirs_csv = list(csv.reader(io.StringIO(client.stdout, newline="")))
    assert ours_csv[0] == theirs_csv[0] == [
        "id", "client", "status", "image_path", "file_name", "width", "height", "color_type",
        "output_path", "parameters", "queued_at", "started_at", "finished_at", "seconds", "swaths",
        "dots_cyan", "dots_magenta", "dots_yellow", "dots_black", "container_bytes", "error"]
    assert [fields(r) for r in ours_csv[1:]] == [fields(r) for r in theirs_csv[1:]]
    assert [r[0] for r in ours_csv[1:]] == ids
    first = dict(zip(ours_csv[0], ours_csv[1]))
    assert first["output_path"] == str(ours) and first["status"] == "completed"
    assert {ink: int(first["dots_" + ink]) for ink in INKS} == shown
    assert text_of_csv.endswith("\r\n") and text_of_csv.count("\r\n") == 33


@needs_chromium
def test_without_a_history_the_panel_says_why(start_daemon, tmp_path):
    start_daemon({"ENGINE_STATE_DIR": "none"})

    async def scenario():
        c = await Client.connect()
        reason = (await c.result("getState"))["history"]["reason"]
        await c.close()
        async with Browser(tmp_path / "profile") as b:
            await page_ready(b)
            note = await b.wait_for(
                "document.getElementById('history-note').dataset.state === 'error' && "
                "document.getElementById('history-note').textContent", WAIT, "the history's note")
            for element_id in ["history-more", "history-csv"]:
                assert await b.evaluate(f"document.getElementById('{element_id}').disabled") is True
            return reason, note

    reason, note = run(scenario())
    assert "ENGINE_STATE_DIR=none" in reason
    assert note == f"Job history unavailable: {reason}."
