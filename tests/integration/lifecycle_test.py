"""Start and stop end to end, through lifecycle_test_server on raw sockets:
one server stopped and started again on its port a few times, every
feature (routes, compute handlers, timers, the proxy, static and cached
files, push streams) serving after each restart; and stop() called from a
handler, a go task and a timer, with one event loop and with four: the
call returns, the run ends, and the application's thread both waits for
that end and starts the server again.

Usage: lifecycle_test.py LIFECYCLE_TEST_SERVER [unittest args]"""

import os
import shutil
import tempfile
import unittest

import harness
from harness import Server, Stream

BINARY = harness.binary_arg(1, "LIFECYCLE_TEST_SERVER")


class Lifecycle:
    """One lifecycle_test_server with a directory of files and the
    commands of its standard input."""

    def __init__(self, loops):
        self.dir = tempfile.mkdtemp(prefix="lifecycle-")
        self.write("a.txt", b"static a\n")
        self.server = Server([BINARY, self.dir, str(loops)], listeners=0)
        self.port = self.next_port(0)

    def write(self, name, data):
        with open(os.path.join(self.dir, name), "wb") as f:
            f.write(data)

    def ports(self):
        return self.server.reported_ports()

    def next_port(self, started):
        """The port of start number started + 1 (from 0), once reported."""
        harness.wait_for(lambda: len(self.ports()) > started or b"start failed" in
                         self.server.stderr() or self.server.proc.poll() is not None,
                         what="start %d" % (started + 1))
        ports = self.ports()
        if len(ports) <= started:
            raise AssertionError(self.server.stderr()[-2000:])
        return ports[started]

    def command(self, c):
        self.server.proc.stdin.write(c)
        self.server.proc.stdin.flush()

    def restart(self):
        """stop() and start() from the application's thread; the port is
        the same."""
        started = len(self.ports())
        self.command(b"r")
        port = self.next_port(started)
        assert port == self.port, (port, self.port)

    def count(self, text):
        return self.server.stderr().count(text)

    def signal(self, cond):
        return int(harness.get(self.port, "/signal?cond=" + cond).body)

    def signal_until(self, cond):
        harness.wait_for(lambda: self.signal(cond) == 1, what="a cycle of " + cond)

    def close(self):
        try:
            status = self.server.stop(timeout=20)
            assert status == 0, (status, self.server.stderr()[-2000:])
        finally:
            self.server.kill()
            self.server.proc.stderr.close()
            shutil.rmtree(self.dir, ignore_errors=True)


class Restarts(unittest.TestCase):
    def setUp(self):
        self.app = Lifecycle(loops=4)

    def tearDown(self):
        self.app.close()

    def check_push(self, cond):
        """A stream delivers each signal's chunk; when its client leaves,
        err_cb runs."""
        app = self.app
        s = Stream(app.port, "/push?cond=" + cond)
        self.assertTrue(s.read_head().startswith(b"HTTP/1.1 200 OK\r\n"))
        for n in (1, 2):
            app.signal_until(cond)
            self.assertEqual(s.read_chunk(), (b"7", b"tick %d\n" % n))
        message = b"push error %s\n" % cond.encode()
        s.close()
        harness.wait_for(lambda: app.count(message) == 1, what="err_cb of " + cond)

    def test_every_feature_serves_after_each_restart(self):
        app = self.app
        for cycle in range(3):
            with self.subTest(cycle=cycle):
                app.write("b.txt", b"file b, cycle %d\n" % cycle)
                expected = [
                    ("/hello", b"hello"),
                    ("/compute", b"compute"),
                    ("/timer", b"timer"),
                    ("/proxy", b"hello"),
                    ("/static/a.txt", b"static a\n"),
                    # The second read may come from the file cache.
                    ("/file?name=b.txt", b"file b, cycle %d\n" % cycle),
                    ("/file?name=b.txt", b"file b, cycle %d\n" % cycle),
                ]
                for target, body in expected:
                    r = harness.get(app.port, target)
                    self.assertEqual((target, r.status, r.body), (target, 200, body))
                self.check_push("cycle%d" % cycle)

                # A stream parked over the restart ends with the stop.
                closed_before = app.count(b"Close the connection\n")
                parked = Stream(app.port, "/push?cond=parked%d" % cycle)
                parked.read_head()
                app.restart()
                self.assertTrue(parked.closed_within(5))
                self.assertEqual(parked.buf, b"")
                parked.close()
                self.assertEqual(app.count(b"Close the connection\n"), closed_before + 1)


class StopOnEngineThreads(unittest.TestCase):
    def check_stops(self, loops):
        app = Lifecycle(loops)
        try:
            for stops, where in enumerate(("handler", "compute", "timer")):
                with self.subTest(loops=loops, where=where):
                    parked = Stream(app.port, "/push?cond=parked")
                    parked.read_head()
                    r = harness.get(app.port, "/stop?from=" + where)
                    self.assertEqual((r.status, r.body), (200, b"stopping"))
                    # The run ends by itself: the stream, then the port.
                    self.assertTrue(parked.closed_within(5))
                    parked.close()
                    harness.wait_for(lambda: not harness.port_open(app.port),
                                     what="the port to close")
                    # The application's thread sees the end, then starts
                    # the server again (stop() there returns at once).
                    app.command(b"w")
                    harness.wait_for(lambda: app.count(b"finished\n") == stops + 1,
                                     what="wait_finish()")
                    app.restart()
                    self.assertEqual(harness.get(app.port, "/hello").body, b"hello")
                    s = Stream(app.port, "/push?cond=after")
                    s.read_head()
                    app.signal_until("after")
                    self.assertEqual(s.read_chunk(), (b"7", b"tick 1\n"))
                    s.close()
        finally:
            app.close()

    def test_one_loop(self):
        self.check_stops(1)

    def test_four_loops(self):
        self.check_stops(4)


if __name__ == "__main__":
    unittest.main(verbosity=2)
