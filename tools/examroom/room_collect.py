"""examroom collect / finish: the invigilator's side, fetching answer archives from many clients.

The client sends its answer archive as soon as a peer connects and never closes the connection,
and nothing on the wire says how long the archive is. An archive is therefore complete when the
bytes received so far end in an end-of-central-directory record whose central directory lies
exactly in front of it. Only the tail of the stream is searched, so a 300 MB archive costs no more
per read than a small one, and the bytes go straight to HOST.zip.part on disk.
"""
import asyncio
import datetime
import hashlib
import ipaddress
import os
import struct
import time
import zipfile

from room_common import (Fatal, echo, human_size, log, port_number, positive_seconds, signal_name,
                         stop_on_signals)
from room_record import Record, RecordError, default_path, local_time, receipt_csv

COLLECT_PORT = 18730
FINISH_PORT = 18731
READ_SIZE = 1 << 20
PROGRESS_SECONDS = 1.0

EOCD = b"PK\x05\x06"
EOCD_SIZE = 22
TAIL_KEEP = EOCD_SIZE + 0xFFFF  # an end record with the longest comment

VERIFIED, EMPTY, REFUSED, SILENT, INCOMPLETE, DAMAGED = (
    "verified", "empty", "refused", "silent", "incomplete", "damaged")
RECEIPTS = "receipts.csv"

HELP = """\
Connects to every HOST at once on port %(port)d, where the examinee's client %(what)s, and
fetches the answer archive. HOST is an address or name, optionally with :PORT; --hosts-file
adds one HOST a line (blank lines and lines starting with # are skipped).

The client never closes the connection, so an archive is complete when its end record and
central directory account for every byte received. Each complete archive is then read whole
(every entry's CRC-32) and saved as OUTDIR/HOST.zip (HOST:PORT becomes HOST_PORT.zip); the bytes
are written to OUTDIR/HOST.zip.part while they arrive. A host that sends no further byte for
--timeout seconds is given up: what it sent stays in the .part file. Nothing is overwritten:
when OUTDIR already holds HOST.zip or HOST.zip.part from an earlier run, that file is kept and
this run saves HOST.1.zip (then HOST.2.zip, ...), and says so.

Progress: one line per host about once a second while bytes arrive. At the end, a table with
the SHA-256 of what each host sent:
  verified    a complete archive whose every entry reads back with the right CRC-32
  empty       a complete archive without a single entry (kept as HOST.zip.part)
  refused     the connection was refused, the host unreachable, or the connect timed out
  silent      connected, but not one byte came
  incomplete  some bytes came, but no complete archive (kept as HOST.zip.part)
  damaged     complete, but an entry or the directory does not read back (kept as HOST.zip.part)

Receipts: each host's row (host, examinee, file, bytes, entries, sha256, verdict, time) is
added to OUTDIR/receipts.csv as soon as its verdict is in; `sha256sum FILE` gives the same hash.
The room record (--record, default examroom-<today>.db in the current folder when there is one)
gets each hand-in too, and tells which examinee last logged in from the host's address.

Exit status: 0 only when every host is verified; 1 otherwise; 2 for wrong arguments or files.
"""


def find_end_record(tail, total):
    """The end record that closes the stream, or None: (entries, central directory offset and size).

    tail holds the last len(tail) of total bytes. The record must end exactly at the last byte
    (after its comment), and its central directory must end exactly where the record begins, as
    in an archive that starts at the first byte of the stream. An archive stored inside another
    one never passes: its offsets count from its own start."""
    base = total - len(tail)
    at = len(tail) - EOCD_SIZE
    while at >= 0:
        at = tail.rfind(EOCD, 0, at + len(EOCD))
        if at < 0:
            return None
        (_, disk, cd_disk, here, entries, cd_size, cd_offset,
         comment) = struct.unpack_from("<IHHHHIIH", tail, at)
        if (at + EOCD_SIZE + comment == len(tail) and disk == 0 and cd_disk == 0 and here == entries
                and cd_offset + cd_size == base + at):
            return entries, cd_offset, cd_size
        at -= 1
    return None


def readable_name(info):
    # Names without the UTF-8 flag are the client's GBK bytes; zipfile hands them over as cp437.
    if info.flag_bits & 0x800:
        return info.filename
    return info.orig_filename.encode("cp437").decode("gbk", "replace")


