#!/usr/bin/env python3
"""Faults of the exam room and of the examinee's computer, each made for real, against the real
examclient on an Xvfb display driven by xdotool, the real exam room (examroom serve, paper,
collect, finish) on loopback, and real files, file systems and signals. Every case checks that the
examinee is never locked out for good and that no answer byte already on disk is lost.

    python3 tests/app/exam_faults.py [--out DIR] [--build-dir BUILD] [--client EXAMCLIENT] [unittest args]

How a single service of the exam server is taken down: `examroom serve` listens on 127.0.0.2 and a
relay in this script forwards each port of 127.0.0.1 (the address in config.ini) byte for byte to
it. A service that is down is a port the relay does not listen on, so the client's connection is
refused, as when the service's program is not running. The paper service is always on 127.0.0.1
and is `examroom paper` itself.

Every wait has a time-out; nothing is asserted about durations.
"""
import argparse
import datetime
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "scripts"))
import exam_demo as demo  # noqa: E402
from exam_demo import Failure, wait_for, say  # noqa: E402

SERVICES = {"login": 19730, "notice": 19731, "schedule": 19732, "photo": 19734, "start": 19735, "end": 19736}
ROOM_HOST = "127.0.0.2"
OPTIONS = argparse.Namespace(out=None, build_dir=None, client=None)


class Relay:
    """Forwards 127.0.0.1:PORT to ROOM_HOST:PORT for the ports that are open."""

    def __init__(self):
        self.listeners = {}
        self.lock = threading.Lock()
        self.sockets = []

    def open(self, port):
        if port in self.listeners:
            return
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", port))
        s.listen(16)
        self.listeners[port] = s
        threading.Thread(target=self._accept, args=(s, port), daemon=True).start()

    def close(self, port):
        s = self.listeners.pop(port, None)
        if s:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def set_down(self, down):
        """Exactly the services named in `down` are down from now on (connections made stay)."""
        for name, port in SERVICES.items():
            if name in down:
                self.close(port)
            else:
                self.open(port)

    def stop(self):
        for port in list(self.listeners):
            self.close(port)
        with self.lock:
            for s in self.sockets:
                try:
                    s.close()
                except OSError:
                    pass
            self.sockets = []

    def _accept(self, listener, port):
        while True:
            try:
                client, _ = listener.accept()
            except OSError:
                return
            try:
                room = socket.create_connection((ROOM_HOST, port), timeout=5)
                room.settimeout(None)
            except OSError:
                client.close()
                continue
            with self.lock:
                self.sockets += [client, room]
            for a, b in ((client, room), (room, client)):
                threading.Thread(target=self._pump, args=(a, b), daemon=True).start()

    @staticmethod
    def _pump(source, sink):
        try:
            while True:
                data = source.recv(1 << 16)
                if not data:
                    break
                sink.sendall(data)
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass


class PortHolder:
    """Another program that listens on the invigilator's ports and never answers."""

    CODE = ("import socket,sys,time\n"
            "ss=[]\n"
            "for p in (18730,18731):\n"
            "    s=socket.socket(); s.bind(('0.0.0.0',p)); s.listen(8); ss.append(s)\n"
            "print('holding',flush=True)\n"
            "time.sleep(3600)\n")

    def __init__(self, processes, log):
        self.process = processes.start("port holder", [sys.executable, "-c", self.CODE], log)
        self.log = log
        wait_for("the other program to hold 18730 and 18731", 10,
                 lambda: log.is_file() and b"holding" in log.read_bytes(),
                 alive=lambda: processes.check("port holder"))


