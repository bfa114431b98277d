"""Request bodies end to end, through body_test_server: every body limit at
one byte either side (server, blueprint, route; Content-Length and chunked;
the decoded size of each Content-Encoding, and a bomb in each), bodies kept
in memory and spilled to a file at the threshold's either side, read
through body(), body_file(), read_body() and Save, a streamed body held and
resumed piece by piece, the spill budget's 503, and no descriptor or file
left behind.

Usage: body_test.py BODY_TEST_SERVER [unittest args]"""

import gzip
import hashlib
import os
import random
import select
import shutil
import socket
import subprocess
import tempfile
import time
import unittest
import zlib

import harness
from harness import Conn, Server

BINARY = harness.binary_arg(1, "BODY_TEST_SERVER")

MEMORY_LIMIT = 1000
SERVER_LIMIT = 10000


def pattern(n, seed=0):
    block = hashlib.sha256(b"seed %d" % seed).digest() * 64
    return (block * (n // len(block) + 1))[:n]


def chunked(body, size=700):
    out = b""
    for i in range(0, len(body), size):
        piece = body[i:i + size]
        out += b"%x\r\n" % len(piece) + piece + b"\r\n"
    return out + b"0\r\n\r\n"


def encode(coding, data):
    if coding == "gzip":
        return gzip.compress(data)
    if coding == "deflate":
        return zlib.compress(data)
    tool = {"br": ["brotli", "-c"], "zstd": ["zstd", "-c", "-q"]}[coding]
    return subprocess.run(tool, input=data, stdout=subprocess.PIPE, check=True).stdout


def fnv1a(data):
    h = 14695981039346656037
    for b in data:
        h = ((h ^ b) * 1099511628211) & 0xFFFFFFFFFFFFFFFF
    return "%016x" % h


def vm_hwm_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM for pid %d" % pid)


def fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


class BodyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="morvel-body-")
        cls.spill = os.path.join(cls.dir, "spill")
        cls.saved = os.path.join(cls.dir, "saved")
        os.mkdir(cls.spill)
        os.mkdir(cls.saved)
        cls.server = Server([BINARY, cls.spill, cls.saved], listeners=2)
        cls.port, cls.port2 = cls.server.ports
        # One connection's worth of descriptors settles after the first
        # request; the count is taken then.
        cls.post(cls.port, "/echo", b"x")
        cls.fds = fd_count(cls.server.proc.pid)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.dir)

    @staticmethod
    def post(port, target, body, headers=(), chunk=False):
        """One request on a connection of its own; the reply."""
        c = Conn(port)
        try:
            hdrs = list(headers)
            if chunk:
                hdrs.append(("Transfer-Encoding", "chunked"))
                data = chunked(body)
            else:
                hdrs.append(("Content-Length", str(len(body))))
                data = body
            lines = ["POST %s HTTP/1.1" % target, "Host: 127.0.0.1"]
            lines += ["%s: %s" % h for h in hdrs]
            head = ("\r\n".join(lines) + "\r\n\r\n").encode()
            c.send(head)
            try:
                c.send(data)
            except (BrokenPipeError, ConnectionResetError):
                pass   # refused before the body: the reply is there to read
            return c.read_reply()
        finally:
            c.close()

    def test_limits_at_one_byte_either_side(self):
        cases = [
            # target          limit          reply within it
            ("/echo", SERVER_LIMIT, 200),
            ("/route", 2000, 200),
            ("/bp/limited", 3000, 200),
            ("/bp/own", 5000, 200),
            # no route: the body is read and dropped
            ("/nowhere", SERVER_LIMIT, 404),
        ]
        for target, limit, within in cases:
            for chunk in (False, True):
                for size, status in ((limit, within), (limit + 1, 413)):
                    with self.subTest(target=target, chunk=chunk, size=size):
                        body = pattern(size)
                        reply = self.post(self.port, target, body, chunk=chunk)
                        self.assertEqual(reply.status, status)
                        if status == 200:
                            self.assertEqual(reply.body, body)

    def test_413_instead_of_100_continue(self):
        c = Conn(self.port)
        try:
            c.send(b"POST /route HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
                   b"Content-Length: 2001\r\n\r\n")
            reply = c.read_reply()
            self.assertEqual(reply.status, 413)
        finally:
            c.close()

    def test_curl_sees_the_route_limit(self):
        # curl asks for 100-continue before a body over 1 MiB only: the
        # header forces it here.
        path = os.path.join(self.dir, "upload")
        for size, code in ((2000, "200"), (2001, "413")):
            with self.subTest(size=size):
                with open(path, "wb") as f:
                    f.write(pattern(size))
                out = subprocess.run(
                    ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20",
                     "-H", "Expect: 100-continue", "--data-binary", "@" + path,
                     "http://127.0.0.1:%d/route" % self.port],
                    stdout=subprocess.PIPE, check=False).stdout.decode()
                self.assertEqual(out, code)

    def test_stream_handler_that_throws_is_500(self):
        reply = self.post(self.port, "/stream/throws", pattern(3000))
        self.assertEqual(reply.status, 500)
        self.assertIn(b"Exception in stream handler", self.server.stderr())

    def test_decoded_size_limit_of_each_coding(self):
        limit = 100000
        for coding in ("gzip", "deflate", "br", "zstd"):
            cases = [
                # plain bytes                     status
                (pattern(limit), 200),
                (pattern(limit + 1), 413),
                (b"\0" * (100 * limit), 413),   # a bomb: ~1000x smaller sent
            ]
            for plain, status in cases:
                with self.subTest(coding=coding, size=len(plain)):
                    sent = encode(coding, plain)
                    self.assertLess(len(sent), limit)
                    reply = self.post(self.port, "/coded", sent,
                                      headers=[("Content-Encoding", coding)])
                    self.assertEqual(reply.status, status)
                    if status == 200:
                        self.assertEqual(reply.body, plain)
                        self.assertEqual(reply.header("X-Size"), str(len(sent)))

    def test_bomb_under_request_size_limit(self):
        # The request size limit bounds the decoded size too.
        sent = gzip.compress(b"\0" * (4 << 20))
        reply = self.post(self.port2, "/echo", sent, headers=[("Content-Encoding", "gzip")])
        self.assertEqual(reply.status, 413)

    def test_corrupt_coding_is_400(self):
        reply = self.post(self.port, "/coded", b"not gzip at all",
                          headers=[("Content-Encoding", "gzip")])
        self.assertEqual(reply.status, 400)

    def test_spill_at_threshold_and_every_reader(self):
        for size, spilled in ((MEMORY_LIMIT, "0"), (MEMORY_LIMIT + 1, "1"), (9000, "1")):
            body = pattern(size, seed=size)
            for chunk in (False, True):
                with self.subTest(size=size, chunk=chunk):
                    reply = self.post(self.port, "/echo", body, chunk=chunk)
                    self.assertEqual(reply.status, 200)
                    self.assertEqual(reply.header("X-Spilled"), spilled)
                    self.assertEqual(reply.body, body)
                    reply = self.post(self.port, "/view", body, chunk=chunk)
                    self.assertEqual(reply.body, body)
                    name = "out-%d-%d" % (size, chunk)
                    reply = self.post(self.port, "/save?name=" + name, body, chunk=chunk)
                    self.assertEqual((reply.status, reply.body), (200, b"saved"))
                    with open(os.path.join(self.saved, name), "rb") as f:
                        self.assertEqual(f.read(), body)
            if spilled == "1":
                reply = self.post(self.port, "/file", body)
                self.assertEqual((reply.status, reply.body), (200, body))

    def test_coded_spilled_body_decodes_on_every_reader(self):
        plain = random.Random(7).randbytes(8000)
        sent = gzip.compress(plain)
        self.assertGreater(len(sent), MEMORY_LIMIT)
        for target in ("/echo", "/view"):
            reply = self.post(self.port, target, sent, headers=[("Content-Encoding", "gzip")])
            self.assertEqual(reply.body, plain, target)
        self.post(self.port, "/save?name=coded", sent, headers=[("Content-Encoding", "gzip")])
        with open(os.path.join(self.saved, "coded"), "rb") as f:
            self.assertEqual(f.read(), plain)

    def test_spill_budget(self):
        # PORT2 spills past 100 bytes, at most 1000 bytes on disk at once.
        for size, status in ((1000, 200), (1001, 503)):
            with self.subTest(size=size):
                self.assertEqual(self.post(self.port2, "/echo", pattern(size)).status, status)
        # A body half received holds its share: another that would pass
        # the budget gets 503 meanwhile, and fits once the first is done.
        # The bodies above give their share back when their requests are
        # freed, just after their replies: a first body that came too soon
        # and got 503 is sent again.
        deadline = time.monotonic() + 10
        while True:
            first = Conn(self.port2)
            first.send(b"POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n" +
                       pattern(900))
            if not select.select([first.sock], [], [], 0.1)[0]:
                break
            first.close()
            self.assertLess(time.monotonic(), deadline, "the budget never came free")
        try:
            while self.post(self.port2, "/echo", pattern(200)).status != 503:
                self.assertLess(time.monotonic(), deadline, "the first body never spilled")
                time.sleep(0.02)
            first.send(pattern(100))
            self.assertEqual(first.read_reply().status, 200)
        finally:
            first.close()
        self.assertEqual(self.post(self.port2, "/echo", pattern(200)).status, 200)

    def test_stream_holds_every_piece(self):
        for size, chunk in ((1, False), (300000, False), (300000, True)):
            with self.subTest(size=size, chunk=chunk):
                body = pattern(size, seed=3)
                reply = self.post(self.port, "/stream", body, chunk=chunk)
                self.assertEqual(reply.status, 200)
                got, digest, holds = reply.body.decode().split()
                self.assertEqual((int(got), digest), (size, fnv1a(body)))
                self.assertGreaterEqual(int(holds), 1)

    def test_stream_limit_and_abort(self):
        for size, status in ((2000, 200), (2001, 413)):
            with self.subTest(size=size):
                self.assertEqual(self.post(self.port, "/stream/limited", pattern(size)).status,
                                 status)
        aborts = int(harness.get(self.port, "/stats").body.split()[0])
        # A client that leaves while its piece is held: the connection
        # notices once the hold is resumed, and the stream is aborted.
        c = Conn(self.port)
        c.send(b"POST /stream/slow HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 9000\r\n\r\n" +
               pattern(5000))
        time.sleep(0.05)
        c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
        c.close()
        def seen():
            now, late = harness.get(self.port, "/stats").body.split()
            return int(now) > aborts and late == b"1"
        harness.wait_for(seen, what="the abort and the late resume")

    def test_multipart_parts(self):
        # Two files under one name, a text field, one file large enough to
        # spill the body; form() keeps the last part of a name.
        parts = [
            # name   filename   content
            ("f", "a.bin", pattern(3000, seed=1)),
            ("f", "b.bin", pattern(20, seed=2)),
            ("note", None, b"hello"),
        ]
        body = b""
        for name, filename, content in parts:
            disposition = 'form-data; name="%s"' % name
            if filename:
                disposition += '; filename="%s"' % filename
            body += (b"--XyZ\r\nContent-Disposition: " + disposition.encode() +
                     b"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + b"\r\n")
        body += b"--XyZ--\r\n"
        headers = [("Content-Type", "multipart/form-data; boundary=XyZ")]
        for chunk in (False, True):
            with self.subTest(chunk=chunk):
                reply = self.post(self.port, "/parts", body, headers=headers, chunk=chunk)
                expected = ["%s %s %d %d %d %s Content-Disposition Content-Type" % (
                    name, filename or "", filename is not None, filename is not None,
                    len(content), fnv1a(content)) for name, filename, content in parts]
                self.assertEqual(reply.body.decode().splitlines(), expected)
                reply = self.post(self.port, "/form", body, headers=headers, chunk=chunk)
                self.assertEqual(reply.body.decode().splitlines(), ["f b.bin 20", "note  5"])

    def test_memory_of_a_large_body(self):
        # A server of its own, whose allocator returns what it frees, so
        # that its peak resident size counts what a body costs: none of it
        # for Save of a spilled body, one copy for body().
        size = 32 << 20
        server = Server([BINARY, self.spill, self.saved], listeners=2,
                        env=harness.measured_memory_env())
        try:
            self.post(server.port, "/big/save?name=warm", b"x" * 5000)
            base = vm_hwm_kib(server.proc.pid)
            body = pattern(size, seed=5)
            reply = self.post(server.port, "/big/save?name=big", body)
            self.assertEqual((reply.status, reply.body), (200, b"saved"))
            self.assertEqual(os.path.getsize(os.path.join(self.saved, "big")), size)
            saved = vm_hwm_kib(server.proc.pid) - base
            self.assertLess(saved, 8 << 10, "Save held the body")
            reply = self.post(server.port, "/big/size", body)
            self.assertEqual(reply.body, str(size).encode())
            whole = vm_hwm_kib(server.proc.pid) - base
            self.assertGreater(whole, 24 << 10)
            self.assertLess(whole, 48 << 10, "body() held more than one copy")
        finally:
            server.stop()

    def test_zz_nothing_left_behind(self):
        # Runs last (name order): every body so far has been freed.
        harness.wait_for(lambda: fd_count(self.server.proc.pid) <= self.fds,
                         what="the descriptors to be closed")
        self.assertEqual(os.listdir(self.spill), [])


if __name__ == "__main__":
    unittest.main()
