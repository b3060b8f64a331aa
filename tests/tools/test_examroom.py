#!/usr/bin/env python3
"""Tests of examroom, the exam-room simulator, through its command line and real loopback sockets.

The program under test is the launcher named by $EXAMROOM (CTest sets it to the one in the build
folder) or else tools/examroom/examroom.py run by this Python. Each test server listens on its own
loopback address 127.0.0.x so that the tests do not trip over each other's fixed ports. Archives
are checked with Python's zipfile and Info-ZIP's unzip -t, never with examroom's own reader.
Every wait has a watchdog: a hang fails the test instead of stalling the suite.
"""
import csv
import datetime
import hashlib
import io
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_SCRIPT = os.path.join(HERE, "..", "..", "tools", "examroom", "examroom.py")
COMMAND = [os.environ["EXAMROOM"]] if os.environ.get("EXAMROOM") else [sys.executable, SOURCE_SCRIPT]
WATCHDOG = 20.0  # seconds any single wait may take before the test fails

LOGIN, NOTICE, SCHEDULE, PAPER, PHOTO, START, END = 19730, 19731, 19732, 19733, 19734, 19735, 19736
COLLECT, FINISH = 18730, 18731


def random_bytes(n, seed):
    return random.Random(seed).randbytes(n)


class Room:
    """One running examroom process whose log lines are gathered as they come."""

    def __init__(self, *args, cwd=None):
        self.proc = subprocess.Popen(COMMAND + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     cwd=cwd, encoding="utf-8", errors="backslashreplace")
        self.lines = []
        self.changed = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self.changed:
                self.lines.append(line.rstrip("\n"))
                self.changed.notify_all()
        with self.changed:
            self.lines.append(None)  # end of output
            self.changed.notify_all()

    def wait_for(self, pattern, start=0):
        """The first log line from index start that matches pattern, or a failure with the log."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + WATCHDOG
        with self.changed:
            index = start
            while True:
                while index < len(self.lines):
                    line = self.lines[index]
                    if line is None:
                        raise AssertionError("examroom ended (%s) before a line matched %r:\n%s\n%s" % (
                            self.proc.wait(), pattern, self.log(), self.proc.stderr.read()))
                    if regex.search(line):
                        return line
                    index += 1
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no log line matched %r within %g s:\n%s"
                                         % (pattern, WATCHDOG, self.log()))
                self.changed.wait(left)

    def mark(self):
        with self.changed:
            return len(self.lines)

    def log(self):
        with self.changed:
            return "\n".join(line for line in self.lines if line is not None)

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            return self.proc.wait(WATCHDOG)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("examroom did not end on %s" % sig)
        finally:
            self.reader.join(WATCHDOG)
            self.proc.stdout.close()
            self.proc.stderr.close()


def connect(host, port):
    return socket.create_connection((host, port), timeout=WATCHDOG)


def receive_exactly(sock, count):
    """count bytes, however many arrivals they take; fewer within the watchdog fails."""
    data = bytearray()
    deadline = time.monotonic() + WATCHDOG
    while len(data) < count:
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        piece = sock.recv(count - len(data))
        if not piece:
            raise AssertionError("connection closed after %d of %d bytes" % (len(data), count))
        data += piece
    return bytes(data)


def pending(sock):
    """What has arrived and not been read, without waiting; None when the peer has closed."""
    sock.setblocking(False)
    try:
        data = sock.recv(1 << 20)
        return data if data else None
    except BlockingIOError:
        return b""
    finally:
        sock.settimeout(WATCHDOG)


def run_room(*args, cwd=None):
    """A sub-command that ends on its own: (exit status, stdout, stderr)."""
    done = subprocess.run(COMMAND + list(args), capture_output=True, encoding="utf-8",
                          errors="backslashreplace", timeout=WATCHDOG * 2, cwd=cwd)
    return done.returncode, done.stdout, done.stderr


def make_zip(entries, method=zipfile.ZIP_DEFLATED):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", method) as z:
        for name, data in entries:
            z.writestr(name, data)
    return buffer.getvalue()


class ServeTest(unittest.TestCase):
    HOST = "127.0.0.2"
    ROSTER = ("考生号,身份证号,姓名,照片\n"
              "2024001,110101199001011234,张三,photos/2024001.jpg\n"
              "2024002,11010119900202123X,李四,photos/gone.png\n"
              "甲2024003,110101200003033333,王五,photos/2024001.jpg\n")
    RULES = "考试规则\r\n一、考生凭准考证入场。\r\n二、考试期间不得交谈。\r\n"
    ACCEPTED = "loginfg1fg张三".encode("gbk")

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="examroom-serve-")
        os.mkdir(os.path.join(cls.dir, "photos"))
        cls.photo = b"\xff\xd8\xff\xe0" + random_bytes(60000, 1)
        with open(os.path.join(cls.dir, "photos", "2024001.jpg"), "wb") as f:
            f.write(cls.photo)
        with open(os.path.join(cls.dir, "roster.csv"), "w", encoding="utf-8") as f:
            f.write(cls.ROSTER)
        with open(os.path.join(cls.dir, "rules.txt"), "w", encoding="utf-8", newline="") as f:
            f.write(cls.RULES)
        cls.launched = time.time()
        cls.room = Room("serve", "--host", cls.HOST, "--roster", os.path.join(cls.dir, "roster.csv"),
                        "--rules", os.path.join(cls.dir, "rules.txt"), "--start", "+2m",
                        "--minutes", "90", "--folder", "/tmp/exam/", "--record", os.path.join(cls.dir, "room.db"))
        cls.room.wait_for(r" serve ready on ")
        cls.ready = time.time()

    @classmethod
    def tearDownClass(cls):
        status = cls.room.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)
        assert status == 0, "serve ended with %s on SIGTERM" % status

    def login(self, sock, number, idcard, ident):
        sock.sendall(number.encode("gbk") + b"fg" + idcard.encode("gbk") + b"fg" + ident)
        return sock.recv(100)

    def greeting(self, sock):
        greeting = sock.recv(100)
        self.assertRegex(greeting, rb"^idfg[0-9A-Za-z]+$")
        return greeting[4:]

    def test_login_verdicts_on_one_connection(self):
        mark = self.room.mark()
        with connect(self.HOST, LOGIN) as sock:
            ident = self.greeting(sock)
            # Each request gets its own reply; a refusal leaves the connection open for the retry. An
            # acceptance carries the roster's name as a third field, in GBK.
            for number, idcard, reply in [
                    ("2024001", "110101199001011235", b"loginfg0"),  # wrong ID-card number
                    ("2024009", "110101199001011234", b"loginfg0"),  # unknown examinee
                    ("2024002", "110101199001011234", b"loginfg0"),  # another examinee's card
                    ("", "", b"loginfg0"),                           # the empty request fgfg
                    ("2024001", "110101199001011234", "loginfg1fg张三".encode("gbk")),  # the retry
                    ("甲2024003", "110101200003033333", "loginfg1fg王五".encode("gbk")),  # GBK number
                    ("2024002", "11010119900202123x", b"loginfg0")]:  # case counts
                with self.subTest(number=number, idcard=idcard):
                    self.assertEqual(self.login(sock, number, idcard, ident), reply)
        self.room.wait_for(r" login \S+ id=%s accepted 2024001 张三" % ident.decode(), mark)
        self.room.wait_for(r" login \S+ id=%s refused 2024001 .*does not match" % ident.decode(), mark)

    def test_every_connection_gets_its_own_id(self):
        with connect(self.HOST, LOGIN) as a, connect(self.HOST, LOGIN) as b:
            self.assertNotEqual(self.greeting(a), self.greeting(b))

    def test_photo(self):
        mark = self.room.mark()
        with connect(self.HOST, PHOTO) as sock:
            sock.sendall("2024001".encode("gbk"))
            self.assertEqual(receive_exactly(sock, len(self.photo)), self.photo)
        # A missing photo file and an unknown examinee: logged, nothing sent, the connection kept.
        for number, logged in [("2024002", r"photo of 2024002 李四 missing: .*gone\.png.*nothing sent"),
                               ("2024099", r"no such examinee \"2024099\", nothing sent")]:
            with self.subTest(number=number), connect(self.HOST, PHOTO) as sock:
                sock.sendall(number.encode("gbk"))
                self.room.wait_for(logged, mark)
                self.assertEqual(pending(sock), b"")
        with connect(self.HOST, PHOTO) as sock:  # and the service goes on
            sock.sendall("甲2024003".encode("gbk"))
            self.assertEqual(receive_exactly(sock, len(self.photo)), self.photo)

    def test_missing_photo_is_reported_at_start_up(self):
        self.room.wait_for(r" serve warning: photo of examinee 2024002 李四 missing: .*gone\.png")

    def test_rules_text_in_gbk(self):
        expected = self.RULES.encode("gbk")
        with connect(self.HOST, NOTICE) as sock:
            sock.sendall(b"1")
            self.assertEqual(receive_exactly(sock, len(expected)), expected)
            self.assertEqual(pending(sock), b"")

    def test_schedule_relative_start_is_the_same_for_everyone(self):
        with connect(self.HOST, SCHEDULE) as a, connect(self.HOST, SCHEDULE) as b:
            first, second = a.recv(200), b.recv(200)
        self.assertEqual(first, second)
        m = re.fullmatch(rb"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)fg90fg/tmp/exam/", first)
        self.assertIsNotNone(m, first)
        start = time.mktime(time.strptime(m.group(1).decode(), "%Y-%m-%d %H:%M:%S"))
        self.assertGreaterEqual(start, int(self.launched) + 120)
        self.assertLessEqual(start, self.ready + 120)

    def test_reports_are_logged_with_the_id(self):
        with connect(self.HOST, LOGIN) as sock:
            ident = self.greeting(sock)
            self.assertEqual(self.login(sock, "2024001", "110101199001011234", ident), self.ACCEPTED)
        for port, name in [(START, "start"), (END, "end")]:
            with self.subTest(name=name):
                mark = self.room.mark()
                with connect(self.HOST, port) as sock:
                    peer = re.escape("%s:%d" % sock.getsockname())
                    sock.sendall(ident)
                    self.room.wait_for(r" %s %s %s report from id=%s \(2024001\)"
                                       % (name, peer, name, ident.decode()), mark)
                    self.assertEqual(pending(sock), b"")  # nothing is answered, the connection stays
                self.room.wait_for(r" %s %s closed by client" % (name, peer), mark)

    def test_junk_from_clients_stops_no_service(self):
        junk = [("binary", b"\x00\xff\xfe\x81fg\x00fg\x80\x80"),
                ("1 MB random", random_bytes(1 << 20, 2)),
                ("half message", b"2024001fg1101"),
                ("invalid GBK", b"\x81\x20\xff\xfefg\xfe\x7ffg\x81"),
                ("early close", b"")]
        for port in (LOGIN, NOTICE, SCHEDULE, PHOTO, START, END):
            for what, data in junk:
                with self.subTest(port=port, junk=what):
                    sock = connect(self.HOST, port)
                    try:
                        sock.sendall(data)
                    except OSError:
                        pass  # the service may answer and see a reset; that is its business
                    sock.close()
        self.assertIsNone(self.room.proc.poll(), "examroom ended:\n" + self.room.log())
        # Later clients are served as before.
        with connect(self.HOST, LOGIN) as sock:
            ident = self.greeting(sock)
            self.assertEqual(self.login(sock, "2024001", "110101199001011234", ident), self.ACCEPTED)
        with connect(self.HOST, PHOTO) as sock:
            sock.sendall(b"2024001")
            self.assertEqual(receive_exactly(sock, len(self.photo)), self.photo)
        with connect(self.HOST, SCHEDULE) as sock:
            self.assertRegex(sock.recv(200), rb"fg90fg/tmp/exam/$")
        expected = self.RULES.encode("gbk")
        with connect(self.HOST, NOTICE) as sock:
            sock.sendall(ident)
            self.assertEqual(receive_exactly(sock, len(expected)), expected)


class ScheduleAndStopTest(unittest.TestCase):
    def test_schedule_texts_and_clean_stop(self):
        d = tempfile.mkdtemp(prefix="examroom-schedule-")
        self.addCleanup(shutil.rmtree, d, True)
        roster, rules = os.path.join(d, "roster.csv"), os.path.join(d, "rules.txt")
        with open(roster, "w", encoding="utf-8") as f:
            f.write("2024001,110101199001011234,,\n")  # no header row: the first cell is data; no name
        with open(rules, "w", encoding="utf-8") as f:
            f.write("rules")
        base = ["--roster", roster, "--rules", rules, "--record", os.path.join(d, "room.db")]
        for host, options, expected, sig in [
                ("127.0.0.3", ["--start", "2099-12-12 14:00:00", "--minutes", "45", "--folder", "/tmp/exam/"],
                 b"2099-12-12 14:00:00fg45fg/tmp/exam/", signal.SIGTERM),
                ("127.0.0.4", ["--schedule-raw", "2024-06-01 09:00:00fg1fgD:\\考试\\fgextra"],
                 "2024-06-01 09:00:00fg1fgD:\\考试\\fgextra".encode("gbk"), signal.SIGINT),
                # A start in the past only when asked for, and with a warning.
                ("127.0.0.9", ["--start", "-90s", "--allow-past-start", "--minutes", "1", "--folder", "/tmp/exam/"],
                 re.compile(rb"\d{4}-\d\d-\d\d \d\d:\d\d:\d\dfg1fg/tmp/exam/"), signal.SIGTERM)]:
            with self.subTest(host=host):
                room = Room("serve", "--host", host, *base, *options)
                try:
                    room.wait_for(r" serve ready on ")
                    with connect(host, SCHEDULE) as sock:
                        if isinstance(expected, bytes):
                            self.assertEqual(sock.recv(200), expected)
                        else:
                            self.assertRegex(sock.recv(200), expected)
                            room.wait_for(r" serve warning: --start \S+ \S+ lies 90 seconds in the past: the "
                                          r"clients would wait for ever \(sent all the same: --allow-past-start\)")
                    with connect(host, LOGIN) as sock:  # the headerless roster's first row counts
                        ident = sock.recv(100)[4:]
                        sock.sendall(b"2024001fg110101199001011234fg" + ident)
                        self.assertEqual(sock.recv(100), b"loginfg1")  # no name, no third field
                        self.assertEqual(room.stop(sig), 0)  # with a client still connected
                finally:
                    room.stop()
                self.assertRegex(room.log(), r" serve stopping on %s\n" % sig.name)
                self.assertRegex(room.log(), r" serve stopped$")
                self.assertNotRegex(room.log(), r" login \S+ id=\d+ closed by client")  # it was still open


class SettingsTest(unittest.TestCase):
    """serve --settings FILE, as the packaged service starts it: the file's options, files named
    relative to the settings file's folder, the command line winning over the file."""

    HOST = "127.0.0.40"

    def test_settings_file(self):
        d = tempfile.mkdtemp(prefix="examroom-settings-")
        self.addCleanup(shutil.rmtree, d, True)
        room = os.path.join(d, "etc")
        os.mkdir(room)
        with open(os.path.join(room, "roster.csv"), "w", encoding="utf-8") as f:
            f.write("2024001,110101199001011234,张三,\n")
        with open(os.path.join(room, "rules.txt"), "w", encoding="utf-8") as f:
            f.write("rules")
        past = (datetime.datetime.now() - datetime.timedelta(minutes=3)).strftime("%Y-%m-%d %H:%M:%S")
        common = ("# The room's server\n\nhost = %s\nroster = roster.csv\n  rules=\"rules.txt\"  \n"
                  "record = room.db\nfolder = D:\\考试\\\n" % self.HOST)
        for what, settings, command_line, schedule in [
                ("the file alone", common + "start = 2099-12-12 14:00:00\nminutes = 45\n", [],
                 "2099-12-12 14:00:00fg45fgD:\\考试\\"),
                ("the command line wins", common + "start = 2099-12-12 14:00:00\nminutes = 45\n",
                 ["--minutes", "50", "--folder", "/tmp/exam/"], "2099-12-12 14:00:00fg50fg/tmp/exam/"),
                ("a flag", common + "start = '%s'\nminutes = 60\nallow-past-start = yes\n" % past, [],
                 "%sfg60fgD:\\考试\\" % past)]:
            with self.subTest(what):
                path = os.path.join(room, "serve.conf")
                with open(path, "w", encoding="utf-8") as f:
                    f.write(settings)
                # Run from another folder: the roster, rules and record are found beside the settings.
                server = Room("serve", "--settings", path, *command_line, cwd=d)
                try:
                    server.wait_for(r" serve settings from %s$" % re.escape(path))
                    server.wait_for(r" serve ready on %s: " % re.escape(self.HOST))
                    with connect(self.HOST, SCHEDULE) as sock:
                        self.assertEqual(sock.recv(200), schedule.encode("gbk"))
                finally:
                    self.assertEqual(server.stop(), 0)
                record = re.escape(os.path.join(room, "room.db"))
                self.assertRegex(server.log(), r" serve record %s(: new| continued:)" % record)
                self.assertEqual(sorted(os.listdir(d)), ["etc"])


