#!/usr/bin/env python3
"""The Debian packages as a centre gets them: installed with apt on this machine, used from the
installed files only, removed and purged, with nothing of theirs left behind.

    python3 tests/package/installed_packages.py [--dist dist] [--out DIR]

Run as root, after `bash scripts/package.sh`. Steps, each timed:
  install     apt-get install ./dist/examclient_*.deb ./dist/examroom_*.deb
  files       the programs, config.ini and serve.conf as configuration files, the log folder
              (1777), the desktop entry with its icon, the unit installed disabled
  versions    dpkg's version = examclient --version = examzip --version = examroom --version
              = the project's version in CMakeLists.txt
  manuals     man -P cat examclient, examzip, examroom, 8 examclient-harden
  harden      the installed examclient-harden on a throw-away root, and --undo
  log folder  an unprivileged account's client writes its log into /var/log/examclient
  check       the installed examclient --check under Xvfb, in a network namespace of its own: the
              items this machine can know (display, input lock, config.ini, login service, list,
              ports, disk space with the log folder, Chinese font)
  exam        scripts/exam_demo.py --test with --client /usr/bin/examclient and --examroom
              /usr/bin/examroom, the client reading /etc/examclient/config.ini and logging to
              /var/log/examclient, in a network namespace of its own
  unit        systemd-analyze verify of examroom.service, then its ExecStart run as written with
              a settings file in /etc/examroom: serve listens, sends the file's schedule, records
  upgrade     a changed config.ini survives the package installed again
  remove      apt-get remove: the programs go, config.ini and the logs stay
  purge       apt-get purge: /etc, /usr, /lib/systemd, /var/lib and the log folder hold nothing
              that was not there before (files of packages that apt installed as dependencies
              and the caches Debian's triggers rebuild aside)
The packages are purged on every way out, also after a failure or a signal. Exit status 0 when
every step passed, 1 otherwise, 77 when it cannot run here (not root, no packages in dist/).
"""
import argparse
import fcntl
import glob
import os
import pwd
import re
import shlex
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
PACKAGES = ("examclient", "examroom")
# Left by a run that was killed before it could purge: the next run purges first.
MARKER = Path("/var/tmp/examclient-installed-packages-test")
LOCK = "/tmp/examclient-installed-packages-test.lock"
SKIP = 77
UNIT = "examroom.service"

# Where the packages put anything, looked at before the installation and after the purge (/lib is
# /usr/lib on a merged /usr).
WATCHED = ["/etc", "/usr", "/var/lib", "/var/log/examclient"] + ([] if os.path.islink("/lib") else ["/lib/systemd"])
# Not theirs to judge: package managers' own state and caches, and what Debian's triggers and
# py3compile rebuild for every package (the icon and desktop caches, Python's byte code).
UNWATCHED = re.compile(r"^/var/lib/(apt|dpkg/(?!info(/|$))|ucf|systemd/(catalog|timers))|/__pycache__(/|$)"
                       r"|/icon-theme\.cache$|/mimeinfo\.cache$|^/etc/ld\.so\.cache$")

APT_ENV = dict(os.environ, DEBIAN_FRONTEND="noninteractive")


class Failure(Exception):
    pass


def say(*parts):
    print(" ".join(str(p) for p in parts), flush=True)


def run(command, timeout=300, check=True, **kwargs):
    done = subprocess.run(command, capture_output=True, text=True, errors="replace", timeout=timeout, **kwargs)
    if check and done.returncode != 0:
        raise Failure("%s: exit %d\n%s%s" % (" ".join(map(str, command)), done.returncode,
                                               done.stdout[-3000:], done.stderr[-3000:]))
    return done


def in_namespace(command):
    """command in a network namespace of its own with loopback up: the fixed ports and 127.0.0.1
    are its alone, whatever else runs on this machine."""
    return ["unshare", "--net", "sh", "-c", 'ip link set lo up && exec "$@"', "sh"] + list(command)


