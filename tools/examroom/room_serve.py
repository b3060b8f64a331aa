"""examroom serve: the exam server's six services on one host.

Each service answers in the client's terms: one message is the bytes of one write, fields are
joined by fg, texts are GBK. A client's data arrival is taken as one whole message, exactly as
the client takes ours, so nothing here waits for a terminator that the client never sends.
"""
import asyncio
import csv
import datetime
import io
import os
import re

from room_common import (SEPARATOR, Fatal, gbk, listen, log, peer_of, shown,
                         stop_signal)

LOGIN, NOTICE, SCHEDULE, PHOTO, START, END = "login", "notice", "schedule", "photo", "start", "end"
PORTS = {LOGIN: 19730, NOTICE: 19731, SCHEDULE: 19732, PHOTO: 19734, START: 19735, END: 19736}

READ_SIZE = 65536
TIME_FORMAT = "%Y-%m-%d %H:%M:%S"

HELP = """\
Plays the exam server on HOST (messages shown as their bytes; the letters fg join the fields):
  login    19730  greets with idfg<id>, then answers each request <number>fg<ID-card>fg<id> with
                  loginfg1 when number and ID-card number match a roster row, else loginfg0
  notice   19731  answers each request with the rules text
  schedule 19732  sends <start>fg<minutes>fg<folder> as soon as a client connects
  photo    19734  answers an examinee number with the bytes of that examinee's photo file
  start    19735  start reports (the client's id): logged, nothing answered
  end      19736  end reports (the client's id): logged, nothing answered
Every connection stays open until the client closes it.

ROSTER is CSV in UTF-8, one examinee a row:
  examinee number, ID-card number, name, photo file
The photo path is relative to the roster's folder (or absolute); name and photo may be empty.
A first row whose first cell holds no digit (such as "number" or "考生号") is a header and is
skipped; so are empty rows and rows whose first cell starts with #.
A photo file that is missing is reported at start-up and again at each request; nothing is sent
for it. The ID assigned to each login connection is a decimal counter from 1.

RULES is a UTF-8 text file; it is sent as GBK, otherwise unchanged.

--start is the same for every client: "+90s", "+2m", "+1h" or "+90" count from the moment serve
starts ("-5m" lies in the past); "YYYY-MM-DD HH:MM:SS" is a local time.
--folder is sent as given: the client stores the paper as FOLDER<number>.zip, unpacks it into
FOLDER<number> and packs the answers into FOLDER<number>rezip.zip, so end it with / or \\.

Exit status: 0 after SIGINT or SIGTERM; 1 when a port can't be had; 2 for wrong arguments or files.
"""


class Examinee:
    def __init__(self, number, idcard, name, photo, line):
        self.number, self.idcard, self.name, self.photo, self.line = number, idcard, name, photo, line
        self.number_bytes = gbk(number, "roster line %d, examinee number" % line)
        self.idcard_bytes = gbk(idcard, "roster line %d, ID-card number" % line)

    def __str__(self):
        return "%s %s" % (self.number, self.name) if self.name else self.number


def read_text_file(path, what):
    try:
        with open(path, encoding="utf-8-sig", newline="") as f:
            return f.read()
    except FileNotFoundError:
        raise Fatal("%s file not found: %s" % (what, path))
    except IsADirectoryError:
        raise Fatal("%s file is a folder: %s" % (what, path))
    except UnicodeDecodeError as e:
        raise Fatal("%s file %s is not UTF-8 text (byte %d)" % (what, path, e.start))
    except OSError as e:
        raise Fatal("cannot read %s file %s: %s" % (what, path, e.strerror))


def load_roster(path):
    """Examinees by the GBK bytes of their number; warnings are logged as they are found."""
    text = read_text_file(path, "roster")
    folder = os.path.dirname(os.path.abspath(path))
    roster = {}
    for index, row in enumerate(csv.reader(io.StringIO(text))):
        line = index + 1
        cells = [c.strip() for c in row]
        if not any(cells) or cells[0].startswith("#"):
            continue
        if index == 0 and not re.search(r"\d", cells[0]):
            continue  # the header
        if len(cells) < 2 or not cells[0] or not cells[1]:
            log("serve", "warning: roster line %d skipped: needs an examinee number and an ID-card number"
                % line)
            continue
        if any(SEPARATOR.decode() in c for c in cells[:2]):
            log("serve", "warning: roster line %d skipped: a number containing fg can never match" % line)
            continue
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
        if not photo:
            log("serve", "warning: examinee %s has no photo file" % examinee)
        elif not os.path.isfile(photo):
            log("serve", "warning: photo of examinee %s missing: %s" % (examinee, photo))
    if not roster:
        log("serve", "warning: the roster %s lists no examinee; every login will be refused" % path)
    return roster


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


def schedule_message(args, now):
    """The bytes that the schedule service sends, checked before any port is taken."""
    if args.schedule_raw is not None:
        return gbk(args.schedule_raw, "--schedule-raw")
    missing = [o for o, v in (("--start", args.start), ("--minutes", args.minutes),
                              ("--folder", args.folder)) if v is None]
    if missing:
        raise Fatal("%s required (or --schedule-raw TEXT)" % ", ".join(missing))
    start = start_time(args.start, now).strftime(TIME_FORMAT)
    if not re.fullmatch(r"\d+", args.minutes.strip()):
        raise Fatal("--minutes %r: give whole minutes as decimal digits" % args.minutes)
    minutes = str(int(args.minutes))
    folder = args.folder
    if "fg" in folder:
        raise Fatal("--folder %r contains the letters fg, which the client would take for a field separator"
                    % folder)
    if not folder.endswith(("/", "\\")):
        log("serve", "warning: --folder %r does not end with / or \\; the client puts the examinee number "
            "right behind it" % folder)
    return SEPARATOR.join([start.encode(), minutes.encode(), gbk(folder, "--folder")])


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


