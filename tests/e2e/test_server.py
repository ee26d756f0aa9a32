"""The daemon's front end over real WebSocket connections: start-up, logging, JSON-RPC,
subscriptions, notifications, limits and the handshake checks."""
import asyncio
import json
import re
import socket
import subprocess
import time

import pytest
import websockets

from conftest import ENGINE_BIN, URL, Client, Daemon, run

LOG_LINE = re.compile(r"^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ (ERROR|WARN |INFO |DEBUG|TRACE) ([^\]]+)\] (.*)$")


def wait_for_log(daemon, text, timeout=10):
    deadline = time.time() + timeout
    while text not in daemon.log():
        assert time.time() < deadline, f"{text!r} not logged: {daemon.log()}"
        time.sleep(0.05)


def test_first_log_line_announces_the_version(daemon):
    first = daemon.log().splitlines()[0]
    m = LOG_LINE.match(first)
    assert m, first
    assert m.group(1) == "INFO "
    assert m.group(2) == "engine"
    assert m.group(3) == "Starting engine daemon v0.6.5"


@pytest.mark.parametrize(
    "filter_text, start_line, connection_debug, rpc_debug, warnings",
    [
        ("info", True, False, False, []),
        ("", False, False, False, []),  # nothing left: errors only
        ("warn,engine=trace", True, True, False, []),
        ("trace", True, True, True, []),
        ("jsonrpc", False, False, True, []),  # a bare prefix enables every level of it alone
        ("info,engine::server=debug", True, True, False, []),  # longest prefix wins
        ("engine=bogus,info", True, False, False,
         ["warning: invalid logging spec 'engine=bogus', ignoring it"]),
        ("info/a/b", False, False, False,
         ["warning: invalid logging spec 'info/a/b', ignoring it (too many '/'s)"]),
        ("debug/opened", False, True, False, []),
        ("info/(", True, False, False, ["warning: invalid regex filter - "]),
    ],
)
def test_engine_log_filter(start_daemon, filter_text, start_line, connection_debug, rpc_debug, warnings):
    d = start_daemon({"ENGINE_LOG": filter_text})

    async def scenario():
        c = await Client.connect()
        await c.call("noSuchMethod")
        await c.close()

    run(scenario())
    time.sleep(0.2)
    log = d.log()
    for w in warnings:
        assert w in log
    assert ("Starting engine daemon v0.6.5" in log) == start_line
    assert ("WebSocket connection opened" in log) == connection_debug
    assert ("method not found: noSuchMethod" in log) == rpc_debug
    for line in log.splitlines():
        assert line.startswith("warning: ") or LOG_LINE.match(line), line


def test_default_filter_shows_the_program_at_debug_and_the_rpc_core_at_error(daemon):
    async def scenario():
        c = await Client.connect()
        await c.call("noSuchMethod")
        await c.close()

    run(scenario())
    wait_for_log(daemon, "WebSocket connection opened")
    assert "method not found" not in daemon.log()


def job_start_lines(log):
    """How many jobs the log says were started: the lines written and the ones summarised."""
    held_back = sum(int(n) for n in re.findall(r"(\d+) further jobs started without a line", log))
    return sum(log.count(line) for line in ("Loading image", "Generating thumbnail",
                                            "Processing image")) + held_back


@pytest.mark.parametrize("request_text", [None, '{"jsonrpc":"2.0","id":1,"method":"loadImage","params":["/nonexistent/x.png"]}'],
                         ids=["connect-close", "connect-failed-load-close"])
