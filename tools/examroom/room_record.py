"""The room record: every event of an exam room in one SQLite file, kept across restarts.

`serve` writes what the services saw (login attempts with their address and verdict, photo and
rules served, schedule sent, start and end reports with the examinee behind the id); `collect`
and `finish` write each hand-in. Each event is one transaction, committed before the client is
answered, in write-ahead-log mode with a full sync at each commit: whatever a client has seen
the room do is on disk, also when the process is killed with SIGKILL, and a reader (the room
view, another sub-command) reads while a writer writes.

The ids that the login service hands out come from a table with AUTOINCREMENT, so a `serve`
started again on the same record carries on after the highest id ever given, even one given an
instant before a kill.
"""
import csv
import datetime
import io
import os
import pathlib
import sqlite3
import time

from room_common import Fatal

SCHEMA = """
CREATE TABLE IF NOT EXISTS ids (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    at REAL NOT NULL,
    address TEXT
);
CREATE TABLE IF NOT EXISTS events (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    at REAL NOT NULL,            -- seconds since 1970, UTC
    time TEXT NOT NULL,          -- the same moment as local time, to the millisecond
    kind TEXT NOT NULL,          -- serve, greeting, login, photo, rules, schedule, start, end, stop
    address TEXT,                -- the client's address
    id TEXT,                     -- the id the client carries (greeting, login, rules, reports)
    examinee TEXT,               -- examinee number, where known
    verdict TEXT,                -- accepted, refused, sent, none, ...
    detail TEXT
);
CREATE INDEX IF NOT EXISTS events_examinee ON events (examinee, seq);
CREATE TABLE IF NOT EXISTS handins (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    at REAL NOT NULL,
    time TEXT NOT NULL,
    command TEXT NOT NULL,       -- collect or finish
    host TEXT NOT NULL,          -- as given on the command line
    address TEXT,                -- the address connected to
    examinee TEXT,               -- examinee number, where the record knows it
    file TEXT,
    bytes INTEGER NOT NULL,
    entries INTEGER,
    sha256 TEXT,
    verdict TEXT NOT NULL,       -- verified, empty, damaged, incomplete, silent, refused
    note TEXT,
    seconds REAL
);
CREATE TABLE IF NOT EXISTS exam (
    key TEXT PRIMARY KEY,        -- start, minutes, folder, roster
    value TEXT
);
CREATE TABLE IF NOT EXISTS roster (
    number TEXT PRIMARY KEY,
    name TEXT,
    line INTEGER
);
"""


