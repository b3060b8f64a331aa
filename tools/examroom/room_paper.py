"""examroom paper: the paper service on the examinee's own computer.

Every connection gets the paper archive as a bare stream: no header, no length, no end marker.
The client appends whatever arrives to its paper archive file and unpacks it at the start time.
"""
import asyncio
import os
import shutil
import tempfile
import zipfile

from room_common import (Fatal, human_size, listen, log, parse_size, peer_of, port_number,
                         stop_signal)

PORT = 19733
DEFAULT_PIECE = 64 * 1024
PROGRESS_SECONDS = 1.0

HELP = """\
Streams a paper archive to every client that connects to HOST:PORT (default 127.0.0.1:19733).

SOURCE is a ZIP file, sent byte for byte (a file that is not a readable ZIP archive is refused),
or a folder, packed once at start-up into a ZIP held in a temporary file: deflated entries, a
folder entry ahead of the folder's contents (the client needs it to unpack into an absolute
path), entry names in GBK without the UTF-8 flag, as the client's unpacker reads them. Both are taken as they are when paper starts.

Each piece of --piece bytes is one write; with --rate the pieces are paced so that each
connection's average stays at or below the rate (a piece larger than a second's worth makes a
bursty line). Sizes take k (1024) and M (1024*1024): --rate 200k --piece 16k.

The connection is kept open after the stream, as the client never closes it either; --close
closes it as soon as the last byte is written. Log lines: connect, progress about once a second
on slow streams, done, and a client that closes early.

Exit status: 0 after SIGINT or SIGTERM; 1 when the port can't be had; 2 for wrong arguments or files.
"""


class _GbkName(zipfile.ZipInfo):
    """An entry whose name is written in GBK and never flagged as UTF-8."""

    def _encodeFilenameFlags(self):
        return self.filename.encode("gbk"), self.flag_bits & ~0x800


def _entry_name(path, root):
    name = os.path.relpath(path, root).replace(os.sep, "/")
    try:
        name.encode("gbk")
    except UnicodeError:
        raise Fatal("file name has no GBK spelling: %s" % path)
    return name


def pack_folder(root, out):
    """Writes the ZIP of root's contents to the seekable file out; returns the number of entries."""
    entries = 0
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED, compresslevel=8) as archive:
        def walk(folder):
            nonlocal entries
            try:
                items = sorted(os.scandir(folder), key=lambda e: e.name)
            except OSError as e:
                raise Fatal("cannot list %s: %s" % (folder, e.strerror))
            files = [e for e in items if e.is_file()]
            folders = [e for e in items if e.is_dir(follow_symlinks=False)]
            for item in files:
                info = _GbkName.from_file(item.path, _entry_name(item.path, root), strict_timestamps=False)
                info.compress_type = zipfile.ZIP_DEFLATED
                try:
                    with open(item.path, "rb") as src, archive.open(info, "w") as dst:
                        shutil.copyfileobj(src, dst, 1 << 20)
                except OSError as e:
                    raise Fatal("cannot read %s: %s" % (item.path, e.strerror))
                entries += 1
            for item in folders:
                info = _GbkName.from_file(item.path, _entry_name(item.path, root), strict_timestamps=False)
                info.compress_type = zipfile.ZIP_STORED
                info.external_attr = (0o40755 << 16) | 0x10  # Unix folder, MS-DOS folder bit
                archive.writestr(info, b"")
                entries += 1
                walk(item.path)
        walk(root)
    return entries


class Paper:
    def __init__(self, source):
        self.source = source
        self._keep = None  # the temporary file of a packed folder lives as long as the paper
        if os.path.isdir(source):
            self._keep = tempfile.TemporaryFile(prefix="examroom-paper-")
            entries = pack_folder(source, self._keep)
            self._keep.flush()
            self.fd = self._keep.fileno()
            self.size = os.fstat(self.fd).st_size
            self.what = "folder %s packed: %d entries, %d bytes" % (source, entries, self.size)
            if entries == 0:
                log("paper", "warning: the folder is empty; "
                    "the client can't unpack an archive without entries")
        elif os.path.isfile(source):
            try:
                self.fd = os.open(source, os.O_RDONLY)
            except OSError as e:
                raise Fatal("cannot read %s: %s" % (source, e.strerror))
            self.size = os.fstat(self.fd).st_size
            self.what = "ZIP %s: %d bytes" % (source, self.size)
            # The client would store it, fail to unpack it at the start and leave the examinee with
            # an empty paper folder: better no paper service than a paper that is no paper.
            problem = "it is empty" if self.size == 0 else None
            if problem is None:
                try:
                    with zipfile.ZipFile(source) as archive:
                        archive.infolist()
                except (zipfile.BadZipFile, OSError, EOFError, ValueError) as e:
                    problem = "%s" % e
            if problem:
                os.close(self.fd)
                raise Fatal("%s is not a ZIP archive (%s); give a ZIP file or a folder" % (source, problem))
        else:
            raise Fatal("paper not found: %s" % source)

    def piece(self, offset, length):
        return os.pread(self.fd, length, offset)


