"""Timers, attached tasks and multipart replies end to end, through
async_test_server on real sockets with real clients (raw sockets, Python's
http.client, curl): replies that wait for their timers (checked from below
only, with a monotonic clock), bodies set by timers, chains of tasks,
multipart bodies byte for byte and through Python's MIME parser, files left
out with their messages on the server's standard error, keep-alive and
concurrent clients.

Usage: async_test.py ASYNC_TEST_SERVER [unittest args]"""

import email.parser
import email.policy
import hashlib
import http.client
import os
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

import harness
from harness import HOST, Conn, Server

BINARY = harness.binary_arg(1, "ASYNC_TEST_SERVER")

DEFAULT_BOUNDARY = "----WebKitFormBoundary7MA4YWxkTrZu0gW"
# Rounding of the clocks; a reply never leaves before its timers.
SLACK = 0.002


def pattern(n, seed=0):
    """n bytes that differ from position to position, CR, LF, NUL and
    dashes among them."""
    block = hashlib.sha256(b"seed %d" % seed).digest() + b"\r\n--\0"
    return (block * (n // len(block) + 1))[:n]


# ---- the multipart body as it is laid out, built here on its own ---------

def param_part(b, name, value):
    return b"--%s\r\nContent-Disposition: form-data; name=\"%s\"\r\n\r\n%s" % (b, name, value)


def file_part(b, field, filename, ctype, data):
    return (b"--%s\r\nContent-Disposition: form-data; name=\"%s\"; filename=\"%s\"\r\n"
            b"Content-Type: %s\r\n\r\n" % (b, field, filename, ctype)) + data


def multipart_body(b, parts):
    return b"\r\n".join(parts) + b"\r\n--%s--\r\n" % b


def spec(params=(), files=()):
    """The request body that tells the server what to put in the encoder."""
    lines = ["param\t%s\t%s" % p for p in params] + ["file\t%s\t%s" % f for f in files]
    return "\n".join(lines).encode()


class AsyncReplies(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="morvel-async-test-")
        try:
            cls._make_files()
            cls.server = Server([BINARY])
            cls.port = cls.server.port
        except Exception:
            shutil.rmtree(cls.dir, ignore_errors=True)
            raise

    @classmethod
    def _make_files(cls):
        d = cls.dir
        os.makedirs(os.path.join(d, "deep", "er"))
        os.mkdir(os.path.join(d, "adir.txt"))
        cls.files = {
            "a.txt": b"alpha\n",
            "deep/er/b.png": pattern(1000, 1),
            "big.bin": pattern(3 * 1024 * 1024 + 5, 2),
            "data.xyz": b"xyz",
            "noext": b"plain",
            "empty.json": b"",
            "c.jpg": b"jpeg bytes",
        }
        for name, data in cls.files.items():
            with open(cls.path(name), "wb") as f:
                f.write(data)

    @classmethod
    def path(cls, name):
        return os.path.join(cls.dir, name)

    @classmethod
    def tearDownClass(cls):
        try:
            status = cls.server.stop()
            assert status == 0, (status, cls.server.stderr()[-2000:])
        finally:
            shutil.rmtree(cls.dir, ignore_errors=True)

    # ---- helpers -------------------------------------------------------

    def timed_get(self, client, target):
        """(status, headers {lower name: value}, body, seconds) of GET target
        by one of the clients."""
        start = time.monotonic()
        if client == "socket":
            c = Conn(self.port)
            try:
                r = c.request("GET", target)
            finally:
                c.close()
            status, headers, body = r.status, {n.lower(): v for n, v in r.headers}, r.body
        elif client == "http.client":
            c = http.client.HTTPConnection(HOST, self.port, timeout=10)
            try:
                c.request("GET", target)
                r = c.getresponse()
                body = r.read()
                status, headers = r.status, {n.lower(): v for n, v in r.getheaders()}
            finally:
                c.close()
        else:
            out = subprocess.run(
                ["curl", "-sS", "--max-time", "10", "-D", "-", "-o", "-",
                 "http://%s:%d%s" % (HOST, self.port, target)],
                capture_output=True, check=True).stdout
            head, body = out.split(b"\r\n\r\n", 1)
            lines = head.decode("latin-1").split("\r\n")
            status = int(lines[0].split()[1])
            headers = {}
            for line in lines[1:]:
                name, value = line.split(":", 1)
                headers[name.strip().lower()] = value.strip()
        return status, headers, body, time.monotonic() - start

    def clients(self):
        out = ["socket", "http.client"]
        if shutil.which("curl"):
            out.append("curl")
        return out

    def multipart(self, conn, body, form="const", boundary=None, remove=None):
        target = "/multipart?form=" + form
        if boundary is not None:
            target += "&boundary=" + boundary
        if remove is not None:
            target += "&remove=" + remove
        return conn.request("POST", target, body=body)

    def assert_multipart(self, r, boundary, body):
        self.assertEqual(r.status, 200)
        self.assertEqual(r.all("Content-Type"), ["multipart/form-data; boundary=" + boundary])
        self.assertEqual(r.header("Content-Length"), str(len(body)))
        self.assertTrue(r.body == body, "body differs:\n%r\nexpected:\n%r"
                        % (r.body[:2000], body[:2000]))

    def wait_stderr(self, text):
        harness.wait_for(lambda: text.encode() in self.server.stderr(), timeout=5,
                         what="%r on the server's stderr" % text)

    # ---- timers and attached tasks -----------------------------------------

    def test_two_timers_reply_after_both(self):
        for client in self.clients():
            with self.subTest(client=client):
                status, headers, body, took = self.timed_get(
                    client, "/timers?first=100&second=200")
                self.assertEqual(status, 200)
                self.assertEqual(body, b"first;second;")
                self.assertEqual(headers.get("content-length"), "13")
                self.assertGreaterEqual(took, 0.3 - SLACK)

    def test_timer_replies_table(self):
        cases = [
            # target, status, body, at least (s)
            ("/timer_zero", 200, b"timer saw the handler's value", 0),
            ("/timer_string?ms=80", 202, b"late body", 0.08),
            ("/timer_empty?ms=80", 200, b"", 0.08),
            ("/timer_ns?s=0&ns=150000000", 200, b"ns", 0.15),
            ("/timer_ns?s=1&ns=0", 200, b"ns", 1.0),
            ("/timer_compute?ms=50", 200, b"compute", 0.05),
            ("/chain", 200, b"123", 0.09),
        ]
        for client in self.clients():
            for target, status, body, at_least in cases:
                with self.subTest(client=client, target=target):
                    got_status, headers, got_body, took = self.timed_get(client, target)
                    self.assertEqual(got_status, status)
                    self.assertEqual(got_body, body)
                    self.assertEqual(headers.get("content-length"), str(len(body)))
                    self.assertGreaterEqual(took, at_least - SLACK)

    def test_keep_alive_mixes_waiting_and_multipart_replies(self):
        c = Conn(self.port)
        try:
            for _ in range(3):
                r = c.request("GET", "/timers?first=10&second=5")
                self.assertEqual((r.status, r.body), (200, b"first;second;"))
                b = DEFAULT_BOUNDARY.encode()
                r = self.multipart(c, spec([("k", "v")], [("f", self.path("a.txt"))]))
                self.assert_multipart(r, DEFAULT_BOUNDARY, multipart_body(
                    b, [param_part(b, b"k", b"v"),
                        file_part(b, b"f", b"a.txt", b"text/plain", self.files["a.txt"])]))
                r = c.request("GET", "/timer_empty?ms=10")
                self.assertEqual((r.status, r.body), (200, b""))
                r = c.request("GET", "/chain")
                self.assertEqual((r.status, r.body), (200, b"123"))
        finally:
            c.close()

    # ---- multipart replies -----------------------------------------------

    def test_multipart_bodies_table(self):
        p = self.path
        f = self.files
        cases = [
            # name, boundary (None: default), params, files, expected parts
            ("no parts", None, [], [], []),
            ("parameters only", None, [("a", "1"), ("b", "two words"), ("a", "again")], [],
             [("p", b"a", b"1"), ("p", b"b", b"two words"), ("p", b"a", b"again")]),
            ("files only", None, [],
             [("f1", p("a.txt")), ("f2", p("deep/er/b.png")), ("f3", p("big.bin"))],
             [("f", b"f1", b"a.txt", b"text/plain", f["a.txt"]),
              ("f", b"f2", b"b.png", b"image/png", f["deep/er/b.png"]),
              ("f", b"f3", b"big.bin", b"application/octet-stream", f["big.bin"])]),
            ("parameters and files", "sep-123", [("p", "v"), ("q", "w")],
             [("f", p("a.txt")), ("g", p("c.jpg")), ("e", p("empty.json"))],
             [("p", b"p", b"v"), ("p", b"q", b"w"),
              ("f", b"f", b"a.txt", b"text/plain", f["a.txt"]),
              ("f", b"g", b"c.jpg", b"image/jpeg", f["c.jpg"]),
              ("f", b"e", b"empty.json", b"application/json", b"")]),
            ("unmapped suffixes: empty type", None, [],
             [("x", p("data.xyz")), ("n", p("noext"))],
             [("f", b"x", b"data.xyz", b"", f["data.xyz"]),
              ("f", b"n", b"noext", b"", f["noext"])]),
            ("missing file and directory among others", None, [("p", "v")],
             [("m0", p("missing-first.txt")), ("f", p("a.txt")), ("d", p("adir.txt")),
              ("g", p("deep/er/b.png")), ("m1", p("missing-last.txt"))],
             [("p", b"p", b"v"), ("f", b"f", b"a.txt", b"text/plain", f["a.txt"]),
              ("f", b"g", b"b.png", b"image/png", f["deep/er/b.png"])]),
            ("no usable file", None, [("p", "v")], [("m", p("missing.txt"))],
             [("p", b"p", b"v")]),
        ]
        c = Conn(self.port, timeout=30)
        try:
            for name, boundary, params, files, parts in cases:
                for form in ("ptr", "move", "const"):
                    with self.subTest(case=name, form=form):
                        b = (boundary or DEFAULT_BOUNDARY).encode()
                        want = multipart_body(b, [
                            param_part(b, *x[1:]) if x[0] == "p" else file_part(b, *x[1:])
                            for x in parts])
                        r = self.multipart(c, spec(params, files), form, boundary)
                        self.assert_multipart(r, b.decode(), want)
        finally:
            c.close()
        for missing in ("missing-first.txt", "adir.txt", "missing-last.txt", "missing.txt"):
            self.wait_stderr("[Error] Not a File : %s\n" % p(missing))

    def test_multipart_parsed_by_python(self):
        # A MIME parser of its own reads back every part, its name, file
        # name, type and bytes.
        files = [("doc", self.path("a.txt")), ("pic", self.path("deep/er/b.png")),
                 ("blob", self.path("big.bin"))]
        c = http.client.HTTPConnection(HOST, self.port, timeout=30)
        try:
            c.request("POST", "/multipart?form=move&boundary=py-boundary",
                      body=spec([("name", "Ann"), ("city", "Oslo")], files))
            r = c.getresponse()
            body = r.read()
            ctype = r.getheader("Content-Type")
        finally:
            c.close()
        self.assertEqual(r.status, 200)
        self.assertEqual(ctype, "multipart/form-data; boundary=py-boundary")
        msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
            b"Content-Type: " + ctype.encode() + b"\r\n\r\n" + body)
        self.assertTrue(msg.is_multipart())
        self.assertEqual(msg.defects, [])
        got = [(part.get_param("name", header="content-disposition"), part.get_filename(),
                part.get_content_type(), part.get_payload(decode=True))
               for part in msg.iter_parts()]
        self.assertEqual(got[:2], [("name", None, "text/plain", b"Ann"),
                                   ("city", None, "text/plain", b"Oslo")])
        self.assertEqual(got[2:], [
            ("doc", "a.txt", "text/plain", self.files["a.txt"]),
            ("pic", "b.png", "image/png", self.files["deep/er/b.png"]),
            ("blob", "big.bin", "application/octet-stream", self.files["big.bin"]),
        ])

    def test_multipart_by_curl(self):
        if not shutil.which("curl"):
            self.skipTest("no curl")
        out = os.path.join(self.dir, "curl.out")
        req = os.path.join(self.dir, "curl.req")
        with open(req, "wb") as f:
            f.write(spec([("k", "v")], [("blob", self.path("big.bin"))]))
        head = subprocess.run(
            ["curl", "-sS", "--max-time", "30", "--data-binary", "@" + req, "-o", out, "-D", "-",
             "http://%s:%d/multipart?form=ptr" % (HOST, self.port)],
            capture_output=True, check=True).stdout.decode("latin-1")
        lines = head.split("\r\n")
        self.assertEqual(lines[0].split()[1], "200")
        headers = dict((n.strip().lower(), v.strip())
                       for n, v in (line.split(":", 1) for line in lines[1:] if ":" in line))
        self.assertEqual(headers.get("content-type"),
                         "multipart/form-data; boundary=" + DEFAULT_BOUNDARY)
        b = DEFAULT_BOUNDARY.encode()
        want = multipart_body(b, [param_part(b, b"k", b"v"), file_part(
            b, b"blob", b"big.bin", b"application/octet-stream", self.files["big.bin"])])
        with open(out, "rb") as f:
            self.assertTrue(f.read() == want)
        os.unlink(out)
        os.unlink(req)

    def test_file_removed_before_its_read(self):
        # Removed after the call and before its read: no part and a
        # message; the body is still closed, also when it was the last read.
        cases = [
            # files, the one removed, the ones kept
            (["r1.txt", "r2.txt", "r3.txt"], "r2.txt", ["r1.txt", "r3.txt"]),
            (["r1.txt", "r2.txt"], "r2.txt", ["r1.txt"]),
        ]
        b = DEFAULT_BOUNDARY.encode()
        c = Conn(self.port)
        try:
            for names, removed, kept in cases:
                with self.subTest(removed=removed, files=names):
                    for n in names:
                        with open(self.path(n), "wb") as f:
                            f.write(b"content of " + n.encode())
                    r = self.multipart(c, spec([("p", "v")], [(n, self.path(n)) for n in names]),
                                       remove=self.path(removed))
                    want = multipart_body(b, [param_part(b, b"p", b"v")] + [
                        file_part(b, n.encode(), n.encode(), b"text/plain",
                                  b"content of " + n.encode()) for n in kept])
                    self.assert_multipart(r, DEFAULT_BOUNDARY, want)
                    self.assertFalse(os.path.exists(self.path(removed)))
                    self.wait_stderr("Read %s Error\n" % self.path(removed))
                    for n in names:
                        if os.path.exists(self.path(n)):
                            os.unlink(self.path(n))
        finally:
            c.close()

    # ---- many clients at once ----------------------------------------------

    def test_concurrent_clients_get_their_own_bodies(self):
        # Each client's multipart body and timer reply are its own: the
        # series of concurrent requests share nothing.
        n_clients, rounds = 8, 4
        for i in range(n_clients):
            with open(self.path("client%d.bin" % i), "wb") as f:
                f.write(pattern(20000 + i, 100 + i))
        errors = []

        def client(i):
            try:
                data = pattern(20000 + i, 100 + i)
                b = ("client-%d" % i).encode()
                want = multipart_body(b, [
                    param_part(b, b"who", b"%d" % i),
                    file_part(b, b"f", b"client%d.bin" % i, b"application/octet-stream", data)])
                c = Conn(self.port, timeout=30)
                try:
                    for _ in range(rounds):
                        r = self.multipart(c, spec([("who", str(i))],
                                                   [("f", self.path("client%d.bin" % i))]),
                                           "move", b.decode())
                        if r.status != 200 or r.body != want:
                            errors.append("client %d: multipart body differs" % i)
                        r = c.request("GET", "/timers?first=%d&second=1" % (i % 3))
                        if r.body != b"first;second;":
                            errors.append("client %d: timer body %r" % (i, r.body))
                finally:
                    c.close()
            except Exception as e:  # reported below
                errors.append("client %d: %r" % (i, e))

        threads = [threading.Thread(target=client, args=(i,)) for i in range(n_clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        self.assertFalse(any(t.is_alive() for t in threads), "clients still running after 60 s")
        self.assertEqual(errors, [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
