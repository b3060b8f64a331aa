#!/usr/bin/env python3
"""scripts/harden-exam-pc.sh in throw-away root folders: the files it writes and what they say,
a second run that changes nothing, --undo that leaves the folder exactly as it was, the keyboard
options it keeps, a file of the same name that it did not write, and its usage errors.

    python3 tests/app/harden_script.py --script scripts/harden-exam-pc.sh
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

OPTIONS = argparse.Namespace(script=None)
XORG = "etc/X11/xorg.conf.d/90-examclient-harden.conf"
SYSCTL = "etc/sysctl.d/90-examclient-sysrq.conf"
MARK = "# Written by harden-exam-pc.sh of the exam client (examclient)."


def snapshot(root):
    """Every folder and file under root: path -> (kind, mode, contents, inode, mtime); a folder's
    time changes with its entries, so it is left out."""
    tree = {}
    for folder, folders, files in os.walk(root):
        for name in folders + files:
            path = os.path.join(folder, name)
            info = os.lstat(path)
            contents = Path(path).read_bytes() if name in files else None
            tree[os.path.relpath(path, root)] = (name in folders, info.st_mode, contents, info.st_ino,
                                                 None if name in folders else info.st_mtime_ns)
    return tree


class HardenScriptTest(unittest.TestCase):

    def setUp(self):
        self.root = Path(tempfile.mkdtemp(prefix="harden-root-"))
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)

    def harden(self, *args, status=0):
        result = subprocess.run(["bash", OPTIONS.script, "--root", str(self.root), *args],
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, status, result.stdout + result.stderr)
        return result.stdout + result.stderr

    def put(self, path, text):
        target = self.root / path
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(text)

    def test_roots(self):
        cases = [
            # (label, files of the root before, keyboard options expected, folders it makes)
            ("an empty root", {}, "srvrkeys:none",
             ["etc", "etc/X11", "etc/X11/xorg.conf.d", "etc/sysctl.d"]),
            ("a Debian root", {"etc/sysctl.d/README.sysctl": "see sysctl.d(5)\n",
                               "etc/sysctl.d/99-sysctl.conf": "#kernel.sysrq=438\n",
                               "etc/X11/xorg.conf.d/.keep": "",
                               "etc/default/keyboard": 'XKBMODEL="pc105"\nXKBLAYOUT="cn"\nXKBOPTIONS=""\n'},
             "srvrkeys:none", []),
            ("keyboard options of its own",
             {"etc/default/keyboard": 'XKBLAYOUT="us"\n'
                                      'XKBOPTIONS="ctrl:nocaps, grab:break_actions,terminate:ctrl_alt_bksp,'
                                      'srvrkeys:none,compose:ralt"\n'},
             "ctrl:nocaps,compose:ralt,srvrkeys:none", ["etc/X11", "etc/X11/xorg.conf.d", "etc/sysctl.d"]),
            ("a kernel with SysRq on", {"proc/sys/kernel/sysrq": "438\n"}, "srvrkeys:none",
             ["etc", "etc/X11", "etc/X11/xorg.conf.d", "etc/sysctl.d"]),
        ]
        for label, files, options, made in cases:
            with self.subTest(label):
                self.setUp()
                for path, text in files.items():
                    self.put(path, text)
                before = snapshot(self.root)
                out = self.harden()
                after = snapshot(self.root)
                # Exactly the two files and the folders it needed, nothing else changed.
                self.assertEqual(sorted(set(after) - set(before)), sorted(made + [XORG, SYSCTL]), label)
                self.assertEqual({k: v for k, v in after.items() if k in before}, before, label)
                for folder in made:
                    self.assertIn("made the folder %s/%s" % (self.root, folder), out)
                self.assertRegex(out, r"wrote %s/%s \(DontVTSwitch, DontZap; keyboards: XkbOptions \"%s\"\)"
                                 % (re.escape(str(self.root)), XORG, re.escape(options)))
                self.assertIn("wrote %s/%s (kernel.sysrq = 0)" % (self.root, SYSCTL), out)
                xorg = (self.root / XORG).read_text()
                sysctl = (self.root / SYSCTL).read_text()
                for text in (xorg, sysctl):
                    self.assertEqual(text.splitlines()[0], MARK)
                    self.assertIn("`harden-exam-pc.sh --undo`", text)
                    self.assertEqual(oct(os.stat(self.root / XORG).st_mode & 0o777), "0o644")
                self.assertRegex(xorg, r'Section "ServerFlags"\n\s+Option "DontVTSwitch" "true"\n'
                                       r'\s+Option "DontZap" "true"\nEndSection')
                self.assertRegex(xorg, r'Section "InputClass"\n.*\n\s+MatchIsKeyboard "on"\n\s+Option "XkbOptions" '
                                       r'"%s"\nEndSection' % re.escape(options))
                self.assertNotRegex(xorg, r'Option "XkbOptions" "[^"]*grab:')
                self.assertRegex(sysctl, r"\nkernel\.sysrq = 0\n$")
                if "proc/sys/kernel/sysrq" in files:
                    self.assertIn("# harden-exam-pc.sh found kernel.sysrq = 438; --undo sets it back.", sysctl)
                    self.assertIn("kernel.sysrq is 438; not applied (--root)", out)
                else:
                    self.assertIn("the kernel has no SysRq keys", out)

                # A second run changes nothing, not even a file's time, and says so.
                out = self.harden()
                self.assertEqual(snapshot(self.root), after, label)
                self.assertIn("%s/%s is already in place" % (self.root, XORG), out)
                self.assertIn("%s/%s is already in place" % (self.root, SYSCTL), out)
                self.assertIn("nothing changed: everything was already in place", out)

                if "proc/sys/kernel/sysrq" in files:
                    # As if the file had been applied: --undo would set the old value back.
                    self.put("proc/sys/kernel/sysrq", "0\n")
                    before["proc/sys/kernel/sysrq"] = snapshot(self.root)["proc/sys/kernel/sysrq"]
                out = self.harden("--undo")
                self.assertEqual(snapshot(self.root), before, label + ": --undo leaves it as it was")
                self.assertIn("removed %s/%s" % (self.root, XORG), out)
                self.assertIn("removed %s/%s" % (self.root, SYSCTL), out)
                for folder in made:
                    self.assertIn("removed the folder %s/%s" % (self.root, folder), out)
                if "proc/sys/kernel/sysrq" in files:
                    self.assertIn("kernel.sysrq was 438 before; not set back (--root)", out)
                self.assertIn("nothing to undo", self.harden("--undo"))
                self.assertEqual(snapshot(self.root), before, label)

    def test_changed_keyboard_options_update_its_own_file_only(self):
        self.put("etc/default/keyboard", 'XKBOPTIONS="ctrl:nocaps"\n')
        self.harden()
        self.put("etc/default/keyboard", 'XKBOPTIONS="compose:ralt"\n')
        sysctl = snapshot(self.root)[SYSCTL]
        out = self.harden()
        self.assertRegex(out, r"updated \S+/%s \(DontVTSwitch, DontZap; keyboards: XkbOptions "
                              r"\"compose:ralt,srvrkeys:none\"\)" % re.escape(XORG))
        self.assertIn("made 1 change(s)", out)
        self.assertEqual(snapshot(self.root)[SYSCTL], sysctl)
        # The folders it made at the first run are still remembered, and taken back.
        self.harden("--undo")
        self.assertEqual(sorted(snapshot(self.root)), ["etc", "etc/default", "etc/default/keyboard"])

    def test_a_file_it_did_not_write(self):
        for path in (XORG, SYSCTL):
            with self.subTest(path):
                self.setUp()
                self.put(path, "# the administrator's own\n")
                before = snapshot(self.root)
                out = self.harden(status=1)
                self.assertIn("%s/%s exists and was not written by harden-exam-pc.sh; nothing changed"
                              % (self.root, path), out)
                self.assertEqual(snapshot(self.root), before)
                out = self.harden("--undo")
                self.assertIn("%s/%s was not written by harden-exam-pc.sh: left as it is" % (self.root, path), out)
                self.assertEqual(snapshot(self.root), before)

    def test_usage(self):
        cases = [
            (["--bogus"], 2, r'unknown option "--bogus"'),
            (["--root"], 2, r"--root needs a folder"),
            (["--root", str(self.root / "missing")], 2, r"is not a folder"),
            (["--help"], 0, r"(?s)harden-exam-pc\.sh \[--root DIR\] --undo.*Exit status"),
        ]
        for args, status, pattern in cases:
            with self.subTest(args=args):
                result = subprocess.run(["bash", OPTIONS.script, *args], capture_output=True, text=True)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertRegex(result.stdout + result.stderr, pattern)
        self.assertEqual(os.listdir(self.root), [])


def main():
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--script", required=True)
    known, rest = parser.parse_known_args()
    OPTIONS.script = os.path.abspath(known.script)
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