class Room(demo.Exam):
    """One exam room and one examinee's seat; any number of client runs one after the other."""

    def __init__(self, name, lead=25, minutes=1):
        build = Path(OPTIONS.build_dir).resolve() if OPTIONS.build_dir else ROOT / "build"
        out = Path(OPTIONS.out or build / "tests/app/fault-artefacts").resolve() / name
        args = argparse.Namespace(test=True, interactive=False, out=str(out), build_dir=str(build),
                                  client=OPTIONS.client, xvfb=False, lead=lead, minutes=minutes)
        super().__init__(args)
        self.relay = Relay()
        self.runs = 0
        self.prepare()
        self.start_display()
        self.claim_ports()
        self.probe = demo.XProbe(self.env["DISPLAY"])
        # Xvfb resets itself when its last client goes (a killed or ended examclient, with the
        # probe's connections closed) and refuses connections while it does: one connection
        # kept open for the whole room keeps the display steady between client runs.
        self.keeper = self.probe.x.XOpenDisplay(self.probe.display)
        if not self.keeper:
            raise Failure("cannot open X display %s" % self.env["DISPLAY"])
        self.env["QT_LOGGING_RULES"] = "qt.qpa.*.debug=false;qt.qpa.*.info=false"

    def set_prefix(self, prefix):
        self.exam_prefix = str(prefix)
        self.paper_zip = Path(self.exam_prefix + self.number + ".zip")
        self.paper_dir = Path(self.exam_prefix + self.number)
        self.answer_zip = Path(self.exam_prefix + self.number + "rezip.zip")

    # -- the room ---------------------------------------------------------------------------

    def start_serve(self, lead=None, down=()):
        """(Re)starts examroom serve on ROOM_HOST with a start `lead` seconds ahead."""
        if any(name == "examroom serve" for name, _, _ in self.processes.children):
            self.processes.stop("examroom serve")
        lead = self.lead if lead is None else lead
        start = datetime.datetime.now().replace(microsecond=0) + datetime.timedelta(seconds=lead)
        self.start_time = start
        self.end_time = start + datetime.timedelta(seconds=self.minutes * 60 + 1)
        self.serve_log = demo.ServeLog(self.logs / ("serve-%d.log" % self.runs))
        self.greetings_seen = 0
        self.processes.start("examroom serve", self.examroom + [
            "serve", "--host", ROOM_HOST, "--roster", str(self.work / "roster.csv"),
            "--rules", str(self.work / "rules.txt"), "--start", start.strftime("%Y-%m-%d %H:%M:%S"),
            "--minutes", str(self.minutes), "--folder", self.exam_prefix],
            self.serve_log.path, cwd=str(self.work), env=self.env)
        wait_for("examroom serve to listen", 20, lambda: self.serve_log.find(r"serve ready on"),
                 alive=lambda: self.processes.check("examroom serve"))
        self.relay.set_down(down)
        say("exam room on %s: start %s, down: %s" % (ROOM_HOST, start.strftime("%H:%M:%S"),
                                                     ", ".join(down) or "nothing"))

    def start_paper(self, source, *options):
        if any(name == "examroom paper" for name, _, _ in self.processes.children):
            self.processes.stop("examroom paper")
        self.paper_log = demo.ServeLog(self.logs / ("paper-%d.log" % self.runs))
        self.processes.start("examroom paper", self.examroom + ["paper", str(source), *options],
                             self.paper_log.path, cwd=str(self.work), env=self.env)
        wait_for("examroom paper to listen", 20, lambda: self.paper_log.find(r"paper .*ready on"),
                 alive=lambda: self.processes.check("examroom paper"))

    def start_client(self, file_limit=None):
        """examclient; with `file_limit`, under RLIMIT_FSIZE of that many bytes and with SIGXFSZ
        ignored (both survive the exec), so that a write past the limit fails with EFBIG."""
        self.runs += 1
        self.client_log = self.logs / ("examclient-%d.log" % self.runs)
        command = [str(self.client)]
        if file_limit:
            command = [sys.executable, "-c",
                       "import os, resource, signal, sys\n"
                       "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
                       "resource.setrlimit(resource.RLIMIT_FSIZE, (%d, %d))\n"
                       "os.execv(sys.argv[1], sys.argv[1:])\n" % (file_limit, file_limit), str(self.client)]
        process = self.processes.start("examclient", command, self.client_log, cwd=str(self.work), env=self.env)
        self.screen = demo.Screen(self.env["DISPLAY"], self.env, self.shots_dir, process.pid)
        return process

    def stop_client(self):
        self.processes.stop("examclient")

    def lock_state(self):
        return self.probe.locked()

    def assert_free(self, when):
        state = self.lock_state()
        if state != (False, False):
            raise Failure("input is locked (keyboard, pointer grabbed: %s) %s" % (state, when))

    def wait_locked(self, when):
        wait_for("the input lock %s" % when, 10, lambda: self.lock_state() == (True, True), interval=0.25,
                 alive=self.client_alive)

    def wait_free(self, when, timeout=10):
        wait_for("input free %s" % when, timeout, lambda: self.lock_state() == (False, False), interval=0.25)

    def no_log(self, what, pattern, seconds, log=None):
        """Gives `pattern` `seconds` to appear; a Failure when it does (nothing here is timed)."""
        log = log or self.serve_log
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if log.find(pattern):
                raise Failure("unexpected: %s" % what)
            time.sleep(0.3)

    # -- the examinee's steps, with services that may be down ----------------------------------

    def log_in(self, photo=True):
        s = self.screen
        # The greeting of this client run: one more than the room's log held before.
        ids = wait_for("the client's login connection", 30, lambda: [
            found for found in [re.findall(r"login \S+ connected, greeting id=(\d+)", self.serve_log.text())]
            if len(found) > self.greetings_seen], alive=self.client_alive)[0]
        self.greetings_seen = len(ids)
        self.client_id = ids[-1]
        login_id, login = self.wait_window("login", demo.LOGIN_SIZE)
        s.click(login, demo.NUMBER_BOX, "the examinee number box")
        s.type(self.number)
        s.click(login, demo.IDCARD_BOX, "the ID-card number box")
        s.type(self.idcard)
        s.click(login, demo.LOGIN_BUTTON, "登录")
        self.wait_log("the login verdict", r"login \S+ id=%s accepted" % self.client_id, 20)
        _, self.confirm = self.wait_window("confirmation", demo.CONFIRM_SIZE, other_than=login_id)
        if photo:
            self.wait_log("the photo", r"photo \S+ photo of %s .*sent, \d+ bytes" % self.number, 20)

    def read_notice(self, rules=True, schedule=True):
        _, notice = self.click_until(self.confirm, demo.RIGHT_DATA_BUTTON, "信息正确", "the notice window",
                                     lambda: self.screen.window_of_size(demo.NOTICE_SIZE))
        if rules:
            self.wait_log("the rules", r"notice \S+ request from id=%s.*rules sent" % self.client_id, 20)
        if schedule:
            self.wait_log("the schedule", r"schedule \S+ connected, sent", 20)
        time.sleep(1.0)  # the schedule's arrival is handled before the notice is closed
        self.screen.click(notice, demo.AGREEMENT_TICK, "the agreement tick")
        self.click_until(notice, demo.NOTICE_OK_BUTTON, "确定", "the notice window to close",
                         lambda: not self.screen.window_of_size(demo.NOTICE_SIZE))

    def to_console(self):
        self.click_until(self.confirm, demo.START_EXAM_BUTTON, "开始考试", "the console window",
                         lambda: self.screen.window_of_size(demo.CONSOLE_SIZE))
        self.console_id, self.console = self.wait_window("console", demo.CONSOLE_SIZE)

    def whole_flow(self, photo=True, rules=True, schedule=True):
        self.log_in(photo)
        self.read_notice(rules, schedule)
        self.to_console()

    def wait_start(self):
        left = (self.start_time - datetime.datetime.now()).total_seconds()
        self.wait_free("once the exam has started", timeout=max(left, 0) + 20)
        say("the exam started: input free")

    def resumes_within(self, opened, seconds):
        """The console that opened at `opened` (after the start) joins the running exam: its start
        report reaches the room within `seconds`."""
        report = self.wait_log("the start report of the joining console",
                               r"(\S+ \S+) start \S+ start report from id=%s\b" % self.client_id, 15)
        at = datetime.datetime.strptime(report.group(1), "%Y-%m-%d %H:%M:%S.%f")
        late = (at - opened).total_seconds()
        say("the console joined the running exam %.2f s after it opened" % late)
        if late > seconds:
            raise Failure("the console joined %.2f s after it opened (more than %.1f s)" % (late, seconds))

    def ends_on_the_room_second(self, within):
        """The end report of this client comes within `within` seconds of the room's end second."""
        left = (self.end_time - datetime.datetime.now()).total_seconds()
        report = self.wait_log("the end report", r"(\S+ \S+) end \S+ end report from id=%s\b" % self.client_id,
                               max(left, 0) + 30)
        at = datetime.datetime.strptime(report.group(1), "%Y-%m-%d %H:%M:%S.%f")
        off = (at - self.end_time).total_seconds()
        say("the end report came %.3f s after the room's end second" % off)
        if abs(off) > within:
            raise Failure("the end report came %.3f s from the room's end second" % off)

    def answer_until_the_end(self):
        """From the start: the whole paper in the paper folder, an answer written there, then the
        end with its answer archive and the lock. Returns the paper folder's files at the end."""
        expected = demo.tree(self.paper)
        wait_for("the paper unpacked", 20,
                 lambda: self.paper_dir.is_dir() and demo.tree(self.paper_dir) == expected,
                 interval=0.3, alive=self.client_alive)
        write_answer(self.paper_dir, demo.ANSWER_FILE, demo.ANSWER_TEXT)
        answers = demo.tree(self.paper_dir)
        left = (self.end_time - datetime.datetime.now()).total_seconds()
        wait_for("the answer archive", max(left, 0) + 60, lambda: demo.complete_zip(self.answer_zip),
                 interval=0.5, alive=self.client_alive)
        self.wait_locked("after the end")
        return answers

    def finish(self, folder, timeout=60):
        # examroom never overwrites an earlier hand-in; the archive of this run is the only one here.
        shutil.rmtree(folder, ignore_errors=True)
        result = demo.run(self.examroom + ["finish", "127.0.0.1", "--out", str(folder), "--timeout", str(timeout)],
                          timeout + 60, check=False, cwd=str(self.out), env=self.env)
        (self.logs / ("finish-%s.log" % folder.name)).write_bytes(result.stdout + result.stderr)
        return result.returncode, folder / "127.0.0.1.zip", result.stdout.decode(errors="replace")

    def close(self):
        self.relay.stop()
        self.processes.stop("examclient")
        if self.keeper:
            self.probe.x.XCloseDisplay(self.keeper)
            self.keeper = None
        self.cleanup()