def test_connecting_and_closing_in_a_loop_does_not_fill_the_log(daemon, request_text):
    """2,000 cycles of connecting, (asking for a load that fails,) and closing: at most 5 opening,
    5 closing and 5 job lines a second are written, the rest counted in summary lines, so the log
    grows by kilobytes, not by lines per cycle."""
    from test_load import connection_lines
    cycles = 2000
    before = len(daemon.log().encode())

    async def scenario():
        queued = 0
        for _ in range(cycles):
            async with websockets.connect(URL) as ws:
                if request_text:
                    await ws.send(request_text)
                    reply = json.loads(await ws.recv())
                    # On a busy machine the loads of closed connections can fill the whole queue
                    # (64 jobs) faster than the worker fails them; those refused never start.
                    if "error" in reply:
                        assert reply["error"] == {"code": -32006,
                                                  "message": "Too many queued jobs (limit 64)"}
                    else:
                        assert reply["result"] is None
                        queued += 1
        return queued

    started = time.time()
    queued = run(scenario())
    seconds = time.time() - started
    jobs = queued if request_text else 0
    connections = cycles + (1 if jobs else 0)

    def all_counted(log):
        # The held-back openings and closings are each summed up in a line of their own, written
        # a moment later (on a busy machine, seconds): both are waited for.
        return (connection_lines(log, "opened") == connections and
                connection_lines(log, "closed") == connections and
                # The job lines' summary comes with the next line: one more job writes it.
                (jobs == 0 or job_start_lines(log) >= jobs))

    if jobs:
        time.sleep(1.1)
        run(load_once())
    deadline = time.time() + 30
    while not all_counted(daemon.log()) and time.time() < deadline:
        time.sleep(0.1)
    log = daemon.log()
    grown = len(log.encode()) - before
    print(f"{cycles} {request_text and 'connect-failed-load-close' or 'connect-close'} cycles in "
          f"{seconds:.1f} s added {grown / 1024:.1f} KiB of log ({jobs} loads queued)")
    assert connection_lines(log, "opened") == connection_lines(log, "closed") == connections
    assert log.count("WebSocket connection opened") < cycles / 10
    if jobs:
        assert job_start_lines(log) == jobs + 1
        assert log.count("Loading image") < cycles / 10
    assert grown < 100 * 1024, grown


async def load_once():
    c = await Client.connect()
    assert (await c.call("loadImage", ["/nonexistent/last.png"]))["result"] is None
    await c.close()


def test_log_style_always_colours_the_level(start_daemon):
    d = start_daemon({"ENGINE_LOG_STYLE": "always"})
    first = d.log().splitlines()[0]
    assert "\x1b[32mINFO " in first


def test_log_style_auto_on_a_file_writes_no_colour(daemon):
    assert "\x1b[" not in daemon.log()


def test_get_version_forms(daemon):
    async def scenario():
        c = await Client.connect()
        assert (await c.call("getVersion", omit_params=True))["result"] == "0.6.5"
        assert (await c.call("getVersion", None))["result"] == "0.6.5"
        assert (await c.call("getVersion", []))["result"] == "0.6.5"
        for params in ({}, [1], {"a": 1}):
            err = (await c.call("getVersion", params))["error"]
            assert err["code"] == -32602
            assert err["message"] == "Invalid parameters: No parameters were expected"
            assert "data" in err
        await c.close()

    run(scenario())


@pytest.mark.parametrize(
    "method, params, message",
    [
        ("loadImage", None, "Invalid params: invalid type: null, expected struct LoadImageParams."),
        ("loadImage", {"path": "a.png"}, "Invalid params: missing field `image_path`."),
        ("generateThumbnail", {"thumbnail_width": -1}, "Invalid params: invalid value: integer `-1`, expected u64."),
        ("generateThumbnail", [2.5], "Invalid params: invalid type: floating point `2.5`, expected u64."),
        ("processImage", {"image_path": "a", "output_path": "b",
                          "parameters": {"intensities": [1, 2, 3, 4], "offsets": [0, 0, 0, 0, 0]}},
         "Invalid params: missing field `general`."),
        ("processImage", ["a", "b", [[1, 2, 3, 4], [0, 0, 0, 0, 0], [1, 370, 370, 1, False, "", "", False]]],
         "Invalid params: invalid length 8, expected struct GeneralProcessingParameters with 9 elements."),
    ],
)
def test_parameter_errors_over_the_wire(daemon, method, params, message):
    async def scenario():
        c = await Client.connect()
        await c.subscribe()
        reply = await c.call(method, params)
        assert reply["error"] == {"code": -32602, "message": message}
        # Nothing reached the engine: no event follows.
        with pytest.raises(asyncio.TimeoutError):
            await c.next_event(timeout=0.5)
        await c.close()

    run(scenario())


