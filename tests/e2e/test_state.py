"""The whole state for every client, over real WebSocket connections: getState and the `state`
topic (mine, progress, the queue, the job that ended last), their order against the `event`
topic and the method replies, cancelJob across connections, identify, getThumbnail, and
getState's answer time during a job that keeps both cores busy (printed, and written to
$ENGINE_BUILD_DIR/reliability/state.json)."""
import asyncio
import json
import os
import time

import pytest

from conftest import Client, run, write_figures
from test_cancel import LONG_JOB
from test_processing import load, make_image, params

FINAL = {"image-stats", "processing-error"}


async def subscribed(state=True, events=True, name=None, client_id=None):
    c = await Client.connect()
    if name is not None or client_id is not None:
        assert await c.result("identify", {"client_name": name, "client_id": client_id}) is True
    if events:
        await c.subscribe()
    if state:
        await c.result("subscribeState", None)
    return c


def test_a_second_client_sees_the_first_clients_job_and_its_own(daemon, tmp_path):
    src = make_image(tmp_path / "in.png", "RGB", size=(1200, 800))

    async def scenario():
        first = await subscribed(state=False)
        await load(first, src)
        out = tmp_path / "long.zv"
        assert (await first.call("processImage", ["x", str(out), LONG_JOB]))["result"] is None
        await first.events_until({"image-processing"})

        second = await subscribed(events=False)
        # The first state comes at once on subscribing.
        state = await second.wait_state(lambda s: True, timeout=5)
        running = state["running"]
        assert running["kind"] == "process" and running["mine"] is False
        assert running["output_path"] == str(out) and running["image_path"] == str(src)
        assert running["parameters"] == LONG_JOB
        assert state["image"]["path"] == str(src) and state["image"]["width"] == 1200
        # The progress moves, in getState and in the notifications.
        seen = {running["progress"]}
        deadline = time.time() + 120
        while len(seen) < 3 and time.time() < deadline:
            s = await second.wait_state(lambda s: s["running"] is not None)
            seen.add(s["running"]["progress"])
        assert len(seen) >= 3, seen
        polled = await second.result("getState")
        assert polled["running"]["id"] == running["id"] and polled["running"]["mine"] is False
        # Its own queued job is mine, and its state arrives before the method's null reply.
        reply = await second.call("generateThumbnail", [64])
        assert reply["result"] is None
        at_reply = second.arrivals.index(("reply", reply["id"]))
        before = [second.states[n]["result"] for kind, n in second.arrivals[:at_reply] if kind == "state"]
        queued = [j for j in before[-1]["queue"] if j["kind"] == "thumbnail"]
        assert len(queued) == 1 and queued[0]["mine"] is True
        # The first client sees the same job as not its own.
        view = await first.result("getState")
        assert view["running"]["mine"] is True
        assert [j["mine"] for j in view["queue"]] == [False]
        assert await first.result("cancelProcessing") is True
        await first.close()
        await second.close()

    run(scenario())


def test_states_and_events_leave_in_one_order(daemon, tmp_path):
    """On one connection subscribed to both topics: the state that shows a job running comes
    before its first event; the one that shows it ended (as `last`) after its last event."""
    src = make_image(tmp_path / "in.png", "RGB", size=(600, 400))

    async def scenario():
        c = await subscribed()
        await load(c, src)
        out = tmp_path / "job.zv"
        start = len(c.arrivals)
        reply = await c.call("processImage", ["x", str(out), params(passes=2, dpi=740, vdpi=740)])
        job_id = None
        for kind, n in c.arrivals[start:]:
            if kind == "state" and c.states[n]["result"]["queue"]:
                job_id = c.states[n]["result"]["queue"][-1]["id"]
        assert job_id, "no state showing the queued job before the reply"
        await c.events_until(FINAL)
        await c.wait_state(lambda s: (s["last"] or {}).get("id") == job_id, timeout=10)
        arrivals = c.arrivals[start:]
        states = [(i, c.states[n]["result"]) for i, (kind, n) in enumerate(arrivals) if kind == "state"]
        events = [i for i, (kind, _) in enumerate(arrivals) if kind == "event"]
        running_at = min(i for i, s in states if (s["running"] or {}).get("id") == job_id)
        ended_at = min(i for i, s in states if (s["last"] or {}).get("id") == job_id)
        assert running_at < events[0] and ended_at > events[-1], arrivals
        assert arrivals.index(("reply", reply["id"])) > min(
            i for i, s in states if any(j["id"] == job_id for j in s["queue"]))
        last = dict(c.states[arrivals[ended_at][1]]["result"]["last"])
        assert {k: last[k] for k in ("kind", "mine", "status")} == {
            "kind": "process", "mine": True, "status": "completed"}
        # The container's metadata carries the job's id.
        from zvcontainer import read_container
        _, files, _ = read_container(out)
        assert json.loads(files["metadata.json"])["uuid"] == job_id
        await c.close()

    run(scenario())


