#!/usr/bin/env python3
"""`examclient.exe --check` under Wine (CTest ReadinessCheckWineTest): the items of a Windows
computer against states set in the test prefix's Windows directory and registry, with a login
service and a time server on loopback addresses of their own and the collect port held.

  rows: a computer as Wine leaves it (no config.ini, no Ctrl+Alt+Del policies, no Windows Time
        settings); one prepared for an exam (config.ini, every option of the Ctrl+Alt+Del screen
        removed, Windows Time naming a server whose clock is 2.5 s ahead, port 18730 taken by
        another program); the Ctrl+Alt+Del screen with only its ways out removed; the machine's
        entry of a policy over the user's, and a machine policy set for the user only.

Under Wine BlockInput is a stub that refuses (error 120), so the input lock is NOT READY in every
row, and the exit status is 4: the check says so rather than passing a lock that does nothing.
What the test set is taken away again: the prefix is shared with the other Windows tests.
"""
import argparse
import os
import re
import socket
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "app"))
from readiness_check import LoginService, TimeServer, parse_report  # noqa: E402

WINE_RUN = str(HERE / "wine-run.sh")
READY, WARNING, NOT_READY = "ready", "warning", "NOT READY"
ITEMS = ["desktop", "input lock", "Ctrl+Alt+Del", "config.ini", "login service", "invigilator list",
         "ports", "clock", "disk space", "Chinese font"]
SERVER = "127.0.0.71"
TIME_SERVER = "127.0.0.72"

SYSTEM = r"Software\Microsoft\Windows\CurrentVersion\Policies\System"
EXPLORER = r"Software\Microsoft\Windows\CurrentVersion\Policies\Explorer"
POLICIES = [("HKCU", SYSTEM, "DisableTaskMgr"), ("HKLM", SYSTEM, "HideFastUserSwitching"),
            ("HKCU", EXPLORER, "NoLogoff"), ("HKCU", SYSTEM, "DisableLockWorkstation"),
            ("HKCU", SYSTEM, "DisableChangePassword"), ("HKCU", EXPLORER, "NoClose")]
TIME_KEY = r"HKLM\SYSTEM\CurrentControlSet\Services\W32Time\Parameters"
ALL_OFFERED = "Task Manager, Switch user, Sign out, Lock, Change a password, Shut down"


def wine(*arguments, **options):
    return subprocess.run([WINE_RUN, *arguments], capture_output=True, timeout=120, **options)


def windows_directory():
    done = wine("cmd", "/c", "echo %WINDIR%")
    folder = done.stdout.decode().strip()
    found = wine("winepath", "-u", folder).stdout.decode().strip()
    return Path(found)


ROOTS = {"HKCU": "HKEY_CURRENT_USER", "HKLM": "HKEY_LOCAL_MACHINE"}


def import_reg(lines, work):
    """Registry changes in one `reg import` (one Wine start instead of one per value)."""
    path = Path(work) / "settings.reg"
    path.write_text("Windows Registry Editor Version 5.00\r\n\r\n" + "\r\n".join(lines) + "\r\n",
                    encoding="utf-16")
    done = wine("reg", "import", wine("winepath", "-w", str(path)).stdout.decode().strip())
    if done.returncode != 0:
        raise RuntimeError("reg import failed: " + done.stderr.decode(errors="replace"))


def policy_lines(policies, setting):
    lines = []
    for root, key, value in policies:
        lines += ["[%s\\%s]" % (ROOTS[root], key), '"%s"=%s' % (value, setting), ""]
    return lines


def set_settings(work, policies, time_settings=None, off=()):
    lines = policy_lines(policies, "dword:00000001") + policy_lines(off, "dword:00000000")
    if time_settings:
        lines += ["[HKEY_LOCAL_MACHINE\\%s]" % TIME_KEY[5:]]
        lines += ['"%s"="%s"' % item for item in time_settings.items()]
    import_reg(lines, work)


def clear_settings(config, work):
    every = [(root, key, value) for root in ROOTS for _, key, value in POLICIES]
    import_reg(policy_lines(every, "-") + ["[-HKEY_LOCAL_MACHINE\\%s]" % TIME_KEY[5:]], work)
    if config.exists():
        config.unlink()


def check(client, work):
    done = subprocess.run([WINE_RUN, client, "--check"], capture_output=True, timeout=120, cwd=work)
    report = done.stdout.decode("utf-8", "replace")
    print(report)
    return done.returncode, report