class VersionTest(unittest.TestCase):
    def test_version_is_the_projects(self):
        expected = os.environ.get("EXAMROOM_EXPECTED_VERSION")
        if not expected:
            self.skipTest("EXAMROOM_EXPECTED_VERSION (the project's version, from the build) is not set")
        self.assertEqual(run_room("--version"), (0, "examroom %s\n" % expected, ""))


class StartUpFailureTest(unittest.TestCase):
    """Every input that a sub-command cannot work with: a status other than 0 and one line on stderr
    that says what is wrong, before anything listens or connects."""

    def test_bad_input_gets_one_line(self):
        d = tempfile.mkdtemp(prefix="examroom-fail-")
        self.addCleanup(shutil.rmtree, d, True)

        def write(name, data):
            path = os.path.join(d, name)
            with open(path, "wb") as f:
                f.write(data.encode("utf-8") if isinstance(data, str) else data)
            return path
        roster = write("roster.csv", "number,idcard,name,photo\n2024001,1,A,\n")
        rules = write("rules.txt", "rules")
        rows = "2024001,110101199001011234,张三,\n"
        taken = socket.socket()
        taken.bind(("127.0.0.5", SCHEDULE))
        taken.listen()
        self.addCleanup(taken.close)
        taken_paper = socket.socket()
        taken_paper.bind(("127.0.0.5", PAPER))
        taken_paper.listen()
        self.addCleanup(taken_paper.close)
        paper_zip = write("paper.zip", make_zip([("a.txt", b"a")]))
        record = ["--record", os.path.join(d, "room.db")]

        def serve(*options, roster=roster, rules=rules, schedule=("--start", "+1m", "--minutes", "10")):
            return ["serve", "--host", "127.0.0.5", "--roster", roster, "--rules", rules, *schedule,
                    "--folder", "/tmp/exam/", *record, *options]
        def settings(text):  # each row its own file: the table is built before any row runs
            name = "serve-%d.conf" % len([n for n in os.listdir(d) if n.startswith("serve-")])
            return ["serve", "--host", "127.0.0.5", "--settings", write(name, text), "--start", "+1m",
                    "--minutes", "10", "--folder", "/tmp/exam/", *record]
        past = (datetime.datetime.now() - datetime.timedelta(seconds=40)).strftime("%Y-%m-%d %H:%M:%S")
        in_use = r"cannot listen on 127\.0\.0\.5 port %d \(%s service\): the port is already in use"
        semicolons = "考生号;身份证号;姓名;照片\n2024001;110101199001011234;张三;\n"
        for what, args, message in [
                ("roster missing", serve(roster=os.path.join(d, "none.csv")), r"roster file not found: .*none\.csv"),
                ("rules missing", serve(rules=os.path.join(d, "none.txt")), r"rules file not found: .*none\.txt"),
                ("bad start", serve(schedule=("--start", "tomorrow", "--minutes", "10")), r"--start 'tomorrow'"),
                ("start long past", serve(schedule=("--start", "2020-01-01 09:00:00", "--minutes", "10")),
                 r"--start 2020-01-01 09:00:00 lies \d+ days in the past: the clients would wait for ever; "
                 r"give a later start \(or --allow-past-start\)"),
                ("start just past", serve(schedule=("--start", past, "--minutes", "10")),
                 r"lies \d+ seconds in the past"),
                ("start -5m as the help writes it", serve(schedule=("--start", "-5m", "--minutes", "10")),
                 r"--start \S+ \S+ lies 5 minutes in the past"),
                ("start=-5m", serve(schedule=("--start=-5m", "--minutes", "10")), r"lies 5 minutes in the past"),
                ("minutes 0", serve(schedule=("--start", "+1m", "--minutes", "0")),
                 r"--minutes '0': give the exam's length in whole minutes, at least 1"),
                ("minutes -3", serve(schedule=("--start", "+1m", "--minutes=-3")), r"--minutes '-3'"),
                ("roster as JSON", serve(roster=write("r.json", '[\n {"number": "2024001", "idcard": "1"}\n]\n')),
                 r"roster \S+ line 1: this is JSON, not CSV; expected one row per examinee: examinee number, "
                 r"ID-card number, name, photo file"),
                ("roster with semicolons", serve(roster=write("r1.csv", semicolons)),
                 r"roster \S+ line 2: no ID-card number; expected examinee number, ID-card number, name, "
                 r"photo file; the line is separated by semicolons: save the roster as CSV with commas"),
                ("roster with tabs", serve(roster=write("r2.csv", "2024001\t110101199001011234\t张三\n")),
                 r"line 1: no ID-card number; .*separated by tabs"),
                ("roster with five columns", serve(roster=write("r3.csv", rows + "2024002,2,李四,p.jpg,x\n")),
                 r"line 2: 5 columns; expected examinee number, ID-card number, name, photo file$"),
                ("roster number with blanks", serve(roster=write("r4.csv", rows + "2024 002,2,李四,\n")),
                 r"line 2: examinee number '2024 002' is not letters and digits"),
                ("roster without examinee", serve(roster=write("r5.csv", "考生号,身份证号,姓名,照片\n")),
                 r"roster \S+ lists no examinee"),
                ("roster UTF-16 without BOM", serve(roster=write("r6.csv", rows.encode("utf-16-le"))),
                 r"roster file \S+ holds a zero byte in every other place: UTF-16 without a byte-order "
                 r"mark\?"),
                ("roster neither UTF-8 nor GBK", serve(roster=write("r7.csv", b"2024001,1,\xff\xfe\xff,\n")),
                 r"roster file \S+ is neither UTF-8 \(byte 10\) nor GBK \(byte 10\) text"),
                ("rules BOM that lies", serve(rules=write("x.txt", b"\xef\xbb\xbf\xd5\xc5")),
                 r"rules file \S+ starts with the byte-order mark of UTF-8 but is not \(byte 3\)"),
                ("view port", serve("--view", "127.0.0.5:0"), r"--view '127\.0\.0\.5:0': '0' is not a port"),
                ("view not on loopback", serve("--view", "10.1.2.3:8080"),
                 r"--view 10\.1\.2\.3:8080 is not a loopback address: name who may look at the room with "
                 r"--view-allow"),
                ("view allow list", serve("--view", "127.0.0.5:18799", "--view-allow", "10.0.8.5/24"),
                 r"--view-allow '10\.0\.8\.5/24': '10\.0\.8\.5/24' sets bits after its prefix \(the range "
                 r"would be 10\.0\.8\.0/24\)"),
                ("view allow without view", serve("--view-allow", "10.0.8.5"), r"--view-allow without --view"),
                ("paper missing", ["paper", "--host", "127.0.0.5", os.path.join(d, "none.zip")],
                 r"paper not found: .*none\.zip"),
                ("paper port taken", ["paper", "--host", "127.0.0.5", paper_zip], in_use % (PAPER, "paper")),
                ("paper port 99999", ["paper", "--port", "99999", paper_zip],
                 r"argument --port: '99999' is not a port \(1-65535\) \(see examroom paper --help\)$"),
                ("paper port 0", ["paper", "--port", "0", paper_zip], r"'0' is not a port"),
                ("paper text file", ["paper", "--host", "127.0.0.5", write("paper.txt", "一份试题\n")],
                 r"\S+paper\.txt is not a ZIP archive \(.*\); give a ZIP file or a folder"),
                ("paper empty file", ["paper", "--host", "127.0.0.5", write("empty.zip", b"")],
                 r"empty\.zip is not a ZIP archive \(it is empty\)"),
                ("hosts file missing", ["collect", "--hosts-file", os.path.join(d, "none.txt")],
                 r"cannot read hosts file .*none\.txt"),
                ("hosts file bad line", ["collect", "--hosts-file", write("hosts.txt", "# room\n10.0.0.1\n10.0.0.2:x\n")],
                 r"hosts file \S+hosts\.txt line 3: not a port: 'x' in '10\.0\.0\.2:x'"),
                ("collect timeout -1", ["collect", "127.0.0.5", "--timeout", "-1"],
                 r"argument --timeout: '-1': give a number of seconds above 0"),
                ("finish timeout 0", ["finish", "127.0.0.5", "--timeout", "0"], r"'0': give a number of seconds"),
                ("collect port 70000", ["collect", "127.0.0.5", "--port", "70000"], r"'70000' is not a port"),
                ("rehearse seats 0", ["rehearse", "--seats", "0"], r"--seats 0: give 1 to 200"),
                ("settings missing", ["serve", "--settings", os.path.join(d, "none.conf")],
                 r"settings file not found: .*none\.conf$"),
                ("settings unknown name", settings("roster = r.csv\nrooster = r.csv\n"),
                 r"settings \S+ line 2: no setting 'rooster'; the settings are host, roster, rules, start"),
                ("settings line without =", settings("# room 3\nstart 2099-12-12 14:00:00\n"),
                 r"settings \S+ line 2: 'start 2099-12-12 14:00:00' is not NAME = VALUE$"),
                ("settings set twice", settings("minutes = 60\n\nminutes = 90\n"),
                 r"settings \S+ line 3: minutes is set again \(first on line 1\)$"),
                ("settings empty value", settings("folder =\n"),
                 r"line 1: folder has no value \(leave the line out, or put # before it\)$"),
                ("settings flag", settings("allow-past-start = sometimes\n"),
                 r"line 1: allow-past-start = 'sometimes': give yes or no$"),
                ("settings twice", ["serve", "--settings", roster, "--settings=" + roster],
                 r"--settings given 2 times: give one settings file$"),
                ("settings with a missing roster", settings("roster = nowhere.csv\nrules = %s\n" % rules),
                 r"roster file not found: %s$" % re.escape(os.path.join(d, "nowhere.csv"))),
                ("port taken", serve(), in_use % (SCHEDULE, "schedule"))]:
            with self.subTest(what):
                status, out, err = run_room(*args, cwd=d)
                self.assertNotEqual(status, 0)
                self.assertEqual(len(err.strip().splitlines()), 1, err)
                self.assertRegex(err.strip(), r"^examroom \w+: .*" + message)
                self.assertFalse(os.path.exists(os.path.join(d, "room.db")) and what != "port taken",
                                 "%s: a record was made before the input was checked" % what)


class PaperTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="examroom-paper-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def start(self, host, *args):
        room = Room("paper", "--host", host, *args)
        self.addCleanup(room.stop)
        line = room.wait_for(r" paper .*ready on ")
        return room, line

    def test_zip_is_streamed_byte_identical_to_every_client_and_kept_open(self):
        data = make_zip([("a.bin", random_bytes(300000, 3)),
                         ("b.bin", random_bytes(100000, 4))], zipfile.ZIP_STORED)
        path = os.path.join(self.dir, "paper.zip")
        with open(path, "wb") as f:
            f.write(data)
        room, _ = self.start("127.0.0.6", path)
        with connect("127.0.0.6", PAPER) as a, connect("127.0.0.6", PAPER) as b:
            self.assertEqual(receive_exactly(a, len(data)), data)
            self.assertEqual(receive_exactly(b, len(data)), data)
            room.wait_for(r" paper \S+ done, %d bytes .*connection kept open" % len(data))
            self.assertEqual(pending(a), b"")  # open, and nothing more

    def test_folder_is_packed_with_gbk_names_and_folder_entries(self):
        folder = os.path.join(self.dir, "paper")
        files = {"a.txt": b"plain text " * 100, "题目一.doc": random_bytes(5000, 5),
                 "图片/图1.png": random_bytes(3000, 6),
                 "图片/深/说明.txt": "中文内容".encode("gbk"), "空.txt": b""}
        for name, content in files.items():
            os.makedirs(os.path.dirname(os.path.join(folder, name)), exist_ok=True)
            with open(os.path.join(folder, name), "wb") as f:
                f.write(content)
        os.mkdir(os.path.join(folder, "empty"))
        room, line = self.start("127.0.0.7", folder)
        size = int(re.search(r"packed: \d+ entries, (\d+) bytes", line).group(1))
        with connect("127.0.0.7", PAPER) as sock:
            data = receive_exactly(sock, size)
        archive = os.path.join(self.dir, "received.zip")
        with open(archive, "wb") as f:
            f.write(data)
        tested = subprocess.run(["unzip", "-t", archive], capture_output=True, timeout=WATCHDOG)
        self.assertEqual(tested.returncode, 0, tested.stdout + tested.stderr)
        with zipfile.ZipFile(archive) as z:
            self.assertIsNone(z.testzip())
            infos = z.infolist()
            for info in infos:
                self.assertFalse(info.flag_bits & 0x800, info.filename)  # GBK bytes, no UTF-8 flag
            # zipfile hands names without the flag over as cp437, which maps every byte back.
            names = [i.filename.encode("cp437").decode("gbk") for i in infos]
            self.assertEqual({n for n in names if not n.endswith("/")}, set(files))
            self.assertEqual({n for n in names if n.endswith("/")}, {"图片/", "图片/深/", "empty/"})
            for name, info in zip(names, infos):
                if name.endswith("/"):
                    self.assertTrue(info.external_attr & 0x10, name)  # the MS-DOS folder bit
                else:
                    self.assertEqual(z.read(info), files[name])
                    self.assertEqual(info.compress_type, zipfile.ZIP_DEFLATED)
                    folder_part = name.rpartition("/")[0]
                    if folder_part:  # the folder's entry comes first
                        self.assertLess(names.index(folder_part + "/"), names.index(name))

    def test_rate_and_pieces(self):
        data = make_zip([("a.bin", random_bytes(150000, 7))], zipfile.ZIP_STORED)
        path = os.path.join(self.dir, "paper.zip")
        with open(path, "wb") as f:
            f.write(data)
        room, line = self.start("127.0.0.8", path, "--rate", "300k", "--piece", "16k")
        self.assertIn("pieces of 16384 bytes, at most 300.0 KiB/s", line)
        # A client that leaves after the first piece is noticed; the next one gets everything.
        with connect("127.0.0.8", PAPER) as sock:
            self.assertEqual(receive_exactly(sock, 1000), data[:1000])
        room.wait_for(r" paper \S+ client closed early, after \d+ of %d bytes" % len(data))
        arrivals = 0
        received = bytearray()
        with connect("127.0.0.8", PAPER) as sock:
            while len(received) < len(data):
                piece = sock.recv(len(data) - len(received))
                self.assertTrue(piece, "closed after %d bytes" % len(received))
                received += piece
                arrivals += 1
        self.assertEqual(bytes(received), data)
        self.assertGreater(arrivals, 1)
        room.wait_for(r" paper \S+ done, %d bytes" % len(data))


