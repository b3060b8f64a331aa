"""examroom serve: the exam server's six services on one host, its room record and its room view.

Each service answers in the client's terms: one message is the bytes of one write, fields are
joined by fg, texts are GBK. A client's data arrival is taken as one whole message, exactly as
the client takes ours, so nothing here waits for a terminator that the client never sends.

Every event goes into the room record before the client is answered (room_record.py), so what a
client has seen is on disk even if serve is killed the next instant.
"""
import asyncio
import csv
import datetime
import io
import os
import re

import room_view
from room_common import (SEPARATOR, WIRE_ENCODING, AllowList, Fatal, gbk, host_and_port, listen, log, peer_of,
                         read_text_file, shown, stop_signal)
from room_record import Record, RecordError, default_path

LOGIN, NOTICE, SCHEDULE, PHOTO, START, END = "login", "notice", "schedule", "photo", "start", "end"
PORTS = {LOGIN: 19730, NOTICE: 19731, SCHEDULE: 19732, PHOTO: 19734, START: 19735, END: 19736}

READ_SIZE = 65536
TIME_FORMAT = "%Y-%m-%d %H:%M:%S"
ROSTER_COLUMNS = "examinee number, ID-card number, name, photo file"

HELP = """\
Plays the exam server on HOST (messages shown as their bytes; the letters fg join the fields):
  login    19730  greets with idfg<id>, then answers each request <number>fg<ID-card>fg<id> with
                  loginfg1fg<name> when number and ID-card number match a roster row (loginfg1
                  when the row has no name), else loginfg0
  notice   19731  answers each request with the rules text
  schedule 19732  sends <start>fg<minutes>fg<folder> as soon as a client connects
  photo    19734  answers an examinee number with the bytes of that examinee's photo file
  start    19735  start reports (the client's id): recorded, nothing answered
  end      19736  end reports (the client's id): recorded, nothing answered
Every connection stays open until the client closes it.

ROSTER is CSV, one examinee a row:
  examinee number, ID-card number, name, photo file
in UTF-8, GBK (what a Chinese spreadsheet saves) or UTF-16 with a byte-order mark; the encoding
used is logged. Numbers are letters and digits (and - _ . /). The photo path is relative to the
roster's folder (or absolute); name and photo may be empty. A first row whose first cell holds
no digit (such as "number" or "考生号") is a header and is skipped; so are empty rows and rows
whose first cell starts with #. A row that is not of these columns stops serve with its line
number. A missing photo file is reported at start-up and again at each request; nothing is sent
for it. The name is sent with the login's acceptance; the client shows it for checking.

RULES is a text file in the same encodings; it is sent as GBK, otherwise unchanged.

--start is the same for every client: "+90s", "+2m", "+1h" or "+90" count from the moment serve
starts; "YYYY-MM-DD HH:MM:SS" is a local time. A start in the past ("-5m", an old date) is
refused: the clients would wait for ever. --allow-past-start sends it all the same (to rehearse
a client started again during the exam).
--folder is sent as given: the client stores the paper as FOLDER<number>.zip, unpacks it into
FOLDER<number> and packs the answers into FOLDER<number>rezip.zip, so end it with / or \\.

The room record (--record, default examroom-<exam date>.db in the current folder) is SQLite:
every login attempt with address and verdict, photo and rules served, schedule sent, start and
end reports with the examinee behind the id; collect and finish add the hand-ins. A serve
started again on the same record continues it, and never hands out an id twice.

--view HOST:PORT serves the room view, a web page with a tile per roster seat that follows the
record live. It is open to loopback only, unless --view-allow lists who may see it, in the
syntax of the client's [Invigilator] Allow: "10.0.8.5, 10.0.9.0/24"; as there, the list is the
whole audience (add 127.0.0.1 to look from the server itself).

--settings FILE takes options from FILE, one a line as NAME = VALUE, NAME being the option's
name without its dashes ("roster = roster.csv", "start = 2026-12-12 14:00:00", "view-allow =
10.0.8.5"; "allow-past-start = yes" or "no"); lines that start with # are comments. Options on
the command line win over the file's. roster, rules, record and log that are not absolute are
taken from the folder of FILE. The service examroom.service of the package starts serve this way
with /etc/examroom/serve.conf.

Exit status: 0 after SIGINT or SIGTERM; 1 when a port can't be had; 2 for wrong arguments or files.
"""

