#!/usr/bin/env python3
"""examclient's start: --help, --version, an option it does not know, no display, a display that
does not answer, a Wayland session, and the end by a signal, each with its message, its exit
status and its log.

    python3 tests/app/client_options.py --client build/src/app/examclient --version 0.9.0
"""
import argparse
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "scripts"))
import exam_demo as demo  # noqa: E402

OPTIONS = argparse.Namespace(client=None, version=None)


class ClientOptionsTest(unittest.TestCase):

    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(prefix="client-options-"))
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", str(self.dir)]))
        (self.dir / "config").mkdir()
        # An exam server where none is: the login window only ever tries to connect.
        (self.dir / "config" / "config.ini").write_text("[Server]\nIP=127.0.0.9\n")
        runtime = self.dir / "runtime"
        runtime.mkdir(mode=0o700)
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_SESSION_TYPE")}
        self.env.update(EXAMCLIENT_CONFIG_DIR=str(self.dir / "config"),
                        EXAMCLIENT_LOG_DIR=str(self.dir / "log"), XDG_RUNTIME_DIR=str(runtime))

    def run_client(self, args, **env):
        run_env = dict(self.env, **env)
        return subprocess.run([OPTIONS.client, *args], env=run_env, capture_output=True, timeout=60)

    def log_text(self):
        files = sorted((self.dir / "log").glob("examclient-*.log"))
        return files[-1].read_text(encoding="utf-8") if files else ""

    def test_options_and_starts_without_a_display(self):
        cases = [
            # (label, arguments, extra environment, status, stream, pattern, writes a log)
            ("help", ["--help"], {}, 0, "stdout",
             r"(?s)^usage: examclient .*%s/config\.ini.*%s.*pkill -TERM -x examclient.*Exit status"
             % (re.escape(str(self.dir / "config")), re.escape(str(self.dir / "log"))), False),
            ("short help", ["-h"], {}, 0, "stdout", r"^usage: examclient", False),
            ("version", ["--version"], {}, 0, "stdout", r"^examclient %s\n\Z" % re.escape(OPTIONS.version), False),
            ("unknown option", ["--bogus"], {}, 2, "stderr",
             r'^examclient: unknown option "--bogus" \(examclient --help lists them\)\n\Z', False),
            ("extra argument", ["--help", "x"], {}, 2, "stderr", r'^examclient: unknown option "--help"', False),
            ("no display", [], {}, 3, "stderr",
             r"^\S+ \S+ start: examclient \S+ starts: .*\n\S+ \S+ start: examclient cannot start: no display: "
             r"DISPLAY is not set\. Start examclient in the examinee's X11 desktop session", True),
            ("xcb without a display", [], {"QT_QPA_PLATFORM": "xcb"}, 3, "stderr",
             r"start: examclient cannot start: no display: DISPLAY is not set", True),
            ("a display nobody serves", [], {"DISPLAY": ":97"}, 3, "stderr",
             r"start: examclient cannot start: cannot open the display :97: no X server answers there", True),
        ]
        for label, args, env, status, stream, pattern, logs in cases:
            with self.subTest(label):
                subprocess.run(["rm", "-rf", str(self.dir / "log")])
                result = self.run_client(args, **env)
                out = getattr(result, stream).decode("utf-8")
                self.assertEqual(result.returncode, status, "%s: %s" % (label, out + result.stderr.decode()))
                self.assertRegex(out, pattern)
                if stream == "stderr" and status == 3:
                    # One line says why; nothing else (no abort, no message about reinstalling).
                    self.assertEqual(len(out.splitlines()), 2, out)
                    self.assertIn(out.splitlines()[-1], self.log_text())
                else:
                    self.assertEqual(self.log_text() != "", logs)

    def test_a_signal_ends_it_with_a_log_line(self):
        process = subprocess.Popen([OPTIONS.client], env=dict(self.env, QT_QPA_PLATFORM="offscreen"),
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            deadline = time.monotonic() + 30
            while "trying again every 2 s" not in self.log_text():
                self.assertIsNone(process.poll(), "the client ended early")
                self.assertLess(time.monotonic(), deadline, "the login window never tried to connect")
                time.sleep(0.1)
            process.send_signal(signal.SIGTERM)
            process.wait(timeout=20)
        finally:
            if process.poll() is None:
                process.kill()
            process.communicate()
        self.assertEqual(process.returncode, -signal.SIGTERM)
        self.assertRegex(self.log_text(), r"start: ended from outside by signal 15 \(Terminated\); the answer "
                                          r"archive and the paper folder stay on disk\n\Z")

    def test_a_wayland_session_is_refused_before_anything_connects(self):
        processes = demo.Processes()
        self.addCleanup(processes.stop)
        display = demo.start_xvfb(processes, self.dir / "xvfb.log")
        # The exam server of config.ini: nothing may connect to it.
        (self.dir / "config" / "config.ini").write_text("[Server]\nIP=127.0.0.71\n")
        server = socket.socket()
        server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        server.bind(("127.0.0.71", 19730))
        server.listen(4)
        server.setblocking(False)
        self.addCleanup(server.close)
        probe = demo.XProbe(display)
        # A bare Xvfb resets itself when its last client goes, and refuses connections while it
        # does: one connection kept open keeps it steady between the two clients.
        keeper = probe.x.XOpenDisplay(display.encode())
        self.addCleanup(lambda: probe.x.XCloseDisplay(keeper))
        for variable, value in (("WAYLAND_DISPLAY", "wayland-0"), ("XDG_SESSION_TYPE", "wayland")):
            with self.subTest(variable):
                subprocess.run(["rm", "-rf", str(self.dir / "log")])
                env = dict(self.env, DISPLAY=display, QT_QPA_PLATFORM="xcb", **{variable: value})
                process = subprocess.Popen([OPTIONS.client], env=env, stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE)
                try:
                    box = demo.wait_for("the error box", 20, lambda: subprocess.run(
                        ["xdotool", "search", "--name", "^错误$"], env=env, capture_output=True).stdout.split(),
                        interval=0.2)
                    self.assertEqual(probe.locked(), (False, False))
                    with self.assertRaises(BlockingIOError):
                        server.accept()
                    subprocess.run(["import", "-window", "root", str(self.dir / ("wayland-%s.png" % variable))],
                                   env=env, capture_output=True)
                    subprocess.run(["xdotool", "windowfocus", "--sync", box[0], "key", "Return"], env=env,
                                   capture_output=True)
                    process.wait(timeout=20)
                finally:
                    if process.poll() is None:
                        process.kill()
                    process.communicate()
                self.assertEqual(process.returncode, 255)
                log = self.log_text()
                self.assertRegex(log, r"start: examclient cannot lock keyboard and mouse in a Wayland session "
                                      r"\(%s=%s\)" % (variable, value))
                self.assertIn("fatal: the client stops with the error box: code 0, 无法锁定键盘和鼠标：当前是 Wayland 会话", log)
                self.assertNotIn("net: connect", log)
                with self.assertRaises(BlockingIOError):
                    server.accept()


def main():
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--client", required=True)
    parser.add_argument("--version", required=True)
    known, rest = parser.parse_known_args()
    OPTIONS.client, OPTIONS.version = known.client, known.version
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