def installed(package):
    done = run(["dpkg-query", "-W", "-f=${Status}", package], check=False)
    return done.returncode == 0 and done.stdout.endswith(" installed")


def known(package):
    """dpkg still has something of the package (installed, or its configuration files)."""
    done = run(["dpkg-query", "-W", "-f=${Status}", package], check=False)
    return done.returncode == 0 and not done.stdout.endswith("not-installed")


def snapshot():
    """{path: kind} of everything under the watched folders."""
    found = {}
    for top in WATCHED:
        for folder, dirs, files in os.walk(top):
            for name in dirs + files:
                path = os.path.join(folder, name)
                if UNWATCHED.search(path):
                    continue
                try:
                    mode = os.lstat(path).st_mode
                except FileNotFoundError:
                    continue
                found[path] = "folder" if stat.S_ISDIR(mode) else "link" if stat.S_ISLNK(mode) else "file"
            dirs[:] = [d for d in dirs if not UNWATCHED.search(os.path.join(folder, d))]
    return found


def owned_by_a_package(paths):
    """The paths that some installed package names, or dpkg's own files of such a package
    (dependencies that apt installed with ours)."""
    owned = set()
    for i in range(0, len(paths), 200):
        done = run(["dpkg-query", "-S"] + paths[i:i + 200], check=False)
        for line in done.stdout.splitlines():
            owned.add(line.split(": ", 1)[-1])
    for path in paths:
        m = re.fullmatch(r"/var/lib/dpkg/info/([^.:/]+)(:[^.]+)?\.\w+", path)
        if m and m.group(1) not in PACKAGES and installed(m.group(1)):
            owned.add(path)
    return owned


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    return re.search(r"\bproject\([^)]*\bVERSION\s+([0-9][0-9.]*)", text).group(1)


