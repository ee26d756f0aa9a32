"""The operator console that the daemon serves on its own port, checked two ways.

Over plain HTTP (Python's http.client): the page, script and style with their types, policy and
cache headers; another path 404, another method 405; a DNS-rebinding Host refused as a
handshake is; WebSocket clients still reach JSON-RPC on any path.

In a real browser (Debian's chromium, headless, driven over the DevTools Protocol): the page
connects, loads a PNG made by Pillow and shows its facts and decoded thumbnail; runs a small job
and draws one bar group per swath, with totals that match the dots in the container's head
files; cancels a long job and says "Cancelled"; puts an error's sentence in words; refuses and
warns about settings beside their fields; reconnects when the daemon restarts; and fits a narrow
window. Screenshots of each state go to build/reliability/console/*.png (1280 × 800)."""
import asyncio
import http.client
import json
import os
import re
import socket
import subprocess
import time

import pytest
import websockets
from PIL import Image

from cdp import CHROMIUM, Browser
from conftest import Client, run
from test_processing import HEAD_OF_INK, make_image
from zvcontainer import bmp_images, popcount, read_container

ORIGIN = "http://127.0.0.1:5555"
POLICY = ("default-src 'self'; connect-src ws://127.0.0.1:5555 ws://localhost:5555; "
          "img-src 'self' data:")
BUILD_DIR = os.environ.get("ENGINE_BUILD_DIR",
                           os.path.join(os.path.dirname(__file__), "../../build"))
CLIENT = os.path.join(BUILD_DIR, "tools/engine_client/engine-client")
SHOTS = os.path.join(BUILD_DIR, "reliability", "console")
# The request rules' table: rules, defaults and sentences, which engine-client compiles in and the
# page imports as the module /rules/request_rules.js.
TABLE = os.path.join(os.path.dirname(__file__), "../../src/rules/request_rules.json")
MODULES = ["/connection.js", "/jobs.js", "/settings.js", "/checks.js", "/words.js", "/results.js",
           "/state_view.js", "/history_view.js", "/history_csv.js", "/rules/request_rules.js"]
# Generous deadlines: the machine may be busy with other builds; a fast one ends sooner.
WAIT = 120

needs_chromium = pytest.mark.skipif(
    CHROMIUM is None, reason="chromium is not installed (scripts/setup.sh installs it)")


