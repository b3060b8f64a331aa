"""Helpers shared by the examroom sub-commands: the event log, start-up failures, the command line,
texts and their encodings, sizes, ports and address lists."""
import argparse
import asyncio
import codecs
import datetime
import errno
import ipaddress
import re
import signal
import sys
import threading

# Every text on the wire is GBK; the two letters fg separate the fields of a message.
WIRE_ENCODING = "gbk"
SEPARATOR = b"fg"


class Fatal(Exception):
    """A problem that stops a sub-command before it can do its work: one line on stderr.

    status 2: wrong arguments or files; status 1: the network refused (a port is taken)."""

    def __init__(self, message, status=2):
        super().__init__(message)
        self.status = status


def timestamp():
    now = datetime.datetime.now()
    return now.strftime("%Y-%m-%d %H:%M:%S.") + "%03d" % (now.microsecond // 1000)


_output_lock = threading.Lock()  # the room view logs from its own threads
_log_file = None


def open_log(path):
    """--log FILE: from now on every line of output is also appended to FILE."""
    global _log_file
    try:
        _log_file = open(path, "a", encoding="utf-8", errors="backslashreplace", buffering=1)
    except OSError as e:
        raise Fatal("cannot write the log file %s: %s" % (path, e.strerror))


def echo(text="", stream=None):
    """A line of output (a table row, a summary) on stdout, or stderr, and in the log file."""
    with _output_lock:
        print(text, file=stream or sys.stdout, flush=True)
        if _log_file:
            _log_file.write(text + "\n")


def log(*parts):
    """One event, one line on stdout, flushed at once so that scripts can follow it live."""
    echo(" ".join([timestamp()] + [str(p) for p in parts]))


def shown(data, limit=40):
    """Bytes from a client as readable text: GBK where it decodes, \\xNN escapes elsewhere."""
    cut = data[:limit]
    text = cut.decode(WIRE_ENCODING, "backslashreplace")
    text = "".join(c if c.isprintable() else "\\x%02x" % ord(c) if ord(c) < 256 else "\\u%04x" % ord(c)
                   for c in text)
    text = '"' + text + '"'
    if len(data) > limit:
        text += "...(%d bytes)" % len(data)
    return text


def peer_of(writer):
    peer = writer.get_extra_info("peername")
    if not peer:
        return "?"
    host, port = peer[0], peer[1]
    return ("[%s]:%d" if ":" in host else "%s:%d") % (host, port)


def gbk(text, what):
    """The GBK bytes of a text given by the operator; a character GBK lacks stops the start-up."""
    try:
        return text.encode(WIRE_ENCODING)
    except UnicodeEncodeError as e:
        raise Fatal("%s: character %r at position %d has no GBK code" % (what, text[e.start], e.start))


_SIZE = re.compile(r"(\d+(?:\.\d*)?)([kKmMgG]?)[bB]?")
_UNITS = {"": 1, "k": 1024, "m": 1024 ** 2, "g": 1024 ** 3}


def parse_size(text):
    """A byte count such as 65536, 64k, 1.5M (k = 1024)."""
    m = _SIZE.fullmatch(text.strip())
    if not m:
        raise ValueError("not a byte count: %r (examples: 4096, 64k, 2M)" % text)
    value = int(float(m.group(1)) * _UNITS[m.group(2).lower()])
    if value <= 0:
        raise ValueError("must be more than 0: %r" % text)
    return value


def human_size(n):
    if n < 1024:
        return "%d B" % n
    if n < 1024 ** 2:
        return "%.1f KiB" % (n / 1024)
    if n < 1024 ** 3:
        return "%.1f MiB" % (n / 1024 ** 2)
    return "%.2f GiB" % (n / 1024 ** 3)


def read_text_file(path, what):
    """(text, encoding) of a text file that a person made: UTF-8, UTF-8 or UTF-16 with a byte-order
    mark, or GBK, which is what a Chinese spreadsheet or editor saves by default. UTF-8 is tried
    before GBK: Chinese text in GBK is almost never valid UTF-8, while UTF-8 Chinese is often
    valid GBK of other characters."""
    try:
        with open(path, "rb") as f:
            raw = f.read()
    except FileNotFoundError:
        raise Fatal("%s file not found: %s" % (what, path))
    except IsADirectoryError:
        raise Fatal("%s file is a folder: %s" % (what, path))
    except OSError as e:
        raise Fatal("cannot read %s file %s: %s" % (what, path, e.strerror))
    boms = [(codecs.BOM_UTF8, "utf-8", "UTF-8 with a byte-order mark"),
            (codecs.BOM_UTF16_LE, "utf-16-le", "UTF-16 LE with a byte-order mark"),
            (codecs.BOM_UTF16_BE, "utf-16-be", "UTF-16 BE with a byte-order mark")]
    for bom, codec, name in boms:
        if raw.startswith(bom):
            try:
                return raw[len(bom):].decode(codec), name
            except UnicodeDecodeError as e:
                raise Fatal("%s file %s starts with the byte-order mark of %s but is not (byte %d)"
                            % (what, path, codec.upper(), e.start + len(bom)))
    if _looks_like_utf16(raw):
        raise Fatal("%s file %s holds a zero byte in every other place: UTF-16 without a byte-order "
                    "mark? Save it as UTF-8, GBK or UTF-16 with a byte-order mark" % (what, path))
    try:
        return raw.decode("utf-8"), "UTF-8"
    except UnicodeDecodeError as e:
        utf8_error = e.start
    try:
        return raw.decode("gbk"), "GBK"
    except UnicodeDecodeError as e:
        raise Fatal("%s file %s is neither UTF-8 (byte %d) nor GBK (byte %d) text"
                    % (what, path, utf8_error, e.start))


def _looks_like_utf16(raw):
    # Latin letters, digits and punctuation in UTF-16 have a zero high byte; text never holds zeros.
    halves = raw[0::2], raw[1::2]
    return len(raw) >= 4 and max(h.count(0) for h in halves) >= len(raw) // 4


class Parser(argparse.ArgumentParser):
    """Wrong arguments give one line on stderr (and status 2), as every other start-up failure."""

    def error(self, message):
        self.exit(2, "%s: %s (see %s --help)\n" % (self.prog, message, self.prog))


def join_signed_values(argv, options):
    """["--start", "-5m"] becomes ["--start=-5m"]: argparse takes a value that starts with "-" and is
    not a plain number for an option, so the form that the help shows would not parse."""
    out = []
    i = 0
    while i < len(argv):
        if argv[i] in options and i + 1 < len(argv) and re.fullmatch(r"[+-]\d.*", argv[i + 1]):
            out.append(argv[i] + "=" + argv[i + 1])
            i += 2
        else:
            out.append(argv[i])
            i += 1
    return out


def port_number(text):
    """An argparse type: a TCP port, 1-65535."""
    if not re.fullmatch(r"\d{1,5}", text.strip()) or not 0 < int(text) < 65536:
        raise argparse.ArgumentTypeError("%r is not a port (1-65535)" % text)
    return int(text)


def positive_seconds(text):
    """An argparse type: a number of seconds above 0."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("%r is not a number of seconds" % text)
    if not value > 0 or value == float("inf"):
        raise argparse.ArgumentTypeError("%r: give a number of seconds above 0" % text)
    return value


def host_and_port(text, what):
    """HOST:PORT (an IPv4 address or a name) or PORT alone (on 127.0.0.1)."""
    host, colon, port = text.strip().rpartition(":")
    if not colon:
        host = "127.0.0.1"
    if not host:
        raise Fatal("%s %r: give HOST:PORT, such as 127.0.0.1:8080" % (what, text))
    try:
        return host, port_number(port)
    except argparse.ArgumentTypeError as e:
        raise Fatal("%s %r: %s" % (what, text, e))


class AllowList:
    """Who may connect: IPv4 addresses (a.b.c.d) and ranges (a.b.c.d/n), separated by commas and/or
    blanks, read by exactly the rules of the client's [Invigilator] Allow: decimal parts without
    leading zeros, a range that names its first address. parse raises ValueError with the reason."""

    _ENTRY = re.compile(r"(0|[1-9]\d{0,2})\.(0|[1-9]\d{0,2})\.(0|[1-9]\d{0,2})\.(0|[1-9]\d{0,2})"
                        r"(?:/(0|[1-9]\d?))?")

    def __init__(self, networks):
        self.networks = networks

    @classmethod
    def parse(cls, text):
        entries = [e for e in re.split(r"[,\s]+", text) if e]
        if not entries:
            raise ValueError("the list names no address")
        networks = []
        for entry in entries:
            m = cls._ENTRY.fullmatch(entry)
            if not m or any(int(part) > 255 for part in m.groups()[:4]):
                raise ValueError("%r is not an IPv4 address a.b.c.d or a range a.b.c.d/n (each part a "
                                 "decimal 0-255 without leading zeros)" % entry)
            prefix = int(m.group(5)) if m.group(5) is not None else 32
            if prefix > 32:
                raise ValueError("%r has no prefix length 0-32 after \"/\"" % entry)
            address = ".".join(m.groups()[:4])
            try:
                networks.append(ipaddress.IPv4Network("%s/%d" % (address, prefix)))
            except ValueError:
                first = ipaddress.IPv4Network("%s/%d" % (address, prefix), strict=False)
                raise ValueError("%r sets bits after its prefix (the range would be %s)" % (entry, first))
        return cls(networks)

    def allows(self, address):
        try:
            ip = ipaddress.ip_address(address)
        except ValueError:
            return False
        if ip.version == 6 and ip.ipv4_mapped:
            ip = ip.ipv4_mapped
        return ip.version == 4 and any(ip in n for n in self.networks)

    def __str__(self):
        return ", ".join(str(n.network_address) if n.prefixlen == 32 else str(n) for n in self.networks)


def bind_failure(host, port, what, error):
    """The one-line reason why a listening socket could not be had."""
    if error.errno == errno.EADDRINUSE:
        reason = "the port is already in use"
    elif error.errno == errno.EADDRNOTAVAIL:
        reason = "this machine has no such address"
    elif error.errno in (errno.EACCES, errno.EPERM):
        reason = "permission denied"
    else:
        reason = error.strerror or str(error)
    return Fatal("cannot listen on %s port %d (%s): %s" % (host, port, what, reason), 1)


async def listen(callback, host, port, what):
    try:
        return await asyncio.start_server(callback, host, port, reuse_address=True)
    except OSError as e:
        raise bind_failure(host, port, what, e) from None


def stop_on_signals(on_stop):
    """SIGINT and SIGTERM call on_stop instead of killing the process."""
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        try:
            loop.add_signal_handler(sig, on_stop, sig)
        except (NotImplementedError, RuntimeError):  # platforms without loop signal handlers
            signal.signal(sig, lambda s, f: loop.call_soon_threadsafe(on_stop, s))


def stop_signal():
    """From now on SIGINT and SIGTERM stop the program: returns the wait for the first of them,
    which gives its name."""
    stop = asyncio.Event()
    stopped_by = []

    def on_stop(sig):
        stopped_by.append(sig)
        stop.set()
    stop_on_signals(on_stop)

    async def wait():
        await stop.wait()
        return signal_name(stopped_by[0])
    return wait()


def signal_name(sig):
    try:
        return signal.Signals(sig).name
    except ValueError:
        return str(sig)


def setup_output():
    # Lines leave at once even into a pipe, and a terminal that can't show a character gets an escape.
    try:
        sys.stdout.reconfigure(line_buffering=True, errors="backslashreplace")
        sys.stderr.reconfigure(errors="backslashreplace")
    except AttributeError:
        pass