def verify_archive(path, entries):
    """(ok, entries found, problem): every entry read back in full against its CRC-32."""
    try:
        with zipfile.ZipFile(path) as archive:
            infos = archive.infolist()
            if len(infos) != entries:
                return False, len(infos), "the central directory holds %d entries, the end record says %d" % (
                    len(infos), entries)
            for info in infos:
                try:
                    with archive.open(info) as entry:
                        while entry.read(1 << 20):
                            pass
                except Exception as e:
                    return False, len(infos), "entry %s: %s" % (readable_name(info), e)
            return True, len(infos), ""
    except Exception as e:
        return False, 0, "%s" % e


class Host:
    def __init__(self, text, default_port):
        text = text.strip()
        port = None
        if text.startswith("["):
            host, _, rest = text[1:].partition("]")
            if rest:
                if not rest.startswith(":"):
                    raise Fatal("not a host: %r" % text)
                port = rest[1:]
        elif text.count(":") == 1:
            host, port = text.split(":")
        else:
            host = text
        if not host:
            raise Fatal("not a host: %r" % text)
        if port is not None:
            if not port.isdigit() or not 0 < int(port) < 65536:
                raise Fatal("not a port: %r in %r" % (port, text))
            self.port = int(port)
            self.label = ("[%s]:%d" if ":" in host else "%s:%d") % (host, self.port)
            stem = "%s_%d" % (host, self.port)
        else:
            self.port = default_port
            self.label = host
            stem = host
        self.host = host
        self.filename = "".join("_" if c in ':/\\[]' else c for c in stem) + ".zip"


def claim_name(out, stem):
    """(final path, .part path, earlier file or None): the first of STEM.zip, STEM.1.zip, ... for
    which neither the archive nor its .part exists; the .part is created at once, so that two
    runs into the same folder never share a name."""
    number = 0
    while True:
        final = os.path.join(out, stem + ("" if number == 0 else ".%d" % number) + ".zip")
        part = final + ".part"
        if not os.path.lexists(final) and not os.path.lexists(part):
            try:
                os.close(os.open(part, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644))
            except FileExistsError:
                continue
            earlier = None
            if number:
                first = os.path.join(out, stem + ".zip")
                earlier = first if os.path.lexists(first) else first + ".part"
            return final, part, earlier
        number += 1


