"""Streamed replies and server-sent events end to end, through
stream_test_server on raw sockets and curl: a reply of many pieces framed
byte for byte (chunked over HTTP/1.1, close-delimited over HTTP/1.0, or
under a Content-Length the application gave), the connection kept after
the end; a body of a known length that ends short closes the connection; slow readers held to the queue's bound (the
producer sees backpressure; the server's resident size stays far below
what they were sent); readers that leave (the producer is told and stops,
no descriptor is left); the SSE framing table, the first events at once,
the backlog after Last-Event-ID, the heartbeat and published events.

Usage: stream_test.py STREAM_TEST_SERVER [unittest args]"""

import os
import re
import shutil
import subprocess
import time
import unittest

import harness
from harness import Conn, Server, Stream

BINARY = harness.binary_arg(1, "STREAM_TEST_SERVER")


def csv_rows(n):
    return b"".join(b"row %d,%d\n" % (i, i * i) for i in range(n))


def big_pattern(size):
    return b"".join(bytes([ord("a") + (i // 1000) % 26]) * min(1000, size - i)
                    for i in range(0, size, 1000))


def read_chunked(stream):
    """The chunks of a chunked body up to its last chunk (exact framing)."""
    chunks = []
    while True:
        line, data = stream.read_chunk()
        if int(line, 16) == 0:
            return chunks
        chunks.append(data)


class Streams(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server([BINARY], env=harness.measured_memory_env())
        cls.port = cls.server.port

    @classmethod
    def tearDownClass(cls):
        status = cls.server.stop()
        assert status == 0, (status, cls.server.stderr()[-2000:])

    def stats(self):
        text = harness.get(self.port, "/stats").body.decode()
        return {k: int(v) for k, v in re.findall(r"(\w+) (\d+)", text)}

    def open_fds(self):
        return len(os.listdir("/proc/%d/fd" % self.server.proc.pid))

    def test_many_pieces_chunked_then_kept_alive(self):
        rows = 20000
        s = Stream(self.port, "/csv?rows=%d" % rows)
        head = s.read_head()
        self.assertTrue(head.startswith(b"HTTP/1.1 200 OK\r\n"), head)
        for line in (b"Content-Type: text/csv", b"X-Stream: csv", b"Set-Cookie: k=v",
                     b"Transfer-Encoding: chunked", b"Connection: Keep-Alive"):
            self.assertIn(b"\r\n" + line + b"\r\n", head)
        self.assertIn(b"\r\nDate: ", head)
        # The handler's Content-Length is dropped: the stream frames the body.
        self.assertNotIn(b"Content-Length", head)
        chunks = read_chunked(s)
        self.assertEqual(b"".join(chunks), csv_rows(rows))
        self.assertGreater(len(chunks), 1000)
        # The same connection serves the next request.
        s.sock.sendall(b"GET /stats HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertTrue(s.read_head().startswith(b"HTTP/1.1 200 OK"))
        s.close()

        conn = Conn(self.port)
        for n in (0, 1, 5):
            reply = conn.request("GET", "/csv?rows=%d" % n)
            self.assertEqual(reply.status, 200)
            self.assertEqual(reply.body, csv_rows(n))
        conn.close()

    def test_http10_close_delimited(self):
        rows = 5000
        s = Stream(self.port, "/csv?rows=%d" % rows, version="HTTP/1.0")
        head = s.read_head()
        self.assertTrue(head.startswith(b"HTTP/1.1 200 OK\r\n"), head)
        self.assertIn(b"\r\nConnection: close\r\n", head)
        self.assertNotIn(b"Transfer-Encoding", head)
        self.assertNotIn(b"Content-Length", head)
        self.assertTrue(s.closed_within(10))
        self.assertEqual(s.buf, csv_rows(rows))
        s.close()

    def test_known_length_kept_alive_or_cut_short(self):
        rows = 20000
        body = csv_rows(rows)
        cases = [
            # length stated, request version and headers, whether it comes whole
            (len(body), "HTTP/1.1", [], True),
            (len(body), "HTTP/1.0", ["Connection: keep-alive"], True),
            (len(body) + 1, "HTTP/1.1", [], False),
        ]
        for length, version, headers, whole in cases:
            with self.subTest(length=length, version=version):
                s = Stream(self.port, "/csv?rows=%d&length=%d" % (rows, length), headers, version)
                head = s.read_head()
                self.assertIn(b"\r\nContent-Length: %d\r\n" % length, head)
                self.assertNotIn(b"Transfer-Encoding", head)
                self.assertEqual(head.count(b"Content-Length"), 1)
                if whole:
                    self.assertIn(b"\r\nConnection: Keep-Alive\r\n", head)
                    self.assertEqual(s.read_exact(length), body)
                    s.sock.sendall(b"GET /stats HTTP/1.1\r\nHost: x\r\n\r\n")
                    self.assertTrue(s.read_head().startswith(b"HTTP/1.1 200 OK"))
                else:
                    # The end came before the length: the close, never a
                    # body that looks whole.
                    self.assertTrue(s.closed_within(10))
                    self.assertLess(len(s.buf), length)
                    self.assertTrue(body.startswith(s.buf))
                s.close()

    @unittest.skipUnless(shutil.which("curl"), "curl not installed")
    def test_curl_reads_stream(self):
        for flags in ([], ["--http1.0"]):
            with self.subTest(flags=flags):
                out = subprocess.run(["curl", "-sS", "--max-time", "20"] + flags +
                                     ["http://127.0.0.1:%d/big?mb=3" % self.port],
                                     stdout=subprocess.PIPE, check=True, timeout=30).stdout
                self.assertEqual(len(out), 3 << 20)
                self.assertTrue(out == big_pattern(3 << 20))

    def test_slow_readers_held_to_the_bound(self):
        readers, mb = 20, 10
        harness.wait_for(lambda: self.stats()["active"] == 0, what="idle producers")
        before = harness.vm_rss_kib(self.server.proc.pid)
        streams = [Stream(self.port, "/big?mb=%d" % mb, rcvbuf=16384) for _ in range(readers)]
        for s in streams:
            s.read_head()
        harness.wait_for(lambda: self.stats()["active"] == readers, what="the producers")
        # Nobody reads: each producer fills its socket and its queue, then
        # waits for the drained callback.
        time.sleep(1.0)
        grown = harness.vm_rss_kib(self.server.proc.pid) - before
        stats = self.stats()
        self.assertLessEqual(stats["maxq"], stats["cap"])
        self.assertEqual(stats["active"], readers)
        # 20 x 10 MiB were asked for; each stream holds at most its queue
        # (256 KiB, twice while a batch is written) in the process, beside
        # its producer thread (about 20 MiB in all under ASan).
        self.assertLess(grown, 60 * 1024, "grew by %d KiB" % grown)

        # One reads it all, exact; the others leave mid-way.
        body_stream = streams.pop()
        chunks = read_chunked(body_stream)
        self.assertTrue(b"".join(chunks) == big_pattern(mb << 20))
        body_stream.close()
        for s in streams:
            s.close()
        harness.wait_for(lambda: self.stats()["active"] == 0, what="the producers to stop")

    def test_reader_leaving_stops_producer(self):
        harness.wait_for(lambda: self.stats()["active"] == 0, what="idle producers")
        fds = self.open_fds()
        gone = self.stats()["gone"]
        s = Stream(self.port, "/big?mb=64", rcvbuf=16384)
        s.read_head()
        s.read_exact(100000)
        s.close()
        harness.wait_for(lambda: self.stats()["gone"] == gone + 1, what="the producer told")
        harness.wait_for(lambda: self.stats()["active"] == 0, what="the producer to stop")
        harness.wait_for(lambda: self.open_fds() <= fds, what="the descriptor closed")

    def sse_body(self, s, size):
        """size bytes of the event stream's payload (chunks joined)."""
        data = b""
        while len(data) < size:
            data += s.read_chunk()[1]
        return data

    SSE_FIRST = (b"retry: 1500\n\n"
                 b"data: plain\n\n"
                 b"event: multi\ndata: line one\ndata: line two\n\n"
                 b"id: 7\ndata: cr\ndata: crlf\ndata: lf\ndata: end\n\n"
                 b"event: empty\ndata: \n\n"
                 b"retry: 2500\ndata: trailing\ndata: \n\n"
                 b"event: name\nid: id\ndata: x\n\n")

    def test_sse_framing_first_events_and_publish(self):
        backlog = b"".join(b"id: b%d\ndata: backlog %d\n\n" % (i, i) for i in (1, 2, 3))
        cases = [((), self.SSE_FIRST + backlog),
                 (("Last-Event-ID: b2",), self.SSE_FIRST + b"id: b3\ndata: backlog 3\n\n")]
        for headers, expected in cases:
            with self.subTest(headers=headers):
                s = Stream(self.port, "/sse", headers=headers)
                head = s.read_head()
                self.assertIn(b"\r\nContent-Type: text/event-stream\r\n", head)
                self.assertIn(b"\r\nCache-Control: no-cache\r\n", head)
                self.assertIn(b"\r\nTransfer-Encoding: chunked\r\n", head)
                # At once: before anything is published.
                self.assertEqual(self.sse_body(s, len(expected)), expected)
                harness.wait_for(lambda: harness.get(self.port, "/publish?data=hi|there")
                                 .body != b"0", what="a subscriber")
                self.assertEqual(s.read_chunk()[1], b"event: pub\ndata: hi\ndata: there\n\n")
                s.close()

    def test_sse_heartbeat(self):
        s = Stream(self.port, "/sse?hb=200")
        s.read_head()
        self.sse_body(s, len(self.SSE_FIRST) + 3 * len(b"id: b1\ndata: backlog 1\n\n"))
        start = time.monotonic()
        self.assertEqual(s.read_chunk()[1], b": \n\n")
        self.assertEqual(s.read_chunk()[1], b": \n\n")
        self.assertLess(time.monotonic() - start, 5)
        s.close()


if __name__ == "__main__":
    unittest.main(argv=[__file__] + __import__("sys").argv[2:])