def local_time(at):
    moment = datetime.datetime.fromtimestamp(at)
    return moment.strftime("%Y-%m-%d %H:%M:%S.") + "%03d" % (moment.microsecond // 1000)


def default_path(day):
    """The record's name when none is given: named after the exam's day, in the current folder."""
    return "examroom-%s.db" % day.strftime("%Y-%m-%d")


class Record:
    """One connection to the record file; one per thread (SQLite connections are not shared)."""

    def __init__(self, path, create=True, readonly=False):
        self.path = path
        if not create and not os.path.exists(path):
            raise Fatal("room record not found: %s" % path)
        try:
            if readonly:
                uri = pathlib.Path(os.path.abspath(path)).as_uri() + "?mode=ro"
                self.db = sqlite3.connect(uri, uri=True, timeout=10, isolation_level=None,
                                          check_same_thread=False)
            else:
                self.db = sqlite3.connect(path, timeout=10, isolation_level=None, check_same_thread=False)
                self.db.execute("PRAGMA journal_mode=WAL")
                self.db.execute("PRAGMA synchronous=FULL")
                self.db.executescript(SCHEMA)
        except sqlite3.DatabaseError as e:
            raise Fatal("room record %s cannot be used: %s" % (path, e))

    def close(self):
        self.db.close()

    def _write(self, statements):
        """Runs (sql, parameters) pairs in one transaction; returns their row ids."""
        try:
            self.db.execute("BEGIN IMMEDIATE")
            try:
                rowids = [self.db.execute(sql, parameters).lastrowid for sql, parameters in statements]
                self.db.execute("COMMIT")
            except BaseException:
                self.db.execute("ROLLBACK")
                raise
        except sqlite3.Error as e:
            raise RecordError("room record %s: %s" % (self.path, e)) from None
        return rowids

    # -- serve --------------------------------------------------------------------------------

    def describe_exam(self, values, roster):
        """The exam's schedule and roster as this serve has them; replaces what an earlier serve wrote."""
        statements = [("INSERT OR REPLACE INTO exam (key, value) VALUES (?, ?)", (k, v))
                      for k, v in values.items()]
        statements.append(("DELETE FROM roster", ()))
        statements += [("INSERT INTO roster (number, name, line) VALUES (?, ?, ?)", row) for row in roster]
        self._write(statements)

    def new_id(self, address):
        """A login connection's id, never given before in this record, with its greeting event."""
        at = time.time()
        ident, _ = self._write([
            ("INSERT INTO ids (at, address) VALUES (?, ?)", (at, address)),
            ("INSERT INTO events (at, time, kind, address, id, verdict) "
             "VALUES (?, ?, 'greeting', ?, CAST(last_insert_rowid() AS TEXT), 'sent')",
             (at, local_time(at), address))])
        return ident

    def event(self, kind, address=None, ident=None, examinee=None, verdict=None, detail=None):
        at = time.time()
        self._write([("INSERT INTO events (at, time, kind, address, id, examinee, verdict, detail) "
                      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                      (at, local_time(at), kind, address, ident, examinee, verdict, detail))])
        return at

    def accepted_logins(self):
        """(id, examinee number, address) of every accepted login, oldest first."""
        return self.db.execute("SELECT id, examinee, address FROM events WHERE kind = 'login' "
                               "AND verdict = 'accepted' ORDER BY seq").fetchall()

    def summary(self):
        """(events, the highest id given, hand-ins) for the start-up line."""
        events = self.db.execute("SELECT count(*) FROM events").fetchone()[0]
        last_id = self.db.execute("SELECT max(id) FROM ids").fetchone()[0]
        handins = self.db.execute("SELECT count(*) FROM handins").fetchone()[0]
        return events, last_id or 0, handins

    # -- collect and finish -------------------------------------------------------------------

    def examinee_at(self, address):
        """The examinee who last logged in successfully from this address, or None."""
        row = self.db.execute("SELECT examinee FROM events WHERE kind = 'login' AND verdict = 'accepted' "
                              "AND address = ? ORDER BY seq DESC LIMIT 1", (address,)).fetchone()
        return row[0] if row else None

    def handin(self, values):
        """One hand-in: the columns of the handins table, with at and time."""
        columns = list(values)
        self._write([("INSERT INTO handins (%s) VALUES (%s)" % (", ".join(columns), ", ".join("?" * len(columns))),
                      list(values.values()))])

    # -- readers ------------------------------------------------------------------------------

    def changes(self):
        """A number that changes whenever another connection has committed to the record."""
        return self.db.execute("PRAGMA data_version").fetchone()[0]

    def rows(self, sql, parameters=()):
        cursor = self.db.execute(sql, parameters)
        names = [d[0] for d in cursor.description]
        return [dict(zip(names, row)) for row in cursor.fetchall()]


# The hand-in table as collect writes it to OUTDIR/receipts.csv and the room view offers it.
RECEIPT_COLUMNS = ("host", "examinee", "file", "bytes", "entries", "sha256", "verdict", "time")


def receipt_csv(handins, header=True):
    """CSV text of hand-in rows (dicts with the receipt columns; None is written as empty)."""
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\r\n")
    if header:
        writer.writerow(RECEIPT_COLUMNS)
    for h in handins:
        writer.writerow(["" if h.get(c) is None else h[c] for c in RECEIPT_COLUMNS])
    return out.getvalue()


class RecordError(Exception):
    """A write to the record failed (disk full, file removed, locked for too long)."""
