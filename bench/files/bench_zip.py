#!/usr/bin/env python3
"""Pack and unpack speed, archive size and peak memory of examzip against zip, 7z, unzip and bsdtar.

  bench_zip.py --examzip PATH [--work DIR] [--corpus-dir DIR] [--corpus default|large|both]
               [--runs 5] [--threads N]

Two corpora come from ../shared/bench/make_corpus.py (beside the checkout): "default", the answer
folder it makes by default (about 60 MB, corpus-60), and "large", a few large files
(--size-mb 300 --small-files 0, corpus-300). Each is generated once into --corpus-dir (default:
--work) and reused; its files are read once before timing, so the page cache is warm for every
tool.

Pack: examzip (default threads, or --threads N), zip -8 -r -q and 7z a -tzip -mx=7 -mmt2.
Unpack: examzip, unzip -q, bsdtar -xf and 7z x -y all lay out the same archive, the one zip -8
made, each run into a fresh empty folder; examzip unpacking its own archive is shown as well.
The tools take turns run by run, the order rotating, so that the machine's noise hits all alike;
a sync after every run keeps one tool's write-back out of the next one's time. Figures are the
median of --runs (CPU s: user and system time of the child); peak RSS is the child's own
high-water mark (VmHWM), the highest of its runs.
Every exit status must be 0; every archive packed is checked with unzip -tq and every unpacked
folder against the corpus's file count and bytes, outside the timing.
"""
import argparse
import os
import resource
import shutil
import statistics
import subprocess
import sys
import threading
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
MAKE_CORPUS = os.path.join(ROOT, "..", "shared", "bench", "make_corpus.py")
MB = 1e6

CORPORA = {
    # name: (folder name, nominal MB, make_corpus.py arguments)
    "default": ("corpus-60", 60, []),
    "large": ("corpus-300", 300, ["--size-mb", "300", "--small-files", "0"]),
}

TARGET_PACK_SPEED = 1.8     # examzip's pack throughput over zip -8's, at least
TARGET_PACK_SIZE = 1.01     # examzip's archive size over zip -8's, at most
TARGET_UNPACK_SPEED = 1.3   # examzip's unpack throughput over bsdtar -x's, at least
TARGET_PEAK_MB = 64         # examzip's peak RSS on the large corpus, below
ENV = dict(os.environ, LC_ALL="C.UTF-8")


class Peak:
    """Follows a child's VmHWM from /proc until stopped. rusage would not do: it counts the
    memory of this interpreter, which the child shared until its exec."""

    def __init__(self, pid):
        self.path = "/proc/%d/status" % pid
        self.kb = 0
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.poll, daemon=True)
        self.thread.start()

    def poll(self):
        while not self.done.is_set():
            try:
                with open(self.path) as f:
                    for line in f:
                        if line.startswith("VmHWM:"):
                            self.kb = max(self.kb, int(line.split()[1]))
                            break
            except OSError:
                pass
            self.done.wait(0.005)

    def stop(self):
        self.done.set()
        self.thread.join()
        return self.kb / 1024.0


def cpu_of_children():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def timed(cmd, cwd=None):
    """Runs cmd; returns (seconds, CPU seconds, peak RSS in MB). Exits the benchmark if cmd
    fails."""
    cpu = cpu_of_children()
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, cwd=cwd, env=ENV, stdout=subprocess.DEVNULL)
    peak = Peak(proc.pid)
    proc.wait()
    elapsed = time.perf_counter() - start
    rss = peak.stop()
    if proc.returncode != 0:
        sys.exit("failed (exit status %d): %s" % (proc.returncode, " ".join(cmd)))
    return elapsed, cpu_of_children() - cpu, rss


def remove(path):
    if os.path.isdir(path):
        shutil.rmtree(path)
    elif os.path.exists(path):
        os.remove(path)


def tree(folder):
    """Returns (file count, bytes) of the files under folder, reading each one: the reading is
    what brings the corpus into the page cache."""
    count = total = 0
    for dirpath, _, files in os.walk(folder):
        for name in files:
            with open(os.path.join(dirpath, name), "rb") as f:
                while True:
                    chunk = f.read(1 << 20)
                    if not chunk:
                        break
                    total += len(chunk)
            count += 1
    return count, total


