"""Load: 100 connections at once while a long print job runs. One of them owns the job and
watches its events, one measures getVersion round trips one after the other on a thread of its
own; the other 98 go through session after session in which they subscribe,
unsubscribe, send malformed and valid requests and disconnect at random moments: cleanly,
abruptly with requests still unanswered, or in the middle of a notification (a raw socket that
reads part of a notification frame and resets the connection).

Checked: every request whose connection stays open gets its reply, in order, with the expected
result or error; getVersion keeps answering (its latency percentiles are reported); after the
load no subscription of a closed connection is left; the job's container is intact and the
daemon serves the next request. The figures go to $ENGINE_BUILD_DIR/reliability/load.json."""
import asyncio
import base64
import json
import os
import random
import re
import struct
import threading
import time

import websockets

from conftest import URL, Client, run, write_figures
from test_processing import check_job, make_image, params

CONNECTIONS = 100  # the daemon's limit: the job's owner, the getVersion prober and 98 more
LOAD_SECONDS_MAX = 150  # the load stops by itself after this even if the job has not ended
ACTIONS_PER_SESSION = (1, 24)
SEED = int(os.environ.get("ENGINE_LOAD_SEED", "0")) or random.randrange(1, 1 << 30)

NESTED = "[" * 100 + "]" * 100
SHORT_JOB = {"intensities": [100, 100, 100, 100], "offsets": [0, 0, 0, 0, 0],
             "general": [1, 370, 370, 3, False, "", "", False, 0]}  # 3 passes: refused at once


def request(rid, method, params=None):
    r = {"jsonrpc": "2.0", "id": rid, "method": method}
    if params is not None:
        r["params"] = params
    return json.dumps(r)


def error_reply(rid, code, message=None):
    """A checker for an error reply with this id and code (and message, when given)."""
    def check(reply):
        assert reply.get("id") == rid and reply["error"]["code"] == code, reply
        if message is not None:
            assert reply["error"]["message"] == message, reply
    return check


def result_reply(rid, result):
    def check(reply):
        assert reply == {"jsonrpc": "2.0", "result": result, "id": rid}, reply
    return check


class Figures:
    def __init__(self):
        self.sessions = 0
        self.requests = 0
        self.replies_checked = 0
        self.requests_cut_off = 0
        self.malformed = 0
        self.subscribes = 0
        self.unsubscribes = 0
        self.disconnects = {"clean": 0, "abrupt": 0, "abrupt-with-pending": 0, "mid-notification": 0}
        self.notifications = 0
        self.refused_at_limit = 0
        self.jobs_queued = 0
        self.jobs_refused_queue_full = 0
        self.version_latencies = []