def write_answer(folder, name, text):
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_text(text, encoding="utf-8")
    say("answer written: %s" % (folder / name))


def refused(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5):
            return False
    except ConnectionRefusedError:
        return True


def silent(port, seconds=3):
    """Connected, and nothing comes for `seconds`."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.settimeout(seconds)
        try:
            s.recv(1)  # a byte, or the connection closed: not silent
            return False
        except socket.timeout:
            return True


class ExamFaultTest(unittest.TestCase):

    def room(self, name, **kwargs):
        room = Room(name, **kwargs)
        self.addCleanup(room.close)
        return room

    def test_services_down_in_turn(self):
        """Login down; then schedule down; then photo, notice, start and end reports down at once."""
        room = self.room("services", lead=30)
        room.start_serve(lead=300, down=("login",))
        room.start_paper(room.paper)

        # The login service is down: the login window stays, its button disabled; no lock.
        room.start_client()
        login_id, login = room.wait_window("login", demo.LOGIN_SIZE)
        room.screen.shoot("login-service-down", login, settle=1.0)
        room.assert_free("with the login service down")
        room.screen.type(room.number)
        room.screen.click(login, demo.LOGIN_BUTTON, "登录 (disabled)")
        time.sleep(3)
        room.client_alive()
        self.assertIsNone(room.screen.window_of_size(demo.CONFIRM_SIZE, other_than=login_id))
        # The service comes back: the login window, which has kept trying every two seconds,
        # connects by itself; no restart of the client is needed.
        room.relay.set_down(())
        room.wait_log("the client to connect again by itself", r"login \S+ connected, greeting", 10)
        wait_for("the login button", 10, lambda: "login: the login service at 127.0.0.1 answers"
                 in room.client_log.read_text(errors="replace"), interval=0.3, alive=room.client_alive)
        self.assertIn("login: cannot reach the login service at 127.0.0.1:19730; trying again every 2 s",
                      room.client_log.read_text(errors="replace"))
        room.assert_free("with the login service back")
        room.stop_client()

        # The schedule service down: no schedule, the console opens and the exam never starts.
        # No start can come, so the console does not lock the examinee out while it waits.
        room.start_serve(lead=300, down=("schedule",))
        room.start_client()
        room.whole_flow(schedule=False)
        time.sleep(1.5)  # three ticks of the waiting lock
        room.assert_free("at the console without a schedule")
        room.screen.shoot("schedule-service-down", room.console)
        code, archive, table = room.finish(room.out / "finished-no-schedule", timeout=15)
        say("finish without a schedule: exit %d\n%s" % (code, table[-400:]))
        room.client_alive()
        # No start, and the finish has no answer archive to send (the paper folder was never
        # made); the finish ends the exam, so the input is locked from then on, until the
        # client ends, when the X server lets the grab go.
        room.wait_locked("after the finish without a schedule")
        stray = room.work / (room.number + ".zip")
        say("without a schedule the paper folder prefix is empty: paper archive in the client's "
            "working folder: %s" % ("%s, %d bytes" % (stray, stray.stat().st_size) if stray.is_file() else "none"))
        room.stop_client()
        room.wait_free("after the client ended")

        # Photo, notice, start report and end report down at once: the flow goes on, the exam
        # starts and ends on time, the answers are packed and collected.
        room.start_serve(lead=room.lead, down=("photo", "notice", "start", "end"))
        room.start_client()
        room.whole_flow(photo=False, rules=False)
        room.wait_locked("waiting for the start")
        room.wait_start()
        answers = room.answer_until_the_end()
        archive = room.fetch("collect", room.out / "collected")
        demo.check_archive(archive, answers, room.temp)
        self.assertEqual(archive.read_bytes(), room.answer_zip.read_bytes())
        log = room.serve_log.text()
        for service in ("photo", "notice", "start", "end"):
            self.assertNotRegex(log, r"\b%s \S+ connected" % service)
        room.stop_client()
        room.wait_free("after the client ended")


    def test_paper_cut_ports_taken_client_killed(self):
        """The paper service dies half-way; another program holds 18730 and 18731 at the client's
        start-up; the client is killed during the exam, started again, and finished."""
        room = self.room("paper-ports-kill", lead=25)
        big_paper = room.work / "paper-big"
        shutil.copytree(room.paper, big_paper)
        (big_paper / "附件" / "数据.bin").write_bytes(os.urandom(3 << 20))
        holder = PortHolder(room.processes, room.logs / "port-holder.log")
        room.start_serve()
        room.start_paper(big_paper, "--rate", "256k", "--piece", "16k")
        client = room.start_client()
        room.whole_flow()
        room.wait_locked("waiting for the start")
        # The paper service dies with about a sixth of the paper sent.
        wait_for("part of the paper on disk", 30,
                 lambda: room.paper_zip.is_file() and room.paper_zip.stat().st_size >= 512 << 10,
                 interval=0.1, alive=room.client_alive)
        room.processes.stop("examroom paper")
        received = room.paper_zip.stat().st_size
        say("the paper service died after %d bytes reached the client" % received)
        self.assertFalse(demo.complete_zip(room.paper_zip))
        # The invigilator's ports are the other program's: the client's listeners stay silent.
        self.assertEqual(demo.listening_ports(client.pid) & set(demo.CLIENT_PORTS), set())

        room.wait_start()
        room.wait_log("the start report", r"start \S+ start report from id=%s" % room.client_id, 20)
        room.client_alive()
        unpacked = demo.tree(room.paper_dir) if room.paper_dir.is_dir() else {}
        say("the paper folder after the start: %d files (the cut archive does not unpack)" % len(unpacked))
        self.assertNotEqual(unpacked, demo.tree(big_paper))
        self.assertTrue(silent(18730) and silent(18731))  # the other program, which says nothing
        room.processes.stop("port holder")
        # The client has kept trying the ports: it listens on them as soon as they are free.
        wait_for("the client to listen on 18730 and 18731 once they are free", 10,
                 lambda: set(demo.CLIENT_PORTS) <= demo.listening_ports(client.pid), interval=0.3,
                 alive=room.client_alive)

        # The examinee writes answers; the client is killed outright.
        write_answer(room.paper_dir, demo.ANSWER_FILE, demo.ANSWER_TEXT)
        (room.paper_dir / "程序.bin").write_bytes(os.urandom(1 << 20))
        answers = demo.tree(room.paper_dir)
        os.kill(client.pid, signal.SIGKILL)
        wait_for("the killed client to end", 10, lambda: client.poll() is not None)
        room.stop_client()
        room.wait_free("after the client was killed")
        say("killed; the X server let the grab go")

        # Started again: log in again; the console opens after the start time and joins the
        # running exam at once (the paper folder holds the paper and the answers from before the
        # kill), reports the start, frees input, keeps every file as it was and ends on the room's
        # end second. It listens on the invigilator's ports, which are free now.
        client = room.start_client()
        room.whole_flow()
        opened = datetime.datetime.now()
        room.resumes_within(opened, 3.0)
        room.assert_free("once the restarted client has joined the exam")
        wait_for("the restarted client to listen on 18730 and 18731", 10,
                 lambda: set(demo.CLIENT_PORTS) <= demo.listening_ports(client.pid), interval=0.3,
                 alive=room.client_alive)
        self.assertEqual(room.paper_zip.stat().st_size, received)  # no paper service: left as it was
        self.assertEqual(demo.tree(room.paper_dir), answers)
        room.ends_on_the_room_second(1.5)
        code, archive, table = room.finish(room.out / "finished")
        self.assertEqual(code, 0, table)
        demo.check_archive(archive, answers, room.temp)
        self.assertEqual(demo.tree(room.paper_dir), answers)
        room.stop_client()
        room.wait_free("after the client ended")

    def test_late_login_and_a_console_after_the_end(self):
        """An examinee who first logs in after the start joins the running exam; a client started
        again after the end ends at once, as the room did."""
        room = self.room("late-login", lead=5)
        room.start_serve()
        room.start_paper(room.paper)
        wait_for("the start to pass", 30, lambda: datetime.datetime.now() > room.start_time + datetime.timedelta(seconds=4))
        room.start_client()
        room.whole_flow()
        room.resumes_within(datetime.datetime.now(), 3.0)
        room.assert_free("once the late examinee has joined the exam")
        self.assertEqual(demo.tree(room.paper_dir), demo.tree(room.paper))
        write_answer(room.paper_dir, demo.ANSWER_FILE, demo.ANSWER_TEXT)
        answers = demo.tree(room.paper_dir)
        room.ends_on_the_room_second(1.5)
        wait_for("the answer archive", 30, lambda: demo.complete_zip(room.answer_zip), interval=0.5,
                 alive=room.client_alive)
        room.wait_locked("after the end")
        room.stop_client()
        room.wait_free("after the client ended")
        os.unlink(room.answer_zip)

        # Started again after the end: the console ends at its first tick: the end report, the
        # lock, and the answers packed for the collection.
        room.start_client()
        room.whole_flow()
        room.wait_log("the end report of the console opened after the end",
                      r"end \S+ end report from id=%s\b" % room.client_id, 5)
        room.wait_locked("on the console opened after the end")
        room.screen.shoot("console-opened-after-the-end", room.console)
        wait_for("the answer archive packed again", 20, lambda: demo.complete_zip(room.answer_zip),
                 interval=0.5, alive=room.client_alive)
        archive = room.fetch("collect", room.out / "collected")
        demo.check_archive(archive, answers, room.temp)
        room.stop_client()
        room.wait_free("after the client ended")

    def test_disk_full_and_unwritable_folder(self):
        """The paper folder's file system fills up during the paper's reception and during a pack;
        then the paper folder cannot be made at all."""
        room = self.room("disk", lead=25)
        disk = room.temp / "small-disk"
        disk.mkdir()
        mounted = (not os.environ.get("EXAM_FAULT_FILE_LIMIT") and
                   subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", str(disk)],
                                  capture_output=True).returncode == 0)
        file_limit = None
        if mounted:
            def unmount():
                room.processes.stop("examclient")
                subprocess.run(["umount", str(disk)], capture_output=True)
            self.addCleanup(unmount)
            say("a 4 MiB tmpfs at %s holds the paper folder" % disk)
        else:
            # No mount allowed (or EXAM_FAULT_FILE_LIMIT set): the same faults from a 1 MiB
            # file-size limit on the client, EFBIG in place of ENOSPC.
            file_limit = 1 << 20
            say("a 1 MiB file-size limit on the client stands for the full disk")
        prefix = disk / "exam"
        prefix.mkdir()
        room.set_prefix(str(prefix) + "/")
        big_paper = room.work / "paper-big"
        shutil.copytree(room.paper, big_paper)
        (big_paper / "附件" / "数据.bin").write_bytes(os.urandom(2 << 20))
        filler = disk / "filler.bin"

        def fill(leave):
            """Fills the small disk up to `leave` bytes of free space."""
            free = shutil.disk_usage(disk).free - leave
            with open(filler, "ab") as f:
                while free > 0:
                    block = min(free, 1 << 20)
                    try:
                        f.write(os.urandom(block))
                        f.flush()
                    except OSError:
                        break
                    free -= block
            say("small disk: %d bytes free" % shutil.disk_usage(disk).free)

        if mounted:
            fill(1 << 20)
        room.start_serve()
        room.start_paper(big_paper)
        room.start_client(file_limit)
        room.whole_flow()
        room.wait_locked("waiting for the start")
        room.wait_log("the whole paper sent", r"paper \S+ done, \d+ bytes", 30, log=room.paper_log)
        room.wait_start()
        room.client_alive()
        say("the paper archive holds %d of %d bytes" % (room.paper_zip.stat().st_size,
                                                       int(room.paper_log.find(r"sending (\d+) bytes").group(1))))
        self.assertFalse(demo.complete_zip(room.paper_zip))
        if mounted:
            filler.unlink()  # the operator makes room
        write_answer(room.paper_dir, demo.ANSWER_FILE, demo.ANSWER_TEXT)
        first_answers = demo.tree(room.paper_dir)
        code, first, table = room.finish(room.out / "finished-1")
        self.assertEqual(code, 0, table)
        demo.check_archive(first, first_answers, room.temp)
        kept = room.answer_zip.read_bytes()
        self.assertEqual(first.read_bytes(), kept)

        # More answers than the disk (or the limit) can pack: the pack fails, the archive on disk
        # stays the whole earlier one, and a finish hands that over.
        (room.paper_dir / "程序.bin").write_bytes(os.urandom((3 << 20) // 2))
        if mounted:
            fill(256 << 10)
        code, second, table = room.finish(room.out / "finished-2", timeout=20)
        self.assertEqual(code, 0, table)
        self.assertEqual(second.read_bytes(), kept)
        self.assertEqual(room.answer_zip.read_bytes(), kept)
        leftovers = sorted(p.name for p in prefix.iterdir() if p.name.endswith(".part"))
        say("temporary files of the failed pack left beside the archive: %s" % (leftovers or "none"))
        room.client_alive()
        if mounted and filler.exists():
            filler.unlink()
        room.stop_client()
        room.wait_free("after the client ended")

        # The paper folder cannot be made: a component of the folder prefix is a regular file.
        blocker = room.out / "blocker"
        blocker.write_text("a file where the exam folder's parent should be\n")
        room.set_prefix(str(blocker / "exam") + "/")
        room.start_serve()
        room.start_paper(room.paper)
        room.start_client()
        room.whole_flow()
        room.wait_locked("waiting for the start")
        # The console says so on its own page, and the log says why.
        client_log = room.client_log.read_text(errors="replace")
        self.assertIn("paper: folder %s/exam/ cannot be made: %s is a file, not a folder" % (blocker, blocker),
                      client_log)
        self.assertIn("exam: the console asks the examinee to call the invigilator: 考试文件夹无法写入，请举手联系监考员",
                      client_log)
        room.screen.shoot("unwritable-folder-waiting", room.console)
        room.wait_start()
        room.wait_log("the start report", r"start \S+ start report from id=%s" % room.client_id, 20)
        room.client_alive()
        room.screen.shoot("unwritable-folder-started", room.console)
        code, archive, table = room.finish(room.out / "finished-unwritable", timeout=10)
        say("finish with an unwritable paper folder: exit %d (%s)" % (code, table.strip().splitlines()[-2]))
        room.client_alive()
        room.stop_client()
        room.wait_free("after the client ended")

    def test_late_server_missing_folder_and_ports_held_to_the_end(self):
        """The exam server starts 10 s after the client; the schedule names a folder that does not
        exist yet; another program holds 18730 and 18731 until after the end of the exam."""
        room = self.room("late-server", lead=30)
        room.set_prefix(str(room.out / "missing" / "deeper" / "exam") + "/")
        shutil.rmtree(room.out / "missing", ignore_errors=True)
        PortHolder(room.processes, room.logs / "port-holder.log")
        room.start_paper(room.paper)
        client = room.start_client()
        login_id, login = room.wait_window("login", demo.LOGIN_SIZE)
        room.screen.shoot("login-before-the-server", login, settle=1.0)
        time.sleep(10)
        room.client_alive()
        room.start_serve()
        room.whole_flow()
        room.wait_locked("waiting for the start")
        room.wait_start()
        answers = room.answer_until_the_end()
        self.assertEqual(demo.listening_ports(client.pid) & set(demo.CLIENT_PORTS), set())
        # The other program goes after the end: the client listens and the room collects.
        room.processes.stop("port holder")
        wait_for("the client to listen on 18730 and 18731", 10,
                 lambda: set(demo.CLIENT_PORTS) <= demo.listening_ports(client.pid), interval=0.3,
                 alive=room.client_alive)
        archive = room.fetch("collect", room.out / "collected")
        demo.check_archive(archive, answers, room.temp)
        self.assertEqual(archive.read_bytes(), room.answer_zip.read_bytes())
        log = room.client_log.read_text(errors="replace")
        for line in (r"login: cannot reach the login service at 127\.0\.0\.1:19730; trying again every 2 s",
                     r"login: the login service at 127\.0\.0\.1 answers",
                     r"net: port 18730 cannot be listened on: Address already in use; trying again every 2 s",
                     r"net: listening on port 18730, after \d+ failed attempts",
                     r"paper: folder %s made" % re.escape(room.exam_prefix),
                     r"paper: unpacked \S+ \(\d+ bytes, \d+ entries\) into %s" % re.escape(str(room.paper_dir)),
                     r"collect: 127\.0\.0\.1:\d+: sending the answer archive"):
            self.assertRegex(log, line)
        room.stop_client()
        room.wait_free("after the client ended")


def main():
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--out")
    parser.add_argument("--build-dir")
    parser.add_argument("--client")
    known, rest = parser.parse_known_args()
    OPTIONS.out, OPTIONS.build_dir, OPTIONS.client = known.out, known.build_dir, known.client
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, demo._raise_on_signal)
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