def get(path, method="GET", headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", 5555, timeout=10)
    try:
        conn.request(method, path, headers={"Host": "127.0.0.1:5555", **(headers or {})})
        response = conn.getresponse()
        return response.status, {k.lower(): v for k, v in response.getheaders()}, response.read()
    finally:
        conn.close()


def test_plain_http_answers(daemon):
    files = {}
    for path, content_type in [("/", "text/html; charset=utf-8"),
                               ("/app.js", "text/javascript; charset=utf-8"),
                               ("/app.css", "text/css; charset=utf-8")]:
        status, headers, body = get(path)
        assert status == 200, path
        assert headers["content-type"] == content_type
        assert headers["content-security-policy"] == POLICY
        assert headers["x-content-type-options"] == "nosniff"
        assert headers["cache-control"] == "no-cache"
        assert re.fullmatch(r'"0\.6\.5-[0-9a-f]{16}"', headers["etag"]), headers["etag"]
        assert int(headers["content-length"]) == len(body)
        files[path] = (headers["etag"], body)
        # Revalidation: the same tag, no body.
        status, again, body = get(path, headers={"If-None-Match": headers["etag"]})
        assert (status, body, again["etag"]) == (304, b"", headers["etag"])
        # HEAD: the headers without the body.
        status, head, body = get(path, method="HEAD")
        assert (status, body) == (200, b"")
        assert head["content-length"] == headers["content-length"]

    page = files["/"][1].decode()
    assert '<script src="/app.js"' in page and '<link rel="stylesheet" href="/app.css">' in page
    # Nothing inline (the policy would block it) and nothing from another site.
    assert "<script>" not in page and "<style" not in page and " style=" not in page
    for body in (page, files["/app.js"][1].decode(), files["/app.css"][1].decode()):
        assert not re.search(r"(https?:)?//[a-z0-9.-]+\.[a-z]{2,}/", body.replace("http://www.w3.org/2000/svg", ""))
    # The script's modules are served the same way, and nothing in them comes from another site.
    for path in MODULES:
        status, headers, body = get(path)
        assert (status, headers["content-type"]) == (200, "text/javascript; charset=utf-8"), path
        assert headers["content-security-policy"] == POLICY
        assert not re.search(r"(https?:)?//[a-z0-9.-]+\.[a-z]{2,}/",
                             body.decode().replace("http://www.w3.org/2000/svg", "")), path
        files[path] = (headers["etag"], body)
    # The rules module carries the table that engine-client compiles in.
    table = json.load(open(TABLE))
    script = files["/rules/request_rules.js"][1].decode()
    for sentence in table["sentences"].values():
        assert json.dumps(sentence) in script

    for path in ["/index.html", "/favicon.ico", "/app.js.map", "/rpc"]:
        status, headers, body = get(path)
        assert status == 404, path
        assert headers["content-security-policy"] == POLICY
        assert headers["content-type"] == "text/plain; charset=utf-8"
    status, headers, body = get("/", method="POST")
    assert (status, headers["allow"]) == (405, "GET, HEAD")
    # A DNS-rebinding host name is refused as a handshake is, and logged.
    for host in ["rebind.example:5555", "127.0.0.1.rebind.example"]:
        status, headers, body = get("/", headers={"Host": host})
        assert (status, body) == (403, b"Forbidden\n"), host
    status, _, _ = get("/", headers={"Origin": "http://evil.example"})
    assert status == 403
    assert "Refused HTTP request: Host 'rebind.example:5555' is not a loopback name" in daemon.log()

    async def websocket_on_any_path():
        for path in ["/", "/app.js", "/some/other/path?x=1"]:
            async with websockets.connect("ws://127.0.0.1:5555" + path) as ws:
                await ws.send('{"jsonrpc":"2.0","id":1,"method":"getVersion"}')
                assert await ws.recv() == '{"jsonrpc":"2.0","result":"0.6.5","id":1}'
        # An upgrade with a foreign Origin is still refused, with the handshake's own answer.
        with pytest.raises(websockets.exceptions.InvalidStatusCode) as refused:
            await websockets.connect("ws://127.0.0.1:5555/", origin="http://evil.example")
        assert refused.value.status_code == 403

    run(websocket_on_any_path())


def closed_unanswered_after(sock, trickle=b"", limit=10):
    """Seconds until the daemon closes `sock` without a reply; sends `trickle` a byte at a time
    meanwhile."""
    opened = time.monotonic()
    sock.settimeout(0.25)
    while time.monotonic() - opened < limit:
        if trickle:
            sock.send(trickle[:1])
            trickle = trickle[1:]
        try:
            data = sock.recv(4096)
            assert data == b"", data  # no answer, only the close
            return time.monotonic() - opened
        except socket.timeout:
            pass
        except ConnectionResetError:
            return time.monotonic() - opened
    return None


def test_a_plain_request_is_held_to_the_connection_bounds(daemon):
    """The handshake's bounds hold for a plain request: the header size, the 5-second deadline,
    one Host header, 20 connections in their handshake, 100 connections at once."""
    conn = http.client.HTTPConnection("127.0.0.1", 5555, timeout=10)
    conn.request("GET", "/", headers={"Host": "127.0.0.1:5555", "X-Big": "x" * 20000})
    with pytest.raises((http.client.RemoteDisconnected, ConnectionResetError)):
        conn.getresponse()
    conn.close()

    with socket.create_connection(("127.0.0.1", 5555)) as s:
        after = closed_unanswered_after(s, b"GET / HTTP/1.1\r\nHost: 127.0.0.1:5555\r\nX-Slow: 1")
        assert after is not None and 4.5 < after < 6.5, after

    with socket.create_connection(("127.0.0.1", 5555), timeout=5) as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1:5555\r\nHost: evil.example\r\n\r\n")
        answer = s.recv(4096).decode("latin-1")
        assert answer.startswith("HTTP/1.1 400"), answer
        assert "Content-Security-Policy: " + POLICY in answer

    # 100 connections that say nothing hold at most 20 slots (each newcomer closes the one that
    # has waited longest): the page is still served.
    silent = [socket.create_connection(("127.0.0.1", 5555)) for _ in range(100)]
    try:
        assert wait_for_log_line(daemon, "Handshake limit of 20 reached")
        assert get("/")[0] == 200
    finally:
        for s in silent:
            s.close()

    # 100 upgraded connections fill the daemon; the next page request is closed unserved.
    idle = []
    for _ in range(100):
        s = socket.create_connection(("127.0.0.1", 5555), timeout=10)
        s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1:5555\r\nUpgrade: websocket\r\n"
                  b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                  b"Sec-WebSocket-Version: 13\r\n\r\n")
        assert s.recv(4096).startswith(b"HTTP/1.1 101")
        idle.append(s)
    try:
        # A connection goes on the count once the daemon has accepted it; wait until it has
        # taken all of them (a probe that gets the page means it has not yet).
        deadline = time.monotonic() + 30
        while True:
            with socket.create_connection(("127.0.0.1", 5555), timeout=10) as s:
                s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1:5555\r\n\r\n")
                try:
                    answered = s.recv(4096) != b""
                except ConnectionResetError:
                    answered = False
            if not answered:
                break
            assert time.monotonic() < deadline, "the 101st connection was served"
    finally:
        for s in idle:
            s.close()
    assert wait_for_log_line(daemon, "Connection limit of 100 reached")
    # Once the idle connections are gone, the page is served again.
    deadline = time.monotonic() + 30
    while True:
        try:
            assert get("/")[0] == 200
            break
        except (http.client.RemoteDisconnected, ConnectionResetError):
            assert time.monotonic() < deadline, "the page was not served after the limit"
            time.sleep(0.1)


