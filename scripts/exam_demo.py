#!/usr/bin/env python3
"""One whole exam from the examinee's seat, end to end, with the real client and the real exam room.

    python3 scripts/exam_demo.py [--out DIR] [--test | --interactive] [options]

What it does:
  * makes a work folder in DIR/work: a roster of demo examinees with their photos, the rules, a
    paper folder, config.ini;
  * starts the exam room on loopback (`examroom serve` with a start time a little ahead, and
    `examroom paper` serving the paper folder), then examclient on an X display;
  * logs in with real X input (xdotool): examinee number, ID-card number, 登录, 信息正确, the tick
    under the rules, 确定, 开始考试, with a picture of the screen at each step;
  * during the exam writes an answer into the paper folder, waits for the end, fetches the answer
    archive with `examroom collect` (and, with --test, again with `examroom finish`), and checks it
    with Info-ZIP unzip and Python's zipfile against the files that should be in it.

Modes:
  default        the demonstration: own Xvfb when there is no $DISPLAY (or with --xvfb)
  --test         the end-to-end test: always its own Xvfb, stricter checks, a 24 MB answer file
  --interactive  on your own $DISPLAY: prints the roster and leaves the input to you; collects at
                 the end all the same

--client and --examroom name the programs (the build's by default; /usr/bin/examclient and
/usr/bin/examroom for the installed packages). With --system-folders the client reads the
config.ini of its system folder (/etc/examclient) and writes its log where it chooses
(/var/log/examclient when it may), as on an exam computer, instead of the run's own folders.

Every wait has a time-out; every process started here is ended on every way out. Exit status 0
only when everything was verified, 1 when something failed, 2 for wrong arguments.
"""
import argparse
import csv
import ctypes
import datetime
import hashlib
import os
import re
import select
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

# The fixed ports: the exam room's services (login, notice, schedule, paper, photo, start and end
# reports) and the client's own two for the invigilator (collect, finish).
ROOM_PORTS = (19730, 19731, 19732, 19733, 19734, 19735, 19736)
CLIENT_PORTS = (18730, 18731)

# Window sizes and the places inside them that are clicked (window-relative pixels).
LOGIN_SIZE = CONFIRM_SIZE = (1000, 400)
NOTICE_SIZE = (996, 711)
CONSOLE_SIZE = (525, 185)
# Seconds the test needs between the console's opening and the start: the paper, the listeners,
# a picture and the waiting lock.
WAITING_CHECKS = 8
PANEL = (492, 80)  # the panel of the login and confirmation windows


def in_panel(x, y, w, h):
    """The centre of a control of the panel, relative to its window."""
    return PANEL[0] + x + w // 2, PANEL[1] + y + h // 2


NUMBER_BOX = in_panel(172, 64, 200, 20)
IDCARD_BOX = in_panel(172, 111, 200, 20)
LOGIN_BUTTON = in_panel(212, 160, 118, 39)
RIGHT_DATA_BUTTON = in_panel(232, 168, 72, 24)   # 信息正确
START_EXAM_BUTTON = in_panel(336, 168, 72, 24)   # 开始考试
AGREEMENT_TICK = (599 + 8, 622 + 8)              # the check box, near its left end
NOTICE_OK_BUTTON = (808 + 52, 616 + 11)          # 确定

EXAMINEES = [
    # number, ID-card number, name, background of the photo
    ("2026010001", "110101200001011234", "张三", "#cfe0f2"),
    ("2026010002", "310101200102023456", "李四", "#e6dcc8"),
    ("2026010003", "440101199912127890", "王五", "#d5ead2"),
]

RULES = """考场规则

一、考生须在考试开始前进入考场，按指定座位就座，并将身份证放在桌面右上角，以便监考员核对。
二、考试开始前，键盘和鼠标处于锁定状态，请勿进行任何操作，耐心等待开始指令。
三、考试开始后，试题自动展开到考题文件夹中。请将答案保存在该文件夹内，不要改动文件夹的位置和名称。
四、考试期间不得交谈、不得传递物品，不得使用任何通讯工具，不得打开与考试无关的程序。
五、计算机出现故障时，请举手示意，由监考员处理，不得自行重启计算机。
六、考试时间到，系统自动锁定键盘和鼠标并收取答卷，请停止一切操作，等待收卷完成后有序离场。

违反以上规定者，按考试违纪处理。
"""

PAPER_FILES = {
    "试题.txt": """程序设计基础 上机考试试题

第一题（30分）：编写程序，输入一个正整数 n，输出 1 到 n 之间所有素数的和。
第二题（30分）：读取“附件/成绩.csv”，按总分从高到低排序后输出前三名的姓名。
第三题（40分）：说明“附件/图表/示意图.png”所示流程的作用，并写出对应的程序。

请将答案写入考题文件夹中的“答卷.txt”。
""",
    "答题说明.txt": """答题说明：
1. 所有答案均保存在本文件夹内，文件名不限，但不得删除原有文件。
2. 考试结束时系统自动收卷，未保存的内容不计分。
""",
    "附件/成绩.csv": """姓名,语文,数学,英语
赵一,88,92,79
钱二,75,98,86
孙三,93,81,90
李四,67,73,88
""",
}
PAPER_PICTURE = "附件/图表/示意图.png"

ANSWER_FILE = "答卷.txt"
ANSWER_TEXT = """第一题：
n = int(input())
print(sum(k for k in range(2, n + 1) if all(k % d for d in range(2, int(k ** 0.5) + 1))))

第二题：按总分排序，前三名依次为孙三、钱二、赵一。

第三题：该流程读入数据、逐项判断并累加，最后输出结果。
"""
BIG_ANSWER_FILE = "answer-big.bin"
BIG_ANSWER_SIZE = 24 * 1024 * 1024

SCREENSHOTS = [
    "01-login", "02-login-typed", "03-confirm", "04-notice", "05-notice-ticked",
    "06-console-waiting", "07-console-countdown", "08-console-end",
]


class Failure(Exception):
    """Something the run needed did not happen: one line for the summary."""


def say(*parts):
    print("[exam_demo %s]" % time.strftime("%H:%M:%S"), *parts, flush=True)


