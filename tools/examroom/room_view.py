"""The room view: a web page with one tile per roster seat, following the room record live.

The state of the room is worked out from the record alone (room_state), so what the page shows
is what the record holds: serve's events as they happen, and the hand-ins that collect and
finish, other processes, add to the same file. A watcher thread looks at the record four times a
second and works the state out again when the record changed, and once a second for the
problems that come with time (no start report 30 s after the start). The page gets each new
state as a server-sent event (EventSource, which reconnects by itself), or by short polling of
/state where a browser has no EventSource.

Standard library only: http.server in threads of its own beside serve's event loop, one SQLite
connection of its own, read-only.
"""
import html
import ipaddress
import json
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from room_common import bind_failure, log
from room_record import Record, receipt_csv

WATCH_SECONDS = 0.25
KEEPALIVE_SECONDS = 15
MAX_STREAMS = 64
GRACE_SECONDS = 30  # how long after the start (the end) a missing report is a problem

STATES = {  # state: (label, colour)
    "absent": ("未到", "#6b7280"),
    "logged_in": ("已登录", "#0369a1"),
    "confirmed": ("已确认", "#1d4ed8"),
    "waiting": ("待开考", "#4338ca"),
    "started": ("考试中", "#047857"),
    "ended": ("已结束", "#b45309"),
    "handed_in": ("已交卷", "#166534"),
    "problem": ("异常", "#b91c1c"),
}
HANDIN_PROBLEMS = {
    "empty": "答卷为空",
    "damaged": "答卷损坏",
    "incomplete": "答卷不完整",
    "silent": "未收到答卷",
    "refused": "收卷连接被拒",
}


def is_loopback(host):
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return host == "localhost"


def exam_end(start, minutes):
    """When the client's countdown ends: it shows MINUTES:00 at the start and ends on the tick after
    0:00, one second after the nominal length."""
    if start is None or minutes is None:
        return None
    return start + minutes * 60 + 1


def clock(at):
    return time.strftime("%H:%M:%S", time.localtime(at))


def size_text(n):
    return "%.1f MB" % (n / 1e6) if n >= 100000 else "%.1f KB" % (n / 1e3)


def room_state(seats, events, handins, start, end, now):
    """The room as the page shows it. seats: (number, name) in roster order; events and handins:
    rows of the record, oldest first; start and end: seconds since 1970 or None."""
    tiles = {number: {"number": number, "name": name, "address": "", "steps": set(), "refused": 0,
                      "handin": None} for number, name in seats}
    unknown_logins = 0
    for e in events:
        tile = tiles.get(e["examinee"])
        if e["kind"] == "login" and e["verdict"] != "accepted":
            if tile:
                tile["refused"] += 1
            else:
                unknown_logins += 1
            continue
        if tile is None:
            continue
        if e["kind"] == "login":
            tile["address"] = e["address"] or ""
            tile["steps"].add("login")
        elif e["kind"] == "photo" and e["verdict"] == "sent":
            tile["steps"].add("photo")
        elif e["kind"] in ("rules", "schedule", "start", "end"):
            tile["steps"].add(e["kind"])
            tile.setdefault(e["kind"] + "_at", e["at"])
    for h in handins:
        tile = tiles.get(h["examinee"])
        if tile:
            tile["handin"] = h  # the latest hand-in counts: a later collect replaces an earlier one
    counts = {state: 0 for state in STATES}
    out = []
    for tile in tiles.values():
        state, detail = seat_state(tile, start, end, now)
        counts[state] += 1
        out.append({"number": tile["number"], "name": tile["name"], "address": tile["address"],
                    "state": state, "label": STATES[state][0], "detail": detail})
    return {"tiles": out, "counts": counts, "seats": len(out), "unknown_logins": unknown_logins,
            "handins": len(handins), "start": start, "end": end}


