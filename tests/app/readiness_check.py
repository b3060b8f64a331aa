#!/usr/bin/env python3
"""`examclient --check` against real states of a computer: its own Xvfb (a keyboard held by
another program, the keymap changed with setxkbmap, a second master), a login service that is up
or down on its own loopback address, a port taken, a Wayland session, no display, config.ini
variants, time servers that answer with a known offset or not at all, and a root folder hardened
by scripts/harden-exam-pc.sh. Each case checks every item's verdict and the exit status.

    python3 tests/app/readiness_check.py --client build/src/app/examclient \
        --harden scripts/harden-exam-pc.sh

Where it may (root, and `unshare` allowed), the test runs in a network namespace of its own, so
that the fixed ports and 127.0.0.1 belong to it alone; elsewhere it runs beside the rest of the
machine and judges the ports from a probe of its own.
"""
import argparse
import ctypes
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "scripts"))
import exam_demo as demo  # noqa: E402

OPTIONS = argparse.Namespace(client=None, harden=None)
IN_NAMESPACE = os.environ.get("READINESS_NETNS") == "1"

ITEMS = ["display", "input lock", "server keys", "SysRq", "grab breaking", "config.ini",
         "login service", "invigilator list", "ports", "clock", "disk space", "Chinese font"]
READY, WARNING, NOT_READY = "ready", "warning", "NOT READY"
SERVER = "127.0.0.61"  # the test's exam server
TIME_SERVER = "127.0.0.62"
SILENT_SERVER = "127.0.0.63"  # a time server that never answers
NTP_EPOCH = 2208988800
MIB = 1 << 20


def kernel_synchronised():
    """The kernel's own word, read the way the check reads it (adjtimex, modes 0)."""
    buffer = ctypes.create_string_buffer(512)
    libc = ctypes.CDLL(None, use_errno=True)
    state = libc.adjtimex(buffer)
    status = struct.unpack_from("i", buffer, 40)[0]  # struct timex: modes, 4 longs, then status
    return state not in (-1, 5) and not status & 0x40  # TIME_ERROR, STA_UNSYNC


def disk_verdict(folder):
    stats = os.statvfs(folder)
    free = stats.f_bavail * stats.f_frsize
    return READY if free >= 2048 * MIB else WARNING if free >= 512 * MIB else NOT_READY


def font_verdict():
    families = subprocess.run(["fc-list", ":lang=zh", "family"], capture_output=True, text=True).stdout
    if re.search(r"(^|,)WenQuanYi Zen Hei(,|$)", families, re.M):
        return READY
    return WARNING if families.strip() else NOT_READY


def ports_free():
    return not demo.busy_ports((18730, 18731))


class Server:
    """A socket served on a thread of its own until close()."""

    def __init__(self, kind, host, port):
        self.sock = socket.socket(socket.AF_INET, kind)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, port))
        self.sock.settimeout(0.2)
        self.closed = False
        self.thread = threading.Thread(target=self._loop, daemon=True)

    def _loop(self):
        while not self.closed:
            try:
                self.serve_one()
            except socket.timeout:
                continue
            except OSError:
                return

    def close(self):
        self.closed = True
        self.thread.join()
        self.sock.close()


class LoginService(Server):
    """A listener on the exam server's login port that accepts and notes every byte it gets."""

    def __init__(self, host):
        super().__init__(socket.SOCK_STREAM, host, 19730)
        self.sock.listen(8)
        self.connections = 0
        self.received = b""
        self.thread.start()

    def serve_one(self):
        connection, _ = self.sock.accept()
        self.connections += 1
        connection.settimeout(5)
        try:
            while True:
                data = connection.recv(4096)
                if not data:
                    break
                self.received += data
        except OSError:
            pass
        connection.close()