class Fetch:
    """One host's answer archive, from the connect to the verdict."""

    def __init__(self, host, kind, out, timeout):
        self.host, self.kind, self.timeout = host, kind, timeout
        self.final_path, self.part_path, earlier = claim_name(out, host.filename[:-len(".zip")])
        if earlier:
            self.say("%s exists (an earlier hand-in, kept); this one goes to %s"
                     % (earlier, os.path.basename(self.final_path)))
        self.status, self.note, self.bytes, self.entries, self.seconds = INCOMPLETE, "", 0, None, 0.0
        self.file = None  # the file that holds what the host sent, once there is one
        self.address = host.host if _is_address(host.host) else None
        self.examinee = None
        self.sha256 = hashlib.sha256()
        self.tail = bytearray()

    def say(self, text):
        log(self.kind, self.host.label, text)

    def digest(self):
        return self.sha256.hexdigest() if self.bytes else None

    async def run(self):
        loop = asyncio.get_running_loop()
        began = loop.time()
        try:
            await self._run(loop)
        except asyncio.CancelledError:
            self.note = "interrupted"
            self.status = SILENT if self.bytes == 0 else INCOMPLETE
            self._give_up()
        self.seconds = loop.time() - began
        return self

    async def _run(self, loop):
        try:
            reader, writer = await asyncio.wait_for(
                asyncio.open_connection(self.host.host, self.host.port), self.timeout)
        except asyncio.TimeoutError:
            self.status, self.note = REFUSED, "no answer to the connect within %g s" % self.timeout
            self.say("refused: " + self.note)
            self._give_up()
            return
        except OSError as e:
            # asyncio words a refusal as "Connect call failed (address)"; the errno says it plainly.
            self.status, self.note = REFUSED, os.strerror(e.errno).lower() if e.errno else str(e)
            self.say("refused: " + self.note)
            self._give_up()
            return
        peer = writer.get_extra_info("peername")
        if peer:
            self.address = peer[0]
        self.say("connected")
        try:
            complete = await self._receive(reader, loop)
        finally:
            writer.close()
        self.file = self.part_path
        if not complete:
            self.status = SILENT if self.bytes == 0 else INCOMPLETE
            self.say("%s: %s, %d bytes" % (self.status, self.note, self.bytes))
            self._give_up()
            return
        entries = complete[0]
        self.say("complete, %d bytes, %d entries; checking every entry" % (self.bytes, entries))
        ok, self.entries, problem = await loop.run_in_executor(None, verify_archive, self.part_path, entries)
        if not ok:
            self.status, self.note = DAMAGED, problem
            self.say("damaged: %s; kept as %s" % (problem, self.part_path))
            return
        if self.entries == 0:
            self.status, self.note = EMPTY, "the archive holds no entry (the paper folder was empty or missing)"
            self.say("empty: %s; kept as %s" % (self.note, self.part_path))
            return
        os.replace(self.part_path, self.final_path)
        self.file = self.final_path
        self.status, self.note = VERIFIED, self.final_path
        self.say("verified, sha256 %s, saved as %s" % (self.digest(), self.final_path))

    async def _receive(self, reader, loop):
        """Reads until the archive is complete (returns its end record) or the host falls silent."""
        last_report = loop.time()
        reported = 0
        with open(self.part_path, "wb") as part:
            while True:
                try:
                    data = await asyncio.wait_for(reader.read(READ_SIZE), self.timeout)
                except asyncio.TimeoutError:
                    self.note = "nothing %sfor %g s" % ("more " if self.bytes else "", self.timeout)
                    return None
                except OSError as e:
                    self.note = "connection lost: %s" % (e.strerror or e.__class__.__name__)
                    return None
                if not data:
                    self.note = "the client closed the connection"
                    return None
                part.write(data)
                self.sha256.update(data)
                self.bytes += len(data)
                self.tail += data
                if len(self.tail) > TAIL_KEEP:
                    del self.tail[:len(self.tail) - TAIL_KEEP]
                end = find_end_record(self.tail, self.bytes)
                if end and self._directory_starts(part, end):
                    return end
                now = loop.time()
                if now - last_report >= PROGRESS_SECONDS:
                    rate = (self.bytes - reported) / (now - last_report)
                    self.say("%s received (%s/s)" % (human_size(self.bytes), human_size(rate)))
                    last_report, reported = now, self.bytes

    def _directory_starts(self, part, end):
        entries, cd_offset, cd_size = end
        if entries == 0:
            return cd_size == 0
        part.flush()
        with open(self.part_path, "rb") as f:
            f.seek(cd_offset)
            return f.read(4) == b"PK\x01\x02"

    def _give_up(self):
        if self.bytes == 0:
            self.file = None
            try:
                os.remove(self.part_path)
            except OSError:
                pass

    def receipt(self):
        return {"host": self.host.label, "examinee": self.examinee, "address": self.address,
                "file": self.file, "bytes": self.bytes, "entries": self.entries, "sha256": self.digest(),
                "verdict": self.status, "note": self.note, "seconds": round(self.seconds, 3)}


def _is_address(text):
    try:
        ipaddress.ip_address(text)
        return True
    except ValueError:
        return False


def read_hosts(args, default_port):
    texts = [(text, None) for text in args.hosts]
    if args.hosts_file:
        try:
            with open(args.hosts_file, encoding="utf-8-sig") as f:
                for number, line in enumerate(f, 1):
                    if line.strip() and not line.strip().startswith("#"):
                        texts.append((line.strip(), number))
        except OSError as e:
            raise Fatal("cannot read hosts file %s: %s" % (args.hosts_file, e.strerror))
        except UnicodeDecodeError as e:
            raise Fatal("hosts file %s is not UTF-8 text (byte %d)" % (args.hosts_file, e.start))
    if not texts:
        raise Fatal("no hosts given (HOST... or --hosts-file FILE)")
    hosts, seen = [], set()
    for text, line in texts:
        try:
            host = Host(text, default_port)
        except Fatal as e:
            if line is None:
                raise
            raise Fatal("hosts file %s line %d: %s" % (args.hosts_file, line, e))
        if (host.host, host.port) in seen:
            continue
        seen.add((host.host, host.port))
        hosts.append(host)
    return hosts


def print_table(fetches):
    rows = [("host", "examinee", "bytes", "entries", "status", "seconds", "sha256", "note")]
    for f in fetches:
        rows.append((f.host.label, f.examinee or "-", str(f.bytes), "-" if f.entries is None else str(f.entries),
                     f.status, "%.2f" % f.seconds, f.digest() or "-", f.note))
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]) - 1)]
    right = {2, 3, 5}
    for r in rows:
        cells = [r[i].rjust(w) if i in right else r[i].ljust(w) for i, w in enumerate(widths)] + [r[-1]]
        echo("  ".join(cells).rstrip())
    verified = sum(f.status == VERIFIED for f in fetches)
    echo("%d of %d hosts verified" % (verified, len(fetches)))


