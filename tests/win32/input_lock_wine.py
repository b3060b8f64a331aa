#!/usr/bin/env python3
"""The input lock's binding under Wine (CTest InputLockWineTest).

BlockInput is bound by name at the lock's first call: "user32.dll" is loaded and "BlockInput"
looked up in it. Windows always loads its own user32.dll, so the cases where that fails are
shown with a substitute: Wine loads a user32.dll from the program's folder when the program's
DLL overrides say "native" for it (set in the prefix for one program name only, so that Wine's
own programs keep the real one).

  rows: the real user32 (bound; Wine's stub refuses the lock with ERROR_CALL_NOT_IMPLEMENTED),
        a user32.dll without BlockInput, no user32.dll at all (both: the fatal stop naming
        "user32.dll" and "BlockInput", exit status -1, nothing done after it).
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
WINE_RUN = os.path.join(HERE, "wine-run.sh")
SUBSTITUTE = "ExamLockSubstitute.exe"
FATAL = "错误信息：无法找到指定DLL库文件“user32.dll”中的输出命令“BlockInput”"


def run(program):
    done = subprocess.run([WINE_RUN, program], capture_output=True, timeout=60)
    return done.returncode, done.stdout.decode("utf-8", "replace"), \
        done.stderr.decode("utf-8", "replace")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--probe", required=True)
    parser.add_argument("--stub", required=True)
    args = parser.parse_args()

    # The substitute's name loads user32.dll from its own folder first.
    subprocess.run([WINE_RUN, "reg", "add",
                    "HKCU\\Software\\Wine\\AppDefaults\\" + SUBSTITUTE + "\\DllOverrides",
                    "/v", "user32", "/d", "native", "/f"], capture_output=True, check=True)
    failures = []
    with tempfile.TemporaryDirectory() as work:
        rows = [
            ("the system's user32.dll", "InputLockProbe.exe", False),
            ("a user32.dll without BlockInput", SUBSTITUTE, True),
            ("no user32.dll at all", SUBSTITUTE, False),
        ]
        for name, program, stub in rows:
            folder = os.path.join(work, name.replace(" ", "-").replace("'", ""))
            os.makedirs(folder)
            shutil.copy(args.probe, os.path.join(folder, program))
            if stub:
                shutil.copy(args.stub, os.path.join(folder, "user32.dll"))
            status, out, err = run(os.path.join(folder, program))
            print(f"{name}: exit status {status}")
            print("  stdout: " + out.strip().replace("\n", " | "))
            for line in err.splitlines():
                if "fatal:" in line or "错误" in line:
                    print("  stderr: " + line)
            if program == SUBSTITUTE:
                if status != 255:
                    failures.append(f"{name}: exit status {status}, not 255 (-1)")
                if FATAL not in err:
                    failures.append(f"{name}: no fatal stop naming user32.dll and BlockInput")
                if "bound" in out:
                    failures.append(f"{name}: went on after the binding failed")
            else:
                if status != 0 or "bound" not in out:
                    failures.append(f"{name}: not bound (exit status {status})")
                if "taken=0 problem=BlockInput(TRUE) failed: " not in out or "(error 120)" not in out:
                    failures.append(f"{name}: Wine's stub should refuse with error 120: {out!r}")
    for failure in failures:
        print("FAIL " + failure)
    print("passed" if not failures else f"{len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