def wait_for(what, timeout, probe, interval=0.1, alive=None):
    """Polls `probe` until it returns something true and returns that; a Failure after `timeout`
    seconds. `alive` is called at each round and raises when a process the wait needs has died."""
    deadline = time.monotonic() + timeout
    while True:
        result = probe()
        if result:
            return result
        if alive:
            alive()
        if time.monotonic() >= deadline:
            raise Failure("timed out after %.0f s waiting for %s" % (timeout, what))
        time.sleep(interval)


def run(command, timeout, check=True, **kwargs):
    """A short helper program, with a time-out so a hang fails instead of stalling."""
    try:
        result = subprocess.run(command, timeout=timeout, capture_output=True, **kwargs)
    except subprocess.TimeoutExpired:
        raise Failure("%s did not finish within %d s" % (command[0], timeout))
    except FileNotFoundError:
        raise Failure("%s is not installed (bash scripts/setup.sh installs it)" % command[0])
    if check and result.returncode != 0:
        raise Failure("%s failed (exit %d): %s" % (" ".join(map(str, command[:3])), result.returncode,
                                                   result.stderr.decode(errors="replace").strip()[-500:]))
    return result


def _die_with_parent():
    # Runs in the child before exec: if this driver is killed outright (a CTest time-out sends
    # SIGKILL), the kernel sends the child SIGTERM, so nothing outlives the run.
    os.setsid()
    try:
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except Exception:
        pass


class Processes:
    """The long-running children of this run, ended in reverse order of their start."""

    def __init__(self):
        self.children = []  # (name, Popen, log file object or None)

    def start(self, name, command, log_path=None, **kwargs):
        log = open(log_path, "wb") if log_path else subprocess.DEVNULL
        try:
            process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log,
                                       stderr=subprocess.STDOUT if log_path else subprocess.DEVNULL,
                                       preexec_fn=_die_with_parent, **kwargs)
        except FileNotFoundError:
            raise Failure("cannot start %s: %s not found" % (name, command[0]))
        self.children.append((name, process, log if log_path else None))
        return process

    def pid(self, name):
        return next(process.pid for child, process, _ in self.children if child == name)

    def check(self, name):
        for child, process, _ in self.children:
            if child == name and process.poll() is not None:
                raise Failure("%s ended unexpectedly (exit status %s)" % (name, process.returncode))

    def stop(self, name=None):
        for entry in reversed(list(self.children)):
            child, process, log = entry
            if name and child != name:
                continue
            if process.poll() is None:
                try:
                    os.killpg(process.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    try:
                        os.killpg(process.pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                    try:
                        process.wait(timeout=10)
                    except subprocess.TimeoutExpired:
                        say("warning: %s (pid %d) did not end" % (child, process.pid))
            if log:
                log.close()
            self.children.remove(entry)


def busy_ports(ports):
    """The ports of `ports` that some program listens on (or otherwise holds) on loopback."""
    busy = []
    for port in ports:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        # As the client and the exam room bind: connections lingering in TIME_WAIT do not count.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
            s.listen(1)
        except OSError:
            busy.append(port)
        finally:
            s.close()
    return busy


def listening_ports(pid):
    """The TCP ports a process listens on, from /proc (the tables of its own network namespace)."""
    inodes = set()
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                link = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue
            if link.startswith("socket:["):
                inodes.add(link[8:-1])
    except OSError:
        return set()
    ports = set()
    for table in ("/proc/%d/net/tcp" % pid, "/proc/%d/net/tcp6" % pid):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            if len(fields) > 9 and fields[3] == "0A" and fields[9] in inodes:  # 0A: LISTEN
                ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return ports


def wineservers_of_this_namespace():
    """The pids of the wineservers in this process's network namespace: under Wine the sockets of
    a Windows program are the wineserver's, not its own."""
    own = os.readlink("/proc/self/ns/net")
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/comm" % entry) as f:
                if not f.read().strip().startswith("wineserver"):
                    continue
            if os.readlink("/proc/%s/ns/net" % entry) == own:
                pids.append(int(entry))
        except OSError:
            continue
    return pids


def start_xvfb(processes, log_path):
    """Xvfb on a display number it picks itself; returns ":N" once the server is ready."""
    read_end, write_end = os.pipe()
    try:
        processes.start("Xvfb", ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24",
                                 "-nolisten", "tcp"], log_path, pass_fds=(write_end,))
    finally:
        os.close(write_end)
    try:
        data = b""
        deadline = time.monotonic() + 30
        while not data.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([read_end], [], [], left)[0]:
                raise Failure("Xvfb did not report its display within 30 s")
            chunk = os.read(read_end, 64)
            if not chunk:
                raise Failure("Xvfb ended before it was ready (see %s)" % log_path)
            data += chunk
    finally:
        os.close(read_end)
    return ":" + data.decode().strip()


class XProbe:
    """Asks the X server whether another client holds the keyboard and pointer grabbed: a grab of
    our own is tried and let go at once."""

    def __init__(self, display):
        self.display = display.encode()
        self.x = ctypes.CDLL("libX11.so.6")
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x.XGrabKeyboard.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                         ctypes.c_int, ctypes.c_ulong]
        self.x.XGrabPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_uint,
                                        ctypes.c_int, ctypes.c_int, ctypes.c_ulong, ctypes.c_ulong,
                                        ctypes.c_ulong]
        for name in ("XUngrabKeyboard", "XUngrabPointer"):
            getattr(self.x, name).argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x.XCloseDisplay.argtypes = [ctypes.c_void_p]

    def locked(self):
        """(keyboard grabbed by someone else, pointer grabbed by someone else)."""
        display = self.x.XOpenDisplay(self.display)
        if not display:
            raise Failure("cannot open X display %s for the lock check" % self.display.decode())
        try:
            root = self.x.XDefaultRootWindow(display)
            keyboard = self.x.XGrabKeyboard(display, root, 0, 1, 1, 0)
            pointer = self.x.XGrabPointer(display, root, 0, 0, 1, 1, 0, 0, 0)
            self.x.XUngrabKeyboard(display, 0)
            self.x.XUngrabPointer(display, 0)
            self.x.XSync(display, 0)
        finally:
            self.x.XCloseDisplay(display)
        # 0 GrabSuccess, 1 AlreadyGrabbed, 3 GrabNotViewable, 4 GrabFrozen
        return keyboard == 1, pointer == 1