class ExamServer:
    def __init__(self, host, roster, rules, schedule):
        self.host, self.roster, self.rules, self.schedule = host, roster, rules, schedule
        self.next_id = 1
        self.logged_in = {}  # assigned id (bytes) -> examinee accepted on that connection
        self.connections = set()  # the tasks serving open connections
        self.servers = []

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
        ident = str(self.next_id).encode()
        self.next_id += 1
        log(name, peer, "connected, greeting id=%s" % ident.decode())
        await send(writer, b"id" + SEPARATOR + ident)
        async for data in arrivals(reader):
            fields = first_text(data).split(SEPARATOR)
            examinee = None
            if len(fields) < 2:
                verdict = "refused, not a login request: %s" % shown(data)
            else:
                examinee = self.roster.get(fields[0])
                if examinee is None:
                    verdict = "refused %s: no such examinee number" % shown(fields[0])
                elif examinee.idcard_bytes != fields[1]:
                    verdict = "refused %s: ID-card number %s does not match" % (examinee, shown(fields[1]))
                    examinee = None
                else:
                    verdict = "accepted %s" % examinee
                    self.logged_in[ident] = examinee
                if len(fields) < 3 or fields[2] != ident:
                    verdict += " (request carried id %s)" % (shown(fields[2]) if len(fields) > 2 else "none")
            log(name, peer, "id=%s %s" % (ident.decode(), verdict))
            await send(writer, b"login" + SEPARATOR + (b"1" if examinee else b"0"))
        log(name, peer, "id=%s closed by client" % ident.decode())

    async def photo(self, name, peer, reader, writer):
        log(name, peer, "connected")
        async for data in arrivals(reader):
            number = first_text(data)
            examinee = self.roster.get(number)
            if examinee is None:
                log(name, peer, "no such examinee %s, nothing sent" % shown(number))
                continue
            if not examinee.photo:
                log(name, peer, "examinee %s has no photo file, nothing sent" % examinee)
                continue
            try:
                with open(examinee.photo, "rb") as f:
                    picture = f.read()
            except OSError as e:
                log(name, peer, "photo of %s missing: %s (%s), nothing sent"
                    % (examinee, examinee.photo, e.strerror))
                continue
            await send(writer, picture)
            log(name, peer, "photo of %s sent, %d bytes" % (examinee, len(picture)))
        log(name, peer, "closed by client")

    async def notice(self, name, peer, reader, writer):
        log(name, peer, "connected")
        async for data in arrivals(reader):
            await send(writer, self.rules)
            log(name, peer, "request from %s: rules sent, %d bytes"
                % (self.who(first_text(data)), len(self.rules)))
        log(name, peer, "closed by client")

    async def schedule_service(self, name, peer, reader, writer):
        await send(writer, self.schedule)
        log(name, peer, "connected, sent %s" % shown(self.schedule, 200))
        async for data in arrivals(reader):
            log(name, peer, "ignored %d bytes from the client" % len(data))
        log(name, peer, "closed by client")

    async def report(self, name, peer, reader, writer):
        log(name, peer, "connected")
        async for data in arrivals(reader):
            log(name, peer, "%s report from %s" % (name, self.who(first_text(data))))
        log(name, peer, "closed by client")

    async def run(self):
        handlers = {LOGIN: self.login, NOTICE: self.notice, SCHEDULE: self.schedule_service,
                    PHOTO: self.photo, START: self.report, END: self.report}
        try:
            for name, port in PORTS.items():
                self.servers.append(await listen(self.service(name, handlers[name]), self.host, port,
                                                 name + " service"))
        except Fatal:
            await self.close()
            raise
        stopping = stop_signal()
        log("serve", "ready on %s: %s" % (self.host, ", ".join("%s %d" % item for item in PORTS.items())))
        log("serve", "stopping on %s" % await stopping)
        await self.close()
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


async def serve(args):
    now = datetime.datetime.now()
    roster = load_roster(args.roster)
    rules = gbk(read_text_file(args.rules, "rules"), "rules file %s" % args.rules)
    if b"\0" in rules:
        log("serve", "warning: the rules text holds a zero byte; the client shows only the text before it")
    schedule = schedule_message(args, now)
    log("serve", "roster %s: %d examinees; rules %s: %d bytes; schedule %s"
        % (args.roster, len(roster), args.rules, len(rules), shown(schedule, 200)))
    await ExamServer(args.host, roster, rules, schedule).run()
    return 0


def add_parser(subparsers, formatter):
    p = subparsers.add_parser("serve", help="the exam server's services (login, notice, schedule, "
                              "photo, start and end reports)", description=HELP, formatter_class=formatter)
    p.add_argument("--host", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    p.add_argument("--roster", required=True, help="examinees, CSV in UTF-8")
    p.add_argument("--rules", required=True, help="the exam rules, a UTF-8 text file")
    p.add_argument("--start", help='start time: "+90s", "+2m" or "YYYY-MM-DD HH:MM:SS"')
    p.add_argument("--minutes", help="exam length in whole minutes")
    p.add_argument("--folder", help="folder prefix for the paper and the answers, e.g. /tmp/exam/")
    p.add_argument("--schedule-raw", metavar="TEXT",
                   help="send TEXT as the schedule message instead (for tests of odd schedules)")
    p.set_defaults(run=serve)