def wait_for_log_line(daemon, text, timeout=10):
    deadline = time.monotonic() + timeout
    while text not in daemon.log():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


async def page_ready(b):
    await b.open(ORIGIN + "/")
    await b.wait_for("document.getElementById('connection').dataset.state === 'connected'",
                     WAIT, "the page to connect")
    await b.wait_for("document.getElementById('version').textContent === '0.6.5'", WAIT,
                     "the daemon's version")


async def text(b, element_id):
    return await b.evaluate(f"document.getElementById('{element_id}').textContent")


async def load_by_keyboard(b, path):
    """Focuses the image path field, types the path and presses Enter."""
    await b.evaluate("document.getElementById('image-path').focus(), "
                     "document.getElementById('image-path').select()")
    await b.type(str(path))
    await b.enter()


async def set_field(b, element_id, value):
    await b.evaluate(f"""(() => {{
        const e = document.getElementById({json.dumps(element_id)});
        e.value = {json.dumps(str(value))};
        e.dispatchEvent(new Event('input', {{bubbles: true}}));
    }})()""")


@needs_chromium
def test_load_process_and_chart(daemon, tmp_path):
    src = make_image(tmp_path / "wall.png", "RGB", size=(600, 400))
    out = tmp_path / "wall.zvc"

    async def scenario():
        async with Browser(tmp_path / "profile") as b:
            await page_ready(b)
            # Keyboard alone: the path, Enter; then Tab reaches the Load button.
            await b.evaluate("document.getElementById('image-path').focus()")
            await b.tab()
            assert await b.focused_id() == "load"
            await load_by_keyboard(b, src)
            await b.wait_for("document.getElementById('thumbnail').naturalWidth > 0", WAIT,
                             "the thumbnail")
            # The AVIF was decoded: 256 pixels on the longer side, the image's aspect.
            size = await b.evaluate("[document.getElementById('thumbnail').naturalWidth, "
                                    "document.getElementById('thumbnail').naturalHeight]")
            assert size[0] == 256 and abs(size[1] - 256 * 400 / 600) <= 1, size
            facts = await text(b, "facts")
            for words in ["wall.png", "600 × 400", "4.1 × 2.7 cm", "RGB"]:
                assert words in facts, facts
            await b.screenshot(os.path.join(SHOTS, "loaded.png"))

            # Every field starts at engine-client's default.
            defaults = await b.evaluate("""Object.fromEntries(['dpi', 'vdpi', 'passes',
                'hcalibration', 'no_filter', 'voffset', 'intensities.cyan', 'intensities.black',
                'offsets.cyan', 'offsets.black', 'bidirectional', 'icc_transformation',
                'input_profile'].map(id => { const e = document.getElementById(id);
                return [id, e.type === 'checkbox' ? e.checked : e.value]; }))""")
            assert defaults == {"dpi": "370", "vdpi": "370", "passes": "1", "hcalibration": "1",
                                "no_filter": "0", "voffset": "0", "intensities.cyan": "100",
                                "intensities.black": "100", "offsets.cyan": "0",
                                "offsets.black": "0", "bidirectional": False,
                                "icc_transformation": False, "input_profile": ""}

            await set_field(b, "passes", 2)
            await b.evaluate("document.getElementById('output-path').focus()")
            await b.type(str(out))
            await b.enter()
            await b.wait_for("document.querySelectorAll('#chart svg g.swath').length > 0", WAIT,
                             "the chart")
            status = await text(b, "status")
            assert status.startswith(f"Wrote {out}"), status
            assert await b.evaluate("document.getElementById('progress').value") == 100
            swath_groups = await b.evaluate(
                "Array.from(document.querySelectorAll('#chart svg g.swath'), "
                "g => g.querySelectorAll('rect.ink').length)")
            totals = await b.evaluate(
                "Object.fromEntries(Array.from(document.querySelectorAll('#ink-totals tbody tr'), "
                "r => [r.dataset.ink, Number(r.cells[1].textContent.replace(/,/g, ''))]))")
            await b.evaluate("document.activeElement.blur(), window.scrollTo(0, 0)")
            await b.screenshot(os.path.join(SHOTS, "finished.png"))
            assert not [e for e in b.console_errors() if "Content Security Policy" in e]
            # Everything the page asked for came from the daemon (or was a data URI).
            for url in b.requested_urls():
                assert url.startswith((ORIGIN + "/", "ws://127.0.0.1:5555/", "data:")), url
            return swath_groups, totals

    swath_groups, totals = run(scenario())
    # Read back from the container: one bar group (four bars) per swath, and totals equal to the
    # dots set in each ink's head file.
    _, files, _ = read_container(out)
    meta = json.loads(files["metadata.json"])
    assert meta["pass_count"] == 2
    assert swath_groups == [4] * meta["swath_count"]
    dots = {ink: sum(popcount(pixels) for _, pixels in bmp_images(files[head]))
            for ink, head in zip(["cyan", "magenta", "yellow", "black"], HEAD_OF_INK)}
    assert totals == dots
    assert sum(dots.values()) > 0


