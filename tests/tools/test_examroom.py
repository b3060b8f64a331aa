#!/usr/bin/env python3
"""Tests of examroom, the exam-room simulator, through its command line and real loopback sockets.

The program under test is the launcher named by $EXAMROOM (CTest sets it to the one in the build
folder) or else tools/examroom/examroom.py run by this Python. Each test server listens on its own
loopback address 127.0.0.x so that the tests do not trip over each other's fixed ports. Archives
are checked with Python's zipfile and Info-ZIP's unzip -t, never with examroom's own reader.
Every wait has a watchdog: a hang fails the test instead of stalling the suite.
"""
import io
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
                        "--minutes", "90", "--folder", "/tmp/exam/")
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
            # Each request gets its own reply; a refusal leaves the connection open for the retry.
            for number, idcard, reply in [
                    ("2024001", "110101199001011235", b"loginfg0"),  # wrong ID-card number
                    ("2024009", "110101199001011234", b"loginfg0"),  # unknown examinee
                    ("2024002", "110101199001011234", b"loginfg0"),  # another examinee's card
                    ("", "", b"loginfg0"),                           # the empty request fgfg
                    ("2024001", "110101199001011234", b"loginfg1"),  # the retry succeeds
                    ("甲2024003", "110101200003033333", b"loginfg1"),  # GBK number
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
            self.assertEqual(self.login(sock, "2024001", "110101199001011234", ident), b"loginfg1")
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
            self.assertEqual(self.login(sock, "2024001", "110101199001011234", ident), b"loginfg1")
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
            f.write("2024001,110101199001011234,张三,\n")  # no header row: the first cell is data
        with open(rules, "w", encoding="utf-8") as f:
            f.write("rules")
        base = ["--roster", roster, "--rules", rules]
        for host, options, expected, sig in [
                ("127.0.0.3", ["--start", "2026-12-12 14:00:00", "--minutes", "45", "--folder", "/tmp/exam/"],
                 b"2026-12-12 14:00:00fg45fg/tmp/exam/", signal.SIGTERM),
                ("127.0.0.4", ["--schedule-raw", "2024-06-01 09:00:00fg1fgD:\\考试\\fgextra"],
                 "2024-06-01 09:00:00fg1fgD:\\考试\\fgextra".encode("gbk"), signal.SIGINT)]:
            with self.subTest(host=host):
                room = Room("serve", "--host", host, *base, *options)
                try:
                    room.wait_for(r" serve ready on ")
                    with connect(host, SCHEDULE) as sock:
                        self.assertEqual(sock.recv(200), expected)
                    with connect(host, LOGIN) as sock:  # the headerless roster's first row counts
                        ident = sock.recv(100)[4:]
                        sock.sendall(b"2024001fg110101199001011234fg" + ident)
                        self.assertEqual(sock.recv(100), b"loginfg1")
                        self.assertEqual(room.stop(sig), 0)  # with a client still connected
                finally:
                    room.stop()
                self.assertRegex(room.log(), r" serve stopping on %s\n" % sig.name)
                self.assertRegex(room.log(), r" serve stopped$")
                self.assertNotRegex(room.log(), r" login \S+ id=\d+ closed by client")  # it was still open


class StartUpFailureTest(unittest.TestCase):
    def test_start_up_failures_give_one_line_and_a_nonzero_status(self):
        d = tempfile.mkdtemp(prefix="examroom-fail-")
        self.addCleanup(shutil.rmtree, d, True)
        roster, rules = os.path.join(d, "roster.csv"), os.path.join(d, "rules.txt")
        with open(roster, "w", encoding="utf-8") as f:
            f.write("number,idcard,name,photo\n2024001,1,A,\n")
        with open(rules, "w", encoding="utf-8") as f:
            f.write("rules")
        schedule = ["--start", "+1m", "--minutes", "10", "--folder", "/tmp/exam/"]
        taken = socket.socket()
        taken.bind(("127.0.0.5", SCHEDULE))
        taken.listen()
        self.addCleanup(taken.close)
        taken_paper = socket.socket()
        taken_paper.bind(("127.0.0.5", PAPER))
        taken_paper.listen()
        self.addCleanup(taken_paper.close)
        paper_zip = os.path.join(d, "paper.zip")
        with open(paper_zip, "wb") as f:
            f.write(make_zip([("a.txt", b"a")]))
        in_use = r"cannot listen on 127\.0\.0\.5 port %d \(%s service\): the port is already in use"
        for what, args, message in [
                ("port taken", ["serve", "--host", "127.0.0.5", "--roster", roster, "--rules", rules] + schedule,
                 in_use % (SCHEDULE, "schedule")),
                ("roster missing", ["serve", "--host", "127.0.0.5", "--roster", os.path.join(d, "none.csv"),
                                    "--rules", rules] + schedule, r"roster file not found: .*none\.csv"),
                ("rules missing", ["serve", "--host", "127.0.0.5", "--roster", roster,
                                   "--rules", os.path.join(d, "none.txt")] + schedule,
                 r"rules file not found: .*none\.txt"),
                ("bad start", ["serve", "--host", "127.0.0.5", "--roster", roster, "--rules", rules,
                               "--start", "tomorrow", "--minutes", "10", "--folder", "/tmp/exam/"],
                 r"--start 'tomorrow'"),
                ("paper missing", ["paper", "--host", "127.0.0.5", os.path.join(d, "none.zip")],
                 r"paper not found: .*none\.zip"),
                ("paper port taken", ["paper", "--host", "127.0.0.5", paper_zip],
                 in_use % (PAPER, "paper")),
                ("hosts file missing", ["collect", "--hosts-file", os.path.join(d, "none.txt")],
                 r"cannot read hosts file .*none\.txt")]:
            with self.subTest(what):
                status, out, err = run_room(*args)
                self.assertNotEqual(status, 0)
                self.assertEqual(len(err.strip().splitlines()), 1, err)
                self.assertRegex(err, r"^examroom \w+: " + message)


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
            if len(cells) >= 5 and cells[3] in ("verified", "refused", "silent", "incomplete", "damaged"):
                rows[cells[0]] = {"bytes": int(cells[1]), "entries": cells[2], "status": cells[3]}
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
                                    "--hosts-file", hosts_file, "--out", out_dir, "--timeout", "2")
        self.assertEqual(status, 1, out + err)
        rows = self.table(out)
        expected = {"127.0.0.10": ("verified", len(good)), "127.0.0.11:18730": ("verified", len(nested)),
                    "127.0.0.12": ("silent", 0), "127.0.0.13": ("incomplete", len(good) // 2),
                    "127.0.0.14": ("damaged", len(corrupt)), "127.0.0.15": ("refused", 0)}
        self.assertEqual({h: (r["status"], r["bytes"]) for h, r in rows.items()}, expected, out)
        self.assertEqual(rows["127.0.0.10"]["entries"], "2")
        saved = sorted(os.listdir(out_dir))
        self.assertEqual(saved, ["127.0.0.10.zip", "127.0.0.11_18730.zip", "127.0.0.13.zip.part",
                                 "127.0.0.14.zip.part"])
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
                                    "--timeout", "5")
        self.assertEqual(status, 0, out + err)
        self.assertEqual({h: r["status"] for h, r in self.table(out).items()},
                         {"127.0.0.16": "verified", "127.0.0.17:18799": "verified"})
        for name, data in [("127.0.0.16.zip", answers[0]), ("127.0.0.17_18799.zip", answers[1])]:
            with open(os.path.join(out_dir, name), "rb") as f:
                self.assertEqual(f.read(), data)


if __name__ == "__main__":
    unittest.main()