class TimeServer(Server):
    """An SNTP server on UDP whose clock is `offset` seconds ahead of this one."""

    def __init__(self, host, port, offset):
        super().__init__(socket.SOCK_DGRAM, host, port)
        self.offset = offset
        self.queries = 0
        self.thread.start()

    @staticmethod
    def _stamp(t):
        t += NTP_EPOCH
        return struct.pack("!II", int(t), int((t % 1) * 2 ** 32))

    def serve_one(self):
        request, peer = self.sock.recvfrom(512)
        received = time.time() + self.offset
        self.queries += 1
        # Leap indicator 0, version 4, mode 4 (server), stratum 2; origin = the request's transmit.
        reply = bytes([0x24, 2, 6, 0xEC]) + bytes(12) + self._stamp(received) + request[40:48] + \
            self._stamp(received) + self._stamp(time.time() + self.offset)
        self.sock.sendto(reply, peer)


def desktop_unchecked(display, why, keys):
    """The four items of the desktop when there is none to look at (or a Wayland one)."""
    return {"display": (NOT_READY, display), "input lock": (NOT_READY, r"^not tried: " + why),
            "server keys": (NOT_READY, keys), "grab breaking": (NOT_READY, r"^not checked: " + why)}


def parse_report(text, known=ITEMS):
    """{item: (verdict, finding)} from the report's item lines: the verdict in ten columns, the
    item's name in seventeen, then the finding."""
    items = {}
    for line in text.splitlines():
        verdict, name, finding = line[:10].strip(), line[11:28].strip(), line[29:]
        if verdict in (READY, WARNING, NOT_READY) and name in known:
            items[name] = (verdict, finding)
    return items


class ReadinessCheckTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.dir = Path(tempfile.mkdtemp(prefix="readiness-"))
        cls.processes = demo.Processes()
        cls.display = demo.start_xvfb(cls.processes, cls.dir / "xvfb.log")
        cls.probe = demo.XProbe(cls.display)
        # A bare Xvfb resets itself when its last client goes: this connection keeps it steady
        # from one run of the check to the next.
        cls.keeper = cls.probe.x.XOpenDisplay(cls.display.encode())
        cls.login = LoginService(SERVER)

    @classmethod
    def tearDownClass(cls):
        cls.login.close()
        cls.probe.x.XCloseDisplay(cls.keeper)
        cls.processes.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def setUp(self):
        self.work = Path(tempfile.mkdtemp(prefix="case-", dir=self.dir))
        (self.work / "config").mkdir()
        (self.work / "root").mkdir()  # an empty root: no X configuration, no sysctl, no SysRq
        runtime = self.work / "runtime"
        runtime.mkdir(mode=0o700)
        self.write_config("[Server]\nIP=%s\n[Invigilator]\nAllow=127.0.0.1, 10.0.8.0/24\n" % SERVER)
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "QT_QPA_PLATFORM")}
        self.env.update(DISPLAY=self.display, EXAMCLIENT_CONFIG_DIR=str(self.work / "config"),
                        EXAMCLIENT_LOG_DIR=str(self.work / "log"), XDG_RUNTIME_DIR=str(runtime),
                        EXAMCLIENT_CHECK_ROOT=str(self.work / "root"))
        self.set_keymap()

    def set_keymap(self, *options):
        arguments = ["setxkbmap", "-display", self.display, "-option", ""]
        for option in options:
            arguments += ["-option", option]
        subprocess.run(arguments, check=True, capture_output=True)

    def write_config(self, text):
        (self.work / "config" / "config.ini").write_text(text)

    def write_root(self, path, text):
        target = self.work / "root" / path.lstrip("/")
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(text)

    def baseline(self):
        """What every item says on this test's ready desktop, as far as the test can know it."""
        clock = READY if kernel_synchronised() else NOT_READY
        return {
            "display": (READY, r"^X11 display %s answers \(.+\); not a Wayland session$" % re.escape(self.display)),
            "input lock": (READY, r"^taken and let go: every master \(1 master keyboard, 1 master pointer\)$"),
            "server keys": (NOT_READY, r"^keys F1, F2, \.\.\., F12 \(12 keys\) switch to another virtual terminal "
                                       r"\(keymap options: none\)$"),
            "SysRq": (READY, r"^the kernel has no SysRq keys"),
            "grab breaking": (READY, r"^no key ends grabs \(\d+ keyboards read; keymap options: none\)$"),
            "config.ini": (READY, r"config\.ini: \[Server\] IP=%s$" % re.escape(SERVER)),
            "login service": (READY, r"^%s:19730 accepted a connection in \d+\.\d{3} s \(nothing was sent\)$"
                              % re.escape(SERVER)),
            "invigilator list": (READY, r"^\[Invigilator\] Allow=127\.0\.0\.1, 10\.0\.8\.0/24: only these"),
            "ports": (READY if ports_free() else NOT_READY, r"18730"),
            "clock": (clock, r"no time server configured \(no chrony, systemd-timesyncd or ntpd configuration\)$"),
            "Chinese font": (font_verdict(), r"WenQuanYi Zen Hei"),
        }

    def run_check(self, expected, label, env=None):
        """Runs the check and compares every item; returns the report."""
        # The working folder is the case's own, and so is the log folder (which the check must
        # not make): both are measured where they would be.
        expected = dict(expected, **{"disk space": (
            disk_verdict(self.work), r"^working folder %s: [\d.]+ [MG]iB free; log folder %s: [\d.]+ [MG]iB free$"
            % (re.escape(str(self.work)), re.escape(str(self.work / "log"))))})
        if not IN_NAMESPACE and expected["ports"][0] == READY and not ports_free():
            expected = dict(expected, ports=(NOT_READY, r"18730|18731"))
        login = type(self).login
        connections = login.connections
        result = subprocess.run([OPTIONS.client, "--check"], cwd=self.work, env=env or self.env,
                                capture_output=True, text=True, timeout=60)
        report = result.stdout
        print("\n--- %s (exit status %d)\n%s" % (label, result.returncode, report), flush=True)
        self.assertEqual(result.stderr, "", label)
        items = parse_report(report)
        self.assertEqual(list(items), ITEMS, label + ": one line per item, in order")
        for name in ITEMS:
            verdict, pattern = expected[name]
            if verdict is None:
                continue
            self.assertEqual(items[name][0], verdict, "%s: %s: %s" % (label, name, items[name][1]))
            self.assertRegex(items[name][1], pattern, "%s: %s" % (label, name))
        verdicts = [items[name][0] for name in ITEMS]
        status = 4 if NOT_READY in verdicts else 5 if WARNING in verdicts else 0
        self.assertEqual(result.returncode, status, label)
        self.assertRegex(report, r"\nResult: %s \(exit status %d\)" % (
            {0: "READY", 4: "NOT READY", 5: r"ready, with warnings"}[status], status))
        for name in ITEMS:
            if items[name][0] != READY:
                self.assertRegex(report, r"\n  %s: \S" % re.escape(name), label + ": what to do")
        if items["login service"][0] == READY and not login.closed:
            # A connect only: the service saw the connection come and go, and not one byte.
            demo.wait_for("the login connection", 5, lambda: login.connections > connections)
            self.assertEqual(login.received, b"", label)
        # The check changes nothing: no log file, no grab left behind.
        self.assertFalse((self.work / "log").exists(), label)
        return report

    def test_cases(self):
        base = self.baseline()
        cases = [
            # (label, set-up, expected items that differ from the baseline)
            ("a ready desktop with the default keymap", None, {}),
            ("setxkbmap -option srvrkeys:none", lambda: self.set_keymap("srvrkeys:none"), {
                "server keys": (READY, r"^Ctrl\+Alt\+F1\.\.\.F12 closed: no key has that action; "
                                       r"Ctrl\+Alt\+Backspace closed: no key has that action "
                                       r"\(keymap options: srvrkeys:none\)$"),
                "grab breaking": (READY, r"keymap options: srvrkeys:none\)$")}),
            ("terminate:ctrl_alt_bksp and grab:break_actions",
             lambda: self.set_keymap("terminate:ctrl_alt_bksp", "grab:break_actions"), {
                 "server keys": (NOT_READY, r"^keys F1, .*; key BackSpace ends the X server \(keymap options: "
                                            r"terminate:ctrl_alt_bksp,grab:break_actions\)$"),
                 "grab breaking": (NOT_READY, r"^keys KP_\w+, KP_\w+ end every grab, the input lock's included")}),
            ("the login service down", lambda: self.login_down(), {
                "login service": (NOT_READY, r"^%s:19730: Connection refused after \d+\.\d{3} s$" % re.escape(SERVER))}),
            ("port 18730 taken", lambda: self.take_port(18730), {
                "ports": (NOT_READY, r"^cannot listen on 18730 \(collect\): Address already in use$")}),
            ("a Wayland session", lambda: self.env.update(WAYLAND_DISPLAY="wayland-0"), desktop_unchecked(
                r"^a Wayland session \(WAYLAND_DISPLAY=wayland-0\)", "a Wayland session",
                r"^not checked: in a Wayland session the compositor handles these keys")),
            ("XDG_SESSION_TYPE=wayland", lambda: self.env.update(XDG_SESSION_TYPE="wayland"), desktop_unchecked(
                r"^a Wayland session \(XDG_SESSION_TYPE=wayland\)", "a Wayland session", r"^not checked")),
            ("no display", lambda: self.env.pop("DISPLAY"), desktop_unchecked(
                r"^no display: DISPLAY is not set$", "no X display", r"^cannot tell without the keymap \(no X display\)")),
            ("a display nobody serves", lambda: self.env.update(DISPLAY=":4999"), desktop_unchecked(
                r"^no display: no X server answers at :4999", "no X display", r"^cannot tell")),
            ("no config.ini", lambda: (self.work / "config" / "config.ini").unlink(), {
                "config.ini": (WARNING, r"config\.ini does not exist: the exam server is taken to be 127\.0\.0\.1"),
                "login service": (NOT_READY if IN_NAMESPACE else None, r"^127\.0\.0\.1:19730: Connection refused"),
                "invigilator list": (WARNING, r"^\[Invigilator\] Allow is not set: any computer")}),
            ("an empty IP and an unreadable list",
             lambda: self.write_config("[Server]\nIP=\n[Invigilator]\nAllow=*\n"), {
                 "config.ini": (NOT_READY, r": \[Server\] IP is empty: there is no exam server"),
                 "login service": (NOT_READY, r"^not tried: no server address$"),
                 "invigilator list": (NOT_READY, r"^\[Invigilator\] Allow cannot be read \(.+\): ports 18730 and "
                                                 r"18731 refuse everyone")}),
            ("no [Server] section", lambda: self.write_config("[Other]\nIP=%s\n" % SERVER), {
                "config.ini": (NOT_READY, r"has no \[Server\] section: the exam server is taken to be 127\.0\.0\.1"),
                "login service": (NOT_READY if IN_NAMESPACE else None, r"^127\.0\.0\.1:19730"),
                "invigilator list": (WARNING, r"not set")}),
        ]
        for label, prepare, changes in cases:
            with self.subTest(label):
                self.setUp()
                self.restore = []
                try:
                    if prepare:
                        prepare()
                    self.run_check(dict(base, **changes), label)
                    self.assertEqual(self.probe.locked(), (False, False), label + ": no grab left")
                finally:
                    for undo in self.restore:
                        undo()

    def login_down(self):
        type(self).login.close()

        def again():
            type(self).login = LoginService(SERVER)
        self.restore.append(again)

    def take_port(self, port):
        holder = socket.socket()
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("0.0.0.0", port))
        holder.listen(1)
        self.restore.append(holder.close)

    def test_a_keyboard_held_by_another_program(self):
        x = self.probe.x
        holder = x.XOpenDisplay(self.display.encode())
        self.addCleanup(x.XCloseDisplay, holder)
        self.assertEqual(x.XGrabKeyboard(holder, x.XDefaultRootWindow(holder), 0, 1, 1, 0), 0)
        x.XSync(holder, 0)
        expected = dict(self.baseline(), **{
            "input lock": (NOT_READY, r"^refused: master keyboard \d+: another program holds it \(1 master "
                                      r"keyboard, 1 master pointer tried\)$")})
        report = self.run_check(expected, "the keyboard held by another program")
        self.assertIn("input lock: close the program that holds the keyboard or the pointer", report)
        # The other program's grab is untouched, and the check holds nothing.
        self.assertEqual(self.probe.locked(), (True, False))
        x.XUngrabKeyboard(holder, 0)
        x.XSync(holder, 0)
        self.assertEqual(self.probe.locked(), (False, False))

    def test_a_second_master_with_a_keymap_of_its_own(self):
        # Every master is taken and let go; and the server keys count on every keyboard: the
        # new master has the server's default keymap, srvrkeys:none or not on the first one.
        subprocess.run(["xinput", "create-master", "exam-second"], env=self.env, check=True)
        self.addCleanup(subprocess.run, ["xinput", "remove-master", "exam-second pointer"], env=self.env)
        self.set_keymap("srvrkeys:none")
        expected = dict(self.baseline(), **{
            "input lock": (READY, r"^taken and let go: every master \(2 master keyboards, 2 master pointers\)$"),
            "server keys": (NOT_READY, r"^keys F1, F2, \.\.\., F12 \(12 keys\) switch to another virtual terminal"),
            "grab breaking": (READY, r"^no key ends grabs \(\d+ keyboards read")})
        self.run_check(expected, "a second master")
        self.assertEqual(self.probe.locked(), (False, False))

    def test_grab_breaking_keys_do_break_a_grab(self):
        # What the grab-breaking item warns of is real on this X server: with grab:break_actions,
        # Ctrl+Alt+KP_Divide ends another client's keyboard grab; without it, it does not.
        x = self.probe.x
        for options, broken in ((("grab:break_actions",), True), ((), False)):
            with self.subTest(options=options):
                self.set_keymap(*options)
                holder = x.XOpenDisplay(self.display.encode())
                try:
                    self.assertEqual(x.XGrabKeyboard(holder, x.XDefaultRootWindow(holder), 0, 1, 1, 0), 0)
                    x.XSync(holder, 0)
                    subprocess.run(["xdotool", "key", "ctrl+alt+KP_Divide"], env=self.env, check=True)
                    time.sleep(0.3)
                    self.assertEqual(self.probe.locked()[0], not broken)
                finally:
                    x.XCloseDisplay(holder)

    def test_time_servers(self):
        synchronised = kernel_synchronised()
        ahead = TimeServer(TIME_SERVER, 10123, 2.5)
        self.addCleanup(ahead.close)
        level = TimeServer(TIME_SERVER, 10124, 0.0)
        self.addCleanup(level.close)
        cases = [
            # (label, files under the root, verdict, finding)
            ("chrony naming a server 2.5 s ahead",
             {"/etc/chrony/chrony.conf": "confdir /etc/chrony/conf.d\nsourcedir /etc/chrony/sources.d\n",
              "/etc/chrony/sources.d/exam.sources": "server %s port 10123 iburst\n" % TIME_SERVER},
             NOT_READY, r"this clock is 2\.[45]\d\d s behind %s:10123$" % re.escape(TIME_SERVER)),
            ("chrony naming a server that agrees",
             {"/etc/chrony/chrony.conf": "# the room's server\npool %s port 10124 iburst maxsources 2\n" % TIME_SERVER},
             READY if synchronised else NOT_READY,
             r"this clock is 0\.0\d\d s (behind|ahead of) %s:10124$" % re.escape(TIME_SERVER)),
            ("systemd-timesyncd naming a server that never answers",
             {"/etc/systemd/timesyncd.conf": "[Time]\n#NTP=\n",
              "/etc/systemd/timesyncd.conf.d/exam.conf": "[Time]\nNTP=%s\n" % SILENT_SERVER},
             WARNING if synchronised else NOT_READY,
             r"no time server answered: %s: (no answer within 1 s|Connection refused)$" % re.escape(SILENT_SERVER)),
            ("systemd-timesyncd without a server of its own",
             {"/etc/systemd/timesyncd.conf": "[Time]\n#NTP=\n"},
             READY if synchronised else NOT_READY,
             r"systemd-timesyncd \(/etc/systemd/timesyncd\.conf\) names no server \(NTP= is not set\)"),
            ("ntpd naming a server that never answers",
             {"/etc/ntpsec/ntp.conf": "server %s iburst\n" % SILENT_SERVER},
             WARNING if synchronised else NOT_READY, r"no time server answered: %s" % re.escape(SILENT_SERVER)),
        ]
        kernel = r"^synchronised \(the kernel's error bound" if synchronised else r"^not synchronised: "
        self.run_root_cases("clock", cases, kernel + ".*")
        self.assertGreater(ahead.queries, 0)
        self.assertGreater(level.queries, 0)

    def test_a_root_hardened_by_the_script(self):
        # The kernel as the test's root shows it: SysRq on, as Debian's kernels start.
        self.write_root("/proc/sys/kernel/sysrq", "438\n")
        self.write_root("/etc/default/keyboard", 'XKBLAYOUT="us"\nXKBOPTIONS="grp:alt_shift_toggle,grab:break_actions"\n')
        base = self.baseline()
        before = dict(base, SysRq=(NOT_READY, r"^on: kernel\.sysrq = 438 \(console log level, keyboard control "
                                              r"\(SAK, unraw\), sync, remount read-only, reboot and power off, "
                                              r"nicing real-time tasks\); no sysctl file sets kernel\.sysrq$"))
        self.run_check(before, "before hardening")
        subprocess.run(["bash", OPTIONS.harden, "--root", str(self.work / "root")], check=True, capture_output=True)
        xorg = "/etc/X11/xorg.conf.d/90-examclient-harden.conf"
        sysctl = "/etc/sysctl.d/90-examclient-sysrq.conf"
        hardened = dict(base, **{
            "server keys": (READY, r"^Ctrl\+Alt\+F1\.\.\.F12 closed by DontVTSwitch in %s; Ctrl\+Alt\+Backspace "
                                   r"closed by DontZap in %s \(keymap options: none; the X configuration gives "
                                   r"keyboards XkbOptions \"grp:alt_shift_toggle,srvrkeys:none\" \(%s\)\)$"
                            % ((re.escape(xorg),) * 3)),
            "SysRq": (NOT_READY, r"^on: kernel\.sysrq = 438 .*; %s sets kernel\.sysrq = 0 at start-up$" % re.escape(sysctl))})
        report = self.run_check(hardened, "hardened, before the kernel setting is applied")
        self.assertIn("SysRq: apply the file now: sysctl --load %s (as root)" % sysctl, report)
        self.write_root("/proc/sys/kernel/sysrq", "0\n")
        applied = dict(hardened, SysRq=(READY, r"^off: kernel\.sysrq = 0; %s sets kernel\.sysrq = 0 at start-up$"
                                        % re.escape(sysctl)))
        self.run_check(applied, "hardened and applied")
        # A later file of the administrator's that sets SysRq on again wins at the next start.
        self.write_root("/etc/sysctl.conf", "kernel.sysrq=1\n")
        self.run_check(dict(applied, SysRq=(WARNING, r"^off now \(kernel\.sysrq = 0\), but /etc/sysctl\.conf sets "
                                                    r"kernel\.sysrq = 1 at start-up$")), "sysctl.conf overrides")
        subprocess.run(["bash", OPTIONS.harden, "--root", str(self.work / "root"), "--undo"], check=True,
                       capture_output=True)
        (self.work / "root" / "etc" / "sysctl.conf").unlink()
        self.write_root("/proc/sys/kernel/sysrq", "438\n")
        self.run_check(before, "undone")

    def test_x_configuration_as_xorg_reads_it(self):
        # Later files win; ServerLayout beats ServerFlags; "No" in front inverts; case, blanks and
        # underscores do not count in option names.
        cases = [
            ("both set in xorg.conf",
             {"/etc/X11/xorg.conf": 'Section "ServerFlags"\n  Option "Dont_VT_Switch"\n  option "dontzap" "on"\nEndSection\n'},
             READY, r"closed by DontVTSwitch in /etc/X11/xorg\.conf; .* closed by DontZap in /etc/X11/xorg\.conf"),
            ("a later file switches it off",
             {"/etc/X11/xorg.conf.d/10-a.conf": 'Section "ServerFlags"\n Option "DontVTSwitch" "true"\n'
                                                'Option "DontZap" "true"\nEndSection\n',
              "/etc/X11/xorg.conf.d/20-b.conf": 'Section "ServerFlags"\n Option "DontVTSwitch" "false"\nEndSection\n'},
             NOT_READY, r"^keys F1, F2, \.\.\., F12 \(12 keys\) switch to another virtual terminal"),
            ("ServerLayout overrides ServerFlags, NoDontZap",
             {"/etc/X11/xorg.conf.d/10-a.conf": 'Section "ServerLayout"\n Identifier "x"\n Option "DontVTSwitch" "yes"\n'
                                                ' Option "NoDontZap"\nEndSection\n',
              "/etc/X11/xorg.conf.d/20-b.conf": 'Section "ServerFlags"\n Option "DontVTSwitch" "off"\nEndSection\n'},
             READY, r"^Ctrl\+Alt\+F1\.\.\.F12 closed by DontVTSwitch in /etc/X11/xorg\.conf\.d/10-a\.conf; "
                    r"Ctrl\+Alt\+Backspace closed: no key has that action"),
            ("comments and other sections do not count",
             {"/usr/share/X11/xorg.conf.d/50-x.conf": '# Section "ServerFlags" Option "DontVTSwitch"\n'
                                                      'Section "Device"\n Option "DontVTSwitch" "true"\nEndSection\n'},
             NOT_READY, r"^keys F1"),
        ]
        self.run_root_cases("server keys", cases)

    def run_root_cases(self, item, cases, finding=""):
        """Each case writes its files under a fresh root; only `item` differs from the baseline,
        its finding starting with `finding` and matching the case's pattern."""
        base = self.baseline()
        for label, files, verdict, pattern in cases:
            with self.subTest(label):
                self.setUp()
                for path, text in files.items():
                    self.write_root(path, text)
                self.run_check(dict(base, **{item: (verdict, finding + pattern)}), label)