@needs_chromium
def test_cancel_a_long_job(daemon, tmp_path):
    src = make_image(tmp_path / "big.png", "RGB", size=(1200, 800))
    out = tmp_path / "long.zvc"

    async def scenario():
        async with Browser(tmp_path / "profile") as b:
            await page_ready(b)
            await load_by_keyboard(b, src)
            await b.wait_for("document.getElementById('thumbnail').naturalWidth > 0", WAIT,
                             "the thumbnail")
            # A job that runs for many seconds on two cores (as in test_cancel.py).
            for field, value in [("passes", 4), ("dpi", 2960), ("vdpi", 2960)]:
                await set_field(b, field, value)
            await set_field(b, "output-path", out)
            await b.evaluate("document.getElementById('process').click()")
            await b.wait_for(r"/^\d+% swath \d+ of \d+$/.test("
                             "document.getElementById('stage').textContent)",
                             WAIT, "the job's stage in words")
            assert await b.evaluate("document.getElementById('cancel').disabled") is False
            timing = await text(b, "timing")
            assert "elapsed" in timing, timing
            await b.screenshot(os.path.join(SHOTS, "running.png"))
            await b.evaluate("document.getElementById('cancel').focus()")
            await b.enter()  # the keyboard presses the focused button
            status = await b.wait_for(
                "document.getElementById('status').textContent.startsWith('Cancelled') && "
                "document.getElementById('status').textContent", WAIT, "Cancelled")
            assert f"processing into {out}" in status, status
            assert "wrote nothing" in status, status
            await b.screenshot(os.path.join(SHOTS, "cancelled.png"))
            # The page can go on: the buttons are back.
            assert await b.evaluate("document.getElementById('process').disabled") is False

    run(scenario())
    assert not out.exists()


