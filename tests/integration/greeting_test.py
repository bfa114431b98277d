"""greeting_server end to end on its fixed port 8888 (ctest serialises the
tests that use it): the one route, the framework's replies around it, and
the ways the program starts and ends.

Usage: greeting_test.py GREETING_SERVER [unittest args]"""

import http.client
import json
import shutil
import subprocess
import time
import unittest

import harness
from harness import Conn, Server

PORT = 8888
BINARY = harness.binary_arg(1, "GREETING_SERVER")
START_FAILURE = b"Cannot open port 8888 and start the server!!"


class Greeting(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server([BINARY], known=[PORT])

    @classmethod
    def tearDownClass(cls):
        status = cls.server.stop()
        assert status == 0, status

    def test_greeting_table(self):
        cases = [
            # (target, body)
            ("/?name=Ann", b"Hello Ann !"),
            ("/", b"Hello undefined !"),
            ("/?name=", b"Hello  !"),
            ("/?name=a%20b", b"Hello a%20b !"),
            ("/?name=a+b", b"Hello a+b !"),
            ("/?other=1&name=x&name=y", b"Hello x !"),
            ("/?name", b"Hello  !"),
            ("?name=q", b"Hello q !"),
            ("//?name=Ann", b"Hello Ann !"),
        ]
        for target, body in cases:
            with self.subTest(target=target):
                r = harness.get(PORT, target)
                self.assertEqual(r.status, 200)
                self.assertEqual(r.body, body)
                self.assertEqual(r.header("Content-Type"), "text/plain")
                self.assertEqual(r.header("Content-Length"), str(len(body)))
                self.assertRegex(r.header("Date"),
                                 r"^[A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT$")
                self.assertEqual(r.header("Connection"), "Keep-Alive")

    def test_other_methods_and_paths_get_error_replies(self):
        # The route takes GET (and so HEAD): other methods are 405 with
        # Allow; a path without a route is 404.
        cases = [
            ("POST", "/", 405, "Route Http Method not implement : POST /"),
            ("PUT", "/?name=x", 405, "Route Http Method not implement : PUT /"),
            ("GET", "/other", 404, "Route Not Found : GET /other"),
            ("GET", "/a%20b", 404, "Route Not Found : GET /a b"),
        ]
        for method, target, status, errmsg in cases:
            with self.subTest(method=method, target=target):
                c = Conn(PORT)
                r = c.request(method, target, body=b"x" if method == "POST" else b"")
                c.close()
                self.assertEqual(r.status, status)
                self.assertEqual(r.header("Allow"), "GET, HEAD, OPTIONS" if status == 405 else None)
                self.assertEqual(r.header("Content-Type"), "application/json")
                self.assertEqual(json.loads(r.body), {"errmsg": errmsg})

    def test_head_and_options(self):
        c = Conn(PORT)
        try:
            r = c.request("HEAD", "/?name=Ann")
            self.assertEqual((r.status, r.body), (200, b""))
            self.assertEqual(r.header("Content-Length"), str(len(b"Hello Ann !")))
            r = c.request("OPTIONS", "/")
            self.assertEqual((r.status, r.body), (204, b""))
            self.assertEqual(r.header("Allow"), "GET, HEAD, OPTIONS")
            # The connection goes on after both.
            self.assertEqual(c.request("GET", "/?name=Bo").body, b"Hello Bo !")
        finally:
            c.close()

    def test_method_in_lower_case_is_routed(self):
        c = Conn(PORT)
        r = c.request("get", "/?name=low")
        c.close()
        self.assertEqual(r.body, b"Hello low !")

    def test_missing_host_is_bad_request(self):
        c = Conn(PORT)
        r = c.request("GET", "/?name=Ann", host=None)
        self.assertEqual(r.status, 400)
        self.assertEqual(r.body, b"")
        c.close()

    def test_keep_alive_and_close(self):
        c = Conn(PORT)
        for i in range(3):
            r = c.request("GET", "/?name=%d" % i)
            self.assertEqual(r.body, b"Hello %d !" % i)
            self.assertEqual(r.header("Connection"), "Keep-Alive")
        r = c.request("GET", "/?name=last", headers=[("Connection", "close")])
        self.assertEqual(r.header("Connection"), "close")
        self.assertTrue(c.closed_by_peer())
        c.close()

    def test_http10_closes(self):
        c = Conn(PORT)
        r = c.request("GET", "/?name=old", version="HTTP/1.0")
        self.assertEqual(r.body, b"Hello old !")
        self.assertEqual(r.header("Connection"), "close")
        self.assertTrue(c.closed_by_peer())
        c.close()

    def test_keep_alive_max_closes_second_request(self):
        c = Conn(PORT)
        r = c.request("GET", "/?name=1", headers=[("Keep-Alive", "max=1")])
        self.assertEqual(r.header("Connection"), "Keep-Alive")
        r = c.request("GET", "/?name=2", headers=[("Keep-Alive", "max=1")])
        self.assertEqual(r.header("Connection"), "close")
        self.assertTrue(c.closed_by_peer())
        c.close()

    def test_keep_alive_timeout_is_honoured(self):
        c = Conn(PORT)
        r = c.request("GET", "/", headers=[("Keep-Alive", "timeout=1")])
        self.assertEqual(r.header("Connection"), "Keep-Alive")
        start = time.monotonic()
        self.assertTrue(c.closed_by_peer(timeout=10))
        self.assertGreater(time.monotonic() - start, 0.5)
        c.close()

    def test_pipelined_requests_answer_in_order(self):
        c = Conn(PORT)
        c.send(b"".join(b"GET /?name=%d HTTP/1.1\r\nHost: x\r\n\r\n" % i for i in range(5)))
        bodies = [c.read_reply().body for _ in range(5)]
        self.assertEqual(bodies, [b"Hello %d !" % i for i in range(5)])
        c.close()

    def test_python_http_client(self):
        conn = http.client.HTTPConnection(harness.HOST, PORT, timeout=10)
        for name in ("Ann", "Bob"):
            conn.request("GET", "/?name=" + name)
            resp = conn.getresponse()
            self.assertEqual(resp.status, 200)
            self.assertEqual(resp.read(), b"Hello %s !" % name.encode())
        conn.close()

    @unittest.skipUnless(shutil.which("curl"), "curl not installed")
    def test_curl(self):
        out = subprocess.run(["curl", "-sS", "--max-time", "10", "-i",
                              "http://127.0.0.1:%d/?name=curl" % PORT],
                             capture_output=True, check=True).stdout
        head, body = out.split(b"\r\n\r\n", 1)
        self.assertTrue(head.startswith(b"HTTP/1.1 200 OK\r\n"), head)
        self.assertIn(b"\r\nContent-Type: text/plain\r\n", head + b"\r\n")
        self.assertEqual(body, b"Hello curl !")

    def test_port_taken_reports_and_exits_at_once(self):
        second = subprocess.Popen([BINARY], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            # stdin stays open: a failed start must not wait for input.
            status = second.wait(10)
        finally:
            if second.poll() is None:
                second.kill()
                second.wait(10)
        self.assertEqual(status, 0)
        self.assertEqual(second.stderr.read(), START_FAILURE)
        self.assertEqual(second.stdout.read(), b"")
        second.stdin.close()
        second.stdout.close()
        second.stderr.close()
        # The first server is still serving.
        self.assertEqual(harness.get(PORT, "/?name=still").body, b"Hello still !")


class Stopping(unittest.TestCase):
    def _run_and_stop(self, how):
        server = Server([BINARY], known=[PORT])
        try:
            self.assertEqual(harness.get(PORT, "/?name=x").body, b"Hello x !")
        finally:
            status = server.stop(how)
        self.assertEqual(status, 0)
        self.assertFalse(harness.port_open(PORT))
        # Nothing but the framework's own output: no routes, no access log.
        self.assertEqual(server.stderr(), b"")

    def test_end_of_input_stops(self):
        self._run_and_stop(None)

    def test_character_stops(self):
        self._run_and_stop(b"x")

    def test_line_stops(self):
        self._run_and_stop(b"hello\n")


if __name__ == "__main__":
    unittest.main(verbosity=2)
