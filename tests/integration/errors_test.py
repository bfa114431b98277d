"""Exceptions escaping application code, end to end through
errors_test_server: every place where the framework runs application code
times every kind of exception. Before the reply the request fails with the
exact 500 reply, the aspects' after and the access log see the 500, one line
names the code, method, path and what(); after the reply the line is
written and the remaining callbacks run; push streams fail and close. The
server answers the next request on the same connection, and exits 0 (under
ASan: without leaks).

Usage: errors_test.py ERRORS_TEST_SERVER [unittest args]"""

import os
import re
import shutil
import tempfile
import unittest

import harness
from harness import Conn, Server, Stream

BINARY = harness.binary_arg(1, "ERRORS_TEST_SERVER")

INTERNAL_ERROR = b'{"errmsg":"Internal Server Error"}'

# (path segment, what the server throws's what() is)
KINDS = [
    ("out_of_range", "out_of_range thrown"),
    ("runtime_error", "runtime_error thrown"),
    ("bad_alloc", "std::bad_alloc"),
    ("int", "unknown exception"),
    ("struct", "unknown exception"),
]

# (path segment, the diagnostic's name of the code, status, body): the
# first group throws before the reply, the second after it.
PLACES = [
    ("handler", "handler", 500, INTERNAL_ERROR),
    ("compute", "handler", 500, INTERNAL_ERROR),
    ("series", "handler", 500, INTERNAL_ERROR),
    ("series_compute", "handler", 500, INTERNAL_ERROR),
    ("before", "before aspect", 500, INTERNAL_ERROR),
    ("timer", "timer function", 500, INTERNAL_ERROR),
    ("save", "save callback", 500, INTERNAL_ERROR),
    ("after", "after aspect", 200, b"after ok"),
    ("callback", "completion callback", 200, b"callback ok"),
]


def exception_line(where, path, what):
    return ("[MORVEL] Exception in %s : GET %s : %s\n" % (where, path, what)).encode()


class ApplicationExceptions(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="morvel-errors-")
        cls.server = Server([BINARY, cls.dir])
        cls.port = cls.server.port

    @classmethod
    def tearDownClass(cls):
        status = cls.server.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)
        assert status == 0, (status, cls.server.stderr()[-3000:])

    def events(self):
        return harness.get(self.port, "/events").body.decode().splitlines()

    def wait_for_stderr(self, text, what):
        harness.wait_for(lambda: text in self.server.stderr(), what=what)

    def test_every_place_times_every_kind(self):
        for place, where, status, body in PLACES:
            for kind, what in KINDS:
                path = "/throw/%s/%s" % (place, kind)
                with self.subTest(path=path):
                    c = Conn(self.port)
                    try:
                        r = c.request("GET", path)
                        self.assertEqual((r.status, r.body), (status, body))
                        if status == 500:
                            # Only the failure's own headers: the handler's
                            # header and cookie are gone.
                            self.assertEqual(r.header("Content-Type"), "application/json")
                            self.assertIsNone(r.header("X-Dropped"))
                            self.assertEqual(r.all("Set-Cookie"), [])
                        # The same connection serves the next request.
                        self.assertEqual(c.request("GET", "/ok").body, b"ok")
                    finally:
                        c.close()

                    line = exception_line(where, path, what)
                    self.wait_for_stderr(line, "the exception line of " + path)
                    self.assertEqual(self.server.stderr().count(line), 1)
                    access = re.compile(rb'\| %d \| 127\.0\.0\.1 : \d+ \| GET \| "%s" \|'
                                        % (status, re.escape(path.encode())))
                    harness.wait_for(lambda: access.search(self.server.stderr()),
                                     what="the access log line of " + path)
                    seen = "after %s %d" % (path, status)
                    harness.wait_for(lambda: seen in self.events(), what=seen)
                    events = self.events()
                    self.assertNotIn("handler ran " + path, events)
                    if place == "before":
                        # The other aspect's before ran all the same.
                        self.assertIn("before " + path, events)
                    if place == "callback":
                        self.assertIn("second callback ran " + path, events)

    def signal(self, cond):
        return int(harness.get(self.port, "/signal?cond=" + cond).body)

    def test_push_streams_fail_and_close(self):
        # (mode, needs a signal to reach the throwing code, the exception
        # lines expected)
        cases = [
            ("cb", True, ["push callback"]),
            ("cb_err", True, ["push callback", "push error callback"]),
            ("handler", False, ["handler"]),
        ]
        for mode, signalled, wheres in cases:
            for kind, what in KINDS:
                cond = "%s-%s" % (mode, kind)
                path = "/push/%s/%s" % (mode, kind)
                with self.subTest(path=path):
                    s = Stream(self.port, "%s?cond=%s" % (path, cond))
                    try:
                        self.assertTrue(s.read_head().startswith(b"HTTP/1.1 200 OK\r\n"))
                        if signalled:
                            harness.wait_for(lambda: self.signal(cond) == 1,
                                             what="a cycle of " + cond)
                        # Closed without a chunk.
                        self.assertTrue(s.closed_within(5))
                        self.assertEqual(s.buf, b"")
                    finally:
                        s.close()
                    for where in wheres:
                        line = exception_line(where, path, what)
                        self.wait_for_stderr(line, "the exception line of " + path)
                        self.assertEqual(self.server.stderr().count(line), 1)
                    # err_cb ran once, also when it was the one that threw.
                    err = ("err_cb %s\n" % cond).encode()
                    self.wait_for_stderr(err, "err_cb of " + path)
                    # No cycle is left waiting on the name; and these
                    # requests, answered after the stream's end, come after
                    # a second err_cb if there were one.
                    self.assertEqual(self.signal(cond), 0)
                    self.assertEqual(harness.get(self.port, "/ok").body, b"ok")
                    self.assertEqual(self.server.stderr().count(err), 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
