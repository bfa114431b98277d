"""Push streams end to end, through push_test_server on raw sockets: the
header block and chunks byte for byte, signals to one stream and to many,
requests that ask to close, a reader that stalls (byte order kept, signals
collapse into one pending chunk), a client that leaves while its stream
waits, and stop() with streams open.

Usage: push_test.py PUSH_TEST_SERVER [unittest args]"""

import email.utils
import re
import time
import unittest

import harness
from harness import Server, Stream

BINARY = harness.binary_arg(1, "PUSH_TEST_SERVER")

ALPHA = b"abcdefghijklmnopqrstuvwxyz"


class PushStreams(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server([BINARY])
        cls.port = cls.server.port

    @classmethod
    def tearDownClass(cls):
        status = cls.server.stop()
        assert status == 0, (status, cls.server.stderr()[-2000:])

    def signal(self, cond):
        return int(harness.get(self.port, "/signal?cond=" + cond).body)

    def signal_until(self, cond, count=1):
        """Signals once a cycle (or count of them) is registered."""
        harness.wait_for(lambda: self.signal(cond) == count, what="a cycle of " + cond)

    def test_header_block_byte_for_byte(self):
        cases = [
            ("", b"HTTP/1.1 200 OK\r\nDate: @\r\nConnection: close\r\n"
                 b"Transfer-Encoding: chunked\r\n\r\n"),
            # Transfer-Encoding set by the handler is removed; a handler's
            # Connection header replaces "Connection: close"; the map's
            # order is by name without regard to case.
            ("&te=1&conn=keep-alive&hdr=1",
             b"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\ncontent-type: text/event-stream\r\n"
             b"Date: @\r\nX-Second: 2\r\nTransfer-Encoding: chunked\r\n\r\n"),
        ]
        for i, (query, expected) in enumerate(cases):
            with self.subTest(query=query):
                cond = "head%d" % i
                s = Stream(self.port, "/push?mode=count&cond=%s%s" % (cond, query))
                head = s.read_head()
                # The Date of a reply sent now (RFC 9110 5.6.7), in its place.
                date = re.search(rb"\r\nDate: ([^\r]*)\r\n", head)
                self.assertIsNotNone(date, head)
                sent = email.utils.parsedate_to_datetime(date.group(1).decode())
                self.assertEqual(date.group(1), email.utils.format_datetime(sent, usegmt=True)
                                 .encode())
                self.assertLess(abs(sent.timestamp() - time.time()), 5)
                self.assertEqual(head.replace(date.group(1), b"@"), expected)
                self.assertTrue(s.nothing_within(0.2), s.buf)
                s.close()

    def test_empty_data_writes_nothing_and_the_stream_goes_on(self):
        s = Stream(self.port, "/push?mode=alpha&cond=alpha")
        s.read_head()
        self.signal_until("alpha")
        self.assertEqual(s.read_exact(4 + 26 + 2), b"1a\r\n" + ALPHA + b"\r\n")
        # Cycle 2 gives no data: no chunk, above all no terminating one.
        self.signal_until("alpha")
        self.assertTrue(s.nothing_within(0.3), s.buf)
        self.signal_until("alpha")
        self.assertEqual(s.read_exact(1 + 2 + 6 + 2), b"6\r\nafter\n\r\n")
        s.close()

    def test_requests_that_close_end_at_the_first_cycle(self):
        cases = [("HTTP/1.1", ["Connection: close"]), ("HTTP/1.0", [])]
        for i, (version, headers) in enumerate(cases):
            with self.subTest(version=version, headers=headers):
                cond = "closing%d" % i
                s = Stream(self.port, "/push?mode=count&cond=" + cond, headers, version)
                s.read_head()
                self.signal_until(cond)
                self.assertTrue(s.closed_within(5))
                self.assertEqual(s.buf, b"")
                harness.wait_for(lambda: b"Close the connection\n" in self.server.stderr(),
                                 what="the close message")
                self.assertEqual(self.signal(cond), 0)
                s.close()

    def test_one_signal_reaches_every_stream_of_the_name(self):
        streams = [Stream(self.port, "/push?mode=count&cond=many") for _ in range(50)]
        for s in streams:
            s.read_head()
        self.signal_until("many", 50)
        for s in streams:
            self.assertEqual(s.read_chunk(), (b"7", b"tick 1\n"))
        self.signal_until("many", 50)
        for s in streams:
            self.assertEqual(s.read_chunk(), (b"7", b"tick 2\n"))
            s.close()

    def test_stalled_reader_keeps_byte_order_and_one_pending_chunk(self):
        s = Stream(self.port, "/push?mode=big&cond=stall", rcvbuf=4096)
        s.read_head()
        # Chunks go out until the socket buffers are full; then one chunk
        # is being retried and the next cycle, signalled, waits behind it:
        # signals find no cycle (0) and nothing piles up. When the socket
        # takes more, a cycle is registered again. 60 chunks of 1 MiB are
        # more than the buffers of a reader that takes nothing hold.
        results = []
        for _ in range(60):
            results.append(self.signal("stall"))
            time.sleep(0.005)
        accepted = sum(results)
        self.assertGreater(accepted, 0)
        self.assertIn(0, results)
        # Each accepted signal made one chunk, in order; the others none.
        for n in range(1, accepted + 1):
            size, data = s.read_chunk()
            self.assertEqual(size, b"100000")
            expected = b"".join(bytes([65 + (n + k) % 26]) * 4096 for k in range(256))
            self.assertEqual(data, expected, "chunk %d" % n)
        self.assertTrue(s.nothing_within(0.2))
        s.close()

    def test_access_log_shows_the_stream_status(self):
        s = Stream(self.port, "/push?mode=count&cond=logged")
        s.read_head()
        line = b'| 200 | 127.0.0.1 : %d | GET | "/push" | -- \n' % s.sock.getsockname()[1]
        s.close()
        harness.wait_for(lambda: line in self.server.stderr(), what="the stream's log line")

    def test_client_leaving_while_parked_ends_the_stream(self):
        for path in ("/push?mode=count&cond=gone", "/push_default?cond=gone"):
            with self.subTest(path=path):
                before = self.server.stderr()
                s = Stream(self.port, path)
                s.read_head()
                s.close()
                # No signal: the engine ends the wait; err_cb runs once.
                message = b"push error gone\n" if "mode" in path else b"Connection has lost...\n"
                harness.wait_for(lambda: self.server.stderr().count(message) > before.count(message),
                                 what="the error callback")
                # A request answered after the stream's end: a second call
                # would have come before it.
                self.assertEqual(self.signal("gone"), 0)
                self.assertEqual(self.server.stderr().count(message), before.count(message) + 1)


class StopWithOpenStreams(unittest.TestCase):
    def test_stop_ends_parked_streams(self):
        server = Server([BINARY])
        port = server.port
        try:
            streams = [Stream(port, "/push?mode=count&cond=stop") for _ in range(5)]
            for s in streams:
                s.read_head()
            started = time.monotonic()
            status = server.stop(timeout=10)
            self.assertEqual(status, 0, server.stderr()[-2000:])
            self.assertLess(time.monotonic() - started, 10)
            for s in streams:
                self.assertTrue(s.closed_within(5))
                s.close()
        finally:
            server.kill()


if __name__ == "__main__":
    unittest.main(verbosity=2)