class PaperService:
    def __init__(self, paper, args):
        self.paper, self.rate, self.piece, self.close_after = paper, args.rate, args.piece, args.close
        self.connections = set()  # the tasks serving open connections

    async def connection(self, reader, writer):
        peer = peer_of(writer)
        size = self.paper.size
        task = asyncio.current_task()
        self.connections.add(task)
        gone = asyncio.Event()
        watcher = asyncio.ensure_future(self._watch(reader, gone))
        loop = asyncio.get_running_loop()
        began = last_report = loop.time()
        sent = 0
        log("paper", peer, "connected, sending %d bytes" % size)
        try:
            while sent < size:
                if gone.is_set():
                    break
                piece = self.paper.piece(sent, min(self.piece, size - sent))
                if not piece:
                    log("paper", peer, "the paper file ended early at %d bytes" % sent)
                    break
                writer.write(piece)
                await writer.drain()
                sent += len(piece)
                if self.rate:
                    delay = began + sent / self.rate - loop.time()
                    if delay > 0:
                        try:
                            await asyncio.wait_for(gone.wait(), delay)
                        except asyncio.TimeoutError:
                            pass
                if loop.time() - last_report >= PROGRESS_SECONDS and sent < size:
                    last_report = loop.time()
                    log("paper", peer, "%d of %d bytes sent (%d%%)" % (sent, size, sent * 100 // size))
            if sent < size and gone.is_set():
                log("paper", peer, "client closed early, after %d of %d bytes" % (sent, size))
                return
            log("paper", peer, "done, %d bytes in %.2f s, %s" % (
                sent, loop.time() - began, "closing" if self.close_after else "connection kept open"))
            if not self.close_after:
                await gone.wait()
                log("paper", peer, "closed by client")
        except (ConnectionError, OSError) as e:
            log("paper", peer, "client closed early, after %d of %d bytes (%s)"
                % (sent, size, e.strerror or e.__class__.__name__))
        except Exception as e:
            log("paper", peer, "error, connection dropped: %s: %s" % (e.__class__.__name__, e))
        finally:
            watcher.cancel()
            self.connections.discard(task)
            writer.close()

    @staticmethod
    async def _watch(reader, gone):
        # The client sends nothing; anything it does send is dropped. The end of its side is the news.
        try:
            while await reader.read(65536):
                pass
        except (ConnectionError, OSError):
            pass
        finally:
            gone.set()


async def paper(args):
    source = Paper(args.source)
    service = PaperService(source, args)
    server = await listen(service.connection, args.host, args.port, "paper service")
    stopping = stop_signal()
    pace = "at most %s/s" % human_size(args.rate) if args.rate else "unpaced"
    log("paper", "%s; ready on %s port %d, pieces of %d bytes, %s" % (
        source.what, args.host, args.port, args.piece, pace))
    log("paper", "stopping on %s" % await stopping)
    server.close()
    open_connections = list(service.connections)
    for task in open_connections:
        task.cancel()
    await asyncio.gather(*open_connections, return_exceptions=True)
    log("paper", "stopped")
    return 0


def _size(text):
    try:
        return parse_size(text)
    except ValueError as e:
        import argparse
        raise argparse.ArgumentTypeError(str(e))


def add_parser(subparsers, formatter):
    p = subparsers.add_parser("paper", help="the paper service: streams a ZIP (or a folder packed on "
                              "the fly) to each connection", description=HELP, formatter_class=formatter)
    p.add_argument("source", metavar="ZIP|FOLDER", help="the paper: a ZIP file or a folder to pack")
    p.add_argument("--host", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    p.add_argument("--port", type=port_number, default=PORT, help="port (default %d)" % PORT)
    p.add_argument("--rate", type=_size, metavar="BYTES_PER_S", help="pace each connection to this rate")
    p.add_argument("--piece", type=_size, default=DEFAULT_PIECE, metavar="BYTES",
                   help="bytes per write (default 64k)")
    p.add_argument("--close", action="store_true", help="close each connection after the last byte")
    p.set_defaults(run=paper)