def test_paths_longer_than_4_kib_are_cut_in_the_state(daemon, tmp_path):
    src = make_image(tmp_path / "in.png", "RGB", size=(60, 40))
    long_out = "/" + "d" * 5000 + "/out.zv"

    async def scenario():
        c = await subscribed()
        await load(c, src)
        await c.call("processImage", ["x", long_out, params()])
        await c.events_until(FINAL)
        await c.close()
        return [s["result"] for s in c.states]

    states = run(scenario())
    running = [s["running"] for s in states if (s["running"] or {}).get("kind") == "process"]
    assert running, "no state showed the job running"
    assert running[0]["output_path"] == long_out[:4096] + " [cut]"
    assert max(len(json.dumps(s)) for s in states) < 8192


def test_progress_states_come_at_most_five_a_second_and_the_end_is_never_lost(daemon, tmp_path):
    src = make_image(tmp_path / "in.png", "RGB", size=(600, 400))

    async def scenario():
        c = await subscribed(events=False)
        await load_quietly(c, src)
        await c.call("processImage", ["x", str(tmp_path / "j.zv"), params(passes=4, dpi=1480, vdpi=1480)])
        t0 = time.time()
        final = await c.wait_state(lambda s: s["running"] is None and (s["last"] or {}).get("kind") == "process",
                                   timeout=300)
        took = time.time() - t0
        assert final["last"]["status"] == "completed"
        progress_states = [s["result"] for s in c.states if (s["result"]["running"] or {}).get("kind") == "process"]
        # The job reports more steps than this, yet at most 5 a second (plus its start) were sent.
        assert len(progress_states) <= 5 * took + 3, (len(progress_states), took)
        # Progress only moves forward in what was sent; a waiting progress state gives way to a
        # newer state, never the other way round.
        shown = [s["running"]["progress"] or 0 for s in progress_states]
        assert shown == sorted(shown), shown
        await c.close()

    run(scenario())


async def load_quietly(c, src):
    await c.call("loadImage", [str(src)])
    await c.wait_state(lambda s: s["image"] is not None and s["running"] is None, timeout=60)


def test_cancel_job_stops_another_connections_job_and_only_known_ids(daemon, tmp_path):
    src = make_image(tmp_path / "in.png", "RGB", size=(1200, 800))

    async def scenario():
        owner = await subscribed()
        await load(owner, src)
        await owner.call("processImage", ["x", str(tmp_path / "a.zv"), LONG_JOB])
        await owner.call("processImage", ["x", str(tmp_path / "b.zv"), LONG_JOB])
        state = await owner.wait_state(
            lambda s: (s["running"] or {}).get("kind") == "process" and len(s["queue"]) == 1)
        running_id, queued_id = state["running"]["id"], state["queue"][0]["id"]

        operator = await Client.connect()
        await operator.result("identify", {"client_name": "operator", "client_id": "op"})
        # A queued job is dropped, then the running one stopped; each ends with its error event.
        assert await operator.result("cancelJob", {"id": queued_id}) is True
        assert await operator.result("cancelJob", {"id": running_id}) is True
        events = await owner.events_until({"processing-error"})
        assert events[-1][1] == {"runtimeError": "Cancelled"}
        events = await owner.events_until({"processing-error"})
        assert events[-1][1] == {"runtimeError": "Cancelled"}
        assert await operator.result("cancelJob", {"id": running_id}) is False
        assert await operator.result("cancelJob", {"id": "00000000-0000-4000-8000-000000000000"}) is False
        bad = await operator.call("cancelJob", {"job": running_id})
        assert bad["error"]["code"] == -32602
        assert "operator asked to cancel job " + running_id in daemon.log()
        await owner.close()
        await operator.close()

    run(scenario())


