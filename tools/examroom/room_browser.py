"""A headless Chromium, driven over its DevTools pipe, for looking at the room view.

Chromium started with --remote-debugging-pipe reads DevTools commands from its descriptor 3 and
writes answers and events to descriptor 4, each message a JSON text ended by a zero byte. That
needs no port and no WebSocket client, so the standard library does: the rehearsal keeps one
page of the view open through a whole exam, as a projector would, reads its tiles and takes
pictures of it, and the view's own test does the same.
"""
import base64
import fcntl
import json
import os
import shutil
import signal
import subprocess
import threading
import time

FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--hide-scrollbars", "--lang=zh-CN"]


class BrowserError(Exception):
    pass


def chromium_program():
    return shutil.which("chromium") or shutil.which("chromium-browser")


class Browser:
    def __init__(self, profile_dir, log_path, prefix=(), size=(1600, 1000)):
        program = chromium_program()
        if not program:
            raise BrowserError("chromium is not installed (bash scripts/setup.sh installs it)")
        commands_read, self._commands = os.pipe()
        self._answers, answers_write = os.pipe()
        # Above 10, so that bash's redirections to 3 and 4 cannot land on one of them (bash, unlike
        # dash, takes descriptors above 9).
        child_in = fcntl.fcntl(commands_read, fcntl.F_DUPFD, 10)
        child_out = fcntl.fcntl(answers_write, fcntl.F_DUPFD, 10)
        for fd in (commands_read, answers_write):
            os.close(fd)
        self.log = open(log_path, "ab")
        command = list(prefix) + [
            "bash", "-c", 'exec "$@" 3<&%d 4>&%d %d<&- %d>&-' % (child_in, child_out, child_in, child_out), "bash",
            program, *FLAGS, "--user-data-dir=" + profile_dir, "--window-size=%d,%d" % size,
            "--remote-debugging-pipe", "about:blank"]
        try:
            self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=self.log,
                                            stderr=subprocess.STDOUT, pass_fds=(child_in, child_out),
                                            start_new_session=True)
        finally:
            os.close(child_in)
            os.close(child_out)
        self._next = 0
        self._lock = threading.Condition()
        self._replies = {}
        self._closed = False
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        buffer = b""
        try:
            while True:
                data = os.read(self._answers, 1 << 16)
                if not data:
                    break
                buffer += data
                *messages, buffer = buffer.split(b"\0")
                for raw in messages:
                    message = json.loads(raw)
                    if "id" in message:
                        with self._lock:
                            self._replies[message["id"]] = message
                            self._lock.notify_all()
        finally:
            with self._lock:
                self._closed = True
                self._lock.notify_all()

    def call(self, method, params=None, session=None, timeout=30):
        with self._lock:
            self._next += 1
            ident = self._next
        message = {"id": ident, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        try:
            os.write(self._commands, json.dumps(message).encode() + b"\0")
        except OSError as e:
            raise BrowserError("chromium is gone (%s)" % e)
        deadline = time.monotonic() + timeout
        with self._lock:
            while ident not in self._replies:
                left = deadline - time.monotonic()
                if self._closed or left <= 0:
                    raise BrowserError("no answer from chromium to %s%s" % (
                        method, " (it ended)" if self._closed else " within %g s" % timeout))
                self._lock.wait(left)
            reply = self._replies.pop(ident)
        if "error" in reply:
            raise BrowserError("%s: %s" % (method, reply["error"].get("message", reply["error"])))
        return reply.get("result", {})

    def open(self, url, timeout=30):
        target = self.call("Target.createTarget", {"url": url})["targetId"]
        session = self.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        page = Page(self, session)
        deadline = time.monotonic() + timeout
        # The new target starts with about:blank, itself complete at once.
        while page.evaluate("location.href === 'about:blank' ? '' : document.readyState") != "complete":
            if time.monotonic() > deadline:
                raise BrowserError("%s did not load within %g s" % (url, timeout))
            time.sleep(0.2)
        return page

    def close(self):
        try:
            self.call("Browser.close", timeout=5)
        except BrowserError:
            pass
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            try:
                os.killpg(self.process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.process.wait(10)
        for fd in (self._commands, self._answers):
            try:
                os.close(fd)
            except OSError:
                pass
        self._reader.join(5)
        self.log.close()


class Page:
    def __init__(self, browser, session):
        self.browser, self.session = browser, session

    def evaluate(self, expression):
        result = self.browser.call("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                        "awaitPromise": True}, self.session)
        if "exceptionDetails" in result:
            raise BrowserError("script failed: %s" % result["exceptionDetails"].get("text"))
        return result["result"].get("value")

    def screenshot(self, path):
        """The whole page, also what lies below the window, as a PNG file."""
        metrics = self.browser.call("Page.getLayoutMetrics", {}, self.session)
        size, window = metrics["cssContentSize"], metrics["cssLayoutViewport"]
        shot = self.browser.call("Page.captureScreenshot", {
            "format": "png", "captureBeyondViewport": True,
            "clip": {"x": 0, "y": 0, "width": max(size["width"], window["clientWidth"]),
                     "height": max(size["height"], window["clientHeight"]), "scale": 1}},
            self.session, timeout=60)
        with open(path, "wb") as f:
            f.write(base64.b64decode(shot["data"]))
        return path

    def tiles(self):
        """{examinee number: state} as the page shows it now."""
        return dict(self.evaluate(
            "[...document.querySelectorAll('.tile')].map(t => [t.dataset.number, t.dataset.state])"))

    def wait_tiles(self, expected, timeout, what):
        """Waits until every tile named in expected shows its state; returns the tiles seen."""
        deadline = time.monotonic() + timeout
        while True:
            seen = self.tiles()
            if all(seen.get(number) == state for number, state in expected.items()):
                return seen
            if time.monotonic() > deadline:
                wrong = {n: seen.get(n) for n, s in expected.items() if seen.get(n) != s}
                raise BrowserError("%s: after %g s these tiles show otherwise: %s" % (what, timeout, wrong))
            time.sleep(0.25)