def test_standard_errors_and_bad_input(daemon):
    async def scenario():
        c = await Client.connect()
        r = await c.send_raw('{"jsonrpc":"2.0","id":7,"method":"nope"}', 7)
        assert r["error"]["code"] == -32601 and r["error"]["message"] == "Method not found"
        await c.ws.send("{not json")
        raw = json.loads(await c.ws.recv())
        assert raw["error"] == {"code": -32700, "message": "Parse error"} and raw["id"] is None
        await c.ws.send('{"id":8,"method":"getVersion"}')
        raw = json.loads(await c.ws.recv())
        assert raw["error"]["code"] == -32600 and raw["error"]["message"] == "Invalid request"
        # A 5 MB document of nested arrays gets an error, not a crash.
        await c.ws.send('{"jsonrpc":"2.0","id":9,"method":"getVersion","params":' + "[" * 5_000_000)
        raw = json.loads(await c.ws.recv())
        assert raw["error"]["code"] == -32700
        batch = [{"jsonrpc": "2.0", "id": 10, "method": "getVersion"},
                 {"jsonrpc": "2.0", "method": "getVersion"}]
        await c.ws.send(json.dumps(batch))
        raw = json.loads(await c.ws.recv())
        assert raw == [{"jsonrpc": "2.0", "result": "0.6.5", "id": 10}]
        assert (await c.call("getVersion"))["result"] == "0.6.5"
        await c.close()

        # A binary frame ends that connection; other connections keep working.
        b = await Client.connect()
        await b.ws.send(b'{"jsonrpc":"2.0","id":1,"method":"getVersion"}')
        with pytest.raises(websockets.ConnectionClosed):
            await asyncio.wait_for(b.ws.recv(), 5)
        c2 = await Client.connect()
        assert (await c2.call("getVersion"))["result"] == "0.6.5"
        await c2.close()

    run(scenario())


def test_subscriptions_and_notifications(daemon):
    async def scenario():
        a = await Client.connect()
        b = await Client.connect()
        assert await a.subscribe() == 0
        assert await b.subscribe() == 1
        rejected = await a.call("subscribe", [1])
        assert rejected["error"]["message"] == "Invalid parameters: No parameters were expected"
        assert await a.subscribe() == 2  # the rejected call did not take an id

        # A thumbnail without an image: every subscription gets both events, with its own id.
        assert (await a.call("generateThumbnail", {"thumbnail_width": 64}))["result"] is None
        got_a = [await a.next_event() for _ in range(4)]
        got_b = [await b.next_event() for _ in range(2)]
        for subscription in (0, 2):
            mine = [p["result"] for p in got_a if p["subscription"] == subscription]
            assert mine == [{"event_data": None, "event_type": "thumbnail-processing"},
                            {"event_data": {"runtimeError": "NoImageLoaded"}, "event_type": "thumbnail-error"}]
        assert [p["subscription"] for p in got_b] == [1, 1]
        expected_text = ('{"jsonrpc":"2.0","method":"event","params":{"result":{"event_data":'
                         '{"runtimeError":"NoImageLoaded"},"event_type":"thumbnail-error"},"subscription":1}}')
        assert b.raw_notifications[1] == expected_text

        # processImage without an image: only the error event.
        params = ["x.png", "/tmp/out.zv", [[100, 100, 100, 100], [0, 0, 0, 0, 0],
                                           [1, 370, 370, 1, False, "", "", False, 0]]]
        assert (await b.call("processImage", params))["result"] is None
        assert (await b.next_event())["result"] == {"event_data": {"runtimeError": "NoImageLoaded"},
                                                    "event_type": "processing-error"}

        for bad in ({"id": 0}, [], [0, 1], [-1], [1.0], [1e3], None):
            r = await a.call("unsubscribe", bad)
            assert r["error"] == {"code": -32602, "message": "Expected subscription id."}, bad
        r = await a.call("unsubscribe", ["0"])
        assert r["error"] == {"code": -32602, "message": "Invalid subscription."}
        # Only the connection that made a subscription may remove it.
        r = await b.call("unsubscribe", [0])
        assert r["error"] == {"code": -32602, "message": "Invalid subscription."}
        assert (await a.call("unsubscribe", [0]))["result"] is True
        r = await a.call("unsubscribe", [0])
        assert r["error"]["message"] == "Invalid subscription."

        # Closing a connection removes its subscriptions.
        await a.close()
        await asyncio.sleep(0.3)
        r = await b.call("unsubscribe", [2])
        assert r["error"]["message"] == "Invalid subscription."
        await b.close()

    run(scenario())


def test_a_foreign_unsubscribe_removes_nothing(daemon):
    """A client that unsubscribes every id there is, on both topics, is answered as for ids that
    do not exist, and the victim's events and states keep arriving."""
    async def scenario():
        victim = await Client.connect()
        ids = {"unsubscribe": [await victim.subscribe(), await victim.subscribe()],
               "unsubscribeState": [await victim.result("subscribeState")]}
        attacker = await Client.connect()
        own = await attacker.subscribe()
        for method in ("unsubscribe", "unsubscribeState"):
            for sid in range(own + 20):
                if sid == own and method == "unsubscribe":
                    continue
                reply = await attacker.call(method, [sid])
                assert reply["error"] == {"code": -32602, "message": "Invalid subscription."}, (method, sid)
        assert (await attacker.call("unsubscribe", [own]))["result"] is True

        # Every one of the victim's subscriptions still delivers.
        assert (await attacker.call("generateThumbnail", [32]))["result"] is None
        got = [(await victim.next_event())["subscription"] for _ in range(4)]
        assert sorted(got) == sorted(ids["unsubscribe"] * 2)
        # The state showing the attacker's thumbnail as the last job: only a live subscription
        # gets it.
        await victim.wait_state(lambda s: (s["last"] or {}).get("kind") == "thumbnail", timeout=10)
        assert all(s["subscription"] == ids["unsubscribeState"][0] for s in victim.states)
        # And the victim can still remove its own.
        for method, own_ids in ids.items():
            for sid in own_ids:
                assert (await victim.call(method, [sid]))["result"] is True, (method, sid)
        await victim.close()
        await attacker.close()

    run(scenario())