def open_record(args):
    """The room record that gets the hand-ins, or None when there is none to be had."""
    if args.record:
        return Record(args.record)
    path = default_path(datetime.date.today())
    if os.path.exists(path):
        return Record(path)
    log(args.command, "no room record (%s is not in this folder; --record FILE names one): the hand-ins "
        "go to %s only" % (path, RECEIPTS))
    return None


class Receipts:
    """OUTDIR/receipts.csv, one row added per host as its verdict comes, and the room record."""

    def __init__(self, kind, out, record):
        self.kind, self.record = kind, record
        self.path = os.path.join(out, RECEIPTS)
        header = not os.path.exists(self.path) or os.path.getsize(self.path) == 0
        try:
            self.file = open(self.path, "a", encoding="utf-8-sig" if header else "utf-8", newline="")
            if header:
                self.file.write(receipt_csv([]))
                self.file.flush()
        except OSError as e:
            raise Fatal("cannot write %s: %s" % (self.path, e.strerror))

    def add(self, fetch):
        if self.record and fetch.address:
            fetch.examinee = self.record.examinee_at(fetch.address)
        row = fetch.receipt()
        row["at"] = time.time()
        row["time"] = local_time(row["at"])
        try:
            self.file.write(receipt_csv([row], header=False))
            self.file.flush()
            os.fsync(self.file.fileno())
        except OSError as e:
            log(self.kind, fetch.host.label, "error: not written to %s: %s" % (self.path, e.strerror))
        if self.record:
            try:
                self.record.handin(dict(row, command=self.kind))
            except RecordError as e:
                log(self.kind, fetch.host.label, "error: not in the room record: %s" % e)

    def close(self):
        self.file.close()
        if self.record:
            self.record.close()


async def collect(args):
    kind = args.command
    hosts = read_hosts(args, args.port)
    try:
        os.makedirs(args.out, exist_ok=True)
    except OSError as e:
        raise Fatal("cannot create %s: %s" % (args.out, e.strerror))
    receipts = Receipts(kind, args.out, open_record(args))
    if receipts.record:
        log(kind, "room record %s" % receipts.record.path)
    try:
        fetches = [Fetch(h, kind, args.out, args.timeout) for h in hosts]

        async def fetch_and_note(fetch):
            await fetch.run()
            receipts.add(fetch)
        tasks = [asyncio.ensure_future(fetch_and_note(f)) for f in fetches]

        def on_stop(sig):
            log(kind, "stopping on %s" % signal_name(sig))
            for t in tasks:
                t.cancel()
        stop_on_signals(on_stop)
        log(kind, "%d hosts, port %d, giving up after %g s of silence, saving into %s"
            % (len(hosts), args.port, args.timeout, args.out))
        await asyncio.gather(*tasks, return_exceptions=True)
        for f in fetches:
            if f.bytes == 0:
                f._give_up()  # a task stopped before it began leaves its claimed name empty
    finally:
        receipts.close()
    print_table(fetches)
    return 0 if all(f.status == VERIFIED for f in fetches) else 1


def add_parsers(subparsers, formatter):
    for kind, port, what, timeout in (
            ("collect", COLLECT_PORT, "sends whatever answer archive it holds", 30),
            ("finish", FINISH_PORT, "ends the exam at once, packs the answers and sends them", 120)):
        description = HELP % {"port": port, "what": what}
        if kind == "finish":
            description += ("\nConnecting ENDS THE EXAM on every host named. The client packs before it "
                            "sends, so the default --timeout is longer.\n")
        p = subparsers.add_parser(kind, help="fetch the answer archives (port %d%s)" % (
            port, ", ends the exam" if kind == "finish" else ""), description=description,
            formatter_class=formatter)
        p.add_argument("hosts", nargs="*", metavar="HOST", help="a.b.c.d or a.b.c.d:port")
        p.add_argument("--hosts-file", metavar="FILE", help="more hosts, one a line")
        p.add_argument("--out", default=".", metavar="OUTDIR", help="where to save the archives (default .)")
        p.add_argument("--timeout", type=positive_seconds, default=timeout, metavar="SECONDS",
                       help="give a host up after this long without a byte (default %d)" % timeout)
        p.add_argument("--port", type=port_number, default=port, help="port (default %d)" % port)
        p.add_argument("--record", metavar="FILE", help="the room record that gets the hand-ins "
                       "(default examroom-<today>.db in the current folder, when there is one)")
        p.set_defaults(run=collect)
