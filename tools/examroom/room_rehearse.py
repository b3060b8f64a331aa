"""examroom rehearse: a whole exam room of real clients on this one machine.

Each seat is a Linux network namespace of its own, with its own address on a private bridge
(itself inside a namespace, so nothing is added to the machine's own network and no packet
leaves): its own `examroom paper` on its own 127.0.0.1, a real examclient on an Xvfb display of
its own, with config.ini naming the server and, as [Invigilator] Allow, the invigilator's
address. The server's namespace runs `examroom serve` with the room record and the room view,
and is the invigilator's computer too: `examroom collect` fetches every seat's answers from
there. The examinee's road is walked on every seat at once with real X input (xdotool), by the
steps of scripts/exam_demo.py, and the room view is kept open in a headless Chromium as a
projector would show it.

Everything is checked at the end: every seat logged in, its start report came within 1 s of
the start second and its end report within 1.5 s of the end second (the record's times), every
answer archive was collected, verified by unzip and zipfile against the seat's folder, and is
in the record and in receipts.csv with the hash of the file that the client holds.
"""
import csv
import datetime
import json
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

from room_browser import Browser, BrowserError, chromium_program
from room_common import Fatal, echo, log

# In a source tree the examinee's road is scripts/exam_demo.py and the client is the build's; an
# installed examroom has exam_demo.py beside this file, and the client is the one on the PATH.
ROOT = Path(__file__).resolve().parents[2]
sys.path.append(str(ROOT / "scripts"))
import exam_demo as demo  # noqa: E402  (the examinee's road, Xvfb, xdotool, the archive checks)
BUILT_CLIENT = ROOT / "build" / "src" / "app" / "examclient"

SUBNET = "10.119.0"
SERVER = SUBNET + ".1"
VIEW_PORT = 8080
CANNOT = 77  # this machine cannot build the room (not root, no namespaces): a skip for CTest
START_WITHIN = 1.0
END_WITHIN = 1.5
TAG = re.compile(r"exr(\d+)-")

SURNAMES = "赵钱孙李周吴郑王冯陈褚卫蒋沈韩杨朱秦尤许"
GIVEN = "伟芳娜敏静丽强磊军洋"

HELP = """\
Builds a room of SEATS examinee computers on this machine and runs one whole exam in it, with
real clients, real X input and the real exam room, then checks and reports everything.

The network: Linux network namespaces made for the run and removed at its end (also after a
failure): a private bridge, the server and invigilator at %(server)s, seat N at %(subnet)s.(10+N).
Each seat runs its own paper service, an Xvfb display (on this machine's X socket folder) and
examclient; serve runs with --record OUTDIR/room.db and --view %(server)s:%(port)d, open to
the invigilator's address. Needs root, iproute2, Xvfb, xdotool, ImageMagick, unzip; chromium
for the pictures of the room view.

OUTDIR gets: logs/ (serve, collect, chromium, and per seat), seats/NN/ (config.ini, logs with
the client's own log file), screenshots/ (the view before the start, in the middle of the exam
and after the collection; seat 1's screens), collected/ (the archives and receipts.csv), room.db,
report.txt and rehearsal.json (every measured figure).

Measured and reported: each seat's start and end report against the start and end second,
the collection's time, the peak memory of each client, of serve and of collect.

Exit status: 0 when every check held; 1 when one failed; 2 for wrong arguments; 77 when this
machine cannot build network namespaces (not root, no `ip`).
"""


def seat_address(index):
    return "%s.%d" % (SUBNET, 10 + index)


def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True


def ip(*args, check=True):
    result = subprocess.run(["ip", *args], capture_output=True, text=True, timeout=30)
    if check and result.returncode != 0:
        raise demo.Failure("ip %s: %s" % (" ".join(args), result.stderr.strip()))
    return result.stdout


def remove_namespace(name):
    """Ends whatever still runs in a namespace of a rehearsal (ours by its name) and removes it."""
    for pid in ip("netns", "pids", name, check=False).split():
        try:
            os.kill(int(pid), signal.SIGKILL)
        except (ProcessLookupError, ValueError):
            pass
    ip("netns", "del", name, check=False)