def test_loading_a_bad_extension_reports_loading_then_error(daemon):
    async def scenario():
        c = await Client.connect()
        await c.subscribe()
        assert (await c.call("loadImage", ["photo.jpg"]))["result"] is None
        events = await c.events_until({"image-load-error", "image-loaded"})
        assert events == [("image-loading", None),
                          ("image-load-error", {"loadError": "UnsupportedFileExtension"})]
        await c.close()

    run(scenario())


def test_connection_limit(daemon):
    async def scenario():
        clients = [await Client.connect() for _ in range(100)]
        with pytest.raises(Exception):
            extra = await websockets.connect(URL, open_timeout=3)
            await asyncio.wait_for(extra.recv(), 3)
        assert (await clients[99].call("getVersion"))["result"] == "0.6.5"
        await clients[0].close()
        await asyncio.sleep(0.3)
        again = await Client.connect()
        assert (await again.call("getVersion"))["result"] == "0.6.5"
        for c in clients[1:] + [again]:
            await c.close()

    run(scenario())


def test_message_size_limit(daemon):
    async def scenario():
        c = await Client.connect()
        await c.subscribe()
        # Exactly at the limit: served (it is a parse error, but it is read and answered).
        await c.ws.send("[" + " " * (5_242_880 - 2) + "]")
        raw = json.loads(await asyncio.wait_for(c.ws.recv(), 10))
        assert raw["error"]["code"] == -32600
        # One byte more: the connection is closed with a protocol error (1009), no reply.
        big = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "loadImage", "params": ["x.png"]})
        big = big[:-1] + " " * (5_242_881 - len(big)) + "}"
        assert len(big) == 5_242_881
        # The server may close as soon as it reads the frame's length, while the send is
        # still going on.
        with pytest.raises(websockets.ConnectionClosed) as closed:
            await c.ws.send(big)
            await asyncio.wait_for(c.ws.recv(), 10)
        assert closed.value.rcvd is not None and closed.value.rcvd.code == 1009
        other = await Client.connect()
        await other.subscribe()
        # The oversized request never reached the engine: a later thumbnail request's events
        # are the first ones to arrive.
        await other.call("generateThumbnail", [16])
        assert (await other.next_event())["result"]["event_type"] == "thumbnail-processing"
        await other.close()

    run(scenario())


def test_second_instance_exits_101(daemon):
    proc = subprocess.run([ENGINE_BIN], capture_output=True, timeout=20)
    assert proc.returncode == 101
    lines = proc.stderr.decode().splitlines()
    assert lines[-2] == "Server must start with no issues: cannot bind 127.0.0.1:5555: Address already in use"
    assert lines[-1] == ("Another engine daemon is probably running and holds port 5555: use that "
                         "one, or stop it first.")
    assert "INFO  engine] Listening on ws://127.0.0.1:5555" in daemon.log()


@pytest.mark.parametrize("argument, output", [
    ("--version", "engine 0.6.5\n"),
    ("--help", "Usage: engine [OPTIONS]"),
    ("--help", "systemctl --user enable --now engine"),
])
def test_help_and_version_print_and_exit_without_starting(argument, output):
    proc = subprocess.run([ENGINE_BIN, argument], capture_output=True, timeout=20)
    assert proc.returncode == 0
    assert output in proc.stdout.decode()
    assert proc.stderr == b""  # no log: nothing was started


def test_other_arguments_are_ignored(start_daemon):
    start_daemon(args=["--no-such-option", "extra"])

    async def scenario():
        c = await Client.connect()
        assert (await c.call("getVersion"))["result"] == "0.6.5"
        await c.close()

    run(scenario())