def test_identify_makes_a_client_the_same_across_connections(daemon, tmp_path):
    src = make_image(tmp_path / "in.png", "RGB", size=(1200, 800))

    async def scenario():
        a = await subscribed(state=False, name="console", client_id="browser-1")
        await load(a, src)
        await a.call("processImage", ["x", str(tmp_path / "a.zv"), LONG_JOB])
        await a.events_until({"image-processing"})
        again = await Client.connect()
        assert (await again.result("getState"))["running"]["mine"] is False
        assert await again.result("identify", {"client_name": "console", "client_id": "browser-1"}) is True
        assert (await again.result("getState"))["running"]["mine"] is True
        twice = await again.call("identify", {"client_name": "x", "client_id": "y"})
        assert twice["error"]["code"] == -32602
        stranger = await Client.connect()
        await stranger.result("identify", {"client_name": "other"})
        assert (await stranger.result("getState"))["running"]["mine"] is False
        for bad in ([1], {"client_name": 5}, {"client_id": "x" * 201}):
            reply = await (await Client.connect()).call("identify", bad)
            assert reply["error"]["code"] == -32602, bad
        await again.result("cancelJob", {"id": (await again.result("getState"))["running"]["id"]})
        for c in (a, again, stranger):
            await c.close()

    run(scenario())


def test_get_thumbnail_answers_the_kept_one_without_a_job(daemon, tmp_path):
    src = make_image(tmp_path / "in.png", "RGB", size=(300, 200))

    async def scenario():
        c = await subscribed()
        assert await c.result("getThumbnail") is None
        await load(c, src)
        await c.call("generateThumbnail", [96])
        done = await c.events_until({"thumbnail-done", "thumbnail-error"})
        kept = await c.result("getThumbnail")
        assert kept == {"width": 96, "thumbnail": done[-1][1]["thumbnail"]}
        state = await c.wait_state(lambda s: s["thumbnail"] is not None, timeout=10)
        assert state["thumbnail"] == {"width": 96}
        # No job, no event.
        await c.read_for(0.5)
        assert c.events.empty()
        assert (await c.call("getThumbnail", {}))["error"]["code"] == -32602
        # A new image forgets it.
        await load(c, src)
        assert await c.result("getThumbnail") is None
        await c.close()

    run(scenario())


def test_each_unsubscribe_removes_only_its_own_topics_ids(daemon):
    async def scenario():
        c = await Client.connect()
        event_id = await c.result("subscribe", omit_params=True)
        state_id = await c.result("subscribeState")
        assert state_id == event_id + 1  # one counter for both topics
        for method, wrong in (("unsubscribe", state_id), ("unsubscribeState", event_id)):
            reply = await c.call(method, [wrong])
            assert reply["error"]["message"] == "Invalid subscription.", (method, reply)
        assert await c.result("unsubscribeState", [state_id]) is True
        assert await c.result("unsubscribe", [event_id]) is True
        assert (await c.call("subscribeState", {}))["error"]["code"] == -32602
        await c.close()

    run(scenario())


def test_get_state_answer_time_during_a_job(daemon, tmp_path):
    """A figure, not a bound: getState's p50 and p99 while a 4-pass job keeps both cores busy."""
    src = make_image(tmp_path / "in.png", "RGB", size=(1200, 800))

    async def scenario():
        owner = await subscribed(state=False)
        await load(owner, src)
        await owner.call("processImage", ["x", str(tmp_path / "a.zv"), LONG_JOB])
        await owner.events_until({"image-processing"})
        c = await Client.connect()
        times = []
        for _ in range(400):
            t0 = time.perf_counter()
            state = await c.result("getState")
            times.append((time.perf_counter() - t0) * 1000)
            assert state["running"] is not None
        versions = []
        for _ in range(200):
            t0 = time.perf_counter()
            await c.result("getVersion")
            versions.append((time.perf_counter() - t0) * 1000)
        await owner.result("cancelProcessing")
        return sorted(times), sorted(versions)

    times, versions = run(scenario())
    pick = lambda xs, q: xs[min(len(xs) - 1, int(q * len(xs)))]
    figures = {"getState_p50_ms": round(pick(times, 0.5), 3), "getState_p99_ms": round(pick(times, 0.99), 3),
               "getVersion_p50_ms": round(pick(versions, 0.5), 3),
               "getVersion_p99_ms": round(pick(versions, 0.99), 3), "samples": len(times)}
    print("getState during a job:", figures)
    write_figures("state", figures)