# The options a settings file may set, by their names without dashes; those that name a file of the
# server are taken from the settings file's folder when they are not absolute (--folder is a folder
# on the examinees' computers and is sent as written).
SETTINGS = ("host", "roster", "rules", "start", "allow-past-start", "minutes", "folder", "schedule-raw",
            "record", "view", "view-allow", "log")
SETTING_FILES = ("roster", "rules", "record", "log")
SETTING_FLAGS = {"allow-past-start"}
YES, NO = ("yes", "true", "on", "1"), ("no", "false", "off", "0")


class Examinee:
    def __init__(self, number, idcard, name, photo, line):
        self.number, self.idcard, self.name, self.photo, self.line = number, idcard, name, photo, line
        self.number_bytes = gbk(number, "roster line %d, examinee number" % line)
        self.idcard_bytes = gbk(idcard, "roster line %d, ID-card number" % line)
        self.name_bytes = gbk(name, "roster line %d, name" % line) if "fg" not in name else b""

    def __str__(self):
        return "%s %s" % (self.number, self.name) if self.name else self.number


_NUMBER = re.compile(r"[\w\-./]+")


def _roster_problem(path, line, raw, problem):
    hint = ""
    if raw.count(";") > raw.count(","):
        hint = "; the line is separated by semicolons: save the roster as CSV with commas"
    elif raw.count("\t") > raw.count(","):
        hint = "; the line is separated by tabs: save the roster as CSV with commas"
    return Fatal("roster %s line %d: %s; expected %s%s" % (path, line, problem, ROSTER_COLUMNS, hint))


def load_roster(path):
    """Examinees by the GBK bytes of their number, in the order of the file. Anything that is not a
    row of the four columns stops the start-up with its line number; warnings are logged."""
    text, encoding = read_text_file(path, "roster")
    if text.lstrip().startswith(("{", "[")):
        raise Fatal("roster %s line 1: this is JSON, not CSV; expected one row per examinee: %s"
                    % (path, ROSTER_COLUMNS))
    folder = os.path.dirname(os.path.abspath(path))
    lines = text.splitlines()
    roster = {}
    reader = csv.reader(io.StringIO(text))
    first = True
    while True:
        try:
            row = next(reader)
        except StopIteration:
            break
        except csv.Error as e:
            raise Fatal("roster %s line %d: %s" % (path, reader.line_num, e))
        line = reader.line_num
        raw = lines[line - 1] if line <= len(lines) else ""
        cells = [c.strip() for c in row]
        if not any(cells) or cells[0].startswith("#"):
            continue
        is_header = first and not re.search(r"\d", cells[0])
        first = False
        if is_header:
            continue
        if len(cells) > 4 and any(cells[4:]):
            raise _roster_problem(path, line, raw, "%d columns" % len(cells))
        if len(cells) < 2 or not cells[0] or not cells[1]:
            raise _roster_problem(path, line, raw, "no %s" % ("ID-card number" if cells[0] else "examinee number"))
        for value, what in ((cells[0], "examinee number"), (cells[1], "ID-card number")):
            if not _NUMBER.fullmatch(value):
                raise _roster_problem(path, line, raw, "%s %r is not letters and digits" % (what, value))
            if SEPARATOR.decode() in value:
                raise _roster_problem(path, line, raw, "%s %r holds the letters fg, which the client "
                                      "sends as a field separator" % (what, value))
        name = cells[2] if len(cells) > 2 else ""
        photo = cells[3] if len(cells) > 3 else ""
        if photo:
            photo = os.path.join(folder, photo)
        examinee = Examinee(cells[0], cells[1], name, photo, line)
        if examinee.number_bytes in roster:
            log("serve", "warning: roster line %d skipped: examinee %s already on line %d"
                % (line, cells[0], roster[examinee.number_bytes].line))
            continue
        roster[examinee.number_bytes] = examinee
        if "fg" in name:
            log("serve", "warning: the name of examinee %s holds the letters fg; it is not sent" % examinee)
        if not photo:
            log("serve", "warning: examinee %s has no photo file" % examinee)
        elif not os.path.isfile(photo):
            log("serve", "warning: photo of examinee %s missing: %s" % (examinee, photo))
    if not roster:
        raise Fatal("roster %s lists no examinee; expected one row per examinee: %s" % (path, ROSTER_COLUMNS))
    return roster, encoding


