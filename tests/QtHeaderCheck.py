#!/usr/bin/env python3
"""Qt lives only in the files that say so in their names.

A source file of the project (src/, tests/, bench/, tools/) may include a Qt header, or name a
Qt class in a declaration, only when it belongs to the Qt implementation: its name ends in "Qt"
(WindowQt.cpp, PictureBoxQt.h), or the build lists it as a source of a Qt Test program or of a
benchmark that drives the Qt console (qt-sources.txt, written by CMake). Every other file must
not reach a Qt header through the project's own headers either. And no portable test program
(portable-tests.txt) may link a Qt library.

  QtHeaderCheck.py --source DIR --build DIR     the check, for CTest (exit 0: it holds)
  QtHeaderCheck.py --self-test                  shows the check failing on planted faults
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

FOLDERS = ("src", "tests", "bench", "tools")
SUFFIXES = (".cpp", ".h", ".c", ".in")
QT_INCLUDE = re.compile(r'^\s*#\s*include\s*[<"](Qt[A-Za-z]*|Q[A-Z][A-Za-z]*)(/[^>"]*)?[>"]', re.M)
QT_DECLARATION = re.compile(r'^\s*class\s+Q[A-Z][A-Za-z]*\s*;', re.M)
PROJECT_INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


def project_files(root):
    for folder in FOLDERS:
        for base, dirs, files in os.walk(os.path.join(root, folder)):
            dirs[:] = [d for d in dirs if d not in ("fuzz-corpus", "__pycache__")]
            for name in files:
                if name.endswith(SUFFIXES):
                    yield os.path.normpath(os.path.join(base, name))


def by_name(path):
    stem = os.path.splitext(os.path.basename(path))[0]
    return stem.endswith("Qt")


def resolve(root, including, name):
    """The project file a quoted include names, or None (a generated or system header)."""
    for base in (os.path.dirname(including), os.path.join(root, "src"),
                 os.path.join(root, "tests", "support")):
        candidate = os.path.normpath(os.path.join(base, name))
        if os.path.isfile(candidate):
            return candidate
    return None


def check(root, allowed):
    """The faults, one line each: files outside the Qt implementation that reach Qt."""
    files = list(project_files(root))
    direct = {}
    includes = {}
    for path in files:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        found = [m.group(1) + (m.group(2) or "") for m in QT_INCLUDE.finditer(text)]
        found += [m.group(0).strip() for m in QT_DECLARATION.finditer(text)]
        direct[path] = found
        includes[path] = [r for r in (resolve(root, path, n) for n in PROJECT_INCLUDE.findall(text)) if r]

    reach = {}

    def reaches(path, seen=()):
        """The chain from `path` to a Qt header, or None."""
        if path in reach:
            return reach[path]
        if direct.get(path):
            reach[path] = [direct[path][0]]
            return reach[path]
        reach[path] = None
        for inc in includes.get(path, []):
            if inc in seen:
                continue
            chain = reaches(inc, seen + (path,))
            if chain:
                reach[path] = [os.path.relpath(inc, root)] + chain
                break
        return reach[path]

    faults = []
    for path in sorted(files):
        if by_name(path) or path in allowed:
            continue
        chain = reaches(path)
        if chain:
            faults.append("%s reaches Qt: %s" % (os.path.relpath(path, root), " -> ".join(chain)))
    return faults


def qt_libraries(program):
    out = subprocess.run(["readelf", "-d", program], capture_output=True, text=True).stdout
    return re.findall(r"Shared library: \[(libQt[^\]]*)\]", out)


def linked(build):
    """The faults of the portable test programs: each one that links Qt, or was not built."""
    faults = []
    listed = os.path.join(build, "portable-tests.txt")
    with open(listed) as f:
        programs = [line.strip() for line in f if line.strip()]
    if not programs:
        faults.append("%s lists no portable test program" % listed)
    for program in programs:
        if not os.path.isfile(program):
            faults.append("%s was not built" % program)
            continue
        libraries = qt_libraries(program)
        if libraries:
            faults.append("%s links %s" % (program, ", ".join(libraries)))
    return faults


def self_test():
    """The check must fail on each planted fault and hold on the same files named for Qt."""
    cases = [
        ("src/ui/Window.h", "#include <QWidget>\n", True),
        ("src/ui/Window.h", "class QWidget;\n", True),
        ("src/net/Helper.h", "#include <QtCore/QTimer>\n", True),
        ("src/net/User.cpp", '#include "net/Helper.h"\n', True),
        ("src/ui/WindowQt.cpp", "#include <QWidget>\n", False),
        ("src/ui/Plain.cpp", '#include "ui/WindowQt.h"\n', False),  # a Qt-named header without Qt
        ("tests/ui/SomeTest.cpp", "#include <QtTest>\n", True),
    ]
    failures = 0
    for index, (name, text, faulty) in enumerate(cases):
        with tempfile.TemporaryDirectory() as root:
            planted = os.path.join(root, name)
            os.makedirs(os.path.dirname(planted), exist_ok=True)
            with open(planted, "w") as f:
                f.write(text)
            if name == "src/net/User.cpp":
                with open(os.path.join(root, "src/net/Helper.h"), "w") as f:
                    f.write("#include <QtCore/QTimer>\n")
            if name == "src/ui/Plain.cpp":
                with open(os.path.join(root, "src/ui/WindowQt.h"), "w") as f:
                    f.write("// no Qt here\n")
            faults = [f for f in check(root, set()) if f.startswith(name)]
            if bool(faults) != faulty:
                failures += 1
                print("self-test %d: %s with %r: expected %s, got %s"
                      % (index, name, text.strip(), "a fault" if faulty else "none", faults))
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source")
    parser.add_argument("--build")
    parser.add_argument("--self-test", action="store_true")
    args = parser.parse_args()
    if args.self_test:
        failures = self_test()
        print("self-test: %s" % ("the check fails on every planted fault" if not failures else "FAILED"))
        return 1 if failures else 0
    root = os.path.abspath(args.source)
    with open(os.path.join(args.build, "qt-sources.txt"), encoding="utf-8") as f:
        allowed = {os.path.normpath(line.strip()) for line in f if line.strip()}
    faults = check(root, allowed) + linked(args.build)
    for fault in faults:
        print(fault)
    if faults:
        print("%d faults: Qt outside the files that say so" % len(faults))
        return 1
    print("Qt only in the Qt implementation; no portable test program links Qt")
    return 0


if __name__ == "__main__":
    sys.exit(main())