class Run:
    def __init__(self, args):
        self.dist = Path(args.dist).resolve()
        self.out = Path(args.out).resolve()
        self.steps = []  # (name, seconds, result)
        self.debs = []

    # -- the steps --------------------------------------------------------------------------

    def install(self):
        command = ["apt-get", "install", "-y", "-q"] + [str(d) for d in self.debs]
        done = run(command, env=APT_ENV)
        for package in PACKAGES:
            if not installed(package):
                raise Failure("%s is not installed after apt-get install:\n%s" % (package, done.stdout[-2000:]))
        new = re.search(r"The following NEW packages will be installed:\n((?:  .*\n)+)", done.stdout)
        extra = [p for p in new.group(1).split() if p not in PACKAGES] if new else []
        return "both installed" + ("; apt also installed " + " ".join(extra) if extra else "")

    def files(self):
        for path in ["/usr/bin/examclient", "/usr/bin/examzip", "/usr/sbin/examclient-harden", "/usr/bin/examroom",
                     "/usr/share/examroom/examroom.py", "/usr/share/examroom/exam_demo.py",
                     "/usr/share/doc/examclient/running-an-exam-room.md.gz",
                     "/usr/share/doc/examroom/running-an-exam-room.md.gz"]:
            if not os.path.isfile(path):
                raise Failure("%s is not there" % path)
        for package, conffile in [("examclient", "/etc/examclient/config.ini"), ("examroom", "/etc/examroom/serve.conf")]:
            conffiles = run(["dpkg-query", "-W", "-f=${Conffiles}", package]).stdout
            if not re.search(r"^ %s [0-9a-f]{32}$" % re.escape(conffile), conffiles, re.M):
                raise Failure("%s is not a configuration file of %s: %r" % (conffile, package, conffiles))
        config = Path("/etc/examclient/config.ini").read_text(encoding="ascii")
        for key in (r"^\[Server\]\nIP=127\.0\.0\.1$", r"^\[Invigilator\]\n;Allow=", r"^; \[Server\] IP: ",
                    r"^; \[Invigilator\] Allow: "):
            if not re.search(key, config, re.M):
                raise Failure("config.ini lacks %r:\n%s" % (key, config))
        log = os.stat("/var/log/examclient")
        if not (stat.S_ISDIR(log.st_mode) and stat.S_IMODE(log.st_mode) == 0o1777 and log.st_uid == 0):
            raise Failure("/var/log/examclient is not a folder of root with mode 1777: %o" % log.st_mode)
        desktop = Path("/usr/share/applications/examclient.desktop").read_text(encoding="utf-8")
        for line in ("Name=考试系统", "Exec=examclient", "Icon=examclient", "Type=Application"):
            if line not in desktop.splitlines():
                raise Failure("the desktop entry lacks %s" % line)
        for size in (16, 32, 48, 128, 256):
            icon = Path("/usr/share/icons/hicolor/%dx%d/apps/examclient.png" % (size, size)).read_bytes()
            if icon[:8] != b"\x89PNG\r\n\x1a\n" or icon[16:24] != size.to_bytes(4, "big") * 2:
                raise Failure("the %d-pixel icon is not a PNG of that size" % size)
        if shutil.which("desktop-file-validate"):
            run(["desktop-file-validate", "/usr/share/applications/examclient.desktop"])
        unit = [p for p in ("/lib/systemd/system/" + UNIT, "/usr/lib/systemd/system/" + UNIT) if os.path.isfile(p)]
        if not unit:
            raise Failure("no %s installed" % UNIT)
        self.unit = unit[0]
        enabled = run(["systemctl", "is-enabled", UNIT], check=False).stdout.strip()
        if enabled != "disabled" or glob.glob("/etc/systemd/system/*.wants/" + UNIT):
            raise Failure("%s is %r after the installation, not disabled" % (UNIT, enabled))
        return "programs, configuration files, log folder 1777, desktop entry and icons, %s disabled" % self.unit

    def versions(self):
        found = {"CMakeLists.txt": project_version()}
        for package in PACKAGES:
            found["dpkg " + package] = run(["dpkg-query", "-W", "-f=${Version}", package]).stdout
        for program in ("examclient", "examzip", "examroom"):
            printed = run(["/usr/bin/" + program, "--version"]).stdout
            m = re.fullmatch(r"%s (\S+)\n" % program, printed)
            found[program + " --version"] = m.group(1) if m else printed
        if len(set(found.values())) != 1:
            raise Failure("versions differ: %s" % found)
        return "all %s" % found["CMakeLists.txt"]

    def manuals(self):
        for section, page, name in [("1", "examclient", "examclient"), ("1", "examzip", "examzip"),
                                    ("1", "examroom", "examroom"), ("8", "examclient-harden", "examclient-harden")]:
            text = run(["man", "-P", "cat", section, page], env=dict(os.environ, MANWIDTH="80")).stdout
            if not re.search(r"^NAME\n\s+%s\s+-\s" % re.escape(name), text, re.M):
                raise Failure("man %s %s does not show its NAME section:\n%s" % (section, page, text[:500]))
        return "man -P cat opens examclient(1), examzip(1), examroom(1), examclient-harden(8)"

    def harden(self):
        root = Path(tempfile.mkdtemp(prefix="harden-", dir=self.out))
        done = run(["/usr/sbin/examclient-harden", "--root", str(root)])
        for path in ("etc/X11/xorg.conf.d/90-examclient-harden.conf", "etc/sysctl.d/90-examclient-sysrq.conf"):
            if not (root / path).is_file():
                raise Failure("examclient-harden wrote no %s:\n%s" % (path, done.stdout))
        if not done.stdout.startswith("examclient-harden: "):
            raise Failure("examclient-harden does not speak under its own name:\n%s" % done.stdout)
        run(["/usr/sbin/examclient-harden", "--root", str(root), "--undo"])
        left = [str(p) for p in root.rglob("*")]
        if left:
            raise Failure("examclient-harden --undo left %s" % left)
        root.rmdir()
        return "its two files on a throw-away root, and --undo took them back"

    def log_folder(self):
        done = run(["runuser", "-u", "nobody", "--", "env", "-u", "DISPLAY", "-u", "EXAMCLIENT_LOG_DIR",
                    "/usr/bin/examclient"], check=False, cwd="/")
        m = re.search(r"log file (/var/log/examclient/examclient-\d{8}-\d{6}-\d+\.log)", done.stderr)
        if done.returncode != 3 or not m:
            raise Failure("examclient as nobody without a display: exit %d, no log file in /var/log/examclient:\n%s"
                          % (done.returncode, done.stderr))
        owner = pwd.getpwuid(os.stat(m.group(1)).st_uid).pw_name
        if owner != "nobody":
            raise Failure("%s belongs to %s" % (m.group(1), owner))
        return "nobody's client wrote %s" % m.group(1)

    def check(self):
        done = run(in_namespace(["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", "/usr/bin/examclient", "--check"]),
                   check=False, cwd=str(self.out), env=dict(os.environ, QT_QPA_PLATFORM="xcb"))
        (self.out / "check.txt").write_text(done.stdout + done.stderr, encoding="utf-8")
        expected = [
            ("display", "ready", r"X11 display :\d+ answers"),
            ("input lock", "ready", r""),
            ("config.ini", "ready", r"^/etc/examclient/config\.ini: \[Server\] IP=127\.0\.0\.1$"),
            ("login service", "NOT READY", r"^127\.0\.0\.1:19730: Connection refused after "),
            ("invigilator list", "warning", r"^\[Invigilator\] Allow is not set"),
            ("ports", "ready", r"18730 .* 18731"),
            ("disk space", r"ready|warning", r"log folder /var/log/examclient"),
            ("Chinese font", "ready", r"WenQuanYi Zen Hei is installed"),
        ]
        for item, verdict, finding in expected:
            line = re.search(r"^(ready|warning|NOT READY) +%s +(.*)$" % re.escape(item), done.stdout, re.M)
            if not line or not re.fullmatch(verdict, line.group(1)) or not re.search(finding, line.group(2)):
                raise Failure("examclient --check: %s should be %s with %r:\n%s%s"
                              % (item, verdict, finding, done.stdout, done.stderr))
        if done.returncode != 4:  # the login service is NOT READY here
            raise Failure("examclient --check exited with %d, not 4:\n%s" % (done.returncode, done.stdout))
        return "%d items as expected, exit status 4 (no login service here)" % len(expected)

    def exam(self):
        out = self.out / "exam"
        done = run(in_namespace([sys.executable, str(ROOT / "scripts/exam_demo.py"), "--test", "--out", str(out),
                                 "--client", "/usr/bin/examclient", "--examroom", "/usr/bin/examroom",
                                 "--system-folders"]),
                   check=False, timeout=400, env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
        (self.out / "exam.txt").write_text(done.stdout + done.stderr, encoding="utf-8")
        if done.returncode != 0 or "Exam end to end (test mode): VERIFIED" not in done.stdout:
            raise Failure("the exam with the installed programs failed (exit %d):\n%s%s"
                          % (done.returncode, done.stdout[-4000:], done.stderr[-2000:]))
        log = re.search(r"client log +(/var/log/examclient/\S+\.log)", done.stdout)
        if not log:
            raise Failure("the exam's client log is not in /var/log/examclient:\n%s" % done.stdout[-3000:])
        return "verified; collected and finished; the client's log %s" % log.group(1)

    def unit_file(self):
        verify = run(["systemd-analyze", "verify", self.unit], check=False)
        if verify.returncode != 0 or verify.stderr.strip() or verify.stdout.strip():
            raise Failure("systemd-analyze verify %s: exit %d\n%s%s"
                          % (self.unit, verify.returncode, verify.stdout, verify.stderr))
        text = Path(self.unit).read_text(encoding="utf-8")
        exec_start = shlex.split(re.search(r"^ExecStart=(.*)$", text, re.M).group(1))
        workdir = re.search(r"^WorkingDirectory=(.*)$", text, re.M).group(1)
        if exec_start != ["/usr/bin/examroom", "serve", "--settings", "/etc/examroom/serve.conf"]:
            raise Failure("ExecStart is %s" % exec_start)
        # The centre's part: the roster, the rules and the settings, in /etc/examroom. The record
        # goes to this run's folder, standing for the unit's working folder.
        record = self.out / "unit-room.db"
        Path("/etc/examroom/roster.csv").write_text("考生号,身份证号,姓名,照片\n2026000001,110101200001010011,张三,\n",
                                                    encoding="utf-8")
        Path("/etc/examroom/rules.txt").write_text("考试规则\n", encoding="utf-8")
        settings = Path("/etc/examroom/serve.conf")
        settings.write_text(settings.read_text(encoding="utf-8").replace("host = 0.0.0.0", "host = 127.0.0.1")
                            + "start = 2099-12-12 14:00:00\nminutes = 45\nfolder = /srv/exam/\n"
                            "record = %s\nview = 127.0.0.1:18080\n" % record, encoding="utf-8")
        probe = ("import socket, sys, time, urllib.request\n"
                 "for _ in range(200):\n"
                 "    try:\n"
                 "        s = socket.create_connection(('127.0.0.1', 19732), 1); break\n"
                 "    except OSError: time.sleep(0.1)\n"
                 "s.settimeout(10); print(s.recv(200).decode('gbk'))\n"
                 "g = socket.create_connection(('127.0.0.1', 19730), 5); g.settimeout(10); print(g.recv(100).decode())\n"
                 "print(urllib.request.urlopen('http://127.0.0.1:18080/', timeout=10).status)\n")
        # The unit's working folder is made by systemd when it starts the service; this run's folder
        # stands for it.
        if workdir != "/var/lib/examroom":
            raise Failure("WorkingDirectory is %s" % workdir)
        script = ('cd "$1"; shift; "$@" > serve.log 2>&1 & serve=$!; '
                  'python3 -c "$PROBE"; probe=$?; kill -TERM $serve; wait $serve; echo "serve exit $?"; exit $probe')
        done = run(in_namespace(["sh", "-c", script, "sh", str(self.out)] + exec_start), check=False, timeout=120,
                   env=dict(os.environ, PROBE=probe))
        served = self.out / "serve.log"
        log = served.read_text(errors="replace") if served.is_file() else ""
        if done.returncode != 0 or done.stdout.splitlines() != [
                "2099-12-12 14:00:00fg45fg/srv/exam/", "idfg1", "200", "serve exit 0"]:
            raise Failure("ExecStart with /etc/examroom/serve.conf: %s%s\n%s" % (done.stdout, done.stderr, log))
        if "serve settings from /etc/examroom/serve.conf" not in log or not record.is_file():
            raise Failure("serve did not take /etc/examroom/serve.conf or wrote no record:\n%s" % log)
        for name in ("roster.csv", "rules.txt"):
            os.remove("/etc/examroom/" + name)
        return "verify clean; ExecStart served the settings' schedule, a greeting and the view; exit 0 on SIGTERM"

    def upgrade(self):
        config = Path("/etc/examclient/config.ini")
        changed = config.read_text(encoding="ascii").replace("IP=127.0.0.1", "IP=10.0.8.1")
        config.write_text(changed, encoding="ascii")
        run(["apt-get", "install", "-y", "-q", "--reinstall", str(self.debs[0])], env=APT_ENV)
        if config.read_text(encoding="ascii") != changed:
            raise Failure("the package installed again replaced the changed config.ini")
        return "the changed config.ini stayed through the package installed again"

    def remove(self):
        run(["apt-get", "remove", "-y", "-q"] + list(PACKAGES), env=APT_ENV)
        gone = [p for p in ("/usr/bin/examclient", "/usr/bin/examroom", "/usr/share/examroom") if os.path.exists(p)]
        if gone:
            raise Failure("apt-get remove left %s" % gone)
        kept = [p for p in ("/etc/examclient/config.ini", "/etc/examroom/serve.conf", "/var/log/examclient")
                if not os.path.exists(p)]
        if kept:
            raise Failure("apt-get remove took %s, which Debian keeps until the purge" % kept)
        return "programs gone; config.ini, serve.conf and the logs kept"

    def purge(self):
        run(["apt-get", "purge", "-y", "-q"] + list(PACKAGES), env=APT_ENV)
        for package in PACKAGES:
            if known(package):
                raise Failure("dpkg still knows %s after the purge" % package)
        after = snapshot()
        new = sorted(set(after) - set(self.before))
        owned = owned_by_a_package(new) if new else set()
        left = [p for p in new if p not in owned]
        gone = sorted(p for p in set(self.before) - set(after) if not p.startswith("/var/log/examclient"))
        if left or gone:
            raise Failure("after the purge: left %s; gone %s" % (left[:40], gone[:40]))
        return "nothing left (%d new paths, all of packages apt installed)" % len(new) if new else "nothing left"

    # -- the run ----------------------------------------------------------------------------

    def step(self, name, action):
        started = time.monotonic()
        try:
            result = action()
        except Failure as e:
            self.steps.append((name, time.monotonic() - started, "FAILED"))
            say("%-10s FAILED after %.1f s: %s" % (name, time.monotonic() - started, e))
            raise
        self.steps.append((name, time.monotonic() - started, result))
        say("%-10s ok  %6.1f s  %s" % (name, time.monotonic() - started, result))

    def purge_now(self, why):
        if any(known(p) for p in PACKAGES):
            say("purging %s (%s)" % (" ".join(PACKAGES), why))
            for name in ("roster.csv", "rules.txt"):
                if os.path.exists("/etc/examroom/" + name):
                    os.remove("/etc/examroom/" + name)
            run(["apt-get", "purge", "-y", "-q"] + list(PACKAGES), env=APT_ENV, check=False)
        MARKER.unlink(missing_ok=True)

    def main(self):
        self.debs = [sorted(self.dist.glob("%s_*.deb" % p)) for p in PACKAGES]
        if not all(self.debs):
            say("no %s in %s: run bash scripts/package.sh first" % (" and ".join("%s_*.deb" % p for p in PACKAGES),
                                                                    self.dist))
            return SKIP
        self.debs = [found[-1] for found in self.debs]
        if MARKER.exists():
            self.purge_now("left by a run that was stopped")
        for package in PACKAGES:
            if known(package):
                raise Failure("%s is installed already (not by this test): purge it first" % package)
        shutil.rmtree(self.out, ignore_errors=True)
        self.out.mkdir(parents=True)
        os.chmod(self.out, 0o755)  # nobody's client starts below it
        say("packages: %s" % ", ".join(d.name for d in self.debs))
        started = time.monotonic()
        self.before = snapshot()
        MARKER.write_text(str(os.getpid()))
        try:
            for name, action in [("install", self.install), ("files", self.files), ("versions", self.versions),
                                 ("manuals", self.manuals), ("harden", self.harden), ("log folder", self.log_folder),
                                 ("check", self.check), ("exam", self.exam), ("unit", self.unit_file),
                                 ("upgrade", self.upgrade), ("remove", self.remove), ("purge", self.purge)]:
                self.step(name, action)
        finally:
            self.purge_now("at the end of the test")
        say("installed packages: every step passed in %.0f s" % (time.monotonic() - started))
        return 0


def _raise_on_signal(signum, frame):
    raise KeyboardInterrupt("signal %d" % signum)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dist", default=str(ROOT / "dist"), help="the folder with the packages (default dist/)")
    parser.add_argument("--out", default=str(ROOT / "build" / "installed-packages"),
                        help="logs and artefacts (default build/installed-packages)")
    args = parser.parse_args()
    if os.geteuid() != 0:
        say("the installed-package test installs into the system and needs root")
        return SKIP
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, _raise_on_signal)
    with open(LOCK, "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            return Run(args).main()
        except Failure as e:
            say("installed packages: FAILED: %s" % e)
            return 1
        except KeyboardInterrupt as e:
            say("installed packages: interrupted (%s)" % (e or "Ctrl-C"))
            return 1


if __name__ == "__main__":
    sys.exit(main())