@needs_chromium
def test_errors_and_settings_in_words(daemon, tmp_path):
    table = json.load(open(TABLE))
    gif = tmp_path / "picture.gif"
    Image.new("RGB", (10, 10)).save(gif)
    missing = tmp_path / "nowhere" / "missing.png"
    src = make_image(tmp_path / "small.png", "RGB", size=(40, 30))

    async def scenario():
        async with Browser(tmp_path / "profile") as b:
            await page_ready(b)
            # Processing with nothing loaded is refused in words, before anything is sent.
            await set_field(b, "output-path", tmp_path / "x.zvc")
            await b.evaluate("document.getElementById('process').click()")
            status = await text(b, "status")
            assert status.startswith("No image is loaded in the daemon: load an image first "
                                     "(the Load button)."), status

            expected = table["sentences"]["loadError/UnsupportedFileExtension"].replace(
                "{path}", str(gif))
            await load_by_keyboard(b, gif)
            await b.wait_for(f"document.getElementById('status').textContent === {json.dumps(expected)}",
                             WAIT, "the extension sentence")
            await load_by_keyboard(b, missing)
            status = await b.wait_for(
                "document.getElementById('status').dataset.state === 'error' && "
                f"document.getElementById('status').textContent.startsWith({json.dumps(str(missing))}) && "
                "document.getElementById('status').textContent", WAIT, "the unreadable file's sentence")
            assert status.startswith(f"{missing} could not be read: "), status
            assert status.endswith("Check the path and that the daemon's user may read the file "
                                   "(the daemon reads it, not this client)."), status
            await b.screenshot(os.path.join(SHOTS, "error.png"))
            # engine-client says the same, from the same table.
            for path, page_says in [(gif, expected), (missing, status)]:
                said = subprocess.run([CLIENT, "load", str(path)], capture_output=True, text=True,
                                      timeout=WAIT)
                assert said.stderr == f"engine-client: {page_says}\n"

            await load_by_keyboard(b, src)
            await b.wait_for("document.getElementById('thumbnail').naturalWidth > 0", WAIT,
                             "the thumbnail")
            # Refusals and warnings beside their fields, in the shared table's words.
            notes = {}
            for field, value in [("passes", 3), ("no_filter", 7), ("intensities.magenta", 300),
                                 ("vdpi", 0), ("hcalibration", "abc"), ("dpi", 5)]:
                await set_field(b, field, value)
            for field in ["passes", "no_filter", "intensities.magenta", "vdpi", "hcalibration",
                          "dpi"]:
                notes[field] = await b.evaluate(
                    f"(() => {{ const n = document.getElementById({json.dumps(field + '-note')});"
                    " return [n.className, n.textContent]; })()")
            assert notes["passes"] == ["note refusal", "Passes per swath 3: accepted values are "
                                       "1, 2, 4, 8, 16, 32 and 64"]
            assert notes["no_filter"] == ["note warning", "Screening 7 acts as 0: every ink is "
                                          "screened (1 leaves black unscreened, 2 all inks)"]
            assert notes["intensities.magenta"] == [
                "note warning", "Ink amounts: magenta at 300% multiplies the ink amount and clips "
                "it at full ink: every tone above 33% of full prints as solid magenta"]
            assert notes["vdpi"] == ["note refusal", "Vertical resolution 0: the print raster "
                                     "would be 0 dots high; give a positive vdpi"]
            assert notes["hcalibration"][0] == "note refusal"
            # 40 pixels at 5 dpi: 0.54 dots, which the daemon would refuse.
            await set_field(b, "hcalibration", 1)
            await set_field(b, "vdpi", 370)
            assert await b.evaluate("document.getElementById('dpi-note').textContent") == (
                "Horizontal resolution 5 with Horizontal calibration 1 makes the 40-pixel-wide "
                "image 0 dots wide; the print must be at least 1 dot wide")
            await b.evaluate("document.getElementById('process').click()")
            assert (await text(b, "status")).startswith("Not sent: ")
            assert await b.focused_id() == "dpi"
            await b.screenshot(os.path.join(SHOTS, "settings-refused.png"))

    run(scenario())


