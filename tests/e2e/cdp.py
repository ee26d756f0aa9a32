"""A headless Debian chromium driven over the Chrome DevTools Protocol on its WebSocket, for the
browser tests: open a page, evaluate script in it, type and press keys, wait for a condition,
take a screenshot. `host_rules` maps made-up host names to this machine
(--host-resolver-rules), so that no traffic leaves it."""
import asyncio
import base64
import itertools
import json
import os
import re
import shutil
import signal
import subprocess
import time

import websockets

CHROMIUM = shutil.which("chromium")


class JavaScriptError(AssertionError):
    pass


class Browser:
    """One chromium process and one page (tab) in it. Use as `async with Browser(...) as b`."""

    def __init__(self, profile_dir, width=1280, height=800, host_rules=""):
        self.profile_dir = profile_dir
        self.width, self.height = width, height
        self.host_rules = host_rules
        self.ids = itertools.count(1)
        self.pending = {}
        self.events = []
        self.proc = None
        self.ws = None
        self.reader = None
        self.session = None

    async def __aenter__(self):
        command = [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu",
                   "--disable-background-networking", "--disable-component-update",
                   "--disable-sync", "--no-first-run", "--no-default-browser-check",
                   "--remote-debugging-port=0", f"--user-data-dir={self.profile_dir}",
                   f"--window-size={self.width},{self.height}",
                   "about:blank"]
        if self.host_rules:
            command.insert(-1, f"--host-resolver-rules={self.host_rules}")
        self.proc = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     start_new_session=True)
        url = await asyncio.get_running_loop().run_in_executor(None, self._devtools_url)
        self.ws = await websockets.connect(url, max_size=None)
        self.reader = asyncio.create_task(self._read())
        target = await self.send("Target.createTarget", {"url": "about:blank"})
        attached = await self.send("Target.attachToTarget",
                                   {"targetId": target["targetId"], "flatten": True})
        self.session = attached["sessionId"]
        await self.page("Page.enable")
        await self.page("Runtime.enable")
        await self.page("Network.enable")
        await self.page("Log.enable")
        await self.set_size(self.width, self.height)
        return self

    async def __aexit__(self, *exc):
        if self.reader:
            self.reader.cancel()
        if self.ws:
            await self.ws.close()
        os.killpg(self.proc.pid, signal.SIGKILL)  # chromium and the processes it started
        self.proc.communicate()

    def _devtools_url(self, timeout=60):
        deadline = time.time() + timeout
        seen = b""
        while time.time() < deadline:
            line = self.proc.stderr.readline()
            if not line and self.proc.poll() is not None:
                break
            seen += line
            match = re.search(rb"DevTools listening on (ws://\S+)", line)
            if match:
                return match.group(1).decode()
        raise AssertionError(f"chromium did not open its DevTools port: {seen.decode(errors='replace')}")

    async def _read(self):
        async for text in self.ws:
            message = json.loads(text)
            if "id" in message and message["id"] in self.pending:
                self.pending.pop(message["id"]).set_result(message)
            elif "method" in message:
                self.events.append(message)

    async def send(self, method, params=None, session=None, timeout=60):
        rid = next(self.ids)
        request = {"id": rid, "method": method, "params": params or {}}
        if session:
            request["sessionId"] = session
        future = asyncio.get_running_loop().create_future()
        self.pending[rid] = future
        await self.ws.send(json.dumps(request))
        reply = await asyncio.wait_for(future, timeout)
        if "error" in reply:
            raise AssertionError(f"{method}: {reply['error']}")
        return reply["result"]

    async def page(self, method, params=None, timeout=60):
        return await self.send(method, params, session=self.session, timeout=timeout)

    async def set_size(self, width, height):
        self.width, self.height = width, height
        await self.page("Emulation.setDeviceMetricsOverride",
                        {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})

    async def open(self, url, ready="document.readyState === 'complete'"):
        await self.page("Page.navigate", {"url": url})
        await self.wait_for(ready)

    async def evaluate(self, expression):
        reply = await self.page("Runtime.evaluate",
                                {"expression": expression, "returnByValue": True,
                                 "awaitPromise": True})
        if "exceptionDetails" in reply:
            raise JavaScriptError(f"{expression}: {reply['exceptionDetails']}")
        return reply["result"].get("value")

    async def wait_for(self, expression, timeout=60, what=None):
        """Evaluates `expression` until it is truthy; returns its value. A generous deadline, so
        that a busy machine only makes the test slower."""
        deadline = time.time() + timeout
        value = None
        while time.time() < deadline:
            try:
                value = await self.evaluate(expression)
            except JavaScriptError:
                value = None
            if value:
                return value
            await asyncio.sleep(0.1)
        status = await self.evaluate("document.getElementById('status') && "
                                     "document.getElementById('status').textContent")
        raise AssertionError(f"timed out waiting for {what or expression} "
                             f"(last value {value!r}; status: {status!r})")

    async def key(self, key, code=None, text=None, key_code=0):
        """Presses and releases one key in the focused element."""
        common = {"key": key, "code": code or key, "windowsVirtualKeyCode": key_code,
                  "nativeVirtualKeyCode": key_code}
        down = dict(common, type="keyDown")
        if text:
            down["text"] = text
        await self.page("Input.dispatchKeyEvent", down)
        await self.page("Input.dispatchKeyEvent", dict(common, type="keyUp"))

    async def enter(self):
        await self.key("Enter", text="\r", key_code=13)

    async def tab(self):
        await self.key("Tab", key_code=9)

    async def type(self, text):
        await self.page("Input.insertText", {"text": text})

    async def focused_id(self):
        return await self.evaluate("document.activeElement && document.activeElement.id")

    def requested_urls(self):
        """Every URL the page has asked for so far (documents, scripts, styles, images,
        WebSockets)."""
        urls = [e["params"]["request"]["url"] for e in self.events
                if e["method"] == "Network.requestWillBeSent"]
        urls += [e["params"]["url"] for e in self.events
                 if e["method"] == "Network.webSocketCreated"]
        return urls

    def console_errors(self):
        """What the page reported as errors: exceptions and Content-Security-Policy
        violations, among others."""
        texts = [e["params"]["exceptionDetails"].get("text", "") + " " +
                 json.dumps(e["params"]["exceptionDetails"].get("exception", {}).get("description", ""))
                 for e in self.events if e["method"] == "Runtime.exceptionThrown"]
        texts += [e["params"]["entry"]["text"] for e in self.events
                  if e["method"] == "Log.entryAdded" and e["params"]["entry"]["level"] == "error"]
        return texts

    async def click_and_answer_dialog(self, element_id, accept, timeout=60):
        """Clicks a button whose handler opens a dialog (confirm, alert), answers it, and returns
        the dialog's message. The click's script waits in the dialog until it is answered."""
        seen = len(self.events)
        click = asyncio.create_task(self.evaluate(f"document.getElementById({json.dumps(element_id)}).click()"))
        deadline = time.time() + timeout
        while True:
            dialogs = [e for e in self.events[seen:] if e["method"] == "Page.javascriptDialogOpening"]
            if dialogs:
                break
            if click.done() or time.time() > deadline:
                click.cancel()
                raise AssertionError(f"clicking #{element_id} opened no dialog")
            await asyncio.sleep(0.05)
        await self.page("Page.handleJavaScriptDialog", {"accept": accept})
        await click
        return dialogs[0]["params"]["message"]

    async def allow_downloads(self, directory):
        """Downloads go to `directory` under the names the page gives them."""
        await self.send("Browser.setDownloadBehavior",
                        {"behavior": "allow", "downloadPath": str(directory), "eventsEnabled": True})

    async def screenshot(self, path):
        shot = await self.page("Page.captureScreenshot", {"format": "png"})
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(base64.b64decode(shot["data"]))
        return path