class LoadSession:
    """One connection of one load worker: the requests it has sent and not yet seen answered."""

    def __init__(self, ws, rng, figures):
        self.ws = ws
        self.rng = rng
        self.figures = figures
        self.pending = []  # a check for each reply still to come, in sending order
        self.owned = set()  # subscription ids made on this connection and not unsubscribed
        self.next_id = 1

    async def send(self, text, check):
        self.figures.requests += 1
        self.pending.append(check)
        await self.ws.send(text)

    async def drain(self, timeout=60):
        """Reads until every pending request is answered; replies arrive in request order."""
        async def loop():
            while self.pending:
                msg = json.loads(await self.ws.recv())
                if isinstance(msg, dict) and msg.get("method") == "event":
                    self.figures.notifications += 1
                    assert set(msg["params"]) == {"result", "subscription"}, msg
                    continue
                check = self.pending.pop(0)
                check(msg)
                self.figures.replies_checked += 1
        await asyncio.wait_for(loop(), timeout)

    async def act(self):
        rid = self.next_id
        self.next_id += 1
        choice = self.rng.random()
        if choice < 0.25:
            await self.send(request(rid, "getVersion"), result_reply(rid, "0.6.5"))
        elif choice < 0.40:
            self.figures.subscribes += 1

            def check(reply, rid=rid):
                assert reply.get("id") == rid and isinstance(reply.get("result"), int), reply
                self.owned.add(reply["result"])
            await self.send(request(rid, "subscribe"), check)
        elif choice < 0.50 and self.owned:
            await self.drain()  # the id to give back must be known
            sub = self.rng.choice(sorted(self.owned))
            self.owned.discard(sub)
            self.figures.unsubscribes += 1
            await self.send(request(rid, "unsubscribe", [sub]), result_reply(rid, True))
        elif choice < 0.80:
            self.figures.malformed += 1
            kind = self.rng.randrange(8)
            if kind == 0:
                await self.send('{"jsonrpc": "2.0", "id": %d, "method": ' % rid,
                                error_reply(None, -32700, "Parse error"))
            elif kind == 1:
                await self.send(json.dumps({"jsonrpc": "1.0", "id": rid, "method": "getVersion"}),
                                error_reply(rid, -32600, "Invalid request"))
            elif kind == 2:
                await self.send(request(rid, "noSuchMethod"), error_reply(rid, -32601, "Method not found"))
            elif kind == 3:
                await self.send(request(rid, "loadImage", {"image_path": 5}),
                                error_reply(rid, -32602,
                                            "Invalid params: invalid type: integer `5`, expected a string."))
            elif kind == 4:
                await self.send(request(rid, "processImage", ["a.png", "b.zv", {"intensities": {}}]),
                                error_reply(rid, -32602))
            elif kind == 5:
                await self.send(NESTED, error_reply(None, -32700))
            elif kind == 6:
                await self.send("[]", error_reply(None, -32600, "Invalid request"))
            else:
                batch = [{"jsonrpc": "2.0", "id": rid, "method": "getVersion"},
                         {"jsonrpc": "2.0", "method": "getVersion"},  # a notification: no reply
                         {"jsonrpc": "2.0", "id": -rid, "method": "unsubscribe", "params": {}}, 7]

                def check(reply, rid=rid):
                    assert isinstance(reply, list) and len(reply) == 3, reply
                    result_reply(rid, "0.6.5")(reply[0])
                    error_reply(-rid, -32602, "Expected subscription id.")(reply[1])
                    error_reply(None, -32600)(reply[2])
                await self.send(json.dumps(batch), check)
        elif choice < 0.90:
            # Valid jobs that end quickly once the engine reaches them: a missing file and a
            # pass count that is refused. They wait behind the long job, so once 64 jobs of all
            # connections are waiting, the next is refused with the whole queue's limit.
            def check(reply, rid=rid):
                if "error" in reply:
                    error_reply(rid, -32006, "Too many queued jobs (limit 64)")(reply)
                    self.figures.jobs_refused_queue_full += 1
                else:
                    result_reply(rid, None)(reply)
                    self.figures.jobs_queued += 1
            if self.rng.random() < 0.5:
                await self.send(request(rid, "loadImage", ["/nonexistent/load-test.png"]), check)
            else:
                await self.send(request(rid, "processImage", ["x.png", "/nonexistent/x.zv", SHORT_JOB]),
                                check)
        else:
            await self.drain()
        if self.rng.random() < 0.3:
            await asyncio.sleep(self.rng.random() * 0.05)


async def connect_at_limit(figures, deadline):
    """Connects; a connection refused because the server still counts one of ours that has just
    gone is retried."""
    while True:
        try:
            return await websockets.connect(URL, max_size=None, open_timeout=10, ping_interval=None)
        except (websockets.InvalidHandshake, websockets.ConnectionClosed, OSError, EOFError):
            figures.refused_at_limit += 1
            assert time.time() < deadline, "the daemon keeps refusing connections"
            await asyncio.sleep(0.05)


