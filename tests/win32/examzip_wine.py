#!/usr/bin/env python3
"""examzip.exe under Wine against the Linux examzip (CTest ExamZipWineTest).

Run in the Chinese locale of wine-run.sh (ANSI code page 936), on one folder with Chinese file
and folder names (one with 0x5C as a trail byte), an empty file and folder, a read-only file, a
dot file, a stored-by-name archive and a file of several pieces:

  1. examzip.exe pack under Wine and the Linux examzip pack make byte-identical archives.
     The times that the archive takes from the system are made to agree: every file's
     modification time is set to its birth time (Linux stores the birth time as the creation
     time, Wine reports the modification time as the creation time) and its access time to an
     hour later (so that reading it changes nothing); folder entries carry the moment they are
     written, so the Linux pack runs under faketime from the second that Wine's pack wrote.
  2. Each unpacks the other's archive into the same tree (names, contents, modification times).
  3. examzip.exe list shows the Chinese names (UTF-8 when written to a pipe), as the Linux one.
  4. Share modes across processes: another Windows process holding a source file open decides
     whether the pack may read it, as Windows' share rules say; a held destination is left as
     it was.
  5. The durable replace: a pack replaces its destination whole and leaves no temporary file;
     examzip.exe killed at any moment leaves the old archive or the whole new one.
"""
import argparse
import datetime
import hashlib
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
WINE_RUN = os.path.join(HERE, "wine-run.sh")
ZONE = "Asia/Shanghai"

failures = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what)
    if not condition:
        failures.append(what)
    return condition