class FakeClient(threading.Thread):
    """A stand-in for the examinee's listener on one address: sends its bytes to every peer as it
    connects (in pieces, with an optional pause between two pieces), then keeps the connection open."""

    def __init__(self, host, port, pieces=(), pause=0.0):
        super().__init__(daemon=True)
        self.pieces, self.pause = list(pieces), pause
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((host, port))
        self.listener.listen()
        self.kept = []
        self.start()

    def run(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.kept.append(conn)
            try:
                for i, piece in enumerate(self.pieces):
                    if i and self.pause:
                        time.sleep(self.pause)
                    conn.sendall(piece)
            except OSError:
                pass

    def close(self):
        try:
            self.listener.shutdown(socket.SHUT_RDWR)  # wakes the blocked accept
        except OSError:
            pass
        self.listener.close()
        for conn in self.kept:
            conn.close()
        self.join(WATCHDOG)


def in_pieces(data, size):
    return [data[i:i + size] for i in range(0, len(data), size)]


class CollectTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="examroom-collect-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def fake(self, host, port, pieces=(), pause=0.0):
        client = FakeClient(host, port, pieces, pause)
        self.addCleanup(client.close)
        return client

    @staticmethod
    def table(out):
        rows = {}
        lines = out.splitlines()
        header = next(i for i, line in enumerate(lines) if line.startswith("host "))
        for line in lines[header + 1:]:
            cells = line.split()
            if len(cells) >= 7 and cells[4] in ("verified", "empty", "refused", "silent", "incomplete", "damaged"):
                rows[cells[0]] = {"examinee": cells[1], "bytes": int(cells[2]), "entries": cells[3],
                                  "status": cells[4], "sha256": cells[6]}
        return rows

    def test_collect_statuses_and_saved_archives(self):
        good = make_zip([("answer.doc", random_bytes(2_000_000, 8)), ("notes.txt", b"notes " * 1000)])
        # The last entry is a stored archive: its own end record must not pass for the outer one.
        inner = make_zip([("x.txt", b"x" * 5000)])
        nested = make_zip([("a.txt", b"a" * 1000), ("inner.zip", inner)], zipfile.ZIP_STORED)
        inner_end = nested.index(inner) + len(inner)
        corrupt = bytearray(make_zip([("a.txt", b"a" * 1000), ("b.bin", random_bytes(4000, 9))],
                                     zipfile.ZIP_STORED))
        with zipfile.ZipFile(io.BytesIO(bytes(corrupt))) as z:
            info = z.getinfo("b.bin")
        corrupt[info.header_offset + 30 + len("b.bin") + 100] ^= 0xFF  # data byte: the CRC no longer fits
        self.fake("127.0.0.10", COLLECT, in_pieces(good, 37000), pause=0.03)  # over more than a second
        self.fake("127.0.0.11", COLLECT, [nested[:inner_end], nested[inner_end:]], pause=0.3)
        self.fake("127.0.0.12", COLLECT)  # silent: no answer archive yet
        self.fake("127.0.0.13", COLLECT, [good[:len(good) // 2]])
        self.fake("127.0.0.14", COLLECT, [bytes(corrupt)])
        # 127.0.0.15: nobody listens, the connect is refused.
        hosts_file = os.path.join(self.dir, "hosts.txt")
        with open(hosts_file, "w") as f:
            f.write("# room 1\n127.0.0.12\n\n127.0.0.13\n")
        out_dir = os.path.join(self.dir, "answers")
        status, out, err = run_room("collect", "127.0.0.10", "127.0.0.11:18730", "127.0.0.14", "127.0.0.15",
                                    "--hosts-file", hosts_file, "--out", out_dir, "--timeout", "2", cwd=self.dir)
        self.assertEqual(status, 1, out + err)
        rows = self.table(out)
        expected = {"127.0.0.10": ("verified", len(good)), "127.0.0.11:18730": ("verified", len(nested)),
                    "127.0.0.12": ("silent", 0), "127.0.0.13": ("incomplete", len(good) // 2),
                    "127.0.0.14": ("damaged", len(corrupt)), "127.0.0.15": ("refused", 0)}
        self.assertEqual({h: (r["status"], r["bytes"]) for h, r in rows.items()}, expected, out)
        self.assertEqual(rows["127.0.0.10"]["entries"], "2")
        saved = sorted(os.listdir(out_dir))
        self.assertEqual(saved, ["127.0.0.10.zip", "127.0.0.11_18730.zip", "127.0.0.13.zip.part",
                                 "127.0.0.14.zip.part", "receipts.csv"])
        self.assertEqual(rows["127.0.0.10"]["sha256"], hashlib.sha256(good).hexdigest())
        self.assertEqual(rows["127.0.0.12"]["sha256"], "-")
        for name, data in [("127.0.0.10.zip", good), ("127.0.0.11_18730.zip", nested),
                           ("127.0.0.13.zip.part", good[:len(good) // 2]), ("127.0.0.14.zip.part", corrupt)]:
            with open(os.path.join(out_dir, name), "rb") as f:
                self.assertEqual(f.read(), bytes(data), name)
        tested = subprocess.run(["unzip", "-t", os.path.join(out_dir, "127.0.0.10.zip")], capture_output=True,
                                timeout=WATCHDOG)
        self.assertEqual(tested.returncode, 0)
        self.assertRegex(out, r"collect 127\.0\.0\.10 [\d.]+ [KM]iB received \(")  # progress while it arrives
        self.assertIn("2 of 6 hosts verified", out)

    def test_finish_uses_its_own_port_and_exits_zero_when_all_verified(self):
        answers = [make_zip([("a%d.txt" % i, random_bytes(20000 * (i + 1), 10 + i))]) for i in range(2)]
        self.fake("127.0.0.16", FINISH, [answers[0]])
        self.fake("127.0.0.17", 18799, [answers[1]])
        out_dir = os.path.join(self.dir, "finished")
        status, out, err = run_room("finish", "127.0.0.16", "127.0.0.17:18799", "--out", out_dir,
                                    "--timeout", "5", cwd=self.dir)
        self.assertEqual(status, 0, out + err)
        self.assertEqual({h: r["status"] for h, r in self.table(out).items()},
                         {"127.0.0.16": "verified", "127.0.0.17:18799": "verified"})
        for name, data in [("127.0.0.16.zip", answers[0]), ("127.0.0.17_18799.zip", answers[1])]:
            with open(os.path.join(out_dir, name), "rb") as f:
                self.assertEqual(f.read(), data)


def sql(database, query):
    """Rows of a query as the sqlite3 program reads the file: an independent reader of the record."""
    done = subprocess.run(["sqlite3", "-json", database, query], capture_output=True, text=True, timeout=WATCHDOG)
    if done.returncode != 0:
        raise AssertionError("sqlite3 %s: %s" % (query, done.stderr))
    return json.loads(done.stdout) if done.stdout.strip() else []


def from_address(source, host, port):
    """A connection as a client at `source` (a loopback address of its own) makes it."""
    return socket.create_connection((host, port), timeout=WATCHDOG, source_address=(source, 0))


class Seat:
    """The server's side of one examinee's road, spoken from the seat's own address."""

    def __init__(self, host, source, number, idcard):
        self.host, self.source, self.number, self.idcard = host, source, number, idcard
        self.kept = []

    def connect(self, port):
        sock = from_address(self.source, self.host, port)
        self.kept.append(sock)
        return sock

    def greeting(self):
        self.login_sock = self.connect(LOGIN)
        greeting = self.login_sock.recv(100)
        assert greeting.startswith(b"idfg"), greeting
        self.ident = greeting[4:]
        return self.ident

    def login(self, idcard=None):
        self.login_sock.sendall(b"fg".join([self.number.encode("gbk"), (idcard or self.idcard).encode("gbk"),
                                            self.ident]))
        return self.login_sock.recv(100)

    def confirm(self):
        """The photo, then the rules and the schedule, as the client asks for them."""
        photo = self.connect(PHOTO)
        photo.sendall(self.number.encode("gbk"))
        notice = self.connect(NOTICE)
        notice.sendall(self.ident)
        rules = notice.recv(1 << 16)
        schedule = self.connect(SCHEDULE).recv(200)
        return rules, schedule

    def report(self, port):
        self.connect(port).sendall(self.ident)

    def close(self):
        for sock in self.kept:
            sock.close()
        self.kept = []


def write_room(folder, roster_text, rules_text="考场规则", encoding="utf-8"):
    roster, rules = os.path.join(folder, "roster.csv"), os.path.join(folder, "rules.txt")
    with open(roster, "wb") as f:
        f.write(roster_text.encode(encoding))
    with open(rules, "wb") as f:
        f.write(rules_text.encode(encoding))
    return roster, rules


ROSTER3 = ("考生号,身份证号,姓名,照片\n"
           "2024001,110101199001011234,张三,\n"
           "2024002,11010119900202123X,李四,\n"
           "2024003,110101200003033333,王五,\n")


class RecordTest(unittest.TestCase):
    """The room record as the sqlite3 program reads it, also after serve was killed outright."""
    HOST = "127.0.0.30"

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="examroom-record-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.roster, self.rules = write_room(self.dir, ROSTER3)
        self.record = os.path.join(self.dir, "room.db")

    def serve(self):
        room = Room("serve", "--host", self.HOST, "--roster", self.roster, "--rules", self.rules,
                    "--start", "+10m", "--minutes", "5", "--folder", "/tmp/exam/", "--record", self.record)
        self.addCleanup(room.stop)
        room.wait_for(r" serve ready on ")
        return room

    def seat(self, source, number, idcard):
        seat = Seat(self.HOST, source, number, idcard)
        self.addCleanup(seat.close)
        return seat

    def test_every_event_of_an_exam_is_in_the_record(self):
        room = self.serve()
        seat = self.seat("127.0.0.31", "2024001", "110101199001011234")
        ident = seat.greeting().decode()
        self.assertEqual(seat.login("110101199001011235"), b"loginfg0")
        self.assertEqual(seat.login(), "loginfg1fg张三".encode("gbk"))
        stranger = self.seat("127.0.0.32", "2099999", "1")
        stranger.greeting()
        self.assertEqual(stranger.login(), b"loginfg0")
        seat.confirm()
        seat.report(START)
        room.wait_for(r" start \S+ start report from id=%s \(2024001\)" % ident)
        seat.report(END)
        room.wait_for(r" end \S+ end report from id=%s \(2024001\)" % ident)
        self.assertEqual(room.stop(), 0)
        events = sql(self.record, "SELECT kind, address, id, examinee, verdict FROM events ORDER BY seq")
        a, s = "127.0.0.31", "127.0.0.32"
        seen = [tuple(e.values()) for e in events if e["kind"] != "photo"]
        self.assertEqual(seen, [
            ("serve", None, None, None, "ready"),
            ("greeting", a, ident, None, "sent"),
            ("login", a, ident, "2024001", "refused"),
            ("login", a, ident, "2024001", "accepted"),
            ("greeting", s, seen[4][2], None, "sent"),
            ("login", s, seen[4][2], None, "refused"),
            ("rules", a, ident, "2024001", "sent"),
            ("schedule", a, None, "2024001", "sent"),
            ("start", a, ident, "2024001", "received"),
            ("end", a, ident, "2024001", "received"),
            ("stop", None, None, None, "stopped")])
        photo = [e for e in events if e["kind"] == "photo"]
        self.assertEqual(photo, [{"kind": "photo", "address": a, "id": None, "examinee": "2024001", "verdict": "none"}])
        self.assertEqual(sql(self.record, "PRAGMA journal_mode"), [{"journal_mode": "wal"}])
        exam = {r["key"]: r["value"] for r in sql(self.record, "SELECT key, value FROM exam")}
        self.assertEqual(exam["minutes"], "5")
        self.assertEqual(sql(self.record, "SELECT number, name FROM roster ORDER BY line"),
                         [{"number": "2024001", "name": "张三"}, {"number": "2024002", "name": "李四"},
                          {"number": "2024003", "name": "王五"}])

    def test_a_killed_serve_loses_nothing_and_never_gives_an_id_twice(self):
        room = self.serve()
        seats = [self.seat("127.0.0.%d" % (33 + i), number, idcard) for i, (number, idcard) in
                 enumerate([("2024001", "110101199001011234"), ("2024002", "11010119900202123X")])]
        given = []
        for seat in seats:
            given.append(int(seat.greeting()))
            self.assertTrue(seat.login().startswith(b"loginfg1"))
        for _ in range(3):  # connections that only got their greeting
            given.append(int(self.seat("127.0.0.35", "x", "x").greeting()))
        seats[0].report(START)
        room.wait_for(r" start \S+ start report from id=%d \(2024001\)" % given[0])
        self.assertEqual(room.stop(signal.SIGKILL), -signal.SIGKILL)

        self.assertEqual(sql(self.record, "PRAGMA integrity_check"), [{"integrity_check": "ok"}])
        greeted = [int(r["id"]) for r in sql(self.record, "SELECT id FROM events WHERE kind = 'greeting' ORDER BY seq")]
        self.assertEqual(greeted, given)
        self.assertEqual(sql(self.record, "SELECT examinee FROM events WHERE kind = 'login' ORDER BY seq"),
                         [{"examinee": "2024001"}, {"examinee": "2024002"}])
        self.assertEqual(len(sql(self.record, "SELECT seq FROM events WHERE kind = 'start'")), 1)

        again = self.serve()
        again.wait_for(r" serve record \S+ continued: \d+ events, ids up to %d, 0 hand-ins" % max(given))
        later = self.seat("127.0.0.36", "2024003", "110101200003033333")
        self.assertGreater(int(later.greeting()), max(given))
        self.assertTrue(later.login().startswith(b"loginfg1"))
        # A client that logged in before the kill still reports under its id, and is known by it.
        seats[1].ident = str(given[1]).encode()
        seats[1].report(END)
        again.wait_for(r" end \S+ end report from id=%d \(2024002\)" % given[1])
        self.assertEqual(again.stop(), 0)
        ids = [int(r["id"]) for r in sql(self.record, "SELECT id FROM ids ORDER BY id")]
        self.assertEqual(len(ids), len(set(ids)))
        self.assertEqual(sql(self.record, "SELECT examinee FROM events WHERE kind = 'end'"), [{"examinee": "2024002"}])


class EncodingTest(unittest.TestCase):
    """Roster and rules as a Chinese spreadsheet or editor saves them; the encoding used is logged."""

    def test_roster_and_rules_encodings(self):
        d = tempfile.mkdtemp(prefix="examroom-encoding-")
        self.addCleanup(shutil.rmtree, d, True)
        rules = "考场规则：请保持安静。\r\n"
        for i, (name, prefix, codec) in enumerate([
                ("UTF-8", b"", "utf-8"), ("UTF-8 with a byte-order mark", b"\xef\xbb\xbf", "utf-8"),
                ("GBK", b"", "gbk"), ("UTF-16 LE with a byte-order mark", b"\xff\xfe", "utf-16-le"),
                ("UTF-16 BE with a byte-order mark", b"\xfe\xff", "utf-16-be")]):
            with self.subTest(name):
                folder = os.path.join(d, str(i))
                os.mkdir(folder)
                roster, rules_path = write_room(folder, ROSTER3.replace("2024003", "甲2024003"), rules, codec)
                for path in (roster, rules_path):
                    with open(path, "rb") as f:
                        data = f.read()
                    with open(path, "wb") as f:
                        f.write(prefix + data)
                host = "127.0.0.%d" % (40 + i)
                room = Room("serve", "--host", host, "--roster", roster, "--rules", rules_path, "--start", "+10m",
                            "--minutes", "5", "--folder", "/tmp/exam/", "--record", os.path.join(folder, "r.db"))
                try:
                    line = room.wait_for(r" serve roster ")
                    self.assertIn("roster.csv (%s): 3 examinees; rules %s (%s)" % (name, rules_path, name), line)
                    room.wait_for(r" serve ready on ")
                    seat = Seat(host, "127.0.0.1", "甲2024003", "110101200003033333")
                    seat.greeting()
                    self.assertEqual(seat.login(), "loginfg1fg王五".encode("gbk"))
                    rules_sent, _ = seat.confirm()
                    self.assertEqual(rules_sent, rules.encode("gbk"))
                    seat.close()
                finally:
                    self.assertEqual(room.stop(), 0)


class HandInTest(unittest.TestCase):
    """collect's hand-ins: the record, receipts.csv that sha256sum confirms, numbered names, --log."""
    HOST = "127.0.0.60"
    PORT = 28730  # not the client's own port: the fake clients here need not share it with anyone

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="examroom-handin-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def fake(self, host, pieces):
        client = FakeClient(host, self.PORT, pieces)
        self.addCleanup(client.close)

    def test_hand_ins_in_the_record_and_the_receipts(self):
        roster, rules = write_room(self.dir, ROSTER3)
        record = os.path.join(self.dir, "room.db")
        room = Room("serve", "--host", self.HOST, "--roster", roster, "--rules", rules, "--start", "+10m",
                    "--minutes", "5", "--folder", "/tmp/exam/", "--record", record)
        self.addCleanup(room.stop)
        room.wait_for(r" serve ready on ")
        for source, number, idcard in [("127.0.0.61", "2024001", "110101199001011234"),
                                       ("127.0.0.62", "2024002", "11010119900202123X")]:
            seat = Seat(self.HOST, source, number, idcard)
            self.addCleanup(seat.close)
            seat.greeting()
            self.assertTrue(seat.login().startswith(b"loginfg1"))
        good = make_zip([("答卷.txt", "答案".encode("gbk")), ("data.bin", random_bytes(300000, 21))])
        damaged = bytearray(make_zip([("a.bin", random_bytes(5000, 22))], zipfile.ZIP_STORED))
        damaged[100] ^= 0xFF
        empty = make_zip([])
        self.fake("127.0.0.61", [good])
        self.fake("127.0.0.62", [bytes(damaged)])
        self.fake("127.0.0.63", [empty])  # nobody logged in from there
        out, log_file = os.path.join(self.dir, "answers"), os.path.join(self.dir, "collect.log")
        hosts = ["127.0.0.61", "127.0.0.62", "127.0.0.63"]
        status, stdout, err = run_room("collect", *hosts, "--port", str(self.PORT), "--out", out, "--record", record,
                                       "--log", log_file, "--timeout", "3", cwd=self.dir)
        self.assertEqual(status, 1, stdout + err)
        digests = {"127.0.0.61": hashlib.sha256(good).hexdigest(), "127.0.0.62": hashlib.sha256(damaged).hexdigest(),
                   "127.0.0.63": hashlib.sha256(empty).hexdigest()}
        expected = {"127.0.0.61": ("2024001", "verified", "127.0.0.61.zip"),
                    "127.0.0.62": ("2024002", "damaged", "127.0.0.62.zip.part"),
                    "127.0.0.63": ("", "empty", "127.0.0.63.zip.part")}
        table = {line.split()[0]: line.split() for line in stdout.splitlines() if line.startswith("127.0.0.6")}
        for host, (examinee, verdict, name) in expected.items():
            self.assertEqual(table[host][1:2] + table[host][4:5] + table[host][6:7],
                             [examinee or "-", verdict, digests[host]], stdout)
        with open(log_file, encoding="utf-8") as f:
            self.assertEqual(f.read(), stdout)  # every line of output, the table too

        receipts = self.receipts(out)
        self.assertEqual({r["host"]: (r["examinee"], r["verdict"], os.path.basename(r["file"]), r["sha256"])
                          for r in receipts},
                         {h: (e, v, n, digests[h]) for h, (e, v, n) in expected.items()})
        self.sha256sum(receipts)
        handins = sql(record, "SELECT host, examinee, bytes, entries, sha256, verdict, command, time FROM handins")
        self.assertEqual({h["host"]: (h["examinee"], h["verdict"], h["sha256"], h["command"]) for h in handins},
                         {h: (e or None, v, digests[h], "collect") for h, (e, v, n) in expected.items()})
        self.assertEqual({h["host"]: h["time"] for h in handins}, {r["host"]: r["time"] for r in receipts})
        self.assertEqual([h["entries"] for h in handins if h["host"] == "127.0.0.61"], [2])

        # Again into the same folder: nothing is overwritten; the new files get numbered names.
        with open(os.path.join(out, "127.0.0.61.zip"), "rb") as f:
            first = f.read()
        status, stdout, err = run_room("collect", *hosts, "--port", str(self.PORT), "--out", out, "--record", record,
                                       "--timeout", "3", cwd=self.dir)
        self.assertEqual(status, 1, stdout + err)
        self.assertRegex(stdout, r"collect 127\.0\.0\.61 \S+127\.0\.0\.61\.zip exists \(an earlier hand-in, kept\); "
                                 r"this one goes to 127\.0\.0\.61\.1\.zip")
        self.assertEqual(sorted(os.listdir(out)), [
            "127.0.0.61.1.zip", "127.0.0.61.zip", "127.0.0.62.1.zip.part", "127.0.0.62.zip.part",
            "127.0.0.63.1.zip.part", "127.0.0.63.zip.part", "receipts.csv"])
        with open(os.path.join(out, "127.0.0.61.zip"), "rb") as f:
            self.assertEqual(f.read(), first)
        receipts = self.receipts(out)
        self.assertEqual(len(receipts), 6)
        self.sha256sum(receipts)
        self.assertEqual(len(sql(record, "SELECT seq FROM handins")), 6)

    def test_without_a_record_the_receipts_still_come(self):
        self.fake("127.0.0.64", [make_zip([("a.txt", b"a")])])
        out = os.path.join(self.dir, "answers")
        status, stdout, err = run_room("collect", "127.0.0.64", "--port", str(self.PORT), "--out", out, cwd=self.dir)
        self.assertEqual(status, 0, stdout + err)
        self.assertRegex(stdout, r"no room record \(examroom-\d{4}-\d\d-\d\d\.db is not in this folder")
        self.assertEqual([(r["host"], r["examinee"], r["verdict"]) for r in self.receipts(out)],
                         [("127.0.0.64", "", "verified")])
        self.assertEqual(sorted(os.listdir(self.dir)), ["answers"])  # no record was made unasked

    @staticmethod
    def receipts(out):
        with open(os.path.join(out, "receipts.csv"), encoding="utf-8-sig", newline="") as f:
            return list(csv.DictReader(f))

    def sha256sum(self, receipts):
        listing = os.path.join(self.dir, "SHA256SUMS")
        with open(listing, "w") as f:
            for r in receipts:
                f.write("%s  %s\n" % (r["sha256"], r["file"]))
        checked = subprocess.run(["sha256sum", "--check", "--strict", listing], capture_output=True, text=True,
                                 timeout=WATCHDOG)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)


class ViewProtocolTest(unittest.TestCase):
    """The room view's audience, its stream of states and its receipts, spoken to with plain sockets."""
    HOST = "127.0.0.70"
    VIEW = 28790

    def test_audience_stream_and_receipts(self):
        d = tempfile.mkdtemp(prefix="examroom-view-")
        self.addCleanup(shutil.rmtree, d, True)
        roster, rules = write_room(d, ROSTER3)
        record = os.path.join(d, "room.db")
        room = Room("serve", "--host", self.HOST, "--roster", roster, "--rules", rules, "--start", "+10m",
                    "--minutes", "5", "--folder", "/tmp/exam/", "--record", record,
                    "--view", "%s:%d" % (self.HOST, self.VIEW), "--view-allow", "127.0.0.71, 127.0.0.72/31")
        self.addCleanup(room.stop)
        room.wait_for(r" serve room view on http://127\.0\.0\.70:%d/, open to 127\.0\.0\.71, 127\.0\.0\.72/31" % self.VIEW)

        def get(source, path):
            sock = from_address(source, self.HOST, self.VIEW)
            sock.sendall(("GET %s HTTP/1.0\r\n\r\n" % path).encode())
            data = bytearray()
            while True:
                piece = sock.recv(1 << 16)
                if not piece:
                    break
                data += piece
            sock.close()
            return bytes(data)
        for source, allowed in [("127.0.0.71", True), ("127.0.0.73", True), ("127.0.0.74", False),
                                ("127.0.0.1", False)]:  # loopback is not special once there is a list
            with self.subTest(source=source):
                mark = room.mark()
                answer = get(source, "/state")
                if allowed:
                    self.assertTrue(answer.startswith(b"HTTP/1.0 200 "), answer[:100])
                    state = json.loads(answer.split(b"\r\n\r\n", 1)[1])
                    self.assertEqual([t["state"] for t in state["tiles"]], ["absent"] * 3)
                else:
                    self.assertEqual(answer, b"")
                    room.wait_for(r" view %s:\d+ refused: not in --view-allow" % re.escape(source), mark)

        # The stream sends the state at once and again when the record changes.
        stream = from_address("127.0.0.71", self.HOST, self.VIEW)
        self.addCleanup(stream.close)
        stream.sendall(b"GET /events HTTP/1.0\r\n\r\n")
        events = self.events(stream)
        head = next(events)
        self.assertIn(b"Content-Type: text/event-stream", head)
        self.assertEqual(next(events)["counts"]["absent"], 3)
        seat = Seat(self.HOST, "127.0.0.75", "2024002", "11010119900202123X")
        self.addCleanup(seat.close)
        seat.greeting()
        seat.login()
        state = next(events)
        tile = next(t for t in state["tiles"] if t["number"] == "2024002")
        self.assertEqual((tile["state"], tile["label"], tile["address"]), ("logged_in", "已登录", "127.0.0.75"))

        # The receipts as collect wrote them, from the record.
        FakeClient("127.0.0.75", 28731, [make_zip([("a.txt", b"answer")])])
        out = os.path.join(d, "answers")
        status, stdout, err = run_room("collect", "127.0.0.75", "--port", "28731", "--out", out, "--record", record,
                                       cwd=d)
        self.assertEqual(status, 0, stdout + err)
        state = next(events)
        self.assertEqual(next(t["state"] for t in state["tiles"] if t["number"] == "2024002"), "handed_in")
        download = get("127.0.0.71", "/receipts.csv")
        head, body = download.split(b"\r\n\r\n", 1)
        self.assertIn(b'Content-Disposition: attachment; filename="receipts.csv"', head)
        with open(os.path.join(out, "receipts.csv"), "rb") as f:
            self.assertEqual(body, f.read())

    @staticmethod
    def events(sock):
        """The response head, then each event's data as JSON."""
        buffer = b""
        while b"\r\n\r\n" not in buffer:
            buffer += sock.recv(1 << 16)
        head, buffer = buffer.split(b"\r\n\r\n", 1)
        yield head
        while True:
            while b"\n\n" not in buffer:
                piece = sock.recv(1 << 16)
                if not piece:
                    return
                buffer += piece
            event, buffer = buffer.split(b"\n\n", 1)
            data = [line[5:].strip() for line in event.split(b"\n") if line.startswith(b"data:")]
            if data:
                yield json.loads(b"".join(data))


class RoomStateTest(unittest.TestCase):
    """What a tile shows for what the record holds, at a given moment."""

    def test_states(self):
        sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "examroom"))
        import room_view
        start, end = 1000.0, 1061.0

        def e(kind, verdict="sent", at=900.0, examinee="1"):
            return {"kind": kind, "verdict": verdict, "at": at, "examinee": examinee, "address": "10.0.0.5"}

        def h(verdict, entries=3):
            return {"verdict": verdict, "examinee": "1", "bytes": 2000000, "entries": entries, "sha256": "ab" * 32,
                    "command": "collect", "at": 1100.0}
        login, refused = e("login", "accepted"), e("login", "refused")
        road = [login, e("photo"), e("rules"), e("schedule")]
        started, ended = e("start", "received", 1000.4), e("end", "received", 1061.3)
        for what, events, handins, now, state, detail in [
                ("nobody", [], [], 500, "absent", ""),
                ("refused twice", [refused, refused], [], 500, "problem", "登录被拒 2 次"),
                ("refused, then in", [refused, login], [], 500, "logged_in", ""),
                ("photo shown", road[:2], [], 500, "logged_in", "正在核对信息"),
                ("rules read", road[:3], [], 500, "confirmed", "正在阅读考场规则"),
                ("schedule too", road, [], 500, "waiting", "已收到考场规则和考试时间"),
                ("no start report 29 s after", road, [], start + 29, "waiting", "已收到考场规则和考试时间"),
                ("no start report 31 s after", road, [], start + 31, "problem", "开考 30 秒后仍无开考报告"),
                ("started", road + [started], [], 1030, "started", "开考报告 " + room_view.clock(1000.4)),
                ("no end report 31 s after", road + [started], [], end + 31, "problem", "结束 30 秒后仍无结束报告"),
                ("ended", road + [started, ended], [], end + 100, "ended", "结束报告 " + room_view.clock(1061.3)),
                ("handed in", road + [started, ended], [h("verified")], end + 100, "handed_in",
                 "2.0 MB · 3 个文件 · SHA-256 abababababab…"),
                ("finished without an end report", road + [started], [h("verified")], end + 100, "handed_in", None),
                ("damaged", road + [started, ended], [h("damaged")], end + 100, "problem", "答卷损坏"),
                ("empty", road + [started, ended], [h("empty", 0)], end + 100, "problem", "答卷为空"),
                ("incomplete", road + [started, ended], [h("incomplete")], end + 100, "problem", "答卷不完整"),
                ("silent", road + [started, ended], [h("silent")], end + 100, "problem", "未收到答卷"),
                ("verified, then damaged", road + [started, ended], [h("verified"), h("damaged")], end + 100,
                 "problem", "答卷损坏"),
                ("damaged, then verified", road + [started, ended], [h("damaged"), h("verified")], end + 100,
                 "handed_in", None)]:
            with self.subTest(what):
                room = room_view.room_state([("1", "张三"), ("2", "李四")], events, handins, start, end, now)
                tile = room["tiles"][0]
                self.assertEqual(tile["state"], state)
                if detail is not None:
                    self.assertTrue(tile["detail"].startswith(detail), tile["detail"])
                self.assertEqual(room["tiles"][1]["state"], "absent")
                self.assertEqual(room["counts"], {s: (s == state) + (s == "absent") for s in room_view.STATES})
        unknown = room_view.room_state([("1", "张三")], [e("login", "refused", examinee=None)], [], None, None, 0)
        self.assertEqual((unknown["unknown_logins"], unknown["tiles"][0]["state"]), (1, "absent"))


if __name__ == "__main__":
    unittest.main()