def namespaces():
    return [line.split()[0] for line in ip("netns", "list", check=False).splitlines() if line.strip()]


def remove_stale_namespaces():
    """Namespaces left by a rehearsal that was killed outright (its process is gone)."""
    for name in namespaces():
        m = TAG.match(name)
        if m and not alive(int(m.group(1))):
            remove_namespace(name)


class Network:
    def __init__(self, seats):
        self.tag = "exr%d" % os.getpid()
        self.hub = self.tag + "-hub"
        self.server = self.tag + "-srv"
        self.seats = [self.tag + "-s%02d" % i for i in range(1, seats + 1)]
        self.made = []

    def build(self):
        self._add(self.hub)
        ip("-n", self.hub, "link", "add", "br0", "type", "bridge")
        ip("-n", self.hub, "link", "set", "br0", "up")
        self._join(self.server, SERVER, "vsrv")
        for i, name in enumerate(self.seats, 1):
            self._join(name, seat_address(i), "v%02d" % i)

    def _add(self, name):
        ip("netns", "add", name)
        self.made.append(name)
        ip("-n", name, "link", "set", "lo", "up")

    def _join(self, name, address, port):
        self._add(name)
        ip("-n", self.hub, "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", name)
        ip("-n", self.hub, "link", "set", port, "master", "br0", "up")
        ip("-n", name, "addr", "add", address + "/24", "dev", "eth0")
        ip("-n", name, "link", "set", "eth0", "up")

    @staticmethod
    def exec(name):
        return ["ip", "netns", "exec", name]

    def remove(self):
        for name in reversed(self.made):
            remove_namespace(name)
        self.made = []


