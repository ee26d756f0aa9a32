"""Shared fixtures for the end-to-end tests: the built daemon and WebSocket clients.

The daemon binary comes from ENGINE_BIN (set by CTest); every test that starts it uses port
5555, so these tests never run in parallel.
"""
import asyncio
import contextlib
import json
import os
import socket
import subprocess
import time

import pytest
import websockets

URL = "ws://127.0.0.1:5555"
ENGINE_BIN = os.environ.get("ENGINE_BIN", os.path.join(os.path.dirname(__file__), "../../build/src/bin/engine/engine"))


SANITIZER_REPORTS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                     "WARNING: ThreadSanitizer")


def _port_open():
    with socket.socket() as s:
        s.settimeout(0.2)
        return s.connect_ex(("127.0.0.1", 5555)) == 0


class Daemon:
    """A running engine process; `log()` returns what it has written to stderr so far."""

    def __init__(self, env=None, log_path=None, args=()):
        self.log_path = log_path
        full_env = dict(os.environ)
        full_env.pop("ENGINE_LOG", None)
        # The job history goes beside the test's directory (which some tests list), never to
        # the user's own state directory.
        if log_path is not None:
            full_env["ENGINE_STATE_DIR"] = str(log_path.parent.with_name(log_path.parent.name + "-state"))
        full_env.update(env or {})
        self.log_file = open(log_path, "wb")
        self.proc = subprocess.Popen([ENGINE_BIN, *args], stderr=self.log_file, stdout=subprocess.DEVNULL,
                                     env=full_env)
        deadline = time.time() + 20
        while not _port_open():
            if self.proc.poll() is not None:
                raise RuntimeError(f"daemon exited with {self.proc.returncode}: {self.log()}")
            if time.time() > deadline:
                raise RuntimeError("daemon did not start listening")
            time.sleep(0.05)
        # A daemon built with AddressSanitizer or ThreadSanitizer, which slows everything and
        # keeps freed memory in quarantine: figures of speed and memory are the plain build's.
        with open(f"/proc/{self.proc.pid}/maps") as f:
            maps = f.read()
        self.sanitized = "/libasan." in maps or "/libtsan." in maps

    def log(self):
        self.log_file.flush()
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self):
        # A test may stop (kill) its daemon itself; the fixture's stop afterwards does nothing.
        if self.log_file.closed:
            return
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        log = self.log()
        self.log_file.close()
        # In a sanitizer build the daemon's findings go to its error stream; any one fails the test.
        for marker in SANITIZER_REPORTS:
            at = log.find(marker)
            if at >= 0:
                raise AssertionError(f"the daemon's log has a sanitizer report:\n{log[max(0, at - 200):at + 4000]}")


@pytest.fixture
def daemon(tmp_path):
    d = Daemon(log_path=tmp_path / "engine.log")
    yield d
    d.stop()


@pytest.fixture
def start_daemon(tmp_path):
    """Starts a daemon with extra environment; stopped at the end of the test."""
    started = []

    def start(env=None, args=()):
        d = Daemon(env=env, log_path=tmp_path / f"engine{len(started)}.log", args=args)
        started.append(d)
        return d

    yield start
    for d in started:
        d.stop()


