#!/usr/bin/env python3
"""The room view in a real browser: one page in headless Chromium stays open while a scripted exam
goes on, and its tiles must follow without the page being loaded again.

Four examinees' clients are played with plain sockets, each from a loopback address of its own
(so that the record knows who sits where): logins right and wrong, an unknown examinee number,
the photo, rules and schedule, start and end reports; then `examroom collect` fetches from fake
clients a good archive, a damaged one and nothing at all. A damaged archive and a silent seat
must show as problems, never as handed in; the page's download of the hand-in table must carry
the hashes of what was sent. Pictures of the page in the middle of the exam and after the
collection go to $EXAMROOM_VIEW_ARTEFACTS (CTest: view-artefacts/ of this build folder).
"""
import csv
import hashlib
import io
import os
import shutil
import sys
import tempfile
import time
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "examroom"))
import room_browser  # noqa: E402
from test_examroom import (END, START, WATCHDOG, FakeClient, Room, Seat, make_zip, random_bytes,  # noqa: E402
                           run_room, write_room)

HOST = "127.0.0.80"
VIEW = 28791
COLLECT_PORT = 28792
ROSTER = ("考生号,身份证号,姓名,照片\n"
          "2024001,110101199001011234,张三,\n"
          "2024002,11010119900202123X,李四,\n"
          "2024003,110101200003033333,王五,\n"
          "2024004,110101200104044444,赵六,\n")
LEAD = 15  # seconds from serve's start to the exam's


class ViewInBrowserTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="examroom-browser-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.artefacts = os.environ.get("EXAMROOM_VIEW_ARTEFACTS") or os.path.join(self.dir, "artefacts")
        shutil.rmtree(self.artefacts, ignore_errors=True)
        os.makedirs(self.artefacts)

    def seat(self, source, number, idcard):
        seat = Seat(HOST, source, number, idcard)
        self.addCleanup(seat.close)
        seat.greeting()
        return seat

    def shot(self, page, name):
        path = page.screenshot(os.path.join(self.artefacts, name))
        print("picture of the room view: %s" % path, flush=True)
        with open(path, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")

    def test_tiles_follow_a_scripted_exam(self):
        roster, rules = write_room(self.dir, ROSTER)
        record = os.path.join(self.dir, "room.db")
        room = Room("serve", "--host", HOST, "--roster", roster, "--rules", rules, "--start", "+%ds" % LEAD,
                    "--minutes", "1", "--folder", "/tmp/exam/", "--record", record, "--view", "%s:%d" % (HOST, VIEW))
        self.addCleanup(room.stop)
        room.wait_for(r" serve room view on ")
        browser = room_browser.Browser(os.path.join(self.dir, "profile"), os.path.join(self.artefacts, "chromium.log"))
        self.addCleanup(browser.close)
        page = browser.open("http://%s:%d/" % (HOST, VIEW))
        page.evaluate("window.sameLoad = true")  # gone if the page were ever loaded again
        numbers = ["2024001", "2024002", "2024003", "2024004"]

        def shows(what, **states):
            expected = {n: states.get("s" + n[-1], "absent") for n in numbers}
            page.wait_tiles(expected, WATCHDOG, what)
            self.assertTrue(page.evaluate("window.sameLoad === true"), "%s: the page was loaded again" % what)

        def text(selector):
            return page.evaluate("document.querySelector(%r).textContent" % selector)

        def count(label):
            return page.evaluate("[...document.querySelectorAll('.count')].filter(c => c.firstChild.textContent"
                                 " === %r).map(c => c.querySelector('b').textContent)[0]" % label)

        def until(probe, expected, what):
            deadline = time.monotonic() + WATCHDOG
            while probe() != expected:
                if time.monotonic() > deadline:
                    self.fail("%s: %r, not %r" % (what, probe(), expected))
                time.sleep(0.2)

        def detail(number):
            return page.evaluate("document.querySelector('.tile[data-number=\"%s\"] .detail').textContent" % number)

        shows("at first")
        self.assertRegex(text("#clock"), r"^距开考 00:\d\d$")
        self.assertEqual(count("应到"), "4")

        one = self.seat("127.0.0.81", "2024001", "110101199001011234")
        self.assertTrue(one.login().startswith(b"loginfg1"))
        shows("after a login", s1="logged_in")
        one.confirm()
        shows("after the rules and the schedule", s1="waiting")
        two = self.seat("127.0.0.82", "2024002", "11010119900202123X")
        self.assertEqual(two.login("11010119900202123x"), b"loginfg0")
        shows("after a refused login", s1="waiting", s2="problem")
        self.assertEqual(detail("2024002"), "登录被拒 1 次")
        self.assertTrue(two.login().startswith(b"loginfg1"))
        two.confirm()
        three = self.seat("127.0.0.83", "2024003", "110101200003033333")
        three.login()
        stranger = self.seat("127.0.0.84", "2099999", "1")
        stranger.login()
        shows("with everyone in", s1="waiting", s2="waiting", s3="logged_in")
        until(lambda: count("未知考号登录"), "1", "the count of logins with an unknown number")

        time.sleep(max(0.0, page.evaluate("state.start") + 0.3 - time.time()))
        self.assertRegex(text("#clock"), r"^距结束 (01:0\d|00:5\d)$")
        one.report(START)
        two.report(START)
        shows("after the start", s1="started", s2="started", s3="logged_in")
        self.shot(page, "view-mid-exam.png")

        one.report(END)
        two.report(END)
        shows("after the end reports", s1="ended", s2="ended", s3="logged_in")

        good = make_zip([("答卷.txt", "第一题：答案".encode("gbk")), ("data.bin", random_bytes(200000, 31))])
        damaged = bytearray(make_zip([("a.bin", random_bytes(4000, 32))], zipfile.ZIP_STORED))
        damaged[120] ^= 0xFF
        for source, pieces in [("127.0.0.81", [good]), ("127.0.0.82", [bytes(damaged)]), ("127.0.0.83", [])]:
            fake = FakeClient(source, COLLECT_PORT, pieces)
            self.addCleanup(fake.close)
        status, out, err = run_room("collect", "127.0.0.81", "127.0.0.82", "127.0.0.83", "--port", str(COLLECT_PORT),
                                    "--out", os.path.join(self.dir, "answers"), "--record", record, "--timeout", "2",
                                    cwd=self.dir)
        self.assertEqual(status, 1, out + err)
        shows("after the collection", s1="handed_in", s2="problem", s3="problem")
        self.assertTrue(detail("2024001").startswith("0.2 MB · 2 个文件 · SHA-256 %s" % hashlib.sha256(good).hexdigest()[:12]))
        self.assertTrue(detail("2024002").startswith("答卷损坏"), detail("2024002"))
        self.assertTrue(detail("2024003").startswith("未收到答卷"), detail("2024003"))
        self.assertEqual((count("已交卷"), count("异常")), ("1", "2"))
        self.shot(page, "view-after-collection.png")

        # The page's download of the hand-in table, as the browser fetches it.
        table = page.evaluate("fetch(document.querySelector('#link a').href).then(r => r.text())")
        rows = {r["host"]: r for r in csv.DictReader(io.StringIO(table.lstrip("\ufeff")))}
        self.assertEqual({h: (r["examinee"], r["verdict"], r["sha256"]) for h, r in rows.items()}, {
            "127.0.0.81": ("2024001", "verified", hashlib.sha256(good).hexdigest()),
            "127.0.0.82": ("2024002", "damaged", hashlib.sha256(damaged).hexdigest()),
            "127.0.0.83": ("2024003", "silent", "")})


if __name__ == "__main__":
    unittest.main()
