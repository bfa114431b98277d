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
            # target          limit
            ("/echo", SERVER_LIMIT),
            ("/route", 2000),
            ("/bp/limited", 3000),
            ("/bp/own", 5000),
        ]
        for target, limit in cases:
            for chunk in (False, True):
                for size, status in ((limit, 200), (limit + 1, 413)):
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
        first = Conn(self.port2)
        try:
            first.send(b"POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n" +
                       pattern(900))
            deadline = time.monotonic() + 10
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
        c.send(b"POST /stream/slow HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n" +
               pattern(5000))
        time.sleep(0.05)
        c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
        c.close()
        def seen():
            now, late = harness.get(self.port, "/stats").body.split()
            return int(now) > aborts and late == b"1"
        harness.wait_for(seen, what="the abort and the late resume")

    def test_zz_nothing_left_behind(self):
        # Runs last (name order): every body so far has been freed.
        harness.wait_for(lambda: fd_count(self.server.proc.pid) <= self.fds,
                         what="the descriptors to be closed")
        self.assertEqual(os.listdir(self.spill), [])


if __name__ == "__main__":
    unittest.main()