def corpus(directory, name):
    folder_name, nominal_mb, extra = CORPORA[name]
    folder = os.path.join(directory, folder_name)
    if not os.path.isdir(folder):
        print("generating %s ..." % folder, flush=True)
        part = "%s.part-%d" % (folder, os.getpid())
        remove(part)
        subprocess.run([sys.executable, MAKE_CORPUS, "--out", part] + extra, check=True,
                       stdout=subprocess.DEVNULL)
        os.rename(part, folder)
    count, total = tree(folder)
    if total < 0.9 * nominal_mb * MB:
        print("warning: %s holds %.1f MB, less than the %d MB expected; is it still being made?"
              % (folder, total / MB, nominal_mb))
    return folder, count, total


def versions():
    def first(cmd, pick):
        out = subprocess.run(cmd, env=ENV, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             text=True, errors="replace").stdout
        lines = [l.strip() for l in out.splitlines() if l.strip()]
        return pick(lines) if lines else "?"
    print("zip:    " + first(["zip", "-v"],
                             lambda l: next((x for x in l if x.startswith("This is Zip")), l[0])))
    print("unzip:  " + first(["unzip", "-v"], lambda l: l[0]))
    print("bsdtar: " + first(["bsdtar", "--version"], lambda l: l[0]))
    print("7z:     " + first(["7z"], lambda l: " / ".join(l[:2])))


class Tool:
    """One command of the benchmark and the runs it has had."""

    def __init__(self, label, command, before, after=None, cwd=None):
        self.label = label
        self.command = command  # () -> argument list
        self.before = before    # prepares a run, outside the timing
        self.after = after      # checks the last run's output, outside the timing
        self.cwd = cwd
        self.seconds = []
        self.cpu = []
        self.rss = 0.0

    def run(self):
        self.before()
        seconds, cpu, rss = timed(self.command(), self.cwd)
        self.seconds.append(seconds)
        self.cpu.append(cpu)
        self.rss = max(self.rss, rss)
        os.sync()

    def median(self):
        return statistics.median(self.seconds)

    def median_cpu(self):
        return statistics.median(self.cpu)

    def spread(self):
        return "%.2f-%.2f" % (min(self.seconds), max(self.seconds))


def interleave(tools, runs):
    """Runs every tool runs times, one run each in turn, rotating the order from run to run; the
    last run of each is checked before the next tool may overwrite its output."""
    for r in range(runs):
        k = r % len(tools)
        for tool in tools[k:] + tools[:k]:
            tool.run()
            if r == runs - 1 and tool.after:
                tool.after()


def examzip_label(args):
    return "examzip" + (" --threads %d" % args.threads if args.threads else "")


def examzip_cmd(args, *rest):
    threads = ["--threads", str(args.threads)] if args.threads else []
    return [args.examzip] + threads + list(rest)


def bench_pack(args, folder, total):
    ours = os.path.join(args.work, "examzip.zip")
    zip8 = os.path.join(args.work, "zip8.zip")
    sevenzip = os.path.join(args.work, "7z.zip")
    tools = [
        Tool(examzip_label(args), lambda: examzip_cmd(args, "pack", folder, ours),
             lambda: remove(ours)),
        Tool("zip -8 -r -q", lambda: ["zip", "-8", "-r", "-q", zip8, "."], lambda: remove(zip8),
             cwd=folder),
        Tool("7z a -tzip -mx=7 -mmt2",
             lambda: ["7z", "a", "-tzip", "-mx=7", "-mmt2", sevenzip, "."],
             lambda: remove(sevenzip), cwd=folder),
    ]
    archives = [ours, zip8, sevenzip]
    interleave(tools, args.runs)
    for archive in archives:
        check = subprocess.run(["unzip", "-tq", archive], env=ENV, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True, errors="replace")
        if check.returncode != 0:
            sys.exit("unzip -tq %s failed (%d):\n%s" % (archive, check.returncode, check.stdout))
    sizes = [os.path.getsize(a) for a in archives]
    base = tools[1]
    print("pack (median of %d)          seconds  min-max        MB/s  CPU s  archive MB"
          "  peak RSS MB  speed/zip-8  size/zip-8" % args.runs)
    for tool, size in zip(tools, sizes):
        print("  %-26s %7.2f  %-12s %6.1f  %5.1f  %10.2f  %11.1f  %10.2fx  %10.4f"
              % (tool.label, tool.median(), tool.spread(), total / MB / tool.median(),
                 tool.median_cpu(), size / MB, tool.rss, base.median() / tool.median(),
                 size / sizes[1]))
    print("  all three archives pass unzip -tq")
    return {"pack": tools[0], "speed": base.median() / tools[0].median(),
            "size": sizes[0] / sizes[1], "archives": archives}