def peak_memory(pid):
    """VmHWM of a running process in bytes, or None."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return None


def sha256_file(path):
    return demo.digest_file(path)[1]


class Seat(demo.Exam):
    """One examinee's computer, walked through the exam by exam_demo's steps."""

    def __init__(self, room, index):
        # Not the parent's set-up, which makes the demonstration's one-seat room: a seat gets the
        # attributes that the parent's steps use from the room it sits in.
        self.room, self.index = room, index
        self.mode = "test"
        self.number = "20260%05d" % index
        self.idcard = "11010120000101%03d%d" % (index, index % 10)
        self.name = SURNAMES[(index - 1) % len(SURNAMES)] + GIVEN[(index - 1) // len(SURNAMES) % len(GIVEN)]
        self.ns = room.net.seats[index - 1]
        self.address = seat_address(index)
        self.peer = re.escape(self.address) + r":\d+"
        self.processes = demo.Processes()
        self.results = []
        self.serve_log = room.serve_log
        self.start_time, self.end_time = room.start_time, room.end_time
        self.paper = room.paper
        self.exam_prefix = room.exam_prefix
        self.paper_zip = Path(self.exam_prefix + self.number + ".zip")
        self.paper_dir = Path(self.exam_prefix + self.number)
        self.answer_zip = Path(self.exam_prefix + self.number + "rezip.zip")
        self.temp = room.temp
        self.folder = room.out / "seats" / ("%02d" % index)
        self.logs = self.folder / "logs"
        self.logs.mkdir(parents=True)
        self.shots_dir = room.out / "screenshots" / ("seat%02d" % index) if index == 1 else None
        if self.shots_dir:
            self.shots_dir.mkdir(parents=True)
        self.peak = None

    def label(self):
        return "seat %02d (%s, %s)" % (self.index, self.address, self.number)

    def start_programs(self):
        config = self.folder / "config"
        config.mkdir()
        (config / "config.ini").write_text("[Server]\nIP=%s\n\n[Invigilator]\nAllow=%s\n" % (SERVER, SERVER),
                                           encoding="ascii")
        runtime = self.folder / "runtime"
        runtime.mkdir(mode=0o700)
        display = demo.start_xvfb(self.processes, self.logs / "xvfb.log")
        # The client's own log file goes with the seat's other logs, not into this machine's log
        # folder, which a rehearsal run as root would otherwise fill with every seat's file.
        self.env = dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM="xcb", XDG_RUNTIME_DIR=str(runtime),
                        EXAMCLIENT_CONFIG_DIR=str(config), EXAMCLIENT_LOG_DIR=str(self.logs),
                        QT_LOGGING_RULES="qt.qpa.*=false", PYTHONDONTWRITEBYTECODE="1")
        self.paper_log = demo.ServeLog(self.logs / "paper.log")
        self.processes.start("examroom paper", Network.exec(self.ns) + self.room.examroom + ["paper", str(self.paper)],
                             self.paper_log.path, env=self.env)
        demo.wait_for("%s: the paper service" % self.label(), 20, lambda: self.paper_log.find(r"paper .*ready on"),
                      alive=lambda: self.processes.check("examroom paper"))
        client = self.processes.start("examclient", Network.exec(self.ns) + [str(self.room.client)],
                                      self.logs / "examclient.log", cwd=str(self.folder), env=self.env)
        self.screen = demo.Screen(display, self.env, self.shots_dir, client.pid)
        log("rehearse", "%s: display %s, examclient pid %d" % (self.label(), display, client.pid))

    def road(self):
        """Login, photo check, rules, the console: everything before the start."""
        self.login()
        self.notice()
        self.open_console()
        self.check_lock(True, "waiting for the start")

    def write_answers(self):
        (self.paper_dir / demo.ANSWER_FILE).write_text(demo.ANSWER_TEXT, encoding="utf-8")
        size = self.room.answer_bytes
        if size:
            with open(self.paper_dir / demo.BIG_ANSWER_FILE, "wb") as f:
                while size > 0:
                    size -= f.write(os.urandom(min(size, 1 << 20)))

    def remember_peak(self):
        try:
            self.peak = peak_memory(self.processes.pid("examclient"))
        except StopIteration:
            pass


def in_parallel(seats, step, what):
    """Runs step(seat) on every seat at once; a Failure naming each seat that failed."""
    errors = {}

    def one(seat):
        try:
            step(seat)
        except Exception as e:
            errors[seat.index] = "%s: %s" % (seat.label(), e)
    threads = [threading.Thread(target=one, args=(seat,)) for seat in seats]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise demo.Failure("%s failed on %d seat(s):\n  %s" % (what, len(errors), "\n  ".join(
            errors[i] for i in sorted(errors))))


def probe(namespace, host, port, request=b""):
    """What a connection from inside a namespace gets: (bytes received, how it ended)."""
    code = ("import socket,sys\n"
            "s=socket.create_connection((sys.argv[1],int(sys.argv[2])),timeout=5)\n"
            "s.sendall(bytes.fromhex(sys.argv[3]))\n"
            "got=b''\n"
            "try:\n"
            "    while True:\n"
            "        d=s.recv(65536)\n"
            "        if not d: print(len(got),'closed'); break\n"
            "        got+=d\n"
            "except socket.timeout: print(len(got),'open')\n"
            "except OSError as e: print(len(got),'reset')\n")
    result = subprocess.run(Network.exec(namespace) + [sys.executable, "-c", code, host, str(port), request.hex()],
                            capture_output=True, text=True, timeout=30)
    if result.returncode != 0:
        return 0, "refused: " + result.stderr.strip().splitlines()[-1] if result.stderr.strip() else "failed"
    count, how = result.stdout.split()
    return int(count), how


def default_client():
    if BUILT_CLIENT.is_file():
        return BUILT_CLIENT
    installed = shutil.which("examclient")
    return Path(installed) if installed else BUILT_CLIENT


class Room:
    def __init__(self, args):
        self.args = args
        self.out = Path(args.out).resolve()
        self.seat_count = args.seats
        self.minutes = args.minutes
        self.lead = args.lead if args.lead else 45 + 3 * args.seats
        self.answer_bytes = int(args.answer_mb * 1024 * 1024)
        self.client = Path(args.client).resolve() if args.client else default_client()
        self.examroom = [sys.executable, str(Path(__file__).resolve().parent / "examroom.py")]
        self.processes = demo.Processes()
        self.net = Network(args.seats)
        self.seats = []
        self.browser = self.page = None
        self.figures = {"seats": args.seats, "minutes": args.minutes, "answer_bytes": self.answer_bytes}
        self.problems = []

    # -- set-up -----------------------------------------------------------------------------

    def check_machine(self):
        if os.geteuid() != 0:
            raise Fatal("rehearse builds network namespaces and needs root", CANNOT)
        for tool, package in (("ip", "iproute2"), ("Xvfb", "xvfb"), ("xdotool", "xdotool"),
                              ("import", "imagemagick"), ("unzip", "unzip")):
            if not shutil.which(tool):
                raise Fatal("%s is not installed (apt-get install %s; in a source tree bash "
                            "scripts/setup.sh installs it)" % (tool, package), CANNOT)
        try:
            remove_stale_namespaces()
            probe_name = "exr%d-probe" % os.getpid()
            ip("netns", "add", probe_name)
            ip("netns", "del", probe_name)
        except (demo.Failure, OSError) as e:
            raise Fatal("this machine cannot make network namespaces: %s" % e, CANNOT)
        if not self.client.is_file():
            raise Fatal("no examclient at %s (--client PATH, or build it first)" % self.client)

    def prepare(self):
        for sub in ("work", "seats", "collected", "logs", "screenshots", "tmp", "exam"):
            shutil.rmtree(self.out / sub, ignore_errors=True)
        for name in ("room.db", "room.db-wal", "room.db-shm", "report.txt", "rehearsal.json"):
            try:
                (self.out / name).unlink()
            except FileNotFoundError:
                pass
        self.logs = self.out / "logs"
        self.logs.mkdir(parents=True)
        self.temp = self.out / "tmp"
        self.temp.mkdir()
        work = self.out / "work"
        (work / "photos").mkdir(parents=True)
        backgrounds = ["#cfe0f2", "#e6dcc8", "#d5ead2", "#eadcf0"]
        for i, colour in enumerate(backgrounds):
            demo.draw_photo(work / "photos" / ("%d.jpg" % i), colour)
        (work / "rules.txt").write_text(demo.RULES, encoding="utf-8")
        self.paper = work / "paper"
        for name, text in demo.PAPER_FILES.items():
            (self.paper / name).parent.mkdir(parents=True, exist_ok=True)
            (self.paper / name).write_text(text, encoding="utf-8")
        exam_dir = self.out / "exam"
        if not demo.gbk_path_ok(exam_dir):
            exam_dir = Path(tempfile.mkdtemp(prefix="exam-", dir=self.temp))
        exam_dir.mkdir(parents=True, exist_ok=True)
        self.exam_prefix = str(exam_dir) + "/"
        self.serve_log = demo.ServeLog(self.logs / "serve.log")
        start = datetime.datetime.now().replace(microsecond=0) + datetime.timedelta(seconds=self.lead)
        self.start_time = start
        self.end_time = start + datetime.timedelta(seconds=self.minutes * 60 + 1)
        self.seats = [Seat(self, i) for i in range(1, self.seat_count + 1)]
        rows = ["考生号,身份证号,姓名,照片"] + ["%s,%s,%s,photos/%d.jpg" % (s.number, s.idcard, s.name, s.index % 4)
                                            for s in self.seats]
        (work / "roster.csv").write_text("\n".join(rows) + "\n", encoding="utf-8")
        (self.out / "hosts.txt").write_text("".join(s.address + "\n" for s in self.seats), encoding="ascii")

    def start_serve(self):
        self.processes.start("examroom serve", Network.exec(self.net.server) + self.examroom + [
            "serve", "--host", SERVER, "--roster", str(self.out / "work" / "roster.csv"),
            "--rules", str(self.out / "work" / "rules.txt"), "--start", self.start_time.strftime("%Y-%m-%d %H:%M:%S"),
            "--minutes", str(self.minutes), "--folder", self.exam_prefix, "--record", str(self.out / "room.db"),
            "--view", "%s:%d" % (SERVER, VIEW_PORT), "--view-allow", SERVER], self.serve_log.path,
            cwd=str(self.out))
        demo.wait_for("examroom serve", 20, lambda: self.serve_log.find(r"serve room view on"),
                      alive=lambda: self.processes.check("examroom serve"))
        log("rehearse", "serve ready in %s at %s; start %s, %d minute(s)" % (
            self.net.server, SERVER, self.start_time.strftime("%H:%M:%S"), self.minutes))

    # -- the room view in a browser ---------------------------------------------------------

    def open_view(self):
        if not chromium_program():
            self.problems.append("no chromium: the room view was not looked at (bash scripts/setup.sh installs it)")
            return
        profile = self.temp / "chromium-profile"
        profile.mkdir()
        try:
            self.browser = Browser(str(profile), str(self.logs / "chromium.log"), prefix=Network.exec(self.net.server))
            self.page = self.browser.open("http://%s:%d/" % (SERVER, VIEW_PORT))
        except BrowserError as e:
            raise demo.Failure("the room view in chromium: %s" % e)
        self.page.evaluate("window.sameLoad = true")  # gone if the page were ever loaded again

    def view_shows(self, state, what, shot=None, timeout=30):
        if not self.page:
            return
        try:
            self.page.wait_tiles({s.number: state for s in self.seats}, timeout, what)
            if not self.page.evaluate("window.sameLoad === true"):
                raise demo.Failure("the room view was loaded again instead of updating itself")
            if shot:
                path = self.out / "screenshots" / shot
                self.page.screenshot(str(path))
                log("rehearse", "the room view %s: %s" % (what, path))
        except BrowserError as e:
            raise demo.Failure("the room view %s: %s" % (what, e))

    # -- the exam ---------------------------------------------------------------------------

    def run(self):
        self.check_machine()
        self.prepare()
        log("rehearse", "%d seats, %d-minute exam starting in %d s, answers of %d bytes per seat, output in %s"
            % (self.seat_count, self.minutes, self.lead, self.answer_bytes, self.out))
        self.net.build()
        log("rehearse", "network namespaces %s-*: bridge, server %s, seats %s to %s" % (
            self.net.tag, SERVER, seat_address(1), seat_address(self.seat_count)))
        self.start_serve()
        for seat in self.seats:
            seat.start_programs()
        log("rehearse", "%d clients running; walking every seat to the console" % len(self.seats))
        in_parallel(self.seats, Seat.road, "the way to the console")
        log("rehearse", "every seat waits at the console")
        self.open_view()
        self.view_shows("waiting", "before the start", "view-before-start.png")
        in_parallel(self.seats, Seat.exam, "the start")
        self.view_shows("started", "after the start")
        middle = self.start_time + datetime.timedelta(seconds=self.minutes * 30)
        time.sleep(max(0.0, (middle - datetime.datetime.now()).total_seconds()))
        self.view_shows("started", "in the middle of the exam", "view-mid-exam.png")
        in_parallel(self.seats, Seat.end, "the end")
        self.view_shows("ended", "after the end")
        self.collect()
        for seat in self.seats:  # after the collection, which holds each archive in the client's memory
            seat.remember_peak()
        self.access_checks()
        self.view_shows("handed_in", "after the collection", "view-after-collection.png")
        serve_peak = peak_memory(self.processes.pid("examroom serve"))
        self.figures["serve_peak_bytes"] = serve_peak
        self.check()

    def collect(self):
        command = Network.exec(self.net.server) + self.examroom + [
            "collect", "--hosts-file", str(self.out / "hosts.txt"), "--out", str(self.out / "collected"),
            "--record", str(self.out / "room.db"), "--log", str(self.logs / "collect.log")]
        began = time.monotonic()
        process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=str(self.out))
        # wait4 rather than Popen.wait: it gives the child's own peak memory (ip netns exec has
        # become collect itself, so the child is collect).
        _, status, usage = os.wait4(process.pid, 0)
        process.returncode = os.waitstatus_to_exitcode(status)
        seconds = time.monotonic() - began
        self.figures["collect_seconds"] = round(seconds, 3)
        self.figures["collect_peak_bytes"] = usage.ru_maxrss * 1024
        self.figures["collect_status"] = process.returncode
        log("rehearse", "examroom collect: exit %d after %.2f s" % (self.figures["collect_status"], seconds))
        if self.figures["collect_status"] != 0:
            raise demo.Failure("examroom collect exited with %d (see %s)" % (
                self.figures["collect_status"], self.logs / "collect.log"))

    def access_checks(self):
        """Only the invigilator's address may collect, and the room view is not for the seats."""
        if len(self.seats) >= 2:
            got, how = probe(self.seats[1].ns, self.seats[0].address, demo.CLIENT_PORTS[0])
            if got:
                raise demo.Failure("seat 02 collected %d bytes from seat 01: the Allow list did not hold" % got)
            self.figures["seat_to_seat_collect"] = how
        got, how = probe(self.seats[0].ns, SERVER, VIEW_PORT, b"GET /state HTTP/1.0\r\n\r\n")
        if got:
            raise demo.Failure("seat 01 read %d bytes of the room view, which is open to %s only" % (got, SERVER))
        self.figures["seat_to_view"] = how

    # -- the checks -------------------------------------------------------------------------

    def check(self):
        start = self.start_time.timestamp()
        end_second = start + self.minutes * 60 + 1
        db = sqlite3.connect("file:%s?mode=ro" % (self.out / "room.db"), uri=True)
        receipts = {}
        with open(self.out / "collected" / "receipts.csv", encoding="utf-8-sig", newline="") as f:
            for row in csv.DictReader(f):
                receipts[row["host"]] = row
        rows = []
        for seat in self.seats:
            n = seat.number

            def first(kind):
                r = db.execute("SELECT at FROM events WHERE kind = ? AND examinee = ? ORDER BY seq LIMIT 1",
                               (kind, n)).fetchone()
                return r[0] if r else None
            login = db.execute("SELECT address FROM events WHERE kind = 'login' AND verdict = 'accepted' "
                               "AND examinee = ?", (n,)).fetchall()
            started, ended = first("start"), first("end")
            handin = db.execute("SELECT verdict, sha256, bytes, entries, file FROM handins WHERE examinee = ? "
                                "ORDER BY seq DESC LIMIT 1", (n,)).fetchone()
            row = {"seat": seat.index, "address": seat.address, "examinee": n, "name": seat.name,
                   "start_late": None if started is None else round(started - start, 3),
                   "end_late": None if ended is None else round(ended - end_second, 3),
                   "client_peak_bytes": seat.peak}
            if [a for (a,) in login] != [seat.address]:
                self.problems.append("%s: logins accepted from %s" % (seat.label(), login))
            if row["start_late"] is None or not 0 <= row["start_late"] <= START_WITHIN:
                self.problems.append("%s: start report %s s after the start second" % (seat.label(), row["start_late"]))
            if row["end_late"] is None or not 0 <= row["end_late"] <= END_WITHIN:
                self.problems.append("%s: end report %s s after the end second" % (seat.label(), row["end_late"]))
            client_hash = sha256_file(seat.answer_zip)
            receipt = receipts.get(seat.address, {})
            collected = Path(receipt.get("file") or "/nonexistent")
            row.update(bytes=handin[2] if handin else None, sha256=handin[1] if handin else None,
                       verdict=handin[0] if handin else None)
            if not handin or handin[0] != "verified":
                self.problems.append("%s: the record's hand-in is %s" % (seat.label(), handin and handin[0]))
            elif not (handin[1] == receipt.get("sha256") == client_hash and collected.is_file()
                      and sha256_file(collected) == client_hash):
                self.problems.append("%s: hashes differ: record %s, receipts.csv %s, client's archive %s"
                                     % (seat.label(), handin[1], receipt.get("sha256"), client_hash))
            else:
                try:
                    demo.check_archive(collected, demo.tree(seat.paper_dir), self.temp)
                except demo.Failure as e:
                    self.problems.append("%s: %s" % (seat.label(), e))
            rows.append(row)
        db.close()
        self.figures["rows"] = rows
        peaks = [r["client_peak_bytes"] for r in rows if r["client_peak_bytes"]]
        self.figures["client_peak_bytes_max"] = max(peaks) if peaks else None

    # -- the report -------------------------------------------------------------------------

    def report(self, ok, error):
        lines = []

        def mb(n):
            return "-" if n is None else "%.1f MB" % (n / 1e6)
        head = ("seat", "address", "examinee", "start +s", "end +s", "bytes", "verdict", "sha256", "client peak")
        table = [head]
        for r in self.figures.get("rows", []):
            table.append(("%02d" % r["seat"], r["address"], r["examinee"], "%s" % r["start_late"],
                          "%s" % r["end_late"], "%s" % r["bytes"], "%s" % r["verdict"], (r["sha256"] or "-")[:16],
                          mb(r["client_peak_bytes"])))
        widths = [max(len(row[i]) for row in table) for i in range(len(head))]
        for row in table:
            lines.append("  ".join(c.ljust(w) for c, w in zip(row, widths)).rstrip())
        f = self.figures
        lines.append("")
        lines.append("start reports within %.1f s of the start second, end reports within %.1f s of the end second"
                     % (START_WITHIN, END_WITHIN))
        if "collect_seconds" in f:
            lines.append("collection of %d archives of %s: %.2f s; examroom collect peak memory %s"
                         % (self.seat_count, mb(self.answer_bytes), f["collect_seconds"], mb(f["collect_peak_bytes"])))
        lines.append("peak memory: one client at most %s, examroom serve %s" % (
            mb(f.get("client_peak_bytes_max")), mb(f.get("serve_peak_bytes"))))
        for problem in self.problems:
            lines.append("problem: " + problem)
        if error:
            lines.append("failure: " + error)
        lines.append("rehearsal %s; output in %s" % ("PASSED" if ok else "FAILED", self.out))
        text = "\n".join(lines)
        echo(text)
        try:
            (self.out / "report.txt").write_text(text + "\n", encoding="utf-8")
            f["ok"], f["problems"], f["failure"] = ok, self.problems, error
            (self.out / "rehearsal.json").write_text(json.dumps(f, indent=1, ensure_ascii=False), encoding="utf-8")
        except OSError:
            pass

    def cleanup(self):
        if self.browser:
            self.browser.close()
        for seat in self.seats:
            seat.processes.stop()
        self.processes.stop()
        self.net.remove()