def seat_state(tile, start, end, now):
    steps, h = tile["steps"], tile["handin"]
    if h is not None:
        if h["verdict"] == "verified":
            return "handed_in", "%s · %s 个文件 · SHA-256 %s…" % (size_text(h["bytes"]), h["entries"],
                                                                 (h["sha256"] or "")[:12])
        return "problem", "%s（%s %s）" % (HANDIN_PROBLEMS.get(h["verdict"], h["verdict"]),
                                          "收卷" if h["command"] == "collect" else "结束收卷", clock(h["at"]))
    if "end" in steps:
        return "ended", "结束报告 %s" % clock(tile["end_at"])
    if "start" in steps:
        if end is not None and now > end + GRACE_SECONDS:
            return "problem", "结束 %d 秒后仍无结束报告" % GRACE_SECONDS
        return "started", "开考报告 %s" % clock(tile["start_at"])
    if "login" in steps:
        if start is not None and now > start + GRACE_SECONDS:
            return "problem", "开考 %d 秒后仍无开考报告" % GRACE_SECONDS
        if "rules" in steps and "schedule" in steps:
            return "waiting", "已收到考场规则和考试时间"
        if "rules" in steps:
            return "confirmed", "正在阅读考场规则"
        return "logged_in", "正在核对信息" if "photo" in steps else ""
    if tile["refused"]:
        return "problem", "登录被拒 %d 次" % tile["refused"]
    return "absent", ""


class RoomView:
    """The view's HTTP server and its watcher, on threads of their own."""

    def __init__(self, record_path, examinees, schedule, host, port, allow):
        self.record_path = record_path
        self.seats = [(e.number, e.name) for e in examinees]
        self.start = schedule.start.timestamp() if schedule.start else None
        self.end = exam_end(self.start, schedule.minutes)
        self.allow = allow
        self.audience = str(allow) if allow else "loopback only"
        self.changed = threading.Condition()
        self.version = 0
        self.state_json = "{}"
        self.stopping = False
        self.streams = 0
        self.reader = Record(record_path, create=False, readonly=True)
        self._refresh(force=True)
        try:
            self.server = _Server((host, port), _Handler, self)
        except OSError as e:
            self.reader.close()
            raise bind_failure(host, port, "room view", e) from None
        self.url = "http://%s:%d/" % (host, self.server.server_address[1])
        self.threads = [threading.Thread(target=self.server.serve_forever, args=(0.2,), daemon=True),
                        threading.Thread(target=self._watch, daemon=True)]
        for t in self.threads:
            t.start()

    def stop(self):
        with self.changed:
            self.stopping = True
            self.changed.notify_all()
        self.server.shutdown()
        self.server.server_close()
        for t in self.threads:
            t.join(5)
        self.reader.close()

    def allows(self, address):
        """Without --view-allow, loopback only; with it, exactly the addresses listed (loopback is
        not special, as in the client's [Invigilator] Allow)."""
        return self.allow.allows(address) if self.allow else is_loopback(address)

    def _compute(self):
        events = self.reader.rows("SELECT seq, at, kind, address, examinee, verdict FROM events ORDER BY seq")
        handins = self.reader.rows("SELECT * FROM handins ORDER BY seq")
        return room_state(self.seats, events, handins, self.start, self.end, time.time())

    def _refresh(self, force=False):
        state = self._compute()
        text = json.dumps(state, ensure_ascii=False, sort_keys=True)
        with self.changed:
            if force or text != self.state_json:
                self.state_json = text
                self.version += 1
                self.changed.notify_all()

    def _watch(self):
        seen = self.reader.changes()
        last = time.monotonic()
        while not self.stopping:
            time.sleep(WATCH_SECONDS)
            try:
                now_seen = self.reader.changes()
                if now_seen != seen or time.monotonic() - last >= 1:
                    seen, last = now_seen, time.monotonic()
                    self._refresh()
            except Exception as e:  # a record that cannot be read now may be readable in a moment
                log("view", "warning: the record cannot be read: %s" % e)
                time.sleep(1)

    def snapshot(self):
        """(version, the state as JSON with the view's clock)."""
        with self.changed:
            return self.version, self._with_clock(self.state_json)

    def wait_change(self, version, timeout):
        with self.changed:
            self.changed.wait_for(lambda: self.version != version or self.stopping, timeout)
            return self.version, self._with_clock(self.state_json)

    @staticmethod
    def _with_clock(text):
        return text[:-1] + ', "now": %.3f}' % time.time()

    def receipts(self):
        reader = Record(self.record_path, create=False, readonly=True)
        try:
            return receipt_csv(reader.rows("SELECT * FROM handins ORDER BY seq"))
        finally:
            reader.close()


