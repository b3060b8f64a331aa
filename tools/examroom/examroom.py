#!/usr/bin/env python3
"""examroom: the exam room around one or many examinee clients, on loopback or a real network.

  examroom serve     the exam server: login, notice, schedule, photo, start and end reports,
                     with the room record and the live room view
  examroom paper     the paper service on the examinee's computer
  examroom collect   fetch the answer archives from the clients
  examroom finish    end the exam on the clients and fetch their answer archives
  examroom rehearse  a whole room of real clients on this machine, in network namespaces

Standard library only; every sub-command explains itself with --help.
"""
import argparse
import asyncio
import os
import re
import sys

sys.dont_write_bytecode = True  # keep the source folder clean when run from it
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import room_collect  # noqa: E402
import room_paper  # noqa: E402
import room_rehearse  # noqa: E402
import room_serve  # noqa: E402
from room_common import Fatal, Parser, echo, join_signed_values, open_log, setup_output  # noqa: E402


def version():
    """The project's version, kept in one place: the project() line of the CMakeLists.txt at the top
    of the source tree. The build writes it into room_version.py for an installed examroom, which
    has no source tree around it."""
    try:
        from room_version import VERSION
        return VERSION
    except ImportError:
        pass
    try:
        with open(os.path.join(HERE, "..", "..", "CMakeLists.txt"), encoding="utf-8") as f:
            m = re.search(r"\bproject\([^)]*\bVERSION\s+([0-9][0-9.]*)", f.read())
        if m:
            return m.group(1)
    except OSError:
        pass
    return "(version unknown)"


def parser():
    formatter = argparse.RawDescriptionHelpFormatter
    p = Parser(prog="examroom", description=__doc__, formatter_class=formatter)
    p.add_argument("--version", action="version", version="examroom " + version(), help="the version")
    sub = p.add_subparsers(dest="command", metavar="COMMAND", required=True)
    room_serve.add_parser(sub, formatter)
    room_paper.add_parser(sub, formatter)
    room_collect.add_parsers(sub, formatter)
    room_rehearse.add_parser(sub, formatter)
    for command in sub.choices.values():
        command.add_argument("--log", metavar="FILE", help="also append every line of output to FILE")
    return p


def main(argv=None):
    setup_output()
    argv = sys.argv[1:] if argv is None else argv
    try:
        argv = room_serve.with_settings(argv)
    except Fatal as e:
        echo("examroom serve: %s" % e, stream=sys.stderr)
        return e.status
    args = parser().parse_args(join_signed_values(argv, {"--start"}))
    try:
        if args.log:
            open_log(args.log)
        result = args.run(args)  # the network sub-commands are coroutines, rehearse is not
        return asyncio.run(result) if asyncio.iscoroutine(result) else result
    except Fatal as e:
        echo("examroom %s: %s" % (args.command, e), stream=sys.stderr)
        return e.status
    except KeyboardInterrupt:  # a signal before the handlers were in place
        return 130


if __name__ == "__main__":
    sys.exit(main())