class Client:
    """A JSON-RPC client over one WebSocket connection, with the events kept apart from replies."""

    def __init__(self, ws):
        self.ws = ws
        self.next_id = 1
        self.events = asyncio.Queue()
        self.replies = {}
        self.raw_notifications = []
        # `state` notifications' params, and the order of arrival of states and replies
        # (("state", n) for the n-th state, ("event", type), ("reply", id)).
        self.states = []
        self.arrivals = []

    # The clients connected in the running scenario; run() closes those left open, so that the
    # event loop does not wait out the library's close timeout for each of them.
    opened = []

    @classmethod
    async def connect(cls, **kwargs):
        ws = await websockets.connect(URL, max_size=None, **kwargs)
        client = cls(ws)
        Client.opened.append(client)
        return client

    async def _read_until(self, predicate, timeout):
        async def loop():
            while not predicate():
                text = await self.ws.recv()
                msg = json.loads(text)
                if isinstance(msg, dict) and msg.get("method") == "event":
                    self.arrivals.append(("event", msg["params"]["result"]["event_type"]))
                    self.raw_notifications.append(text)
                    await self.events.put(msg["params"])
                elif isinstance(msg, dict) and msg.get("method") == "state":
                    self.arrivals.append(("state", len(self.states)))
                    self.states.append(msg["params"])
                elif isinstance(msg, dict) and "id" in msg:
                    self.arrivals.append(("reply", msg["id"]))
                    self.replies[msg["id"]] = msg
                else:
                    self.replies.setdefault("other", []).append(msg)
        await asyncio.wait_for(loop(), timeout)

    async def call(self, method, params=None, omit_params=False, timeout=10):
        """Sends a request and returns the whole reply object."""
        rid = self.next_id
        self.next_id += 1
        req = {"jsonrpc": "2.0", "id": rid, "method": method}
        if not omit_params:
            req["params"] = params
        await self.ws.send(json.dumps(req))
        await self._read_until(lambda: rid in self.replies, timeout)
        return self.replies.pop(rid)

    async def send_raw(self, text, rid, timeout=10):
        await self.ws.send(text)
        await self._read_until(lambda: rid in self.replies, timeout)
        return self.replies.pop(rid)

    async def result(self, method, params=None, **kwargs):
        reply = await self.call(method, params, **kwargs)
        assert "error" not in reply, reply
        return reply["result"]

    async def subscribe(self):
        return await self.result("subscribe", omit_params=True)

    async def next_event(self, timeout=30):
        """The next notification's params: {"result": {"event_data", "event_type"}, "subscription"}."""
        if self.events.empty():
            await self._read_until(lambda: not self.events.empty(), timeout)
        return self.events.get_nowait()

    async def events_until(self, final_types, timeout=120):
        """Event results (type, data) up to and including the first one whose type is in final_types."""
        seen = []
        deadline = time.time() + timeout
        while True:
            params = await self.next_event(timeout=max(0.1, deadline - time.time()))
            ev = params["result"]
            seen.append((ev["event_type"], ev["event_data"]))
            if ev["event_type"] in final_types:
                return seen

    async def read_for(self, seconds):
        """Reads whatever arrives during `seconds`."""
        try:
            await self._read_until(lambda: False, seconds)
        except asyncio.TimeoutError:
            pass

    async def wait_state(self, predicate, timeout=60):
        """The first `state` notification's result (from those not yet looked at) that `predicate`
        accepts; earlier ones are passed over."""
        seen = getattr(self, "_states_seen", 0)
        deadline = time.time() + timeout
        while True:
            while seen < len(self.states):
                state = self.states[seen]["result"]
                seen += 1
                if predicate(state):
                    self._states_seen = seen
                    return state
            await self._read_until(lambda: len(self.states) > seen, max(0.1, deadline - time.time()))

    async def close(self):
        await self.ws.close()


def write_figures(name, figures):
    """Writes a test's measured figures to $ENGINE_BUILD_DIR/reliability/<name>.json, where the
    README's figures come from (nothing when the variable is unset)."""
    build = os.environ.get("ENGINE_BUILD_DIR")
    if not build:
        return
    path = os.path.join(build, "reliability", name + ".json")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        json.dump(figures, f, indent=2)


def run(coro):
    async def scenario():
        try:
            return await coro
        finally:
            opened, Client.opened = Client.opened, []
            for client in opened:
                try:
                    await asyncio.wait_for(client.ws.close(), 2)
                except Exception:
                    pass  # already closed, or closed by the daemon
    return asyncio.run(scenario())


@contextlib.contextmanager
def mounted_tmpfs(path, options):
    """A tmpfs mounted at `path` (made if missing) for the duration, with mount options such as
    "size=64k" or "ro"; the test is skipped where mounting is not allowed (it needs root)."""
    path.mkdir(exist_ok=True)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", str(path)],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {mounted.stderr.strip()}")
    try:
        yield path
    finally:
        subprocess.run(["umount", "-l", str(path)], check=False)
