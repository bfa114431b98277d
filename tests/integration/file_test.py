"""File replies and saves end to end, through file_test_server, plain and
over TLS: whole files and ranges byte for byte (also past 4 GiB of a
sparse file), empty files, HEAD, a file removed before it is opened or cut
short before it is sent, saves, and the server's memory while a slow
client downloads a large file.

Usage: file_test.py FILE_TEST_SERVER [unittest args]"""

import hashlib
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

import harness
from harness import HOST, Conn, Server

BINARY = harness.binary_arg(1, "FILE_TEST_SERVER")

KiB = 1024
MiB = 1024 * KiB
GiB = 1024 * MiB
# HttpFile::kMemoryBodyLimit: longer ranges go out as file regions.
MEMORY_LIMIT = 64 * KiB


def pattern(n, seed=0):
    """n bytes that differ from position to position, so that a shifted
    range shows."""
    block = hashlib.sha256(b"seed %d" % seed).digest() * 2048   # 64 KiB
    out = block * (n // len(block) + 1)
    return out[:n]


def sparse_file(path, size, markers):
    """A file of size bytes, zeros but for markers {offset: bytes}."""
    with open(path, "wb") as f:
        f.truncate(size)
        for offset, data in markers.items():
            f.seek(offset)
            f.write(data)


def read_at(path, offset, n):
    with open(path, "rb") as f:
        f.seek(offset)
        return f.read(n)


def sha256_of_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            chunk = f.read(8 * MiB)
            if not chunk:
                return h.hexdigest()
            h.update(chunk)


class FileConn(Conn):
    """A client connection, plain or TLS (verified against the test's
    certificate), optionally with a small receive buffer."""

    def __init__(self, port, cafile=None, rcvbuf=None, timeout=30.0):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            if rcvbuf:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
            sock.settimeout(timeout)
            sock.connect((HOST, port))
            if cafile:
                ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
                ctx.load_verify_locations(cafile)
                sock = ctx.wrap_socket(sock, server_hostname="localhost")
        except Exception:
            sock.close()
            raise
        self.sock = sock
        self.buf = b""

    def read_head(self):
        """The status line and headers of a reply; its body stays unread."""
        return self.read_reply(head_request=True)

    def read_to_eof(self, limit, timeout=30.0):
        """What arrives until the peer closes (at most limit bytes)."""
        deadline = time.monotonic() + timeout
        data, self.buf = self.buf, b""
        while len(data) < limit and time.monotonic() < deadline:
            try:
                chunk = self.sock.recv(min(MiB, limit - len(data)))
            except (ConnectionResetError, ssl.SSLError):
                break
            if not chunk:
                break
            data += chunk
        return data


def target(path, start=None, end=None, route="/file"):
    assert all(c.isalnum() or c in "/._-" for c in path), path
    t = "%s?path=%s" % (route, path)
    if start is not None:
        t += "&start=%d" % start
    if end is not None:
        t += "&end=%d" % end
    return t


class FileReplies(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="morvel-file-test-")
        try:
            cls._make_files()
            cls._start_server()
        except Exception:
            shutil.rmtree(cls.dir, ignore_errors=True)
            raise

    @classmethod
    def _make_files(cls):
        d = cls.dir
        cls.save_dir = os.path.join(d, "saved")
        os.mkdir(cls.save_dir)
        os.mkdir(os.path.join(d, "sub"))
        cls.small = os.path.join(d, "a.txt")
        with open(cls.small, "wb") as f:
            f.write(b"0123456789")
        cls.empty = os.path.join(d, "empty.txt")
        open(cls.empty, "wb").close()
        cls.mid_data = pattern(200 * KiB, 1)
        cls.mid = os.path.join(d, "mid.bin")
        with open(cls.mid, "wb") as f:
            f.write(cls.mid_data)
        cls.big_data = pattern(3 * MiB, 2)
        cls.big = os.path.join(d, "big.bin")
        with open(cls.big, "wb") as f:
            f.write(cls.big_data)
        cls.huge_size = 5 * GiB
        cls.huge = os.path.join(d, "huge.bin")
        sparse_file(cls.huge, cls.huge_size, {
            0: b"start-marker",
            4 * GiB - 6: b"across-4GiB",
            4 * GiB + 100: b"past-4GiB",
            cls.huge_size - 10: b"end-marker",
        })
        cls.gib_size = 1 * GiB
        cls.gib = os.path.join(d, "one.bin")
        sparse_file(cls.gib, cls.gib_size, {
            0: b"first", 512 * MiB: b"middle", cls.gib_size - 4: b"last"})
        cls.gib_sha = None

    @classmethod
    def _start_server(cls):
        argv = [BINARY, cls.save_dir]
        cls.cert = os.path.join(cls.dir, "cert.pem")
        key = os.path.join(cls.dir, "key.pem")
        made = False
        if shutil.which("openssl"):
            made = subprocess.run(
                ["openssl", "req", "-x509", "-newkey", "ec",
                 "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1",
                 "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                 "-keyout", key, "-out", cls.cert],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
        if made:
            argv += [cls.cert, key]
        # Its resident size is bounded below; over TLS, OpenSSL frees its
        # write buffer after each record.
        cls.server = Server(argv, listeners=2 if made else 1, env=harness.measured_memory_env())
        cls.port = cls.server.port
        cls.tls_port = cls.server.ports[1] if made else None

    @classmethod
    def tearDownClass(cls):
        try:
            status = cls.server.stop()
            assert status == 0, (status, cls.server.stderr()[-2000:])
        finally:
            shutil.rmtree(cls.dir, ignore_errors=True)

    # ---- helpers -------------------------------------------------------

    def modes(self):
        """(name, port, cafile) of each transport the server offers."""
        out = [("plain", self.port, None)]
        if self.tls_port:
            out.append(("tls", self.tls_port, self.cert))
        return out

    def conn(self, port, cafile, **kw):
        return FileConn(port, cafile, **kw)

    def fetch(self, port, cafile, method, path, start=None, end=None, route="/file"):
        c = self.conn(port, cafile)
        try:
            return c.request(method, target(path, start, end, route))
        finally:
            c.close()

    def curl(self, port, cafile, tgt, out_path):
        """curl's download of tgt into out_path; its status and headers."""
        scheme = "https" if cafile else "http"
        argv = ["curl", "-sS", "--max-time", "120", "-o", out_path, "-D", "-"]
        if cafile:
            argv += ["--cacert", cafile]
        argv.append("%s://127.0.0.1:%d%s" % (scheme, port, tgt))
        head = subprocess.run(argv, capture_output=True, check=True).stdout.decode("latin-1")
        lines = head.split("\r\n")
        headers = {}
        for line in lines[1:]:
            if ":" in line:
                name, value = line.split(":", 1)
                headers[name.strip().lower()] = value.strip()
        return int(lines[0].split()[1]), headers

    def assert_reply(self, r, status, body, content_type=None, content_range="<absent>"):
        self.assertEqual(r.status, status)
        self.assertEqual(r.header("Content-Length"), str(len(body)))
        self.assertTrue(r.body == body, "body of %d bytes differs from the %d expected"
                        % (len(r.body), len(body)))
        if content_type is not None:
            self.assertEqual(r.header("Content-Type"), content_type)
        self.assertEqual(r.header("Content-Range", "<absent>"), content_range)

    # ---- whole files ---------------------------------------------------

    def test_3mib_file_byte_for_byte(self):
        size = len(self.big_data)
        want = hashlib.sha256(self.big_data).hexdigest()
        for mode, port, cafile in self.modes():
            with self.subTest(mode=mode, client="socket"):
                r = self.fetch(port, cafile, "GET", self.big)
                self.assertEqual(r.status, 200)
                self.assertEqual(r.header("Content-Length"), str(size))
                self.assertEqual(r.header("Content-Type"), "application/octet-stream")
                self.assertEqual(r.header("Content-Range"), "bytes 0-%d/%d" % (size - 1, size))
                self.assertEqual(hashlib.sha256(r.body).hexdigest(), want)
            if shutil.which("curl"):
                with self.subTest(mode=mode, client="curl"):
                    out = os.path.join(self.dir, "curl-%s.out" % mode)
                    status, headers = self.curl(port, cafile, target(self.big), out)
                    self.assertEqual(status, 200)
                    self.assertEqual(headers.get("content-length"), str(size))
                    self.assertEqual(sha256_of_file(out), want)
                    os.unlink(out)

    def test_empty_file(self):
        for mode, port, cafile in self.modes():
            with self.subTest(mode=mode):
                c = self.conn(port, cafile)
                try:
                    r = c.request("GET", target(self.empty))
                    self.assert_reply(r, 200, b"", "text/plain")
                    # Nothing stray on the connection: the next reply parses.
                    self.assert_reply(c.request("GET", target(self.small)), 200, b"0123456789",
                                      "text/plain", "bytes 0-9/10")
                finally:
                    c.close()
                r = self.fetch(port, cafile, "GET", self.empty, 0, 0)
                self.assert_reply(r, 503, b'{"errmsg":"File Range Invalid"}', "application/json")

    # ---- ranges --------------------------------------------------------

    def test_range_edges_table(self):
        mid, n = self.mid_data, len(self.mid_data)
        cases = [
            # path, start, end, status, body, Content-Range
            (self.small, 0, 1, 200, b"0", "bytes 0-0/10"),
            (self.small, 9, 10, 200, b"9", "bytes 9-9/10"),
            (self.small, -1, None, 200, b"9", "bytes 9-9/10"),
            (self.small, 0, -1, 200, b"0123456789", "bytes 0-9/10"),
            # An end past the end of the file is its end.
            (self.small, 4, 1000, 200, b"456789", "bytes 4-9/10"),
            (self.small, 12, 1000, 503, b'{"errmsg":"File Range Invalid"}', None),
            (self.small, 5, 5, 503, b'{"errmsg":"File Range Invalid"}', None),
            (self.small, -20, None, 503, b'{"errmsg":"File Read Error"}', None),
            (self.mid, 0, 1, 200, mid[:1], "bytes 0-0/%d" % n),
            (self.mid, n - 1, n, 200, mid[-1:], "bytes %d-%d/%d" % (n - 1, n - 1, n)),
            (self.mid, -1, None, 200, mid[-1:], "bytes %d-%d/%d" % (n - 1, n - 1, n)),
            (self.mid, 0, -1, 200, mid, "bytes 0-%d/%d" % (n - 1, n)),
            (self.mid, 7, None, 200, mid[7:], "bytes 7-%d/%d" % (n - 1, n)),
            # One byte either side of the memory limit.
            (self.mid, 3, 3 + MEMORY_LIMIT, 200, mid[3:3 + MEMORY_LIMIT],
             "bytes 3-%d/%d" % (2 + MEMORY_LIMIT, n)),
            (self.mid, 3, 4 + MEMORY_LIMIT, 200, mid[3:4 + MEMORY_LIMIT],
             "bytes 3-%d/%d" % (3 + MEMORY_LIMIT, n)),
            (self.mid, 100, n + 10 * MEMORY_LIMIT, 200, mid[100:],
             "bytes 100-%d/%d" % (n - 1, n)),
            (os.path.join(self.dir, "missing.bin"), None, None, 404,
             b'{"errmsg":"404 Not Found"}', None),
            (os.path.join(self.dir, "sub"), None, None, 404, b'{"errmsg":"404 Not Found"}', None),
        ]
        for mode, port, cafile in self.modes():
            c = self.conn(port, cafile)
            try:
                for path, start, end, status, body, content_range in cases:
                    with self.subTest(mode=mode, path=os.path.basename(path), start=start,
                                      end=end):
                        r = c.request("GET", target(path, start, end))
                        self.assert_reply(r, status, body,
                                          content_range=content_range or "<absent>")
                        # HEAD: the same head, no body (the next request on
                        # the connection would not parse after one).
                        h = c.request("HEAD", target(path, start, end))
                        self.assertEqual(h.status, status)
                        self.assertEqual(h.header("Content-Range", "<absent>"),
                                         content_range or "<absent>")
                        self.assertEqual(h.header("Content-Length"), str(len(body)))
            finally:
                c.close()

    def test_sparse_5gib_ranges(self):
        size = self.huge_size
        cases = [
            # start, end
            (-MiB, None),                               # the last MiB, as a file region
            (4 * GiB + 3, 4 * GiB + 3 + 2 * MiB + 5),   # past 4 GiB, as a file region
            (4 * GiB - 16, 4 * GiB + 16),               # across 4 GiB, in memory
            (size - 10, None),                          # the end marker
            (0, 12),                                    # the start marker
        ]
        for mode, port, cafile in self.modes():
            for start, end in cases:
                with self.subTest(mode=mode, start=start, end=end):
                    first = start if start >= 0 else size + start
                    last = (end if end is not None else size) - 1
                    want = read_at(self.huge, first, last - first + 1)
                    r = self.fetch(port, cafile, "GET", self.huge, start, end)
                    self.assert_reply(r, 200, want, "application/octet-stream",
                                      "bytes %d-%d/%d" % (first, last, size))
        self.assertIn(b"past-4GiB", read_at(self.huge, 4 * GiB + 3, 2 * MiB))
        if shutil.which("curl"):
            for mode, port, cafile in self.modes():
                with self.subTest(mode=mode, client="curl"):
                    out = os.path.join(self.dir, "curl-huge-%s.out" % mode)
                    start, end = 4 * GiB + 50, 4 * GiB + 50 + 3 * MiB
                    status, headers = self.curl(port, cafile, target(self.huge, start, end), out)
                    self.assertEqual(status, 200)
                    self.assertEqual(headers.get("content-range"),
                                     "bytes %d-%d/%d" % (start, end - 1, size))
                    with open(out, "rb") as f:
                        self.assertTrue(f.read() == read_at(self.huge, start, end - start))
                    os.unlink(out)

    # ---- HEAD ----------------------------------------------------------

    def test_head_sends_headers_only(self):
        for mode, port, cafile in self.modes():
            for path, size in ((self.big, len(self.big_data)), (self.small, 10)):
                with self.subTest(mode=mode, path=os.path.basename(path)):
                    c = self.conn(port, cafile)
                    try:
                        r = c.request("HEAD", target(path))
                        self.assertEqual(r.status, 200)
                        self.assertEqual(r.header("Content-Length"), str(size))
                        self.assertEqual(r.header("Content-Range"),
                                         "bytes 0-%d/%d" % (size - 1, size))
                        # Had any body byte been sent, this reply would not
                        # parse as the small file's.
                        self.assert_reply(c.request("GET", target(self.small)), 200,
                                          b"0123456789", "text/plain", "bytes 0-9/10")
                    finally:
                        c.close()

    # ---- files that change under the reply -----------------------------

    def test_file_removed_before_it_is_opened(self):
        # The handler removes the file right after queuing the reply, so the
        # file task finds it gone: in memory and as a region alike.
        for mode, port, cafile in self.modes():
            for name, data in (("gone-small.txt", b"0123456789"),
                               ("gone-big.bin", self.mid_data)):
                with self.subTest(mode=mode, file=name):
                    path = os.path.join(self.dir, name)
                    with open(path, "wb") as f:
                        f.write(data)
                    c = self.conn(port, cafile)
                    try:
                        r = c.request("GET", target(path, route="/file_then_remove"))
                        self.assert_reply(r, 503, b'{"errmsg":"File Read Error"}',
                                          "application/json",
                                          "bytes 0-%d/%d" % (len(data) - 1, len(data)))
                        self.assertFalse(os.path.exists(path))
                        self.assertEqual(c.request("GET", target(self.small)).body,
                                         b"0123456789")
                    finally:
                        c.close()

    def test_file_cut_short_after_open_closes_connection(self):
        # The file shrinks between the open and the send: the client gets a
        # short reply and the connection closes; the bytes it did get are
        # the file's own.
        data = pattern(2 * MiB, 7)
        for mode, port, cafile in self.modes():
            with self.subTest(mode=mode):
                path = os.path.join(self.dir, "shrinks.bin")
                with open(path, "wb") as f:
                    f.write(data)
                c = self.conn(port, cafile)
                try:
                    c.send(("GET %s&size=%d HTTP/1.1\r\nHost: x\r\n\r\n"
                            % (target(path, route="/file_then_truncate"), 1000)).encode())
                    r = c.read_head()
                    self.assertEqual(r.status, 200)
                    self.assertEqual(r.header("Content-Length"), str(len(data)))
                    body = c.read_to_eof(len(data))
                    self.assertLess(len(body), len(data))
                    self.assertTrue(body == data[:len(body)], "bytes that are not the file's")
                finally:
                    c.close()
                os.unlink(path)

    # ---- saving --------------------------------------------------------

    def test_save_then_read_back(self):
        longer = pattern(MiB + 3, 4)
        shorter = b"short content"
        for mode, port, cafile in self.modes():
            with self.subTest(mode=mode):
                name = "up-%s.bin" % mode
                saved = os.path.join(self.save_dir, name)
                c = self.conn(port, cafile)
                try:
                    r = c.request("POST", "/save?name=%s" % name, body=longer)
                    self.assert_reply(r, 200, ("saved %s" % name).encode())
                    with open(saved, "rb") as f:
                        self.assertTrue(f.read() == longer)
                    r = c.request("POST", "/save?name=%s" % name, body=shorter)
                    self.assert_reply(r, 200, ("saved %s" % name).encode())
                    with open(saved, "rb") as f:
                        self.assertEqual(f.read(), shorter)
                    r = c.request("GET", target(saved))
                    self.assert_reply(r, 200, shorter, "application/octet-stream",
                                      "bytes 0-%d/%d" % (len(shorter) - 1, len(shorter)))
                    r = c.request("POST", "/save?name=nodir/x.bin", body=b"x")
                    self.assert_reply(r, 503, b'{"errmsg":"File Write Error"}',
                                      "application/json")
                finally:
                    c.close()
        if shutil.which("curl"):
            src = os.path.join(self.dir, "upload.bin")
            with open(src, "wb") as f:
                f.write(longer)
            out = subprocess.run(
                ["curl", "-sS", "--max-time", "60", "--data-binary", "@" + src,
                 "http://127.0.0.1:%d/save?name=curl.bin" % self.port],
                capture_output=True, check=True).stdout
            self.assertEqual(out, b"saved curl.bin")
            self.assertEqual(sha256_of_file(os.path.join(self.save_dir, "curl.bin")),
                             hashlib.sha256(longer).hexdigest())

    def test_concurrent_saves_leave_one_whole_body(self):
        # Saves of distinct 4 MiB bodies to one name at the same time, while
        # a reader reads the file over and over: every read, and the file
        # at the end, is one whole body.
        size, writers, rounds = 4 * MiB, 12, 3
        bodies = [bytes([0x41 + i]) * size for i in range(writers)]
        name = "contended.bin"
        saved = os.path.join(self.save_dir, name)
        with open(saved, "wb") as f:
            f.write(b"0" * size)
        stop = threading.Event()
        reads, mixed = [0], []

        def reader():
            while not stop.is_set():
                with open(saved, "rb") as f:
                    data = f.read()
                reads[0] += 1
                if len(data) != size or data.count(data[:1]) != size:
                    mixed.append(len(data))

        def save(body, results):
            c = Conn(self.port, timeout=60)
            try:
                r = c.request("POST", "/save?name=%s" % name, body=body)
                results.append((r.status, r.body))
            finally:
                c.close()

        t = threading.Thread(target=reader)
        t.start()
        try:
            for _ in range(rounds):
                results = []
                threads = [threading.Thread(target=save, args=(b, results)) for b in bodies]
                for th in threads:
                    th.start()
                for th in threads:
                    th.join(timeout=120)
                self.assertEqual(results, [(200, ("saved %s" % name).encode())] * writers)
        finally:
            stop.set()
            t.join(timeout=30)
        self.assertGreater(reads[0], 0)
        self.assertEqual(mixed, [])
        with open(saved, "rb") as f:
            self.assertIn(f.read(), bodies)
        # No temporary file is left beside it.
        self.assertEqual([n for n in os.listdir(self.save_dir) if "contended" in n], [name])

    # ---- memory ----------------------------------------------------------

    def test_slow_download_of_1gib_keeps_memory_flat(self):
        # A file region is sent from the file as the client takes it: the
        # server's resident memory does not grow with the file, however
        # slowly the client reads.
        if self.gib_sha is None:
            type(self).gib_sha = sha256_of_file(self.gib)
        pid = self.server.proc.pid
        bound_kib = 16 * 1024
        for mode, port, cafile in self.modes():
            with self.subTest(mode=mode):
                # Warm up the transport, then take the baseline.
                self.assertEqual(self.fetch(port, cafile, "GET", self.big).status, 200)
                baseline = harness.vm_rss_kib(pid)
                peak = baseline

                c = self.conn(port, cafile, rcvbuf=16 * KiB, timeout=60.0)
                try:
                    c.send(("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % target(self.gib)).encode())
                    r = c.read_head()
                    self.assertEqual(r.status, 200)
                    self.assertEqual(r.header("Content-Length"), str(self.gib_size))
                    h = hashlib.sha256()
                    got, c.buf = c.buf, b""
                    h.update(got)
                    total = len(got)

                    # Slow: small reads with pauses, for a bounded time.
                    slow_until = time.monotonic() + 3.0
                    while time.monotonic() < slow_until and total < self.gib_size:
                        chunk = c.sock.recv(2 * KiB)
                        if not chunk:
                            break
                        h.update(chunk)
                        total += len(chunk)
                        peak = max(peak, harness.vm_rss_kib(pid))
                        time.sleep(0.01)

                    # Then the rest as fast as it comes.
                    deadline = time.monotonic() + 300
                    next_sample = 0
                    while total < self.gib_size and time.monotonic() < deadline:
                        chunk = c.sock.recv(MiB)
                        if not chunk:
                            break
                        h.update(chunk)
                        total += len(chunk)
                        if total >= next_sample:
                            peak = max(peak, harness.vm_rss_kib(pid))
                            next_sample = total + 16 * MiB
                finally:
                    c.close()
                self.assertEqual(total, self.gib_size)
                self.assertEqual(h.hexdigest(), self.gib_sha)
                self.assertLess(peak - baseline, bound_kib,
                                "VmRSS grew from %d to %d KiB" % (baseline, peak))


if __name__ == "__main__":
    unittest.main(verbosity=2)
