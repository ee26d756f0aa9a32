"""engine-client against the running daemon with other clients beside it: `process` reports only
its own job (its id, its statistics, its file) while another client's jobs run and end around it;
`status` in words and as JSON, `cancel ID` stopping another client's job, `history --csv` read
back by Python's csv module, `history --json` and `totals`."""
import asyncio
import csv
import io
import json
import subprocess
import threading

from conftest import Client, run
from test_cancel import LONG_JOB
from test_processing import load, make_image, params
from test_tools import CLIENT, client, make_bars, pytestmark  # noqa: F401 (skip when not built)
from zvcontainer import read_container


def test_process_reports_only_its_own_job_beside_another_clients_jobs(daemon, tmp_path):
    other_src = make_image(tmp_path / "other.png", "RGB", size=(1200, 800))
    make_bars(tmp_path / "bars.png")

    async def scenario():
        other = await Client.connect()
        await other.subscribe()
        await load(other, other_src)
        # The other client's long job runs first; a short failing one of its own queues
        # right behind ours.
        await other.call("processImage", ["x", str(tmp_path / "other.zv"), LONG_JOB])
        await other.events_until({"image-processing"})
        ran = {}

        def run_client():
            ran["result"] = subprocess.run([CLIENT, "process", str(tmp_path / "bars.png"),
                                            str(tmp_path / "mine.zvc")], capture_output=True, text=True,
                                           timeout=600)

        thread = threading.Thread(target=run_client)
        thread.start()
        await asyncio.sleep(1.5)
        await other.call("processImage", ["x", str(tmp_path / "bad.zv"), params(passes=3)])
        await other.result("cancelProcessing")
        while thread.is_alive():
            await asyncio.sleep(0.2)
        page = await other.result("getJobHistory", {"limit": 10})
        await other.close()
        return ran["result"], page

    result, page = run(scenario())
    assert result.returncode == 0, result
    lines = result.stdout.splitlines()
    job_line = [l for l in lines if l.startswith("job ")]
    assert len(job_line) == 1
    job_id = job_line[0].split()[1]
    mine = [j for j in page["jobs"] if j["id"] == job_id][0]
    assert mine["status"] == "completed" and mine["client"] == "engine-client"
    assert mine["output_path"] == str(tmp_path / "mine.zvc")
    # The statistics printed are those of its own job, whose file it is.
    _, files, _ = read_container(tmp_path / "mine.zvc")
    metadata = json.loads(files["metadata.json"])
    assert metadata["uuid"] == job_id
    assert f"{metadata['swath_count']} swath" in lines[-1]
    assert f"{mine['dots']['cyan']:,}" in lines[-1] or str(mine["dots"]["cyan"]) in lines[-1], lines[-1]
    # The other client's stopped job is not reported as this one's.
    assert "ancel" not in result.stderr and "error" not in result.stdout.lower()


def test_status_cancel_history_and_totals(daemon, tmp_path):
    src = make_image(tmp_path / "in.png", "RGB", size=(1200, 800))

    async def start_job():
        c = await Client.connect()
        await c.subscribe()
        await c.result("identify", {"client_name": "the other"})
        await load(c, src)
        await c.call("processImage", ["x", str(tmp_path / "long.zv"), LONG_JOB])
        await c.events_until({"image-processing"})
        return c

    async def scenario():
        c = await start_job()
        words = client("status").stdout
        state = json.loads(client("status", "--json").stdout)
        job_id = state["running"]["id"]
        assert f"running: process job {job_id} (another client's)" in words
        assert "image: " + str(src) in words
        stopped = client("cancel", job_id)
        events = await c.events_until({"processing-error"})
        again = client("cancel", job_id, check=False)
        await c.read_for(0.3)
        await c.close()
        return words, stopped, events, again, job_id

    words, stopped, events, again, job_id = run(scenario())
    assert stopped.stdout == f"job {job_id} stopped\n"
    assert events[-1] == ("processing-error", {"runtimeError": "Cancelled"})
    assert again.returncode == 1 and "no job" in again.stderr
    # One more job, completed, through engine-client itself.
    make_bars(tmp_path / "bars.png")
    client("process", tmp_path / "bars.png", tmp_path / "done.zvc")

    rows = list(csv.DictReader(io.StringIO(client("history", "--csv").stdout)))
    assert list(rows[0]) == ["id", "client", "status", "image_path", "file_name", "width", "height",
                             "color_type", "output_path", "parameters", "queued_at", "started_at",
                             "finished_at", "seconds", "swaths", "dots_cyan", "dots_magenta",
                             "dots_yellow", "dots_black", "container_bytes", "error"]
    assert [(r["status"], r["client"]) for r in rows] == [("completed", "engine-client"),
                                                           ("cancelled", "the other")]
    done, cancelled = rows
    assert int(done["container_bytes"]) == (tmp_path / "done.zvc").stat().st_size
    assert json.loads(cancelled["error"]) == {"runtimeError": "Cancelled"} and cancelled["id"] == job_id
    assert json.loads(done["parameters"])["general"]["passes"] == 1
    records = [json.loads(l) for l in client("--json", "history", "--limit", "1").stdout.splitlines()]
    assert [r["id"] for r in records] == [done["id"]]
    assert int(done["dots_cyan"]) == records[0]["dots"]["cyan"]
    only_failed = client("history", "--status", "failed").stdout
    assert only_failed == "no job records\n"
    totals = json.loads(client("--json", "totals").stdout)
    assert totals["counts"]["completed"] == 1 and totals["counts"]["cancelled"] == 1
    assert "1 completed" in client("totals").stdout
