"""Helpers shared by the examroom sub-commands: the event log, start-up failures, texts and sizes."""
import asyncio
import datetime
import errno
import re
import signal
import sys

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


def log(*parts):
    """One event, one line on stdout, flushed at once so that scripts can follow it live."""
    print(timestamp(), *parts, flush=True)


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