class Screen:
    """The X display: finding the client's windows, real input, pictures."""

    def __init__(self, display, env, shots_dir, pid):
        self.display, self.env, self.shots_dir, self.pid = display, env, shots_dir, pid
        self.shots = []

    def xdotool(self, *args, check=True):
        return run(["xdotool", *map(str, args)], 15, check=check, env=self.env)

    def visible_windows(self):
        """{window id: (x, y, width, height)} of the client's mapped windows."""
        found = self.xdotool("search", "--onlyvisible", "--pid", self.pid, check=False)
        windows = {}
        for wid in found.stdout.decode().split():
            geometry = self.xdotool("getwindowgeometry", "--shell", wid, check=False)
            values = dict(line.split("=", 1) for line in geometry.stdout.decode().split() if "=" in line)
            try:
                windows[wid] = tuple(int(values[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))
            except (KeyError, ValueError):
                continue
        return windows

    def window_of_size(self, size, other_than=None):
        for wid, (x, y, w, h) in self.visible_windows().items():
            if (w, h) == size and wid != other_than:
                return wid, (x, y, w, h)
        return None

    def click(self, geometry, at, what):
        x, y = geometry[0] + at[0], geometry[1] + at[1]
        say("click %s at %d,%d" % (what, x, y))
        self.xdotool("mousemove", x, y)
        time.sleep(0.2)
        self.xdotool("click", "1")
        time.sleep(0.2)

    def type(self, text):
        self.xdotool("type", "--delay", "60", text)

    def shoot(self, name, geometry=None, settle=0.8):
        """The whole screen as NAME.png and, given its geometry, the window alone as NAME-window.png.
        A screen without a pictures folder only waits the same time."""
        time.sleep(settle)
        if self.shots_dir is None:
            return
        screen = self.shots_dir / (name + ".png")
        run(["import", "-window", "root", str(screen)], 30, env=self.env)
        self.shots.append(screen)
        if geometry:
            x, y, w, h = geometry
            window = self.shots_dir / (name + "-window.png")
            run(["convert", str(screen), "-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage", str(window)], 30)
            self.shots.append(window)
        say("picture %s" % screen.name)


# ----------------------------------------------------------------------------------------------
# The work folder


def gbk_path_ok(path):
    text = str(path)
    try:
        text.encode("gbk")
    except UnicodeEncodeError:
        return False
    # The schedule message separates its fields with the letters fg.
    return "fg" not in text


def draw_photo(path, background):
    run(["convert", "-size", "240x312", "xc:" + background,
         "-fill", "#2b4f7e", "-draw", "ellipse 120,335 118,100 180,360",
         "-fill", "#f2cba8", "-draw", "rectangle 102,190 138,250",
         "-fill", "#f2cba8", "-draw", "ellipse 120,140 64,80 0,360",
         "-fill", "#2a2a2a", "-draw", "ellipse 120,100 68,50 180,360",
         "-fill", "#2a2a2a", "-draw", "circle 96,140 96,147", "-draw", "circle 144,140 144,147",
         "-fill", "#d99a80", "-draw", "ellipse 120,165 6,9 0,360",
         "-fill", "none", "-stroke", "#a0463a", "-strokewidth", "4",
         "-draw", "arc 98,172 142,198 20,160",
         "-quality", "90", "jpg:" + str(path)], 30)


def make_work_folder(work, exam_prefix):
    """Roster, photos, rules, paper folder and config.ini; returns the paper folder."""
    if work.exists():
        shutil.rmtree(work)
    (work / "photos").mkdir(parents=True)
    with open(work / "roster.csv", "w", encoding="utf-8", newline="") as f:
        writer = csv.writer(f)
        writer.writerow(["考生号", "身份证号", "姓名", "照片"])
        for number, idcard, name, background in EXAMINEES:
            photo = Path("photos") / (number + ".jpg")
            draw_photo(work / photo, background)
            writer.writerow([number, idcard, name, str(photo)])
    (work / "rules.txt").write_text(RULES, encoding="utf-8")
    paper = work / "paper"
    for name, text in PAPER_FILES.items():
        (paper / name).parent.mkdir(parents=True, exist_ok=True)
        (paper / name).write_text(text, encoding="utf-8")
    (paper / PAPER_PICTURE).parent.mkdir(parents=True, exist_ok=True)
    run(["convert", "-size", "320x200", "xc:white", "-fill", "none", "-stroke", "black", "-strokewidth", "2",
         "-draw", "rectangle 20,80 100,120", "-draw", "rectangle 130,80 210,120",
         "-draw", "rectangle 240,80 300,120", "-draw", "line 100,100 130,100", "-draw", "line 210,100 240,100",
         "png:" + str(paper / PAPER_PICTURE)], 30)
    config = work / "config"
    config.mkdir()
    (config / "config.ini").write_text("[Server]\nIP=127.0.0.1\n", encoding="ascii")
    if exam_prefix.exists():
        shutil.rmtree(exam_prefix)
    exam_prefix.mkdir(parents=True)
    return paper


def tree(folder):
    """{relative path (text): (size, sha256)} of the files under a folder; names are file system bytes."""
    files = {}
    root = os.fsencode(folder)
    for here, dirs, names in os.walk(root):
        for name in names:
            full = os.path.join(here, name)
            relative = os.path.relpath(full, root)
            files[os.fsdecode(relative)] = digest_file(full)
    return files


def digest_file(path):
    h = hashlib.sha256()
    size = 0
    with open(path, "rb") as f:
        while True:
            block = f.read(1 << 20)
            if not block:
                break
            size += len(block)
            h.update(block)
    return size, h.hexdigest()


def entry_name(info):
    """An archive entry's name as text: UTF-8 when flagged so, else GBK as the client writes it."""
    if info.flag_bits & 0x800:
        return info.filename
    return info.filename.encode("cp437").decode("gbk")


def compare(what, found, expected):
    if found == expected:
        return
    missing = sorted(set(expected) - set(found))
    extra = sorted(set(found) - set(expected))
    differ = sorted(k for k in set(found) & set(expected) if found[k] != expected[k])
    raise Failure("%s: missing %s, unexpected %s, different content %s" % (what, missing, extra, differ))


def check_archive(archive, expected, scratch):
    """Info-ZIP's test, Python's zipfile and Info-ZIP's extraction all see exactly `expected`."""
    if not archive.is_file():
        raise Failure("no archive at %s" % archive)
    result = run(["unzip", "-t", str(archive)], 120, check=False)
    output = result.stdout.decode("gbk", errors="replace")
    if result.returncode != 0 or "No errors detected" not in output:
        raise Failure("unzip -t %s failed (exit %d): %s" % (archive, result.returncode, output.strip()[-500:]))

    with zipfile.ZipFile(archive) as z:
        bad = z.testzip()
        if bad:
            raise Failure("zipfile: entry %s of %s fails its CRC" % (bad, archive))
        listed = {}
        for info in z.infolist():
            if info.is_dir():
                continue
            h = hashlib.sha256()
            with z.open(info) as f:
                for block in iter(lambda: f.read(1 << 20), b""):
                    h.update(block)
            listed[entry_name(info)] = (info.file_size, h.hexdigest())
    compare("zipfile's reading of %s" % archive.name, listed, expected)

    target = Path(tempfile.mkdtemp(prefix="unzipped-", dir=scratch))
    try:
        run(["unzip", "-qq", "-o", str(archive), "-d", str(target)], 120)
        unpacked = {}
        for name, value in tree(target).items():
            # Info-ZIP writes the stored name bytes as they are; they are GBK.
            unpacked[os.fsencode(name).decode("gbk", errors="replace")] = value
        compare("unzip's extraction of %s" % archive.name, unpacked, expected)
    finally:
        shutil.rmtree(target, ignore_errors=True)
    return len(listed)


def unzip_listing(archive):
    result = run(["unzip", "-l", str(archive)], 60, check=False)
    return result.stdout.decode("gbk", errors="replace")


# ----------------------------------------------------------------------------------------------
# The exam


class ServeLog:
    def __init__(self, path):
        self.path = path

    def text(self):
        try:
            return self.path.read_text(encoding="utf-8", errors="replace")
        except FileNotFoundError:
            return ""

    def find(self, pattern):
        return re.search(pattern, self.text(), re.M)

    def tail(self, lines=15):
        return "\n".join("    " + line for line in self.text().splitlines()[-lines:])


class Exam:
    # The client's address and port as examroom's log shows them: any, while there is one client.
    peer = r"\S+"
    # The Windows client under Wine (--wine); the rehearsal's seats, which make their own, are not.
    wine = False

    def __init__(self, args):
        self.args = args
        self.wine = bool(getattr(args, "wine", False))
        self.mode = "test" if args.test else "interactive" if args.interactive else "demo"
        self.out = Path(args.out).resolve()
        self.build = Path(args.build_dir).resolve() if args.build_dir else ROOT / "build"
        self.client = Path(args.client).resolve() if args.client else self.build / "src/app/examclient"
        examroom = getattr(args, "examroom", None)  # the fault test's rooms give no such option
        self.examroom = (shlex.split(examroom) if examroom
                         else [sys.executable, str(ROOT / "tools/examroom/examroom.py")])
        self.lead = args.lead if args.lead else {"test": 45, "demo": 30, "interactive": 150}[self.mode]
        self.minutes = args.minutes
        self.processes = Processes()
        self.number, self.idcard, self.name, _ = EXAMINEES[0]
        self.results = []  # (what, detail) lines of the summary

    # -- set-up -------------------------------------------------------------------------------

    def prepare(self):
        if not self.client.is_file():
            raise Failure("no examclient at %s: build it first (cmake --build build --target examclient)"
                          % self.client)
        for sub in ("work", "collected", "finished", "logs", "screenshots", "tmp", "client-log"):
            shutil.rmtree(self.out / sub, ignore_errors=True)
        self.logs = self.out / "logs"
        self.shots_dir = self.out / "screenshots"
        self.logs.mkdir(parents=True)
        self.shots_dir.mkdir()
        self.work = self.out / "work"
        self.temp = self.out / "tmp"  # scratch of this run, removed at its end
        self.temp.mkdir()
        # The folder the exam room names for the examinee's files: absolute, ending in "/", and
        # expressible in the texts of the system. Where the output folder's path is not, the
        # examinee's files go to a folder of their own in the system's temporary folder.
        exam_dir = self.work / "exam"
        self.exam_elsewhere = None
        for _ in range(20):
            if gbk_path_ok(exam_dir):
                break
            if self.exam_elsewhere:
                shutil.rmtree(self.exam_elsewhere)
            self.exam_elsewhere = Path(tempfile.mkdtemp(prefix="exam-"))
            exam_dir = self.exam_elsewhere / "exam"
        else:
            raise Failure("found no folder for the examinee's files whose path is GBK text without "
                          "the letters fg; set TMPDIR to one")
        self.exam_prefix = str(exam_dir) + "/"
        self.paper = make_work_folder(self.work, exam_dir)
        self.paper_zip = Path(self.exam_prefix + self.number + ".zip")
        self.paper_dir = Path(self.exam_prefix + self.number)
        self.answer_zip = Path(self.exam_prefix + self.number + "rezip.zip")
        runtime = self.temp / "runtime"
        runtime.mkdir(mode=0o700)
        self.env = dict(os.environ)
        self.env.update(QT_QPA_PLATFORM="xcb", XDG_RUNTIME_DIR=str(runtime),
                        QT_LOGGING_RULES="qt.qpa.*=false", PYTHONDONTWRITEBYTECODE="1")
        if getattr(self.args, "system_folders", False):
            # As on an exam computer: nothing moves the client's folders, and its log is found
            # where the client says it wrote it.
            for name in ("EXAMCLIENT_CONFIG_DIR", "EXAMCLIENT_LOG_DIR"):
                self.env.pop(name, None)
            self.client_log_dir = None
        else:
            # The client's own log file (one per run) is kept with the demonstration's output.
            self.client_log_dir = self.out / "client-log"
            self.env.update(EXAMCLIENT_CONFIG_DIR=str(self.work / "config"),
                            EXAMCLIENT_LOG_DIR=str(self.client_log_dir))

    def start_display(self):
        own = self.mode == "test" or (self.mode == "demo" and (self.args.xvfb or not os.environ.get("DISPLAY")))
        if self.mode == "interactive" and not os.environ.get("DISPLAY"):
            raise Failure("--interactive needs a desktop: $DISPLAY is not set")
        if own:
            self.env["DISPLAY"] = start_xvfb(self.processes, self.logs / "xvfb.log")
            say("Xvfb ready on display %s (1280x1024x24)" % self.env["DISPLAY"])
        else:
            say("using your display %s" % self.env["DISPLAY"])
            if self.mode == "demo":
                say("the pointer and keyboard will be moved by this script, and locked by the client "
                    "while it waits for the start and after the end; --xvfb runs it on a virtual screen")

    def claim_ports(self):
        # The ports are shared by every exam client and exam room on this machine: another test run
        # or a client left over would answer in place of ours.
        try:
            wait_for("the exam ports to be free", 60, lambda: not busy_ports(ROOM_PORTS + CLIENT_PORTS),
                     interval=1)
        except Failure:
            raise Failure("ports %s are in use by another program (another exam client, exam room or "
                          "test run?)" % ", ".join(map(str, busy_ports(ROOM_PORTS + CLIENT_PORTS))))

    def foreign_connections(self):
        """A note when programs other than our client used the exam room during the run."""
        if not getattr(self, "serve_log", None):
            return None
        logins = len(re.findall(r"login \S+ connected, greeting", self.serve_log.text()))
        papers = len(re.findall(r"paper \S+ connected, sending", self.paper_log.text()))
        if logins <= 1 and papers <= 1:
            return None
        return ("other programs used the exam room during the run (%d login and %d paper connections "
                "where the client makes one each): the fixed ports are shared, run this alone"
                % (logins, papers))

    def start_room(self):
        start = datetime.datetime.now().replace(microsecond=0) + datetime.timedelta(seconds=self.lead)
        self.start_time = start
        self.end_time = start + datetime.timedelta(seconds=self.minutes * 60 + 1)
        self.serve_log = ServeLog(self.logs / "serve.log")
        self.paper_log = ServeLog(self.logs / "paper.log")
        self.processes.start("examroom serve", self.examroom + [
            "serve", "--roster", str(self.work / "roster.csv"), "--rules", str(self.work / "rules.txt"),
            "--start", start.strftime("%Y-%m-%d %H:%M:%S"), "--minutes", str(self.minutes),
            "--folder", self.exam_prefix], self.serve_log.path, cwd=str(self.work), env=self.env)
        self.processes.start("examroom paper", self.examroom + ["paper", str(self.paper)],
                             self.paper_log.path, cwd=str(self.work), env=self.env)
        wait_for("examroom serve to listen", 20, lambda: self.serve_log.find(r"serve ready on"),
                 alive=lambda: self.processes.check("examroom serve"))
        wait_for("examroom paper to listen", 20, lambda: self.paper_log.find(r"paper .*ready on"),
                 alive=lambda: self.processes.check("examroom paper"))
        say("exam room ready: start %s, %d minute(s), folder %s" % (
            start.strftime("%H:%M:%S"), self.minutes, self.exam_prefix))

    def start_client(self):
        self.client_log = self.logs / "examclient.log"
        command = [str(self.client)]
        if self.wine:
            # In the Chinese locale, with the caller's prefix (WINEPREFIX), as the tests run it.
            command = [str(ROOT / "tests/win32/wine-run.sh"), str(self.client)]
        process = self.processes.start("examclient", command, self.client_log,
                                       cwd=str(self.work), env=self.env)
        self.screen = Screen(self.env["DISPLAY"], self.env, self.shots_dir, process.pid)

    def client_alive(self):
        self.processes.check("examclient")

    # -- the examinee's steps ----------------------------------------------------------------

    def wait_log(self, what, pattern, timeout, log=None):
        log = log or self.serve_log
        return wait_for(what, timeout, lambda: log.find(pattern), alive=self.client_alive)

    def wait_window(self, what, size, timeout=30, other_than=None):
        return wait_for("the %s window" % what, timeout,
                        lambda: self.screen.window_of_size(size, other_than), interval=0.3,
                        alive=self.client_alive)

    def login(self):
        s = self.screen
        greeting = self.wait_log("the client's login connection",
                                 r"^\S+ \S+ login %s connected, greeting id=(\d+)" % self.peer, 30)
        self.client_id = greeting.group(1)
        login_id, login = self.wait_window("login", LOGIN_SIZE)
        say("login window at %d,%d; the exam server greeted the client with id=%s" % (
            login[0], login[1], self.client_id))
        s.shoot("01-login", login, settle=1.0)
        s.click(login, NUMBER_BOX, "the examinee number box")
        s.type(self.number)
        s.click(login, IDCARD_BOX, "the ID-card number box")
        s.type(self.idcard)
        s.shoot("02-login-typed", login, settle=0.5)
        s.click(login, LOGIN_BUTTON, "登录")
        verdict = self.wait_log("the login verdict", r"login \S+ id=%s (accepted|refused) .*" % self.client_id, 20)
        if verdict.group(1) != "accepted":
            raise Failure("the exam server refused the login: %s" % verdict.group(0))
        self.results.append(("login", "accepted as id=%s" % self.client_id))
        self.confirm_id, confirm = self.wait_window("confirmation", CONFIRM_SIZE, other_than=login_id)
        self.confirm = confirm
        self.wait_log("the photo", r"photo \S+ photo of %s .*sent, \d+ bytes" % self.number, 20)
        s.shoot("03-confirm", confirm, settle=1.5)

    def click_until(self, geometry, at, what, result, probe, timeout=30):
        """Clicks, and clicks again while nothing came of it: a click that reached a window while
        it was still busy or disabled is lost. Every retry lands where a second click does no harm."""
        for _ in range(2):
            self.screen.click(geometry, at, what)
            try:
                return wait_for(result, 5, probe, interval=0.3, alive=self.client_alive)
            except Failure:
                say("nothing came of the click on %s yet" % what)
        self.screen.click(geometry, at, what)
        return wait_for(result, timeout, probe, interval=0.3, alive=self.client_alive)

    def notice(self):
        s = self.screen
        notice_id, notice = self.click_until(self.confirm, RIGHT_DATA_BUTTON, "信息正确", "the notice window",
                                             lambda: self.screen.window_of_size(NOTICE_SIZE))
        self.wait_log("the rules", r"notice \S+ request from id=%s.*rules sent" % self.client_id, 20)
        schedule = self.wait_log("the schedule", r"schedule %s connected, sent (.*)" % self.peer, 20)
        say("rules and schedule sent: %s" % schedule.group(1))
        s.shoot("04-notice", notice, settle=1.0)
        s.click(notice, AGREEMENT_TICK, "the agreement tick")
        s.shoot("05-notice-ticked", notice, settle=0.5)
        self.click_until(notice, NOTICE_OK_BUTTON, "确定", "the notice window to close",
                         lambda: notice_id not in self.screen.visible_windows())

    def open_console(self):
        s = self.screen
        self.click_until(self.confirm, START_EXAM_BUTTON, "开始考试", "the console window",
                         lambda: self.screen.window_of_size(CONSOLE_SIZE))
        self.wait_console()
        s.shoot("06-console-waiting", self.console, settle=1.0)

    def wait_console(self, timeout=30):
        self.console_id, self.console = self.wait_window("console", CONSOLE_SIZE, timeout=timeout)
        opened = datetime.datetime.now()
        if opened >= self.start_time:
            raise Failure("the console opened at %s, after the start time %s; the exam can no longer "
                          "start (give more time with --lead)" % (opened.strftime("%H:%M:%S"),
                                                                   self.start_time.strftime("%H:%M:%S")))
        # The test looks at the waiting console: the paper's arrival, the listeners and the lock,
        # which is let go at the start. A walk that left less time than that (a loaded machine, a
        # sanitizer build) cannot show them, and says so rather than blaming the lock.
        if self.mode == "test" and (self.start_time - opened).total_seconds() < WAITING_CHECKS:
            raise Failure("the console opened at %s, only %.0f s before the start time %s: too late to "
                          "check the waiting console (give more time with --lead)"
                          % (opened.strftime("%H:%M:%S"), (self.start_time - opened).total_seconds(),
                             self.start_time.strftime("%H:%M:%S")))
        say("console open, %.0f s before the start" % (self.start_time - opened).total_seconds())
        sending = self.wait_log("the paper connection", r"paper \S+ connected, sending (\d+) bytes", 20,
                                log=self.paper_log)
        size = int(sending.group(1))
        self.wait_log("the whole paper sent", r"paper \S+ done, \d+ bytes", 30, log=self.paper_log)
        wait_for("%s to hold the whole paper (%d bytes)" % (self.paper_zip, size), 20,
                 lambda: self.paper_zip.is_file() and self.paper_zip.stat().st_size == size,
                 alive=self.client_alive)
        self.results.append(("paper", "%d bytes received into %s" % (size, self.paper_zip)))
        pid = self.processes.pid("examclient")

        def listening():
            holders = [pid] + (wineservers_of_this_namespace() if self.wine else [])
            return set().union(*(listening_ports(p) for p in holders))
        try:
            wait_for("the client to listen for the invigilator", 10,
                     lambda: set(CLIENT_PORTS) <= listening(), interval=0.3, alive=self.client_alive)
        except Failure:
            missing = sorted(set(CLIENT_PORTS) - listening())
            raise Failure("the client does not listen on port(s) %s: another program took them"
                          % ", ".join(map(str, missing)))
        self.results.append(("listening", "the client listens on %s" % ", ".join(map(str, CLIENT_PORTS))))

    def check_lock(self, expected, when):
        # Wine's BlockInput does nothing: there the client's log shows the calls (check_client_log).
        if self.mode != "test" or self.wine:
            return
        probe = XProbe(self.env["DISPLAY"])
        if expected:
            # The lock is applied at the console's first ticks; give it a few of them.
            state = wait_for("the input lock (%s)" % when, 10, lambda: all(probe.locked()) and (True, True),
                             interval=0.25, alive=self.client_alive)
        else:
            state = probe.locked()
        if state != (expected, expected):
            raise Failure("input lock %s: keyboard %s, pointer %s, expected %s" % (
                when, "grabbed" if state[0] else "free", "grabbed" if state[1] else "free",
                "grabbed" if expected else "free"))
        self.results.append(("input", "%s while %s" % ("locked" if expected else "free", when)))

    def exam(self):
        left = (self.start_time - datetime.datetime.now()).total_seconds()
        say("waiting for the start (%.0f s)" % max(left, 0))
        started = self.wait_log("the start report", r"start \S+ start report from id=%s \(%s\b.*"
                                % (self.client_id, self.number), max(left, 0) + 30)
        self.results.append(("start report", started.group(0)))
        expected = tree(self.paper)
        wait_for("the paper unpacked into %s" % self.paper_dir, 20,
                 lambda: self.paper_dir.is_dir() and tree(self.paper_dir) == expected, interval=0.3,
                 alive=self.client_alive)
        self.results.append(("paper folder", "%s holds the paper's %d files" % (self.paper_dir, len(expected))))
        if self.mode != "interactive":
            self.check_lock(False, "the exam runs")
            self.screen.shoot("07-console-countdown", self.console, settle=1.5)
            self.write_answers()

    def write_answers(self):
        (self.paper_dir / ANSWER_FILE).write_text(ANSWER_TEXT, encoding="utf-8")
        say("answer written: %s" % (self.paper_dir / ANSWER_FILE))
        if self.mode == "test":
            with open(self.paper_dir / BIG_ANSWER_FILE, "wb") as f:
                for _ in range(BIG_ANSWER_SIZE // (1 << 20)):
                    f.write(os.urandom(1 << 20))
            say("answer written: %s (%d bytes)" % (self.paper_dir / BIG_ANSWER_FILE, BIG_ANSWER_SIZE))

    def end(self):
        left = (self.end_time - datetime.datetime.now()).total_seconds()
        say("waiting for the end (%.0f s)" % max(left, 0))
        ended = self.wait_log("the end report", r"end \S+ end report from id=%s \(%s\b.*"
                              % (self.client_id, self.number), max(left, 0) + 60)
        self.results.append(("end report", ended.group(0)))
        wait_for("the answer archive %s" % self.answer_zip, 120, lambda: complete_zip(self.answer_zip),
                 interval=0.5, alive=self.client_alive)
        if self.mode != "interactive":
            self.screen.shoot("08-console-end", self.console, settle=1.0)
        self.check_lock(True, "the exam is over")

    # -- the invigilator's side --------------------------------------------------------------

    def fetch(self, command, folder):
        result = run(self.examroom + [command, "127.0.0.1", "--out", str(folder)], 240, check=False,
                     cwd=str(self.out), env=self.env)
        (self.logs / (command + ".log")).write_bytes(result.stdout + result.stderr)
        archive = folder / "127.0.0.1.zip"
        if result.returncode != 0:
            raise Failure("examroom %s failed (exit %d):\n%s" % (command, result.returncode,
                                                                 result.stdout.decode(errors="replace")[-1500:]))
        say("examroom %s: %s (%d bytes)" % (command, archive, archive.stat().st_size))
        return archive

    def collect(self):
        expected = tree(self.paper_dir)
        if self.mode != "interactive":
            paper = tree(self.paper)
            answers = {ANSWER_FILE: digest_file(self.paper_dir / ANSWER_FILE)}
            if self.mode == "test":
                answers[BIG_ANSWER_FILE] = digest_file(self.paper_dir / BIG_ANSWER_FILE)
            compare("the paper folder at the end", expected, {**paper, **answers})
        self.collected = self.fetch("collect", self.out / "collected")
        count = check_archive(self.collected, expected, self.temp)
        self.results.append(("collected", "%s: %d files, unzip -t, zipfile and unzip agree with the paper "
                             "folder" % (self.collected, count)))
        if self.mode == "test":
            if self.collected.read_bytes() != self.answer_zip.read_bytes():
                raise Failure("the collected archive differs from the client's %s" % self.answer_zip)
            self.results.append(("collected", "byte for byte the client's %s" % self.answer_zip.name))
            finished = self.fetch("finish", self.out / "finished")
            count = check_archive(finished, expected, self.temp)
            self.results.append(("finished", "%s: %d files, verified the same way" % (finished, count)))

    def client_log_file(self):
        """This run's log file of the client: named by its first line on standard error. Under
        Wine the name carries Wine's own number of the process, and a backslash joins it to the
        folder."""
        pid = r"\d+" if self.wine else "%d" % self.processes.pid("examclient")
        found = self.wait_log("the client's log file",
                              r"log file (/\S+)[/\\](examclient-\d{8}-\d{6}-%s\.log)" % pid, 5,
                              log=ServeLog(self.client_log))
        return Path(found.group(1)) / found.group(2)

    def check_client_log(self):
        """The client's own log file tells the whole exam: each line that a technician needs."""
        path = self.client_log_file()
        if self.client_log_dir and path.parent != self.client_log_dir:
            raise Failure("examclient wrote its log into %s, not into %s" % (path.parent, self.client_log_dir))
        if not path.is_file():
            raise Failure("examclient's log file %s is not there" % path)
        text = path.read_text(encoding="utf-8")
        paper_dir = re.escape(str(self.paper_dir))
        expected = [
            ("the start", r"start: examclient \S+ starts"),
            ("the configuration", r"config: \S+config\.ini: \[Server\] IP=127\.0\.0\.1"),
            ("the login connect", r"net: connected to 127\.0\.0\.1:19730"),
            ("the greeting", r"login: greeting from the login service: this client's id is %s" % self.client_id),
            ("the login verdict", r"login: examinee %s accepted" % self.number),
            ("the photo", r"photo: \d+ bytes arrived: the photo is shown"),
            ("the rules", r"rules: \d+ bytes arrived"),
            ("the schedule", r"schedule: start \S+ \(sent as .*\), %d minutes, folder " % self.minutes),
            ("the paper folder", r"paper: folder %s (made|is ready)" % paper_dir),
            ("the whole paper", r"paper: the paper archive is whole: \d+ bytes, \d+ entries"),
            ("the lock", r"lock: the lock was refused: BlockInput\(TRUE\) failed" if self.wine
             else r"lock: keyboard and mouse are locked"),
            ("the start", r"exam: the exam starts"),
            ("the unpack", r"paper: unpacked \S+ \(\d+ bytes, \d+ entries\) into %s" % paper_dir),
            ("the release", r"lock: keyboard and mouse are released"),
            ("the start report", r"exam: start report for id %s sent" % self.client_id),
            ("the end", r"exam: time is up"),
            ("the end report", r"exam: end report for id %s sent" % self.client_id),
            ("the pack", r"answers: packed %s into \S+: \d+ bytes in [\d.]+ s" % paper_dir),
            ("the collection", r"collect: 127\.0\.0\.1:\d+: sending the answer archive \S+ \(\d+ bytes\)"),
        ]
        missing = [what for what, pattern in expected if not re.search(pattern, text)]
        if missing:
            raise Failure("the client's log %s lacks: %s" % (path, ", ".join(missing)))
        for line in text.splitlines():
            if re.search(r" fatal: ", line):
                raise Failure("the client's log has: %s" % line)
        self.results.append(("client log", "%s: %d lines, every step of the exam" % (path, len(text.splitlines()))))

    def check_reports(self):
        log = self.serve_log.text()
        for kind in ("start", "end"):
            pattern = r"%s \S+ %s report from id=%s \(%s\b" % (kind, kind, self.client_id, self.number)
            if len(re.findall(pattern, log)) != 1:
                raise Failure("examroom's log does not show exactly one %s report of id=%s" % (kind, self.client_id))

    # -- the whole run -----------------------------------------------------------------------

    def interactive_steps(self):
        say("log in by hand on the login window. The demo examinees:")
        print("\n    考生号          身份证号                 姓名")
        for number, idcard, name, _ in EXAMINEES:
            print("    %-15s %-24s %s" % (number, idcard, name))
        print("\n    Then 信息正确, tick the box under the rules, 确定, 开始考试 before %s.\n"
              "    The console locks keyboard and mouse until the start and again after the end;\n"
              "    this script ends the client after the collection, which lets them go.\n"
              % self.start_time.strftime("%H:%M:%S"), flush=True)
        deadline = (self.start_time - datetime.datetime.now()).total_seconds()
        accepted = self.wait_log("a login", r"login \S+ id=(\d+) accepted (\S+)", deadline)
        self.client_id, self.number = accepted.group(1), accepted.group(2)
        self.paper_zip = Path(self.exam_prefix + self.number + ".zip")
        self.paper_dir = Path(self.exam_prefix + self.number)
        self.answer_zip = Path(self.exam_prefix + self.number + "rezip.zip")
        say("examinee %s logged in as id=%s" % (self.number, self.client_id))
        self.wait_console(timeout=max((self.start_time - datetime.datetime.now()).total_seconds(), 1))

    def main(self):
        self.prepare()
        self.start_display()
        self.claim_ports()
        self.start_room()
        self.start_client()
        if self.mode == "interactive":
            self.interactive_steps()
        else:
            self.login()
            self.notice()
            self.open_console()
            self.check_lock(True, "waiting for the start")
        self.exam()
        self.end()
        self.check_reports()
        self.collect()
        if self.mode != "interactive":
            self.check_client_log()
        foreign = self.foreign_connections()
        if foreign and self.mode == "test":
            raise Failure(foreign)
        if foreign:
            say("warning: " + foreign)

    def summary(self, ok, error=None):
        print()
        print("=" * 78)
        print("Exam end to end (%s mode): %s" % (self.mode, "VERIFIED" if ok else "FAILED"))
        if error:
            print("  failure: %s" % error)
            foreign = self.foreign_connections()
            if foreign and foreign != error:
                print("  note: %s" % foreign)
        for what, detail in self.results:
            print("  %-13s %s" % (what, detail))
        print("  output        %s" % self.out)
        shots = getattr(getattr(self, "screen", None), "shots", [])
        if shots:
            print("  screenshots   %s/ (%d pictures)" % (self.shots_dir, len(shots)))
            for shot in shots:
                if not shot.name.endswith("-window.png"):
                    print("                  %s" % shot.name)
        if ok:
            print("  archive       %s" % self.collected)
            print()
            print("unzip -l %s  (names shown from GBK)" % self.collected)
            print(unzip_listing(self.collected).rstrip())
        else:
            print("  logs          %s/" % getattr(self, "logs", self.out))
            if getattr(self, "serve_log", None):
                print("  last lines of examroom serve's log:")
                print(self.serve_log.tail())
            client_log = getattr(self, "client_log", None)
            if client_log and client_log.is_file():
                lines = client_log.read_text(errors="replace").splitlines()[-10:]
                if lines:
                    print("  last lines of examclient's output:")
                    print("\n".join("    " + line for line in lines))
        print("=" * 78, flush=True)

    def cleanup(self):
        self.processes.stop()
        for temp in (getattr(self, "temp", None), getattr(self, "exam_elsewhere", None)):
            if temp:
                shutil.rmtree(temp, ignore_errors=True)


def complete_zip(path):
    """True once the file is a whole archive (its end record and directory in place)."""
    try:
        with zipfile.ZipFile(path) as z:
            z.infolist()
        return True
    except (OSError, zipfile.BadZipFile, EOFError):
        return False


def _raise_on_signal(signum, frame):
    raise KeyboardInterrupt("signal %d" % signum)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--test", action="store_true", help="the end-to-end test (own Xvfb, stricter checks)")
    mode.add_argument("--interactive", action="store_true", help="on your $DISPLAY, you log in by hand")
    parser.add_argument("--out", default="demo-output", help="output folder (default demo-output)")
    parser.add_argument("--build-dir", help="the CMake build folder (default build/ of the checkout)")
    parser.add_argument("--client", help="the examclient program (default BUILD/src/app/examclient)")
    parser.add_argument("--examroom", metavar="COMMAND",
                        help="the exam room's command line, such as /usr/bin/examroom (default: "
                        "tools/examroom/examroom.py of this source tree, run by this Python)")
    parser.add_argument("--system-folders", action="store_true",
                        help="the client's configuration and log in its system folders (/etc/examclient, "
                        "/var/log/examclient), as installed, instead of the run's own")
    parser.add_argument("--xvfb", action="store_true", help="use an own Xvfb even when $DISPLAY is set")
    parser.add_argument("--wine", action="store_true",
                        help="--client is examclient.exe, run under Wine by tests/win32/wine-run.sh (in the "
                             "prefix WINEPREFIX names): its sockets are the wineserver's, and the input "
                             "lock is checked in its log only, since Wine's BlockInput does nothing")
    parser.add_argument("--lead", type=int, help="seconds from the exam room's start to the exam's start "
                        "(default 30; 45 with --test; 150 with --interactive)")
    parser.add_argument("--minutes", type=int, default=1, help="exam length in minutes (default 1)")
    args = parser.parse_args()
    if args.minutes < 1 or (args.lead is not None and args.lead < 5):
        parser.error("--minutes must be at least 1 and --lead at least 5")

    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, _raise_on_signal)
    exam = Exam(args)
    ok, error = False, None
    try:
        exam.main()
        ok = True
    except Failure as e:
        error = str(e)
    except KeyboardInterrupt as e:
        error = "interrupted (%s)" % (e or "Ctrl-C")
    finally:
        exam.cleanup()
    exam.summary(ok, error)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