def main():
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--client", required=True)
    parser.add_argument("--harden", required=True)
    parser.add_argument("--ports-lock", default="",
                        help="the command that holds the machine's lock of the fixed ports while the "
                             "command after it runs (e.g. 'flock -w 3600 FILE'), used outside a namespace")
    known, rest = parser.parse_known_args()
    OPTIONS.client, OPTIONS.harden = os.path.abspath(known.client), os.path.abspath(known.harden)
    this = [sys.executable, os.path.abspath(__file__), "--client", OPTIONS.client, "--harden", OPTIONS.harden,
            *rest]
    if not IN_NAMESPACE and os.geteuid() == 0 and shutil.which("unshare") and shutil.which("ip") and \
            subprocess.run(["unshare", "--net", "--mount", "true"], capture_output=True).returncode == 0:
        # A network namespace of its own: loopback only, every port and 127.0.0.1 its own, and an
        # X socket folder of its own (see the script).
        env = dict(os.environ, READINESS_NETNS="1")
        script = str(ROOT / "tests" / "support" / "isolated-ports.sh")
        os.execvpe("sh", ["sh", script, *this], env)
    if not IN_NAMESPACE and known.ports_lock and not os.environ.get("READINESS_PORTS_LOCKED"):
        lock = known.ports_lock.split()
        os.execvpe(lock[0], [*lock, *this], dict(os.environ, READINESS_PORTS_LOCKED="1"))
    print("readiness_check: %s" % ("in a network namespace of its own" if IN_NAMESPACE
                                   else "beside the machine's other programs"), flush=True)
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
