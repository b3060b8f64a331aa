#!/usr/bin/env python3
"""The manual pages in docs/man against the programs' own --help: every option that a program's
help names is described in its page, and the page describes no option that the program lacks
(examroom sub-command by sub-command, as the page has a section for each). Each page is also
rendered by man with groff's warnings on, which must stay silent.

    python3 tests/app/manual_pages.py --man-dir docs/man --client build/src/app/examclient
        --examzip build/tools/examzip --examroom build/tools/examroom/examroom
        --harden scripts/harden-exam-pc.sh
"""
import argparse
import os
import re
import subprocess
import sys
import unittest

OPTIONS = argparse.Namespace()
LONG_OPTION = re.compile(r"(?<![\w-])--[a-z][a-z-]*[a-z]")
ENVIRONMENT = re.compile(r"\bEXAMCLIENT_[A-Z_]+\b")


def run(command):
    done = subprocess.run(command, capture_output=True, text=True, timeout=60,
                          env=dict(os.environ, QT_QPA_PLATFORM="offscreen"))
    if done.returncode != 0:
        raise AssertionError("%s: exit %d\n%s" % (" ".join(command), done.returncode, done.stderr))
    return done.stdout


def page(name):
    with open(os.path.join(OPTIONS.man_dir, name), encoding="utf-8") as f:
        return f.read()


def plain(troff):
    """The page's source with troff's minus signs as plain hyphens."""
    return troff.replace("\\-", "-")


def described_options(troff):
    """The long options that the page describes: those of the tags of its .TP paragraphs."""
    lines = plain(troff).splitlines()
    tags = [lines[i + 1] for i, line in enumerate(lines[:-1]) if line.strip() == ".TP"]
    return {option for tag in tags for option in LONG_OPTION.findall(tag)}


def sections(troff, macro):
    """{heading: text} of the page's .SH or .SS sections; a heading "a, b" stands for both."""
    found = {}
    parts = re.split(r"^\.(SH|SS) +(.+)$", troff, flags=re.M)
    for i in range(1, len(parts) - 2, 3):
        if parts[i] == macro:
            for name in parts[i + 1].strip('"').split(", "):
                found[name] = parts[i + 2]
    return found


def help_options(text):
    """The long options in argparse's "options:" listing of a --help text."""
    listing = text.split("\noptions:\n", 1)[1]
    return {o for line in listing.splitlines() if re.match(r"\s{2}-", line) for o in LONG_OPTION.findall(line)}


class ManualPageTest(unittest.TestCase):
    def test_every_option_of_the_help_is_in_the_page_and_no_other(self):
        client_help = run([OPTIONS.client, "--help"])
        examzip_help = run([OPTIONS.examzip, "--help"])
        # The script's help names examclient --check too: only its own usage lines count.
        harden_help = "\n".join(line for line in run(["bash", OPTIONS.harden, "--help"]).splitlines()
                                if re.match(r"\s+harden-exam-pc\.sh ", line))
        for program, help_text, troff in [
                ("examclient", client_help, page("examclient.1")),
                ("examzip", examzip_help, page("examzip.1")),
                ("examclient-harden", harden_help, page("examclient-harden.8"))]:
            with self.subTest(program):
                self.assertEqual(described_options(troff) - {"--help"},
                                 set(LONG_OPTION.findall(help_text)) - {"--help"})
        with self.subTest("examclient's environment"):
            self.assertEqual(set(ENVIRONMENT.findall(plain(page("examclient.1")))),
                             set(ENVIRONMENT.findall(client_help)))

    def test_examroom_page_has_each_sub_command_with_its_options(self):
        troff = page("examroom.1")
        commands = sections(troff, "SS")
        overview = run([OPTIONS.examroom, "--help"])
        listed = set(re.findall(r"^    (\w+)  ", overview, flags=re.M))
        self.assertEqual(set(commands), listed)
        with self.subTest("examroom"):
            self.assertEqual(described_options(sections(troff, "SH")["OPTIONS"]), help_options(overview))
        for command, text in sorted(commands.items()):
            with self.subTest(command):
                self.assertEqual(described_options(text),
                                 help_options(run([OPTIONS.examroom, command, "--help"])) - {"--help"})

    def test_pages_render_without_warnings(self):
        for name in sorted(os.listdir(OPTIONS.man_dir)):
            with self.subTest(name):
                done = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", os.path.join(OPTIONS.man_dir, name)],
                                      capture_output=True, text=True, timeout=60,
                                      env=dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8"))
                self.assertEqual((done.returncode, done.stderr), (0, ""))
                self.assertRegex(done.stdout, r"NAME\n\s+%s\s+-\s" % re.escape(name.rsplit(".", 1)[0]))


def main():
    parser = argparse.ArgumentParser()
    for option in ("--man-dir", "--client", "--examzip", "--examroom", "--harden"):
        parser.add_argument(option, required=True)
    known, rest = parser.parse_known_args()
    OPTIONS.__dict__.update(vars(known))
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