def start_time(text, now):
    m = re.fullmatch(r"([+-])(\d+)([smh]?)", text.strip())
    if m:
        seconds = int(m.group(2)) * {"": 1, "s": 1, "m": 60, "h": 3600}[m.group(3)]
        delta = datetime.timedelta(seconds=seconds)
        base = now.replace(microsecond=0)
        return base + delta if m.group(1) == "+" else base - delta
    try:
        return datetime.datetime.strptime(text.strip(), TIME_FORMAT)
    except ValueError:
        raise Fatal('--start %r: give "+90s", "+2m", "+1h" or "YYYY-MM-DD HH:MM:SS"' % text)


def ago(seconds):
    for unit, size in (("days", 86400), ("hours", 3600), ("minutes", 60)):
        if seconds >= 2 * size:
            return "%d %s" % (seconds // size, unit)
    return "%d seconds" % seconds


class Schedule:
    """The schedule message and, when it has them, the start and the length of the exam."""

    def __init__(self, args, now):
        self.start = self.minutes = None
        if args.schedule_raw is not None:
            self.message = gbk(args.schedule_raw, "--schedule-raw")
            first = args.schedule_raw.split("fg")
            try:
                self.start = datetime.datetime.strptime(first[0].strip(), TIME_FORMAT)
                self.minutes = int(first[1]) if len(first) > 1 and first[1].strip().isdigit() else None
            except ValueError:
                pass
            return
        missing = [o for o, v in (("--start", args.start), ("--minutes", args.minutes),
                                  ("--folder", args.folder)) if v is None]
        if missing:
            raise Fatal("%s required (or --schedule-raw TEXT)" % ", ".join(missing))
        self.start = start_time(args.start, now)
        if self.start < now.replace(microsecond=0):
            late = "--start %s lies %s in the past: the clients would wait for ever" % (
                self.start.strftime(TIME_FORMAT), ago(int((now - self.start).total_seconds())))
            if not args.allow_past_start:
                raise Fatal(late + "; give a later start (or --allow-past-start)")
            log("serve", "warning: " + late + " (sent all the same: --allow-past-start)")
        if not re.fullmatch(r"\d+", args.minutes.strip()) or int(args.minutes) < 1:
            raise Fatal("--minutes %r: give the exam's length in whole minutes, at least 1" % args.minutes)
        self.minutes = int(args.minutes)
        folder = args.folder
        if "fg" in folder:
            raise Fatal("--folder %r contains the letters fg, which the client would take for a field "
                        "separator" % folder)
        if not folder.endswith(("/", "\\")):
            log("serve", "warning: --folder %r does not end with / or \\; the client puts the examinee "
                "number right behind it" % folder)
        self.message = SEPARATOR.join([self.start.strftime(TIME_FORMAT).encode(), str(self.minutes).encode(),
                                       gbk(folder, "--folder")])

    def day(self, now):
        return (self.start or now).date()


async def arrivals(reader):
    """The client's messages on one connection: each arrival is one message, as the client sends it."""
    while True:
        data = await reader.read(READ_SIZE)
        if not data:
            return
        yield data


async def send(writer, message):
    writer.write(message)
    await writer.drain()


def first_text(data):
    # A text on the wire ends at its first zero byte, if any.
    return data.split(b"\0", 1)[0]


def address_of(writer):
    peer = writer.get_extra_info("peername")
    return peer[0] if peer else None


class ExamServer:
    def __init__(self, host, roster, rules, schedule, record):
        self.host, self.roster, self.rules, self.schedule, self.record = host, roster, rules, schedule, record
        self.logged_in = {}  # assigned id (bytes) -> examinee accepted on that connection
        self.at_address = {}  # client address -> the examinee who last logged in from there
        by_number = {e.number: e for e in roster.values()}
        for ident, number, address in record.accepted_logins():  # a serve started again carries on
            examinee = by_number.get(number)
            if examinee:
                self.logged_in[ident.encode()] = examinee
                self.at_address[address] = examinee
        self.connections = set()  # the tasks serving open connections
        self.servers = []

    def note(self, kind, writer, ident=None, examinee=None, verdict=None, detail=None):
        """Records one event; a record that cannot be written is said, and the exam goes on."""
        try:
            self.record.event(kind, address_of(writer) if writer else None,
                              ident.decode(WIRE_ENCODING, "backslashreplace") if isinstance(ident, bytes)
                              else ident, examinee.number if examinee else None, verdict, detail)
        except RecordError as e:
            log("serve", "error: %s event not in the record: %s" % (kind, e))

    def who(self, ident):
        examinee = self.logged_in.get(ident)
        text = shown(ident)
        if ident and text.endswith('"'):
            text = text[1:-1]
        text = "id=" + text
        return "%s (%s)" % (text, examinee.number) if examinee else text

    def service(self, name, handler):
        async def connection(reader, writer):
            peer = peer_of(writer)
            task = asyncio.current_task()
            self.connections.add(task)
            try:
                await handler(name, peer, reader, writer)
            except (ConnectionError, OSError) as e:
                log(name, peer, "connection lost: %s" % (e.strerror or e.__class__.__name__))
            except Exception as e:  # whatever a client sends, the other connections go on
                log(name, peer, "error, connection dropped: %s: %s" % (e.__class__.__name__, e))
            finally:
                self.connections.discard(task)
                writer.close()
        return connection

    async def login(self, name, peer, reader, writer):
        try:
            number = self.record.new_id(address_of(writer))
        except RecordError as e:
            log(name, peer, "connected; no id can be recorded, so none is given and the connection is "
                "closed: %s" % e)
            return
        ident = str(number).encode()
        log(name, peer, "connected, greeting id=%s" % ident.decode())
        await send(writer, b"id" + SEPARATOR + ident)
        async for data in arrivals(reader):
            fields = first_text(data).split(SEPARATOR)
            examinee = None
            claimed = None
            if len(fields) < 2:
                verdict = "refused, not a login request: %s" % shown(data)
            else:
                examinee = claimed = self.roster.get(fields[0])
                if examinee is None:
                    verdict = "refused %s: no such examinee number" % shown(fields[0])
                elif examinee.idcard_bytes != fields[1]:
                    verdict = "refused %s: ID-card number %s does not match" % (examinee, shown(fields[1]))
                    examinee = None
                else:
                    verdict = "accepted %s" % examinee
                if len(fields) < 3 or fields[2] != ident:
                    verdict += " (request carried id %s)" % (shown(fields[2]) if len(fields) > 2 else "none")
            self.note(LOGIN, writer, ident, claimed, "accepted" if examinee else "refused", verdict)
            if examinee:
                self.logged_in[ident] = examinee
                self.at_address[address_of(writer)] = examinee
            log(name, peer, "id=%s %s" % (ident.decode(), verdict))
            reply = [b"login", b"1", examinee.name_bytes] if examinee else [b"login", b"0"]
            await send(writer, SEPARATOR.join(field for i, field in enumerate(reply) if i < 2 or field))
        log(name, peer, "id=%s closed by client" % ident.decode())

    async def photo(self, name, peer, reader, writer):
        log(name, peer, "connected")
        async for data in arrivals(reader):
            number = first_text(data)
            examinee = self.roster.get(number)
            if examinee is None:
                self.note(PHOTO, writer, verdict="none", detail="no such examinee %s" % shown(number))
                log(name, peer, "no such examinee %s, nothing sent" % shown(number))
                continue
            if not examinee.photo:
                self.note(PHOTO, writer, examinee=examinee, verdict="none", detail="no photo file")
                log(name, peer, "examinee %s has no photo file, nothing sent" % examinee)
                continue
            try:
                with open(examinee.photo, "rb") as f:
                    picture = f.read()
            except OSError as e:
                self.note(PHOTO, writer, examinee=examinee, verdict="none", detail="photo missing: %s" % e.strerror)
                log(name, peer, "photo of %s missing: %s (%s), nothing sent"
                    % (examinee, examinee.photo, e.strerror))
                continue
            self.note(PHOTO, writer, examinee=examinee, verdict="sent", detail="%d bytes" % len(picture))
            await send(writer, picture)
            log(name, peer, "photo of %s sent, %d bytes" % (examinee, len(picture)))
        log(name, peer, "closed by client")

    async def notice(self, name, peer, reader, writer):
        log(name, peer, "connected")
        async for data in arrivals(reader):
            ident = first_text(data)
            self.note("rules", writer, ident, self.logged_in.get(ident), "sent", "%d bytes" % len(self.rules))
            await send(writer, self.rules)
            log(name, peer, "request from %s: rules sent, %d bytes" % (self.who(ident), len(self.rules)))
        log(name, peer, "closed by client")

    async def schedule_service(self, name, peer, reader, writer):
        # The schedule request carries nothing: the examinee is the one who logged in from there.
        self.note(SCHEDULE, writer, examinee=self.at_address.get(address_of(writer)), verdict="sent")
        await send(writer, self.schedule.message)
        log(name, peer, "connected, sent %s" % shown(self.schedule.message, 200))
        async for data in arrivals(reader):
            log(name, peer, "ignored %d bytes from the client" % len(data))
        log(name, peer, "closed by client")

    async def report(self, name, peer, reader, writer):
        log(name, peer, "connected")
        async for data in arrivals(reader):
            ident = first_text(data)
            self.note(name, writer, ident, self.logged_in.get(ident), "received")
            log(name, peer, "%s report from %s" % (name, self.who(ident)))
        log(name, peer, "closed by client")

    async def run(self, view_options):
        handlers = {LOGIN: self.login, NOTICE: self.notice, SCHEDULE: self.schedule_service,
                    PHOTO: self.photo, START: self.report, END: self.report}
        view = None
        try:
            for name, port in PORTS.items():
                self.servers.append(await listen(self.service(name, handlers[name]), self.host, port,
                                                 name + " service"))
            if view_options:
                view = room_view.RoomView(self.record.path, list(self.roster.values()), self.schedule,
                                          *view_options)
        except Fatal:
            await self.close()
            raise
        stopping = stop_signal()
        ready = "ready on %s: %s" % (self.host, ", ".join("%s %d" % item for item in PORTS.items()))
        self.note("serve", None, verdict="ready", detail=ready)
        log("serve", ready)
        if view:
            log("serve", "room view on %s, open to %s" % (view.url, view.audience))
        stopped_by = await stopping
        log("serve", "stopping on %s" % stopped_by)
        if view:
            await asyncio.get_running_loop().run_in_executor(None, view.stop)
        await self.close()
        self.note("stop", None, verdict="stopped", detail=stopped_by)
        log("serve", "stopped")

    async def close(self):
        for server in self.servers:
            server.close()
        open_connections = list(self.connections)
        for task in open_connections:
            task.cancel()
        await asyncio.gather(*open_connections, return_exceptions=True)
        for server in self.servers:
            try:
                await asyncio.wait_for(server.wait_closed(), 5)
            except asyncio.TimeoutError:
                pass


def view_options(args):
    """(host, port, allow list) of --view and --view-allow, or None."""
    if args.view is None:
        if args.view_allow is not None:
            raise Fatal("--view-allow without --view")
        return None
    host, port = host_and_port(args.view, "--view")
    allow = None
    if args.view_allow is not None:
        try:
            allow = AllowList.parse(args.view_allow)
        except ValueError as e:
            raise Fatal("--view-allow %r: %s" % (args.view_allow, e))
    elif not room_view.is_loopback(host):
        raise Fatal("--view %s is not a loopback address: name who may look at the room with "
                    "--view-allow (such as --view-allow 10.0.8.5)" % args.view)
    return host, port, allow


def open_record(path, schedule, roster):
    record = Record(path)
    events, last_id, handins = record.summary()
    if events or handins:
        log("serve", "record %s continued: %d events, ids up to %d, %d hand-ins" % (path, events, last_id, handins))
        before = record.rows("SELECT value FROM exam WHERE key = 'start'")
        now_start = schedule.start.strftime(TIME_FORMAT) if schedule.start else None
        if before and before[0]["value"] and now_start and before[0]["value"] != now_start:
            log("serve", "warning: the record was begun for a start at %s; this serve sends %s"
                % (before[0]["value"], now_start))
    else:
        log("serve", "record %s: new" % path)
    try:
        record.describe_exam({"start": schedule.start.strftime(TIME_FORMAT) if schedule.start else None,
                              "minutes": str(schedule.minutes) if schedule.minutes else None,
                              "schedule": schedule.message.decode("gbk", "replace")},
                             [(e.number, e.name, e.line) for e in roster.values()])
    except RecordError as e:
        raise Fatal(str(e))
    return record


def settings_file(argv):
    """The FILE of --settings FILE (or --settings=FILE) in serve's arguments, or None."""
    found = []
    for i, arg in enumerate(argv):
        if arg == "--settings":
            found.append(argv[i + 1] if i + 1 < len(argv) else None)
        elif arg.startswith("--settings="):
            found.append(arg[len("--settings="):])
    if len(found) > 1:
        raise Fatal("--settings given %d times: give one settings file" % len(found))
    if found and not found[0]:
        raise Fatal("--settings needs a file")
    return found[0] if found else None


def settings_arguments(path):
    """The options that the settings file at path stands for, as --NAME=VALUE (or --NAME for a flag
    set to yes). Anything that is not such a setting stops serve with its line number."""
    text, _ = read_text_file(path, "settings")
    folder = os.path.dirname(os.path.abspath(path))
    options, where = [], {}
    for number, line in enumerate(text.splitlines(), 1):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        name, equals, value = line.partition("=")
        name, value = name.strip(), value.strip()
        problem = None
        if not equals:
            problem = "%r is not NAME = VALUE" % line
        elif name not in SETTINGS:
            problem = "no setting %r; the settings are %s" % (name, ", ".join(SETTINGS))
        elif name in where:
            problem = "%s is set again (first on line %d)" % (name, where[name])
        if problem:
            raise Fatal("settings %s line %d: %s" % (path, number, problem))
        where[name] = number
        if len(value) >= 2 and value[0] == value[-1] and value[0] in "\"'":
            value = value[1:-1]
        if name in SETTING_FLAGS:
            if value.lower() not in YES + NO:
                raise Fatal("settings %s line %d: %s = %r: give yes or no" % (path, number, name, value))
            if value.lower() in YES:
                options.append("--" + name)
            continue
        if not value:
            raise Fatal("settings %s line %d: %s has no value (leave the line out, or put # before it)"
                        % (path, number, name))
        if name in SETTING_FILES:
            value = os.path.join(folder, value)
        options.append("--%s=%s" % (name, value))
    return options


def with_settings(argv):
    """serve's arguments with those of its settings file in front, so that the command line's own
    options, coming later, win; any other sub-command's arguments as they are."""
    command = next((i for i, arg in enumerate(argv) if not arg.startswith("-")), None)
    if command is None or argv[command] != "serve":
        return argv
    path = settings_file(argv[command + 1:])
    if path is None:
        return argv
    return argv[:command + 1] + settings_arguments(path) + argv[command + 1:]


async def serve(args):
    now = datetime.datetime.now()
    if args.settings:
        log("serve", "settings from %s" % os.path.abspath(args.settings))
    roster, roster_encoding = load_roster(args.roster)
    rules_text, rules_encoding = read_text_file(args.rules, "rules")
    rules = gbk(rules_text, "rules file %s" % args.rules)
    if b"\0" in rules:
        log("serve", "warning: the rules text holds a zero byte; the client shows only the text before it")
    schedule = Schedule(args, now)
    view = view_options(args)
    log("serve", "roster %s (%s): %d examinees; rules %s (%s): %d bytes; schedule %s"
        % (args.roster, roster_encoding, len(roster), args.rules, rules_encoding, len(rules),
           shown(schedule.message, 200)))
    record = open_record(args.record or default_path(schedule.day(now)), schedule, roster)
    try:
        await ExamServer(args.host, roster, rules, schedule, record).run(view)
    finally:
        record.close()
    return 0


def add_parser(subparsers, formatter):
    p = subparsers.add_parser("serve", help="the exam server's services (login, notice, schedule, "
                              "photo, start and end reports), the room record and the room view",
                              description=HELP, formatter_class=formatter)
    p.add_argument("--host", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    p.add_argument("--roster", required=True, help="examinees, CSV (UTF-8, GBK or UTF-16 with BOM)")
    p.add_argument("--rules", required=True, help="the exam rules, a text file")
    p.add_argument("--start", help='start time: "+90s", "+2m" or "YYYY-MM-DD HH:MM:SS"')
    p.add_argument("--allow-past-start", action="store_true", help="send a start that lies in the past")
    p.add_argument("--minutes", help="exam length in whole minutes (at least 1)")
    p.add_argument("--folder", help="folder prefix for the paper and the answers, e.g. /tmp/exam/")
    p.add_argument("--schedule-raw", metavar="TEXT",
                   help="send TEXT as the schedule message instead (for tests of odd schedules)")
    p.add_argument("--record", metavar="FILE", help="the room record (default examroom-<exam date>.db)")
    p.add_argument("--view", metavar="HOST:PORT", help="serve the room view there (a web page)")
    p.add_argument("--view-allow", metavar="LIST", help="the addresses that may see the view (default loopback)")
    p.add_argument("--settings", metavar="FILE", help="take options from FILE, NAME = VALUE a line (see below)")
    p.set_defaults(run=serve)