async def raw_mid_notification(rng, figures, deadline):
    """A hand-made WebSocket client that subscribes, waits for a notification, reads only part
    of its frame and resets the connection."""
    while True:
        reader, writer = await asyncio.open_connection("127.0.0.1", 5555)
        key = base64.b64encode(os.urandom(16)).decode()
        writer.write((f"GET / HTTP/1.1\r\nHost: 127.0.0.1:5555\r\nUpgrade: websocket\r\n"
                      f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                      f"Sec-WebSocket-Version: 13\r\n\r\n").encode())
        try:
            head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 10)
            break
        except (asyncio.IncompleteReadError, ConnectionError):
            writer.transport.abort()
            figures.refused_at_limit += 1
            assert time.time() < deadline, "the daemon keeps refusing connections"
            await asyncio.sleep(0.05)
    assert head.startswith(b"HTTP/1.1 101"), head

    payload = request(1, "subscribe").encode()
    mask = os.urandom(4)
    writer.write(bytes([0x81, 0x80 | len(payload)]) + mask +
                 bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))
    figures.requests += 1

    async def frame_header():
        first = await reader.readexactly(2)
        length = first[1] & 0x7F
        if length == 126:
            length = struct.unpack(">H", await reader.readexactly(2))[0]
        elif length == 127:
            length = struct.unpack(">Q", await reader.readexactly(8))[0]
        return first[0], length

    opcode, length = await asyncio.wait_for(frame_header(), 30)
    reply = json.loads(await reader.readexactly(length))
    assert opcode == 0x81 and isinstance(reply["result"], int), reply
    figures.replies_checked += 1
    try:
        opcode, length = await asyncio.wait_for(frame_header(), 5)
        await reader.readexactly(rng.randrange(0, length))
        figures.disconnects["mid-notification"] += 1
    except asyncio.TimeoutError:
        figures.disconnects["abrupt"] += 1  # no notification came in time
    writer.transport.abort()


async def load_worker(rng, figures, job_done, deadline):
    while not job_done.is_set() and time.time() < deadline:
        figures.sessions += 1
        if rng.random() < 0.15:
            await raw_mid_notification(rng, figures, deadline)
            continue
        ws = await connect_at_limit(figures, deadline)
        session = LoadSession(ws, rng, figures)
        for _ in range(rng.randint(*ACTIONS_PER_SESSION)):
            await session.act()
        ending = rng.random()
        if ending < 0.4:
            await session.drain()
            await ws.close()
            figures.disconnects["clean"] += 1
        elif ending < 0.7:
            await session.drain()
            ws.transport.abort()
            figures.disconnects["abrupt"] += 1
        else:
            # Requests still on their way: their replies are cut off with the connection.
            # (Ids of subscribe requests cut off here are unknown; the final check covers
            # every id the daemon handed out.)
            figures.requests_cut_off += len(session.pending)
            ws.transport.abort()
            figures.disconnects["abrupt-with-pending"] += 1


def probe_versions(stop, latencies, failures, connected):
    """One more connection, on a thread and event loop of its own: getVersion round trips one
    after the other for as long as the load lasts. `connected` is set once its handshake is over
    (or has failed), so that the load starts after it: a burst of more than 20 handshakes at once
    may close the one that has waited longest, which is the daemon's rule for half-open
    connections, not what this connection measures."""
    async def loop():
        try:
            ws = await websockets.connect(URL, ping_interval=None)
        finally:
            connected.set()
        try:
            rid = 0
            while not stop.is_set():
                rid += 1
                sent = time.perf_counter()
                await ws.send(request(rid, "getVersion"))
                reply = json.loads(await asyncio.wait_for(ws.recv(), 30))
                latencies.append(time.perf_counter() - sent)
                if reply != {"jsonrpc": "2.0", "result": "0.6.5", "id": rid}:
                    failures.append(reply)
                await asyncio.sleep(0.01)
        finally:
            await ws.close()
    try:
        asyncio.run(loop())
    except Exception as e:  # reported by the test
        failures.append(repr(e))


def connection_lines(log, kind):
    """How many connections the log says were opened (kind "opened") or closed ("closed"): the
    lines written and the ones its summary lines counted."""
    what = {"opened": "openings", "closed": "closings"}[kind]
    held_back = sum(int(n) for n in re.findall(rf"(\d+) further connection {what} were not logged", log))
    return log.count(f"WebSocket connection {kind}") + held_back