@needs_chromium
def test_settings_are_kept_and_the_controls_stay_in_view(daemon, tmp_path):
    image = tmp_path / "kept.png"
    out = tmp_path / "kept.zvc"

    async def in_view(b, element_id):
        return await b.evaluate(f"""(() => {{
            const r = document.getElementById({json.dumps(element_id)}).getBoundingClientRect();
            return r.top >= 0 && r.bottom <= window.innerHeight && r.height > 0;
        }})()""")

    async def values(b, ids):
        return await b.evaluate(f"""Object.fromEntries({json.dumps(ids)}.map(id => {{
            const e = document.getElementById(id);
            return [id, e.type === 'checkbox' ? e.checked : e.value]; }}))""")

    changed = {"passes": "4", "dpi": "740", "intensities.black": "80", "offsets.cyan": "-3",
               "input_profile": "/data/camera.icc"}
    ids = [*changed, "bidirectional", "image-path", "output-path"]

    async def scenario():
        async with Browser(tmp_path / "profile") as b:
            await page_ready(b)
            # At 1280 × 800 the whole way from Load to Process is on the first screen.
            for element_id in ["image-path", "load", "output-path", "process", "status",
                               "progress", "cancel"]:
                assert await in_view(b, element_id), element_id
            for element_id, value in changed.items():
                await set_field(b, element_id, value)
            await b.evaluate("document.getElementById('bidirectional').click()")
            for element_id, value in [("image-path", image), ("output-path", out)]:
                await b.evaluate(f"document.getElementById('{element_id}').focus()")
                await b.type(str(value))

            # A reload starts where the operator left off.
            await page_ready(b)
            assert await values(b, ids) == {**changed, "bidirectional": True,
                                            "image-path": str(image), "output-path": str(out)}
            # Scrolled to the end, the status line is still in view.
            await b.evaluate("window.scrollTo(0, document.documentElement.scrollHeight)")
            assert await b.evaluate("window.scrollY") > 0
            assert await in_view(b, "status")

            # Restore the defaults: every setting as on a first visit, the paths kept.
            await b.evaluate("document.getElementById('defaults').click()")
            await page_ready(b)
            assert await values(b, ids) == {"passes": "1", "dpi": "370",
                                            "intensities.black": "100", "offsets.cyan": "0",
                                            "input_profile": "", "bidirectional": False,
                                            "image-path": str(image), "output-path": str(out)}

    run(scenario())


@needs_chromium
def test_reconnects_when_the_daemon_restarts(start_daemon, tmp_path):
    first = start_daemon()

    async def scenario():
        async with Browser(tmp_path / "profile") as b:
            await page_ready(b)
            first.proc.kill()  # as a crash would; the fixture collects its log at the end
            first.proc.wait()
            await b.wait_for("document.getElementById('connection').dataset.state === 'reconnecting'",
                             WAIT, "the page to notice the daemon has gone")
            assert await b.evaluate("document.getElementById('load').disabled") is True
            await b.screenshot(os.path.join(SHOTS, "reconnecting.png"))
            start_daemon()
            await b.wait_for("document.getElementById('connection').dataset.state === 'connected'",
                             WAIT, "the page to reconnect")
            await b.wait_for("document.getElementById('version').textContent === '0.6.5'", WAIT)
            assert await b.evaluate("document.getElementById('load').disabled") is False

    run(scenario())


@needs_chromium
def test_narrow_window(daemon, tmp_path):
    async def scenario():
        async with Browser(tmp_path / "profile", width=400, height=800) as b:
            await page_ready(b)
            # One column, nothing wider than the window.
            assert await b.evaluate("document.documentElement.scrollWidth") <= 400
            await b.screenshot(os.path.join(SHOTS, "narrow.png"))

    run(scenario())