class _Server(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, handler, view):
        self.view = view
        super().__init__(address, handler)

    def verify_request(self, request, client_address):
        if self.view.allows(client_address[0]):
            return True
        log("view", "%s:%d refused: not %s" % (client_address[0], client_address[1],
                                                "in --view-allow" if self.view.allow else "loopback"))
        return False


class _Handler(BaseHTTPRequestHandler):
    server_version = "examroom"

    def log_message(self, format, *args):  # one line per request would drown the exam's events
        pass

    def _send(self, status, kind, body, extra=()):
        data = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        view = self.server.view
        path = self.path.split("?", 1)[0]
        if path == "/":
            self._send(200, "text/html; charset=utf-8", page(view.snapshot()[1]))
        elif path == "/state":
            self._send(200, "application/json; charset=utf-8", view.snapshot()[1])
        elif path == "/receipts.csv":
            self._send(200, "text/csv; charset=utf-8", "\ufeff" + view.receipts(),
                       [("Content-Disposition", 'attachment; filename="receipts.csv"')])
        elif path == "/events":
            self._stream(view)
        else:
            self._send(404, "text/plain; charset=utf-8", "not found\n")

    def _stream(self, view):
        with view.changed:
            if view.streams >= MAX_STREAMS:
                busy = True
            else:
                busy = False
                view.streams += 1
        if busy:
            self._send(503, "text/plain; charset=utf-8", "too many viewers\n", [("Retry-After", "10")])
            return
        try:
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream; charset=utf-8")
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            version, text = view.snapshot()
            self.wfile.write(("retry: 2000\ndata: %s\n\n" % text).encode("utf-8"))
            self.wfile.flush()
            while not view.stopping:
                new_version, text = view.wait_change(version, KEEPALIVE_SECONDS)
                if view.stopping:
                    break
                if new_version != version:
                    version = new_version
                    self.wfile.write(("data: %s\n\n" % text).encode("utf-8"))
                else:
                    self.wfile.write(b": still here\n\n")
                self.wfile.flush()
        except (ConnectionError, OSError):
            pass  # the browser went away
        finally:
            with view.changed:
                view.streams -= 1


def page(state_json):
    colours = "\n".join(".tile.%s { border-color: %s; } .tile.%s .state { background: %s; }" % (s, c, s, c)
                        for s, (_, c) in STATES.items())
    labels = json.dumps({s: label for s, (label, _) in STATES.items()}, ensure_ascii=False)
    return PAGE.replace("/*COLOURS*/", colours).replace("/*LABELS*/", labels).replace(
        "/*STATE*/", state_json.replace("<", "\\u003c")).replace("<!--TITLE-->", html.escape("考场实时状态"))


