#!/usr/bin/env python3
"""A whole exam room on this machine: `examroom rehearse` builds SEATS examinee computers out of
network namespaces, each with its own real examclient on its own Xvfb display, walked through the
exam with real X input, and a server namespace with serve, the room record, the room view (kept
open in headless Chromium) and collect. What the rehearsal reports is then checked again from
what it left, with other readers: the record through the sqlite3 program, the receipts through
sha256sum, the archives through unzip -t; and no namespace of the run may be left over, also
after a rehearsal that failed.

    python3 tests/app/exam_room.py --out DIR --client EXAMCLIENT [--seats 6]

Exit status 0 when everything held, 1 when something did not, 77 (a skip for CTest) when this
machine cannot make network namespaces.
"""
import argparse
import csv
import datetime
import json
import os
import re
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
EXAMROOM = [sys.executable, str(ROOT / "tools" / "examroom" / "examroom.py")]
START_WITHIN, END_WITHIN = 1.0, 1.5


class Failed(Exception):
    pass


def check(condition, text):
    if not condition:
        raise Failed(text)


def namespaces_of(pid):
    listed = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    return [line.split()[0] for line in listed.splitlines() if line.startswith("exr%d-" % pid)]


def rehearse(out, client, seats, *extra, timeout):
    """Runs a rehearsal; (exit status, its pid, its output)."""
    command = EXAMROOM + ["rehearse", "--seats", str(seats), "--out", str(out), "--client", str(client), *extra]
    print("$ " + " ".join(command), flush=True)
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        output, _ = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.terminate()  # the rehearsal removes its namespaces on SIGTERM
        output, _ = process.communicate(timeout=60)
        output += "\n(ended after %d s)" % timeout
    return process.returncode, process.pid, output


def sql(database, query):
    done = subprocess.run(["sqlite3", "-json", database, query], capture_output=True, text=True, timeout=60)
    check(done.returncode == 0, "sqlite3 %s: %s" % (query, done.stderr))
    return json.loads(done.stdout) if done.stdout.strip() else []


def check_failed_rehearsal_cleans_up(out):
    """A client that ends at once fails the rehearsal, which must still take its network down."""
    status, pid, output = rehearse(out, "/bin/true", 2, "--lead", "40", timeout=180)
    check(status == 1, "a rehearsal whose clients end at once exited with %s:\n%s" % (status, output[-2000:]))
    check(re.search(r"failure: the way to the console failed on 2 seat\(s\)", output), output[-2000:])
    check(not namespaces_of(pid), "namespaces left after a failed rehearsal: %s" % namespaces_of(pid))
    print("a failed rehearsal left no namespace behind", flush=True)


def check_room(out, client, seats):
    status, pid, output = rehearse(out, client, seats, "--answer-mb", "2", timeout=800)
    print(output[-6000:], flush=True)
    check(not namespaces_of(pid), "namespaces left after the rehearsal: %s" % namespaces_of(pid))
    check(status == 0, "the rehearsal exited with %s" % status)

    record = str(out / "room.db")
    exam = {r["key"]: r["value"] for r in sql(record, "SELECT key, value FROM exam")}
    start = time.mktime(datetime.datetime.strptime(exam["start"], "%Y-%m-%d %H:%M:%S").timetuple())
    end = start + int(exam["minutes"]) * 60 + 1  # the countdown ends on the tick after 0:00
    roster = sql(record, "SELECT number FROM roster ORDER BY line")
    check(len(roster) == seats, "the record's roster has %d examinees" % len(roster))
    with open(out / "collected" / "receipts.csv", encoding="utf-8-sig", newline="") as f:
        receipts = {r["examinee"]: r for r in csv.DictReader(f)}
    listing = out / "SHA256SUMS"
    with open(listing, "w") as f:
        for r in receipts.values():
            f.write("%s  %s\n" % (r["sha256"], r["file"]))
    summed = subprocess.run(["sha256sum", "--check", "--strict", str(listing)], capture_output=True, text=True)
    check(summed.returncode == 0, "sha256sum of the receipts: %s" % (summed.stdout + summed.stderr))
    for index, row in enumerate(roster, 1):
        number, address = row["number"], "10.119.0.%d" % (10 + index)
        logins = sql(record, "SELECT address FROM events WHERE kind = 'login' AND verdict = 'accepted' "
                             "AND examinee = '%s'" % number)
        check(logins == [{"address": address}], "%s: accepted logins %s" % (number, logins))
        reports = {r["kind"]: r["at"] for r in sql(
            record, "SELECT kind, min(at) AS at FROM events WHERE kind IN ('start', 'end') AND examinee = '%s' "
                    "GROUP BY kind" % number)}
        check("start" in reports and 0 <= reports["start"] - start <= START_WITHIN,
              "%s: start report %.3f s after the start second" % (number, reports.get("start", 0) - start))
        check("end" in reports and 0 <= reports["end"] - end <= END_WITHIN,
              "%s: end report %.3f s after the end second" % (number, reports.get("end", 0) - end))
        handins = sql(record, "SELECT verdict, sha256, file FROM handins WHERE examinee = '%s'" % number)
        receipt = receipts.get(number)
        check(receipt and handins == [{"verdict": "verified", "sha256": receipt["sha256"], "file": receipt["file"]}],
              "%s: hand-ins in the record %s, in receipts.csv %s" % (number, handins, receipt))
        tested = subprocess.run(["unzip", "-tqq", receipt["file"]], capture_output=True, text=True)
        check(tested.returncode == 0, "unzip -t %s: %s" % (receipt["file"], tested.stdout + tested.stderr))
        print("%s at %s: start report +%.3f s, end report +%.3f s, archive verified, sha256 %s" % (
            number, address, reports["start"] - start, reports["end"] - end, receipt["sha256"][:16]), flush=True)
    for name in ("view-mid-exam.png", "view-after-collection.png"):
        picture = out / "screenshots" / name
        check(picture.is_file() and picture.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n", "no picture %s" % picture)
        print("picture of the room view: %s" % picture, flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", required=True)
    parser.add_argument("--client", required=True)
    parser.add_argument("--seats", type=int, default=6)
    args = parser.parse_args()
    if os.geteuid() != 0 or subprocess.run(["ip", "netns", "list"], capture_output=True).returncode != 0:
        print("skipped: network namespaces need root and iproute2", flush=True)
        return 77
    out = Path(args.out).resolve()
    try:
        check_failed_rehearsal_cleans_up(out / "failing")
        check_room(out / "room", Path(args.client).resolve(), args.seats)
    except Failed as e:
        print("FAILED: %s" % e, flush=True)
        return 1
    print("the room of %d seats: every check held" % args.seats, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
