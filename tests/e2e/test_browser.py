"""The handshake checks against a real browser: Debian's chromium, headless, loads a page from a
small HTTP server on this machine; the page opens a WebSocket to the daemon, asks getVersion
and reports what happened back to the HTTP server. Other sites are mapped to 127.0.0.1 with
--host-resolver-rules, so no traffic leaves the machine.

- A page served from 127.0.0.1 connects and gets its reply.
- A page from another origin (evil.example) is refused: the browser sends its Origin.
- A page from 127.0.0.1 that connects to ws://rebind.example:5555 (a DNS-rebinding name that
  resolves to 127.0.0.1) is refused for its Host header."""
import http.server
import os
import queue
import shutil
import signal
import subprocess
import threading
import urllib.parse

import pytest

from conftest import Daemon

HTTP_PORT = 8765
CHROMIUM = shutil.which("chromium")

PAGE = b"""<!doctype html><html><body><script>
const target = new URLSearchParams(location.search).get("ws");
const report = (text) => fetch("/report?" + encodeURIComponent(text));
let reported = false;
const once = (text) => { if (!reported) { reported = true; report(text); } };
try {
  const ws = new WebSocket(target);
  ws.onopen = () => ws.send(JSON.stringify({jsonrpc: "2.0", id: 1, method: "getVersion"}));
  ws.onmessage = (e) => { once("reply " + e.data); ws.close(); };
  ws.onerror = () => once("error");
  ws.onclose = (e) => once("close " + e.code);
} catch (e) {
  once("exception " + e);
}
</script></body></html>"""


class PageServer(http.server.ThreadingHTTPServer):
    """Serves the page and collects what pages report."""

    def __init__(self):
        self.reports = queue.Queue()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(handler):
                url = urllib.parse.urlsplit(handler.path)
                if url.path == "/report":
                    self.reports.put((handler.headers.get("Host"), urllib.parse.unquote(url.query)))
                    body = b""
                else:
                    body = PAGE
                handler.send_response(200)
                handler.send_header("Content-Type", "text/html")
                handler.send_header("Content-Length", str(len(body)))
                handler.end_headers()
                handler.wfile.write(body)

            def log_message(handler, *args):
                pass

        super().__init__(("127.0.0.1", HTTP_PORT), Handler)


@pytest.fixture
def page_server():
    server = PageServer()
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield server
    server.shutdown()
    server.server_close()


def open_in_chromium(tmp_path, url, server, timeout=60):
    """Opens `url` in a fresh headless chromium and returns what the page reported."""
    profile = tmp_path / f"chromium-profile-{len(os.listdir(tmp_path))}"
    command = [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu",
               "--disable-background-networking", "--disable-component-update", "--disable-sync",
               "--no-first-run", "--no-default-browser-check", f"--user-data-dir={profile}",
               "--host-resolver-rules=MAP evil.example 127.0.0.1, MAP rebind.example 127.0.0.1",
               url]
    browser = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                               start_new_session=True)
    try:
        return server.reports.get(timeout=timeout)
    except queue.Empty:
        raise AssertionError(f"no report from the page {url}") from None
    finally:
        os.killpg(browser.pid, signal.SIGKILL)  # chromium and the processes it started
        browser.communicate()


@pytest.mark.skipif(CHROMIUM is None, reason="chromium is not installed (scripts/setup.sh installs it)")
@pytest.mark.parametrize(
    "page_host, ws_url, refusal",
    [
        ("127.0.0.1", "ws://127.0.0.1:5555", None),
        ("evil.example", "ws://127.0.0.1:5555", f"Origin 'http://evil.example:{HTTP_PORT}' is not allowed"),
        ("127.0.0.1", "ws://rebind.example:5555", "Host 'rebind.example:5555' is not a loopback name"),
    ],
    ids=["same-machine-page", "other-origin", "other-host"],
)
def test_browser_handshake(tmp_path, page_server, page_host, ws_url, refusal):
    daemon = Daemon(log_path=tmp_path / "engine.log")
    try:
        page = f"http://{page_host}:{HTTP_PORT}/?ws={urllib.parse.quote(ws_url)}"
        host, report = open_in_chromium(tmp_path, page, page_server)
        assert host == f"{page_host}:{HTTP_PORT}"  # the page came from where it should
        log = daemon.log()
    finally:
        daemon.stop()
    if refusal is None:
        assert report == 'reply {"jsonrpc":"2.0","result":"0.6.5","id":1}', report
        assert "Refused WebSocket handshake" not in log
    else:
        # A browser tells a page only that the connection failed; the daemon's log says why.
        assert report in ("error", "close 1006"), report
        assert f"Refused WebSocket handshake: {refusal}" in log, log