def winpath(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def environment():
    env = dict(os.environ)
    env["TZ"] = ZONE
    return env


def wine(exe, *args, timeout=120):
    done = subprocess.run([WINE_RUN, exe, *args], capture_output=True, timeout=timeout,
                          env=environment())
    return done.returncode, done.stdout.decode("utf-8", "replace").replace("\r\n", "\n")


def linux(examzip, *args, fake=None):
    command = [examzip, *args]
    if fake is not None:
        # Starts at that local second and runs on from there.
        command = ["faketime", "-f", "@" + fake.strftime("%Y-%m-%d %H:%M:%S")] + command
    done = subprocess.run(command, capture_output=True, timeout=120, env=environment())
    return done.returncode, done.stdout.decode("utf-8", "replace")


def result_line(output):
    lines = [line for line in output.splitlines() if line.strip()]
    return lines[-1].strip() if lines else ""


# ---- the folder ---------------------------------------------------------------------------------

def birth_time(path):
    return int(subprocess.run(["stat", "-c", "%W", path], capture_output=True, text=True,
                              check=True).stdout)


def make_source(root, big_mib=3):
    random = open("/dev/urandom", "rb")
    files = {
        "答案.txt": ("第一题：答案\r\n" * 400).encode("gbk"),
        "a.txt": b"lower case a\n",
        "B.txt": b"upper case B, listed after a.txt as on NTFS\n",
        "_下划线.txt": b"after the capitals\n",
        "空文件.txt": b"",
        "资料.zip": random.read(5000),
        "只读.txt": "只读".encode("gbk"),
        ".隐藏.txt": b"hidden on both: a dot file on Linux, Wine's hidden attribute\n",
        "大文件.bin": random.read(big_mib << 20) + b"\0" * (1 << 20),
        "图片/图1.bmp": random.read(70000),
        "图片/说明/读我.txt": "读我".encode("gbk") * 1000,
        "乗/x.txt": b"a folder whose name has 0x5C as its second byte\n",
    }
    for folder in ["图片/说明", "空文件夹", "乗"]:
        os.makedirs(os.path.join(root, folder), exist_ok=True)
    for name, data in files.items():
        with open(os.path.join(root, name), "wb") as out:
            out.write(data)
    for name in files:
        path = os.path.join(root, name)
        born = birth_time(path)
        os.utime(path, (born + 3600, born))
    os.chmod(os.path.join(root, "只读.txt"), 0o444)


def tree(root):
    """Every entry below root: relative name -> ("folder",) or ("file", sha256, mtime)."""
    found = {}
    for folder, folders, names in os.walk(root):
        for name in folders:
            found[os.path.relpath(os.path.join(folder, name), root)] = ("folder",)
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                digest = hashlib.sha256(f.read()).hexdigest()
            found[os.path.relpath(path, root)] = ("file", digest, int(os.stat(path).st_mtime))
    return found


# ---- archives -----------------------------------------------------------------------------------

def entries(path):
    """(name in UTF-8, DOS date-time, external attributes, CRC, local extra) of every entry."""
    out = []
    with zipfile.ZipFile(path) as z:
        data = open(path, "rb").read()
        for info in z.infolist():
            name = info.filename if info.flag_bits & 0x800 else \
                info.filename.encode("cp437").decode("gbk")
            at = info.header_offset
            name_length, extra_length = struct.unpack("<HH", data[at + 26:at + 30])
            extra = data[at + 30 + name_length:at + 30 + name_length + extra_length]
            out.append((name, info.date_time, info.external_attr, info.CRC, extra.hex()))
    return out


def folder_seconds(path):
    """The Unix seconds of the folder entries' extended timestamps."""
    seconds = set()
    for name, _, _, _, extra in entries(path):
        if name.endswith("/"):
            seconds.add(struct.unpack("<I", bytes.fromhex(extra)[5:9])[0])
    return seconds


def describe_difference(a, b):
    for x, y in zip(entries(a), entries(b)):
        if x != y:
            print("     Wine : " + repr(x))
            print("     Linux: " + repr(y))
    if len(entries(a)) != len(entries(b)):
        print(f"     {len(entries(a))} entries against {len(entries(b))}")


# ---- the cases ----------------------------------------------------------------------------------

def identical_archives(exe, examzip, work, source):
    print("-- examzip.exe pack under Wine against the Linux examzip pack")
    wine_zip = os.path.join(work, "wine.zip")
    linux_zip = os.path.join(work, "linux.zip")
    for attempt in range(3):
        status, out = wine(exe, "pack", winpath(source), winpath(wine_zip))
        check(status == 0 and result_line(out) == "1", f"examzip.exe pack: 1 (exit status {status})")
        seconds = folder_seconds(wine_zip)
        if len(seconds) == 1:
            break
        print(f"     the folders were written in {len(seconds)} seconds; packing again")
    second = datetime.datetime.fromtimestamp(seconds.pop(), datetime.timezone.utc)
    local = second.astimezone(__import__("zoneinfo").ZoneInfo(ZONE)).replace(tzinfo=None)
    status, out = linux(examzip, "pack", source, linux_zip, fake=local)
    check(status == 0 and result_line(out) == "1", f"Linux examzip pack: 1 (exit status {status})")
    same = open(wine_zip, "rb").read() == open(linux_zip, "rb").read()
    size = os.path.getsize(wine_zip)
    if not check(same, f"the two archives are byte-identical ({size} bytes, "
                       f"{len(entries(wine_zip))} entries, sha256 "
                       f"{hashlib.sha256(open(wine_zip, 'rb').read()).hexdigest()[:16]}...)"):
        describe_difference(wine_zip, linux_zip)
    check(subprocess.run(["unzip", "-tq", wine_zip], capture_output=True).returncode == 0,
          "unzip -t passes the archive of examzip.exe")
    names = [e[0] for e in entries(wine_zip)]
    print("     entries: " + ", ".join(names))
    check(names.index("a.txt") < names.index("B.txt") < names.index("_下划线.txt"),
          "names in NTFS's order: a.txt, B.txt, _下划线.txt")
    attributes = {e[0]: e[2] for e in entries(wine_zip)}
    check(attributes["只读.txt"] & 0x01 and attributes[".隐藏.txt"] & 0x02,
          "the read-only and the hidden attribute are in the archive")
    return wine_zip, linux_zip


def cross_unpack(exe, examzip, work, source, wine_zip, linux_zip):
    print("-- each unpacks the other's archive")
    expected = tree(source)
    by_linux = os.path.join(work, "unpacked-by-linux")
    status, out = linux(examzip, "unpack", wine_zip, by_linux)
    check(status == 0 and result_line(out) == "1", "Linux examzip unpacks the archive of examzip.exe")
    check(tree(by_linux) == expected, "... into the packed tree (names, contents, times)")
    by_wine = os.path.join(work, "unpacked-by-wine")
    status, out = wine(exe, "unpack", winpath(linux_zip), winpath(by_wine))
    check(status == 0 and result_line(out) == "1", "examzip.exe unpacks the archive of the Linux examzip")
    got = tree(by_wine)
    if not check(got == expected, "... into the packed tree (names, contents, times)"):
        for name in sorted(set(got) | set(expected)):
            if got.get(name) != expected.get(name):
                print(f"     {name}: {got.get(name)} against {expected.get(name)}")


def listing(exe, examzip, wine_zip):
    print("-- examzip.exe list")
    status, wine_out = wine(exe, "list", winpath(wine_zip))
    check(status == 0, "examzip.exe list: exit status 0")
    _, linux_out = linux(examzip, "list", wine_zip)
    for line in wine_out.splitlines()[:4]:
        print("     " + line)
    check(all(name in wine_out for name in ["答案.txt", "图片/说明/读我.txt", "乗/x.txt", "空文件夹/"]),
          "the Chinese names are shown")
    check(wine_out == linux_out, "the listing is the Linux examzip's, line for line")


def hold(hold_exe, path, access, share):
    """A Windows process holding path open; returns it once the file is held."""
    errors = tempfile.TemporaryFile()
    process = subprocess.Popen([WINE_RUN, hold_exe, winpath(path), access, share],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=errors,
                               env=environment())
    line = process.stdout.readline().decode().strip()
    if line != "held":
        process.stdin.close()
        process.wait(timeout=30)
        errors.seek(0)
        raise RuntimeError(f"HoldFile: {line!r}, exit status {process.returncode}, "
                           f"{errors.read().decode('utf-8', 'replace')}")
    return process


def let_go(process):
    process.stdin.close()
    process.wait(timeout=30)


def share_modes(exe, hold_exe, work, source):
    print("-- a source file held by another process (Windows' share modes under Wine)")
    held_file = os.path.join(source, "答案.txt")
    rows = [
        ("a writer that shares nothing", "write", "none", "0"),
        ("a writer that shares everything", "write", "readwrite", "0"),
        ("a reader that shares nothing", "read", "none", "0"),
        ("a reader that lets others read", "read", "read", "1"),
        ("a reader that shares everything", "read", "readwrite", "1"),
    ]
    for name, access, share, expected in rows:
        destination = os.path.join(work, f"held-{access}-{share}.zip")
        holder = hold(hold_exe, held_file, access, share)
        try:
            status, out = wine(exe, "pack", winpath(source), winpath(destination))
        finally:
            let_go(holder)
        ok = result_line(out) == expected and (status == 0) == (expected == "1")
        if expected == "0":
            # The archive holds the entries before the file that could not be read.
            with zipfile.ZipFile(destination) as z:
                ok = ok and z.testzip() is None and \
                    all("答案" not in e[0] for e in entries(destination))
        check(ok, f"{name} ({access}, sharing {share}): pack gives {result_line(out)}, "
                  f"expected {expected}")

    destination = os.path.join(work, "held-destination.zip")
    status, _ = wine(exe, "pack", winpath(os.path.join(source, "图片")), winpath(destination))
    before = open(destination, "rb").read()
    holder = hold(hold_exe, destination, "read", "readwrite")
    try:
        status, out = wine(exe, "pack", winpath(source), winpath(destination))
    finally:
        let_go(holder)
    check(result_line(out) == "0" and status == 1, "a destination held open: pack gives 0")
    check(open(destination, "rb").read() == before, "... and leaves it as it was")
    check(not [n for n in os.listdir(work) if n.endswith(".part")], "... and no temporary file")


def durable_replace(exe, examzip, work, source):
    print("-- the durable replace")
    destination = os.path.join(work, "answers.zip")
    wine(exe, "pack", winpath(os.path.join(source, "图片")), winpath(destination))
    status, out = wine(exe, "pack", winpath(source), winpath(destination))
    names = [e[0] for e in entries(destination)]
    check(result_line(out) == "1" and "大文件.bin" in names, "a pack replaces the destination whole")
    check(not [n for n in os.listdir(work) if n.endswith(".part")], "... and leaves no temporary file")

    # A larger folder, so that a kill lands inside the pack.
    big = os.path.join(work, "big")
    make_source(big, big_mib=40)
    full = os.path.join(work, "full.zip")
    linux(examzip, "pack", big, full)
    expected = sorted((e[0], e[3]) for e in entries(full))
    kills = {"old": 0, "new": 0, "inside": 0}
    for delay in [0.4, 0.7, 1.0, 1.3, 1.6, 2.0, 2.5, 3.0, 4.0]:
        before = open(destination, "rb").read()
        process = subprocess.Popen([WINE_RUN, exe, "pack", winpath(big), winpath(destination)],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   env=environment())
        time.sleep(delay)
        process.kill()
        process.wait()
        after = open(destination, "rb").read()
        parts = [n for n in os.listdir(work) if n.endswith(".part")]
        kills["inside"] += bool(parts)
        if after == before:
            kills["old"] += 1
            whole = True
        else:
            kills["new"] += 1
            with zipfile.ZipFile(destination) as z:
                whole = z.testzip() is None
            whole = whole and sorted((e[0], e[3]) for e in entries(destination)) == expected
        check(whole and len(parts) <= 1,
              f"killed after {delay} s: the destination is {'the old' if after == before else 'a whole new'} "
              f"archive, {len(parts)} temporary file(s)")
    print(f"     {kills['old']} kills found the old archive, {kills['new']} the new one, "
          f"{kills['inside']} left a pack's temporary file")
    check(kills["inside"] > 0, "at least one kill landed inside a pack (its temporary file left)")
    status, out = wine(exe, "pack", winpath(big), winpath(destination))
    check(result_line(out) == "1" and sorted((e[0], e[3]) for e in entries(destination)) == expected,
          "the pack after the kills completes")
    check(not [n for n in os.listdir(work) if n.endswith(".part")],
          "... and removes what the killed packs left")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--examzip-exe", required=True)
    parser.add_argument("--examzip", required=True, help="the Linux build's examzip")
    parser.add_argument("--hold", required=True, help="HoldFile.exe")
    parser.add_argument("--keep", help="keep the work folder here")
    args = parser.parse_args()
    if shutil.which("faketime") is None:
        print("FAIL faketime (Debian's faketime package) is needed")
        return 1
    work = args.keep or tempfile.mkdtemp(prefix="examzip-wine-")
    if args.keep:
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
    try:
        source = os.path.join(work, "考试资料2026")
        make_source(source)
        wine_zip, linux_zip = identical_archives(args.examzip_exe, args.examzip, work, source)
        cross_unpack(args.examzip_exe, args.examzip, work, source, wine_zip, linux_zip)
        listing(args.examzip_exe, args.examzip, wine_zip)
        share_modes(args.examzip_exe, args.hold, work, source)
        durable_replace(args.examzip_exe, args.examzip, work, source)
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    print("passed" if not failures else f"{len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
