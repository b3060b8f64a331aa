"""examroom collect / finish: the invigilator's side, fetching answer archives from many clients.

The client sends its answer archive as soon as a peer connects and never closes the connection,
and nothing on the wire says how long the archive is. An archive is therefore complete when the
bytes received so far end in an end-of-central-directory record whose central directory lies
exactly in front of it. Only the tail of the stream is searched, so a 300 MB archive costs no more
per read than a small one, and the bytes go straight to HOST.zip.part on disk.
"""
import asyncio
import os
import struct
import zipfile

from room_common import Fatal, human_size, log, signal_name, stop_on_signals

COLLECT_PORT = 18730
FINISH_PORT = 18731
READ_SIZE = 1 << 20
PROGRESS_SECONDS = 1.0

EOCD = b"PK\x05\x06"
EOCD_SIZE = 22
TAIL_KEEP = EOCD_SIZE + 0xFFFF  # an end record with the longest comment

VERIFIED, REFUSED, SILENT, INCOMPLETE, DAMAGED = "verified", "refused", "silent", "incomplete", "damaged"

HELP = """\
Connects to every HOST at once on port %(port)d, where the examinee's client %(what)s, and
fetches the answer archive. HOST is an address or name, optionally with :PORT; --hosts-file
adds one HOST a line (blank lines and lines starting with # are skipped).

The client never closes the connection, so an archive is complete when its end record and
central directory account for every byte received. Each complete archive is then read whole
(every entry's CRC-32) and saved as OUTDIR/HOST.zip (HOST:PORT becomes HOST_PORT.zip); the bytes
are written to OUTDIR/HOST.zip.part while they arrive. A host that sends no further byte for
--timeout seconds is given up: what it sent stays in the .part file.

Progress: one line per host about once a second while bytes arrive. At the end, a table:
  verified    a complete archive whose every entry reads back with the right CRC-32
  refused     the connection was refused, the host unreachable, or the connect timed out
  silent      connected, but not one byte came
  incomplete  some bytes came, but no complete archive (kept as HOST.zip.part)
  damaged     complete, but an entry or the directory does not read back (kept as HOST.zip.part)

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


class Fetch:
    """One host's answer archive, from the connect to the verdict."""

    def __init__(self, host, kind, out, timeout):
        self.host, self.kind, self.timeout = host, kind, timeout
        self.final_path = os.path.join(out, host.filename)
        self.part_path = self.final_path + ".part"
        self.status, self.note, self.bytes, self.entries, self.seconds = INCOMPLETE, "", 0, None, 0.0
        self.tail = bytearray()

    def say(self, text):
        log(self.kind, self.host.label, text)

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
            return
        except OSError as e:
            # asyncio words a refusal as "Connect call failed (address)"; the errno says it plainly.
            self.status, self.note = REFUSED, os.strerror(e.errno).lower() if e.errno else str(e)
            self.say("refused: " + self.note)
            return
        self.say("connected")
        try:
            complete = await self._receive(reader, loop)
        finally:
            writer.close()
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
        os.replace(self.part_path, self.final_path)
        self.status, self.note = VERIFIED, self.final_path
        self.say("verified, saved as %s" % self.final_path)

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
            try:
                os.remove(self.part_path)
            except OSError:
                pass


def read_hosts(args, default_port):
    texts = list(args.hosts)
    if args.hosts_file:
        try:
            with open(args.hosts_file, encoding="utf-8-sig") as f:
                texts += [line.strip() for line in f if line.strip() and not line.strip().startswith("#")]
        except OSError as e:
            raise Fatal("cannot read hosts file %s: %s" % (args.hosts_file, e.strerror))
    if not texts:
        raise Fatal("no hosts given (HOST... or --hosts-file FILE)")
    hosts, seen = [], set()
    for text in texts:
        host = Host(text, default_port)
        if (host.host, host.port) in seen:
            continue
        seen.add((host.host, host.port))
        hosts.append(host)
    return hosts


def print_table(fetches):
    rows = [("host", "bytes", "entries", "status", "seconds", "note")]
    for f in fetches:
        rows.append((f.host.label, str(f.bytes), "-" if f.entries is None else str(f.entries),
                     f.status, "%.2f" % f.seconds, f.note))
    widths = [max(len(r[i]) for r in rows) for i in range(5)]
    for r in rows:
        cells = [r[0].ljust(widths[0]), r[1].rjust(widths[1]), r[2].rjust(widths[2]),
                 r[3].ljust(widths[3]), r[4].rjust(widths[4]), r[5]]
        print("  ".join(cells).rstrip())
    verified = sum(f.status == VERIFIED for f in fetches)
    print("%d of %d hosts verified" % (verified, len(fetches)), flush=True)


async def collect(args):
    kind = args.command
    hosts = read_hosts(args, args.port)
    try:
        os.makedirs(args.out, exist_ok=True)
    except OSError as e:
        raise Fatal("cannot create %s: %s" % (args.out, e.strerror))
    fetches = [Fetch(h, kind, args.out, args.timeout) for h in hosts]
    tasks = [asyncio.ensure_future(f.run()) for f in fetches]

    def on_stop(sig):
        log(kind, "stopping on %s" % signal_name(sig))
        for t in tasks:
            t.cancel()
    stop_on_signals(on_stop)
    log(kind, "%d hosts, port %d, giving up after %g s of silence, saving into %s"
        % (len(hosts), args.port, args.timeout, args.out))
    await asyncio.gather(*tasks, return_exceptions=True)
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
        p.add_argument("--timeout", type=float, default=timeout, metavar="SECONDS",
                       help="give a host up after this long without a byte (default %d)" % timeout)
        p.add_argument("--port", type=int, default=port, help="port (default %d)" % port)
        p.set_defaults(run=collect)