PAGE = """<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title><!--TITLE--></title>
<style>
  html { font-family: "WenQuanYi Zen Hei", "Microsoft YaHei", "PingFang SC", sans-serif; }
  body { margin: 0; background: #f8fafc; color: #0f172a; }
  header { display: flex; flex-wrap: wrap; align-items: center; gap: 0.6em 1.4em; padding: 0.6em 1em;
           background: #0f172a; color: #fff; }
  h1 { font-size: 1.9em; margin: 0; font-weight: bold; }
  #clock { font-size: 2.2em; font-weight: bold; font-variant-numeric: tabular-nums; }
  #now { font-size: 1.3em; opacity: 0.8; font-variant-numeric: tabular-nums; }
  #link { font-size: 1.1em; margin-left: auto; }
  #link a { color: #bfdbfe; }
  #offline { display: none; background: #b91c1c; color: #fff; padding: 0.2em 0.6em; font-size: 1.2em; }
  #counts { display: flex; flex-wrap: wrap; gap: 0.5em; padding: 0.7em 1em; }
  .count { font-size: 1.35em; padding: 0.25em 0.7em; border-radius: 0.3em; background: #e2e8f0; }
  .count b { font-size: 1.25em; margin-left: 0.3em; }
  .count.problem { background: #fee2e2; color: #991b1b; }
  #tiles { display: grid; grid-template-columns: repeat(auto-fill, minmax(15em, 1fr)); gap: 0.7em;
           padding: 0 1em 1em; }
  .tile { background: #fff; border: 0.3em solid #94a3b8; border-radius: 0.5em; padding: 0.5em 0.7em; }
  .tile .number { font-size: 1.5em; font-weight: bold; font-variant-numeric: tabular-nums; }
  .tile .name { font-size: 1.6em; }
  .tile .address { font-size: 1.05em; color: #475569; min-height: 1.2em; }
  .tile .state { display: inline-block; margin-top: 0.3em; font-size: 1.5em; color: #fff; padding: 0.05em 0.5em;
                 border-radius: 0.25em; font-weight: bold; }
  .tile .detail { font-size: 1.05em; margin-top: 0.3em; min-height: 1.2em; overflow-wrap: anywhere; }
  .tile.problem { background: #fef2f2; }
  .tile.problem .detail { color: #991b1b; font-weight: bold; }
  /*COLOURS*/
</style>
</head>
<body>
<header>
  <h1><!--TITLE--></h1>
  <span id="clock"></span>
  <span id="now"></span>
  <span id="offline">与服务器的连接中断，正在重新连接…</span>
  <span id="link"><a href="receipts.csv" download="receipts.csv">下载交卷清单（含 SHA-256）</a></span>
</header>
<div id="counts"></div>
<div id="tiles"></div>
<script id="state" type="application/json">/*STATE*/</script>
<script>
"use strict";
const LABELS = /*LABELS*/;
let state = null, offset = 0;

function two(n) { return String(n).padStart(2, "0"); }
function span(seconds) {
  seconds = Math.max(0, Math.floor(seconds));
  const h = Math.floor(seconds / 3600), m = Math.floor(seconds / 60) % 60, s = seconds % 60;
  return (h ? h + ":" : "") + two(m) + ":" + two(s);
}
function element(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}
function tick() {
  if (!state) return;
  const now = (Date.now() + offset) / 1000;
  const d = new Date(now * 1000);
  document.getElementById("now").textContent = "现在 " + two(d.getHours()) + ":" + two(d.getMinutes()) + ":" + two(d.getSeconds());
  let text = "";
  if (state.start !== null && now < state.start) text = "距开考 " + span(state.start - now);
  else if (state.end !== null && now < state.end) text = "距结束 " + span(state.end - now);
  else if (state.end !== null) text = "考试已结束";
  document.getElementById("clock").textContent = text;
}
function render(next) {
  state = next;
  offset = state.now * 1000 - Date.now();
  const counts = document.getElementById("counts");
  counts.replaceChildren();
  const chip = (label, n, cls) => { const c = element("span", "count" + (cls ? " " + cls : ""), label); c.appendChild(element("b", "", String(n))); counts.appendChild(c); };
  chip("应到", state.seats);
  for (const key of Object.keys(LABELS)) chip(LABELS[key], state.counts[key] || 0, key === "problem" && state.counts[key] ? "problem" : "");
  if (state.unknown_logins) chip("未知考号登录", state.unknown_logins, "problem");
  const tiles = document.getElementById("tiles");
  tiles.replaceChildren();
  for (const t of state.tiles) {
    const tile = element("div", "tile " + t.state);
    tile.dataset.number = t.number;
    tile.dataset.state = t.state;
    tile.appendChild(element("div", "number", t.number));
    tile.appendChild(element("div", "name", t.name || "—"));
    tile.appendChild(element("div", "address", t.address || "—"));
    tile.appendChild(element("div", "state", t.label));
    tile.appendChild(element("div", "detail", t.detail));
    tiles.appendChild(tile);
  }
  tick();
}
render(JSON.parse(document.getElementById("state").textContent));
setInterval(tick, 250);
if (window.EventSource) {
  const events = new EventSource("events");
  events.onmessage = (e) => { document.getElementById("offline").style.display = "none"; render(JSON.parse(e.data)); };
  events.onerror = () => { document.getElementById("offline").style.display = "inline"; };
} else {
  setInterval(() => fetch("state").then((r) => r.json()).then(render).catch(() => {}), 2000);
}
</script>
</body>
</html>
"""