def wait_until_closed(daemon, still_open, timeout=60):
    deadline = time.time() + timeout
    while True:
        log = daemon.log()
        open_now = connection_lines(log, "opened") - connection_lines(log, "closed")
        if open_now == still_open:
            return
        assert time.time() < deadline, f"{open_now} connections still open, expected {still_open}"
        time.sleep(0.1)


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def test_load_while_a_long_job_runs(daemon, tmp_path, capsys):
    src = make_image(tmp_path / "in.png", "RGB", size=(400, 300))
    out = tmp_path / "job.zv"
    job = params(passes=4, dpi=1480, vdpi=1480)
    figures = Figures()
    rng = random.Random(SEED)
    probe_failures = []

    async def scenario():
        owner = await Client.connect(ping_interval=None)
        owner_subscription = await owner.subscribe()
        await owner.call("loadImage", [str(src)])
        assert (await owner.events_until({"image-loaded", "image-load-error"}))[-1][0] == "image-loaded"
        assert (await owner.call("processImage", ["in.png", str(out), job]))["result"] is None
        first = await owner.next_event(timeout=120)
        assert first["result"]["event_type"] == "image-processing", first

        job_done = asyncio.Event()
        job_events = [(first["result"]["event_type"], first["result"]["event_data"])]

        async def watch():
            job_events.extend(await owner.events_until({"image-stats", "processing-error"}, timeout=1800))
            job_done.set()

        watcher = asyncio.create_task(watch())
        started = time.time()
        deadline = started + LOAD_SECONDS_MAX
        stop_probe = threading.Event()
        probe_connected = threading.Event()
        prober = threading.Thread(target=probe_versions,
                                  args=(stop_probe, figures.version_latencies, probe_failures,
                                        probe_connected))
        prober.start()
        assert probe_connected.wait(30), "the probe's connection did not open"
        workers = [load_worker(random.Random(rng.random()), figures, job_done, deadline)
                   for _ in range(CONNECTIONS - 2)]
        try:
            await asyncio.gather(*workers)
        finally:
            stop_probe.set()
            prober.join()
        load_seconds = time.time() - started
        assert not probe_failures, probe_failures[:5]
        job_outlasted_load = not job_done.is_set()
        await watcher
        assert job_events[-1][0] == "image-stats", job_events[-3:]
        check_job(out, job_events, job)

        # Every id handed out so far belongs to the owner or to a connection that has closed.
        # Wait until the daemon has seen every other connection close (it logs each opening and
        # closing), then try to remove each id once from a new connection.
        wait_until_closed(daemon, still_open=1)
        probe = await Client.connect()
        last = await probe.subscribe()
        leftover = []
        for sub in range(last):
            if sub == owner_subscription:
                continue
            reply = await probe.call("unsubscribe", [sub])
            if "error" not in reply:
                leftover.append(sub)
            else:
                assert reply["error"]["message"] == "Invalid subscription.", reply
        assert not leftover, f"subscriptions outlived their connections: {leftover[:20]}"

        # The owner still gets exactly one notification per event afterwards.
        await owner.call("loadImage", ["/nonexistent/after-load.png"])
        after = await owner.events_until({"image-load-error"}, timeout=60)
        assert [t for t, _ in after][-2:] == ["image-loading", "image-load-error"]
        assert (await probe.call("getVersion"))["result"] == "0.6.5"
        await probe.close()
        await owner.close()
        return load_seconds, job_outlasted_load, last

    load_seconds, job_outlasted_load, subscriptions = run(scenario())
    lat = figures.version_latencies
    assert lat, "no getVersion was answered"
    assert figures.disconnects["mid-notification"] > 0
    report = {
        "seed": SEED,
        "connections": CONNECTIONS,
        "load_seconds": round(load_seconds, 1),
        "job_outlasted_load": job_outlasted_load,
        "sessions": figures.sessions,
        "requests": figures.requests,
        "replies_checked": figures.replies_checked,
        "requests_cut_off_by_disconnect": figures.requests_cut_off,
        "malformed_requests": figures.malformed,
        "subscriptions_made": subscriptions,
        "unsubscribes": figures.unsubscribes,
        "notifications_received": figures.notifications,
        "disconnects": figures.disconnects,
        "connections_retried_at_limit": figures.refused_at_limit,
        "jobs_queued": figures.jobs_queued,
        "jobs_refused_queue_full": figures.jobs_refused_queue_full,
        "getVersion_count": len(lat),
        "getVersion_p50_ms": round(percentile(lat, 50) * 1000, 2),
        "getVersion_p99_ms": round(percentile(lat, 99) * 1000, 2),
        "getVersion_max_ms": round(max(lat) * 1000, 2),
    }
    write_figures("load", report)
    with capsys.disabled():
        print("\nload:", json.dumps(report))