def judge(name, status, report, expected, failures):
    items = parse_report(report, ITEMS)
    if status != 4:
        failures.append(f"{name}: exit status {status}, not 4")
    if list(items) != ITEMS:
        failures.append(f"{name}: items {list(items)}, not {ITEMS}")
    for item, (verdict, pattern) in expected.items():
        got = items.get(item)
        if not got or got[0] != verdict or not re.search(pattern, got[1]):
            failures.append(f"{name}: {item}: {got}, expected {verdict} matching {pattern!r}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--client", required=True)
    args = parser.parse_args()
    config = windows_directory() / "config.ini"
    failures = []
    lock = (NOT_READY, r"^refused \(elevated\): BlockInput\(TRUE\) failed: .*\(error 120\)")
    with tempfile.TemporaryDirectory() as work:
        try:
            clear_settings(config, work)
            status, report = check(args.client, work)
            judge("as Wine leaves it", status, report, {
                "desktop": (READY, r"^the interactive desktop of session \d+"),
                "input lock": lock,
                "Ctrl+Alt+Del": (NOT_READY, r"lifts the input lock .*its screen offers " +
                                 re.escape(ALL_OFFERED) + "$"),
                "config.ini": (WARNING, r"config\.ini does not exist"),
                "login service": (NOT_READY, r"^127\.0\.0\.1:19730: .*refused"),
                "invigilator list": (WARNING, r"Allow is not set"),
                "clock": (WARNING, r"^cannot read the Windows Time service's settings .*; no time "
                          r"server configured \(no Windows Time configuration\)$"),
                "disk space": (READY, r"^working folder .*: [\d.]+ GiB free; log folder "),
                "Chinese font": (READY, r"^SimSun is installed \(\d+ font famil"),
            }, failures)
            if "What to do:" not in report or "Group Policy" not in report:
                failures.append("as Wine leaves it: no remedies")

            config.write_bytes(b"[Server]\r\nIP=%s\r\n[Invigilator]\r\nAllow=127.0.0.1\r\n" %
                               SERVER.encode())
            set_settings(work, POLICIES, {"Type": "NTP",
                                          "NtpServer": TIME_SERVER + ",0x9 unused.invalid,0x9"})
            login = LoginService(SERVER)
            taken = socket.socket()
            taken.bind(("0.0.0.0", 18730))
            taken.listen(1)
            try:
                time_server = TimeServer(TIME_SERVER, 123, 2.5)
            except OSError as error:
                # Port 123 needs root, and a time service may hold it for every address.
                print(f"no time server of the test on {TIME_SERVER}:123 ({error}): the clock's "
                      "offset is not compared")
                time_server = None
            try:
                status, report = check(args.client, work)
            finally:
                login.close()
                taken.close()
                if time_server:
                    time_server.close()
            clock = (r"^not synchronised: the Windows Time service is not installed, so this "
                     r"seat may start early or late; ")
            clock += (r"this clock is 2\.[45]\d\d s behind " + re.escape(TIME_SERVER) + "$"
                      if time_server else "")
            judge("prepared", status, report, {
                "input lock": lock,
                "Ctrl+Alt+Del": (READY, r"its screen offers nothing but Cancel \(" +
                                 re.escape(ALL_OFFERED) + r" removed by policy\)$"),
                "config.ini": (READY, r"config\.ini: \[Server\] IP=" + re.escape(SERVER) + "$"),
                "login service": (READY, "^" + re.escape(SERVER) +
                                  r":19730 accepted a connection in \d+\.\d{3} s \(nothing was sent\)$"),
                "invigilator list": (READY, r"Allow=127\.0\.0\.1: only these"),
                "ports": (NOT_READY, r"^cannot listen on 18730 \(collect\): "),
                "clock": (NOT_READY, clock),
            }, failures)
            if login.received:
                failures.append(f"prepared: the check sent {login.received!r} to the login service")

            clear_settings(config, work)
            set_settings(work, POLICIES[:3])
            status, report = check(args.client, work)
            judge("only the ways out removed", status, report, {
                "Ctrl+Alt+Del": (WARNING, r"its screen offers Lock, Change a password, Shut down "
                                 r"\(removed by policy: Task Manager, Switch user, Sign out\)$"),
            }, failures)

            # The machine's entry takes precedence over the user's; switching users is the
            # machine's policy only.
            clear_settings(config, work)
            set_settings(work, [("HKCU", SYSTEM, "DisableTaskMgr"), ("HKCU", SYSTEM, "HideFastUserSwitching")] +
                         POLICIES[2:], off=[("HKLM", SYSTEM, "DisableTaskMgr")])
            status, report = check(args.client, work)
            judge("the machine's entries first", status, report, {
                "Ctrl+Alt+Del": (NOT_READY, r"its screen offers Task Manager, Switch user \(removed by "
                                 r"policy: Sign out, Lock, Change a password, Shut down\)$"),
            }, failures)
        finally:
            clear_settings(config, work)
    for failure in failures:
        print("FAIL " + failure)
    print("passed" if not failures else f"{len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