def bench_unpack(args, archives, count, total):
    ours, zip8 = archives[0], archives[1]
    out = os.path.join(args.work, "out")

    def fresh():
        remove(out)
        os.mkdir(out)

    def same_tree():
        got = tree(out)
        if got != (count, total):
            sys.exit("unpacked %d files of %d bytes into %s, the corpus holds %d files of %d bytes"
                     % (got[0], got[1], out, count, total))

    tools = [
        Tool(examzip_label(args), lambda: examzip_cmd(args, "unpack", zip8, out), fresh, same_tree),
        Tool("unzip -q", lambda: ["unzip", "-q", zip8, "-d", out], fresh, same_tree),
        Tool("bsdtar -xf", lambda: ["bsdtar", "-xf", zip8, "-C", out], fresh, same_tree),
        Tool("7z x -y", lambda: ["7z", "x", "-y", zip8, "-o" + out], fresh, same_tree),
        Tool(examzip_label(args) + ", its own archive",
             lambda: examzip_cmd(args, "unpack", ours, out), fresh, same_tree),
    ]
    interleave(tools, args.runs)
    remove(out)
    base = tools[2]
    print("unpack of zip -8's archive (median of %d)  seconds  min-max        MB/s  CPU s"
          "  peak RSS MB  speed/bsdtar" % args.runs)
    for tool in tools:
        print("  %-38s %7.2f  %-12s %6.1f  %5.1f  %11.1f  %11.2fx"
              % (tool.label, tool.median(), tool.spread(), total / MB / tool.median(),
                 tool.median_cpu(), tool.rss, base.median() / tool.median()))
    print("  every unpacked folder holds the corpus's %d files and %d bytes" % (count, total))
    return {"unpack": [tools[0], tools[4]], "speed": base.median() / tools[0].median()}


def verdicts(name, pack, unpack):
    def line(what, figure, met):
        print("  %-52s %-22s %s" % (what, figure, "met" if met else "NOT MET"))
    print("verdict (%s):" % name)
    line("pack throughput >= %.1fx zip -8" % TARGET_PACK_SPEED, "%.2fx" % pack["speed"],
         pack["speed"] >= TARGET_PACK_SPEED)
    line("archive size <= %.2fx zip -8" % TARGET_PACK_SIZE, "%.4fx" % pack["size"],
         pack["size"] <= TARGET_PACK_SIZE)
    line("unpack throughput >= %.1fx bsdtar -x" % TARGET_UNPACK_SPEED, "%.2fx" % unpack["speed"],
         unpack["speed"] >= TARGET_UNPACK_SPEED)
    if name == "large":
        pack_rss = pack["pack"].rss
        unpack_rss = max(t.rss for t in unpack["unpack"])
        line("peak RSS of pack < %d MB" % TARGET_PEAK_MB, "%.1f MB" % pack_rss,
             pack_rss < TARGET_PEAK_MB)
        line("peak RSS of unpack < %d MB" % TARGET_PEAK_MB, "%.1f MB" % unpack_rss,
             unpack_rss < TARGET_PEAK_MB)


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--examzip", required=True)
    ap.add_argument("--work", default=os.path.join(ROOT, "build", "bench-files"),
                    help="archives and unpacked folders go here")
    ap.add_argument("--corpus-dir",
                    help="holds (or receives) corpus-60 and corpus-300; default: --work")
    ap.add_argument("--corpus", choices=("default", "large", "both"), default="both")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--threads", type=int, help="passed to examzip as --threads N")
    args = ap.parse_args()
    if args.runs < 1:
        ap.error("--runs must be at least 1")
    args.examzip = os.path.abspath(args.examzip)
    args.work = os.path.abspath(args.work)
    corpus_dir = os.path.abspath(args.corpus_dir or args.work)
    os.makedirs(args.work, exist_ok=True)
    os.makedirs(corpus_dir, exist_ok=True)

    versions()
    print("examzip: %s%s; %d cores, load average %.2f at start"
          % (args.examzip, " --threads %d" % args.threads if args.threads else " (default threads)",
             os.cpu_count(), os.getloadavg()[0]))
    names = ["default", "large"] if args.corpus == "both" else [args.corpus]
    for name in names:
        folder, count, total = corpus(corpus_dir, name)
        print("\n== corpus %s: %s, %d files, %.1f MB" % (name, folder, count, total / MB))
        pack = bench_pack(args, folder, total)
        unpack = bench_unpack(args, pack["archives"], count, total)
        verdicts(name, pack, unpack)
        for archive in pack["archives"]:
            remove(archive)
    print("\nload average %.2f at the end" % os.getloadavg()[0])


if __name__ == "__main__":
    main()