def handshake_answer(headers):
    """Sends a raw upgrade request; returns the answer's status line and its headers (names in
    lower case). `headers` are (name, value) pairs; a value of None leaves out that standard one."""
    standard = {"Upgrade": "websocket", "Connection": "Upgrade",
                "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Version": "13"}
    for name, value in headers:
        if name in standard:
            standard[name] = value
    request = ["GET / HTTP/1.1"] + [f"{k}: {v}" for k, v in standard.items() if v is not None]
    request += [f"{k}: {v}" for k, v in headers if k not in standard]
    with socket.create_connection(("127.0.0.1", 5555), timeout=5) as s:
        s.sendall(("\r\n".join(request) + "\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = s.recv(4096)
            if not chunk:
                break
            head += chunk
    lines = head.decode("latin-1").split("\r\n\r\n")[0].split("\r\n")
    return lines[0], {k.strip().lower(): v.strip() for k, v in (l.split(":", 1) for l in lines[1:])}


def handshake(headers):
    """Sends a raw upgrade request and returns the HTTP status line."""
    return handshake_answer(list(headers.items()))[0]


@pytest.mark.parametrize(
    "headers, accepted",
    [
        ({"Host": "127.0.0.1:5555"}, True),
        ({"Host": "localhost"}, True),
        ({"Host": "[::1]:5555", "Origin": "http://localhost:3000"}, True),
        ({"Host": "127.0.0.1:5555", "Origin": "https://127.0.0.1"}, True),
        ({"Host": "127.0.0.1:5555", "Origin": "file://"}, True),
        ({"Host": "127.0.0.1:5555", "Origin": "app://printer-client"}, True),  # allowed by the env
        ({"Host": "evil.example:5555"}, False),
        ({}, False),
        ({"Host": "127.0.0.1:5555", "Origin": "https://evil.example"}, False),
        ({"Host": "127.0.0.1:5555", "Origin": "http://localhost.evil.example"}, False),
        ({"Host": "127.0.0.1:5555", "Origin": "null"}, False),
        # A port is 1 to 65535.
        ({"Host": "localhost:65535", "Origin": "http://localhost:1"}, True),
        ({"Host": "localhost:65536"}, False),
        ({"Host": "127.0.0.1:0"}, False),
        ({"Host": "127.0.0.1:5555", "Origin": "http://localhost:99999"}, False),
    ],
)
def test_handshake_host_and_origin_checks(start_daemon, headers, accepted):
    d = start_daemon({"ENGINE_ALLOWED_ORIGINS": "app://printer-client, https://other.example"})
    status = handshake(headers)
    if accepted:
        assert status.startswith("HTTP/1.1 101"), status
    else:
        assert status.startswith("HTTP/1.1 403"), status
        wait_for_log(d, "Refused WebSocket handshake")


SECURITY_HEADERS = {
    "content-security-policy": ("default-src 'self'; connect-src ws://127.0.0.1:5555 "
                                "ws://localhost:5555; img-src 'self' data:"),
    "x-content-type-options": "nosniff",
    "x-frame-options": "DENY",
    "referrer-policy": "no-referrer",
    "cache-control": "no-cache",
}


@pytest.mark.parametrize(
    "headers, status",
    [
        ([("Host", "evil.example")], "403"),
        ([("Host", "127.0.0.1:5555"), ("Origin", "https://evil.example")], "403"),
        ([("Host", "127.0.0.1:5555"), ("Host", "127.0.0.1:5555")], "400"),
        ([("Host", "127.0.0.1:5555"), ("Sec-WebSocket-Key", None)], "400"),
        ([("Host", "127.0.0.1:5555"), ("Sec-WebSocket-Version", "12")], "426"),
    ],
)
def test_handshake_refusals_carry_the_security_headers(daemon, headers, status):
    line, answer = handshake_answer(headers)
    assert line.startswith(f"HTTP/1.1 {status}"), line
    assert {k: answer.get(k) for k in SECURITY_HEADERS} == SECURITY_HEADERS
    assert answer["content-type"] == "text/plain; charset=utf-8"
    # An accepted handshake's answer is the plain 101 it always was.
    line, answer = handshake_answer([("Host", "127.0.0.1:5555")])
    assert line.startswith("HTTP/1.1 101") and not set(SECURITY_HEADERS) & set(answer)


def test_listens_on_loopback_only(daemon):
    addresses = subprocess.run(["hostname", "-I"], capture_output=True, text=True).stdout.split()
    external = [a for a in addresses if not a.startswith("127.") and ":" not in a]
    if not external:
        pytest.skip("this machine has no external address")
    with socket.socket() as s:
        s.settimeout(2)
        assert s.connect_ex((external[0], 5555)) != 0