def _raise_on_signal(signum, frame):
    raise KeyboardInterrupt("signal %d" % signum)


def rehearse(args):
    if args.seats < 1 or args.seats > 200:
        raise Fatal("--seats %d: give 1 to 200" % args.seats)
    if args.minutes < 1:
        raise Fatal("--minutes %d: give at least 1" % args.minutes)
    if args.answer_mb < 0:
        raise Fatal("--answer-mb must not be negative")
    room = Room(args)
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, _raise_on_signal)
    ok, error = False, None
    try:
        room.run()
        ok = not room.problems
    except demo.Failure as e:
        error = str(e)
    except KeyboardInterrupt as e:
        error = "interrupted (%s)" % (e or "Ctrl-C")
    finally:
        room.cleanup()
    if room.seats or error:
        room.report(ok, error)
    return 0 if ok else 1


def add_parser(subparsers, formatter):
    p = subparsers.add_parser("rehearse", help="a whole room of real clients on this machine, in network namespaces",
                              description=HELP % {"server": SERVER, "subnet": SUBNET, "port": VIEW_PORT},
                              formatter_class=formatter)
    p.add_argument("--seats", type=int, default=6, help="examinee computers (default 6)")
    p.add_argument("--minutes", type=int, default=1, help="exam length (default 1)")
    p.add_argument("--lead", type=int, help="seconds from now to the start (default 45 + 3 per seat)")
    p.add_argument("--answer-mb", type=float, default=1.0, help="random answer data per seat, MiB (default 1)")
    p.add_argument("--client", help="the examclient program (default: build/src/app/examclient of the source "
                   "tree, else examclient on the PATH)")
    p.add_argument("--out", default="rehearsal", metavar="OUTDIR", help="output folder (default rehearsal)")
    p.set_defaults(run=rehearse)
