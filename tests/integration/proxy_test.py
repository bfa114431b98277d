"""The reverse proxy (HttpResp::Http) end to end: proxy_test_server in front
of upstreams this test starts on 127.0.0.1 (Python http.server, plain and
TLS with a throwaway CA and certificates made by openssl; the server
trusts the CA through the client's setting), with raw-socket clients.

Checked: what reaches upstream (scheme, request-URI and query, method,
headers, X-Forwarded-For, X-Forwarded-Proto, Via, body, no hop-by-hop
headers), what the options' editors change, what reaches the client
(status line, headers once each, body, framing, Connection, pipelined
replies in order), the failure replies naming their causes (refused, timed
out, DNS, TLS verification, oversize, truncated head, bad URL) with their
exact messages and never a credential, upstream replies cut short by a FIN
or a reset (raw-socket upstreams, so that the cuts are exact) and, over
TLS, by a FIN without close_notify: inside the head a failure reply, inside
the body a relayed reply the client sees cut; an upstream that stalls in
its body, a client that leaves a large body (the upstream's connection is
closed), the request as later tasks see it, a relayed reply the client
left before; 200 MiB up and 200 MiB down byte for byte with the server's
memory far below them, a slow reader included.

Usage: proxy_test.py PROXY_TEST_SERVER [unittest args]"""

import hashlib
import http.client
import http.server
import json
import os
import re
import shutil
import socket
import ssl
import struct
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse

import harness
from harness import HOST, Conn, Server

BINARY = harness.binary_arg(1, "PROXY_TEST_SERVER")

KiB = 1024
MiB = 1024 * KiB
HOP_BY_HOP = ["Connection", "Keep-Alive", "Proxy-Connection", "TE", "Trailer", "Upgrade"]
UP_DATE = "Mon, 01 Jan 2001 00:00:00 GMT"


def pattern(n, seed=0):
    block = hashlib.sha256(b"proxy %d" % seed).digest() * 64
    reps = n // len(block) + 1
    return (block * reps)[:n]


def read_head(c):
    """The status line and headers of the next reply on Conn c, its body
    left in c.buf and on the socket."""
    version, code, reason = (c._line().decode("latin-1").split(" ", 2) + [""])[:3]
    headers = []
    for _ in range(200):
        line = c._line()
        if not line:
            break
        name, value = line.decode("latin-1").split(":", 1)
        headers.append((name, value.strip()))
    return harness.Reply(int(code), reason, headers, b"", version)


# ---- upstreams -----------------------------------------------------------

# The targets of /slow requests as they arrive, in order, so that a test
# can act once its request has reached the upstream.
SLOW_ARRIVALS = []
# The targets of /endless requests whose connection the proxy closed.
BROKEN = []
# /sink requests by tag: body bytes read so far, and how the body ended
# ("whole", "cut").
SINK_READ = {}
SINK_END = {}


def drained(sock):
    """True once every byte sock sent has been read by the process at the
    other end, on this host: the peer's receive queue in /proc/net/tcp is
    empty (or the peer has closed) and so is sock's send queue."""
    def key(addr):
        host, port = addr
        return "%08X:%04X" % (struct.unpack("<I", socket.inet_aton(host))[0], port)
    ours, theirs = key(sock.getsockname()), key(sock.getpeername())
    with open("/proc/net/tcp") as f:
        rows = [line.split() for line in f.readlines()[1:]]
    queues = {(r[1], r[2]): [int(q, 16) for q in r[4].split(":")] for r in rows}
    return (queues.get((ours, theirs), [1])[0] == 0
            and queues.get((theirs, ours), [0, 0])[1] == 0)


class Upstream(http.server.BaseHTTPRequestHandler):
    """Answers every method. Paths:
    /echo...        JSON of the request as received (method, target, its
                    path, version, headers, body length and digest, short
                    bodies)
    /status?code=N  status N with a short body and X-Up
    /hop            a reply carrying hop-by-hop headers
    /chunked        a chunked reply
    /big?n=N        N pattern bytes
    /slow?ms=M      a short reply after M ms
    /endless        pattern bytes without end (close-delimited), until
                    the proxy stops reading and closes: then its path goes
                    into BROKEN
    /sink?tag=T[&slow_ms=M]
                    reads the body in pieces as it comes, counting them in
                    SINK_READ[T] (the first M ms 16 KiB per 10 ms), then
                    answers as /echo does; how the body ended goes into
                    SINK_END[T]
    /reject         413 at once, the body unread, and closes"""

    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def read_body(self):
        if (self.headers.get("Transfer-Encoding") or "").lower() == "chunked":
            body = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b""):
                        pass
                    return body
                body += self.rfile.read(size)
                self.rfile.readline()
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def send(self, code, body, headers=(), reason=None):
        self.send_response_only(code, reason)
        self.send_header("Date", UP_DATE)
        for name, value in headers:
            self.send_header(name, value)
        if not any(n.lower() == "content-length" for n, _ in headers):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def sink_body(self, tag, slow_s):
        """The body read in pieces as it arrives; None when it was cut."""
        digest = hashlib.sha256()
        SINK_READ[tag] = 0
        slow_until = time.monotonic() + slow_s
        chunked = (self.headers.get("Transfer-Encoding") or "").lower() == "chunked"
        left = None if chunked else int(self.headers.get("Content-Length") or 0)

        def take(n):
            while n > 0:
                slow = time.monotonic() < slow_until
                if slow:
                    time.sleep(0.01)
                data = self.rfile.read1(min(n, 16 * KiB if slow else 256 * KiB))
                if not data:
                    raise ConnectionError("cut")
                digest.update(data)
                SINK_READ[tag] += len(data)
                n -= len(data)

        try:
            if not chunked:
                take(left)
            else:
                while True:
                    line = self.rfile.readline()
                    if not line.endswith(b"\r\n"):
                        raise ConnectionError("cut")
                    size = int(line.split(b";")[0], 16)
                    if size == 0:
                        if self.rfile.readline() != b"\r\n":
                            raise ConnectionError("cut")
                        break
                    take(size)
                    if self.rfile.readline() != b"\r\n":
                        raise ConnectionError("cut")
        except (OSError, ValueError):
            SINK_END[tag] = "cut"
            self.close_connection = True
            return None
        SINK_END[tag] = "whole"
        return SINK_READ[tag], digest.hexdigest()

    def handle_any(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        if url.path == "/reject":
            self.close_connection = True
            self.send(413, b"too large", [("Connection", "close")])
            return
        if url.path == "/sink":
            got = self.sink_body(query["tag"][0], int(query.get("slow_ms", ["0"])[0]) / 1000.0)
            if got is not None:
                doc = {"headers": [[n, v] for n, v in self.headers.items()],
                       "body_len": got[0], "body_sha": got[1]}
                self.send(200, json.dumps(doc).encode(),
                          [("Content-Type", "application/json"), ("X-Up", "echo")])
            return
        body = self.read_body()
        if url.path.startswith("/echo"):
            doc = {
                "method": self.command, "target": self.path, "path": url.path,
                "version": self.request_version,
                "headers": [[n, v] for n, v in self.headers.items()],
                "body_len": len(body), "body_sha": hashlib.sha256(body).hexdigest(),
                "body": body.decode("latin-1") if len(body) <= 4 * KiB else None,
            }
            self.send(200, json.dumps(doc).encode(),
                      [("Content-Type", "application/json"), ("X-Up", "echo")])
        elif url.path == "/status":
            code = int(query["code"][0])
            self.send(code, b"status body", [("Content-Type", "text/x-up"), ("X-Up", "status"),
                                            ("Set-Cookie", "up=1")], reason="Up Reason")
        elif url.path == "/hop":
            self.send(200, b"hop", [("Content-Type", "text/x-up"),
                                    ("Connection", "keep-alive, X-Up-Hop"), ("X-Up-Hop", "1"),
                                    ("Keep-Alive", "timeout=30"), ("Proxy-Connection", "close"),
                                    ("Upgrade", "h2c"), ("Trailer", "X-T"), ("X-End", "end")])
        elif url.path == "/chunked":
            self.send_response_only(200)
            self.send_header("Date", UP_DATE)
            self.send_header("Content-Type", "text/x-chunks")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for piece in (b"first;", b"", b"second;" * 100, b"third"):
                if piece:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
        elif url.path == "/big":
            n = int(query["n"][0])
            self.send(200, pattern(n, 7), [("Content-Type", "application/octet-stream")])
        elif url.path == "/endless":
            self.send_response_only(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.end_headers()
            block = pattern(256 * KiB, 9)
            try:
                # Bounded: 4 GiB, far more than any client here reads.
                for _ in range(16 * KiB):
                    self.wfile.write(block)
            except OSError:
                BROKEN.append(self.path)
            self.close_connection = True
        elif url.path == "/slow":
            SLOW_ARRIVALS.append(self.path)
            time.sleep(int(query["ms"][0]) / 1000.0)
            self.send(200, b"slow " * 1000, [("Content-Type", "text/plain")])
        else:
            self.send(404, b"no such path")

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_OPTIONS = handle_any

    def do_HEAD(self):
        self.send_response_only(200)
        self.send_header("Date", UP_DATE)
        self.send_header("Content-Length", "12345")
        self.end_headers()


class UpstreamServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # Clients that go early (the proxy after a failure); nothing to
        # report.
        pass


def start_upstream(context=None):
    server = UpstreamServer((HOST, 0), Upstream)
    if context is not None:
        server.socket = context.wrap_socket(server.socket, server_side=True)
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05},
                              daemon=True)
    thread.start()
    return server


class CutUpstream:
    """A raw-socket upstream whose replies end exactly where a test says:
    for each connection it reads the request head, sends the bytes that
    replies[path] names and ends the connection as the entry says: "fin",
    "rst" (SO_LINGER 0), "stall" (nothing more for 8 s, then a FIN), or
    over TLS (with context) "notify", close_notify before the FIN, which
    "fin" then lacks."""

    def __init__(self, replies, context=None):
        self.replies = replies
        self.context = context
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind((HOST, 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            conn.settimeout(10)
            if self.context is not None:
                conn = self.context.wrap_socket(conn, server_side=True)
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                head += chunk
            path = head.split(b" ", 2)[1].decode().split("?")[0]
            data, end = self.replies[path]
            conn.sendall(data)
            if end == "notify":
                # Sends close_notify, then waits for the proxy's, which
                # never comes: it closes instead.
                conn.unwrap()
            elif end == "stall":
                time.sleep(8)
            elif end == "rst":
                # The reset only once the proxy has read the bytes, which
                # it could otherwise drop unread.
                harness.wait_for(lambda: drained(conn), what="the proxy reading the reply")
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        finally:
            conn.close()

    def close(self):
        self.sock.close()


def openssl(*args, cwd):
    subprocess.run(["openssl"] + list(args), cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certificates(d):
    """ca.pem (the CA the server trusts), leaf.pem/leaf.key issued by it for
    localhost and 127.0.0.1, and other.pem/other.key self-signed by nobody
    the server knows."""
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *ec, "-days", "1", "-subj", "/CN=morvel proxy test CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign",
            "-keyout", "ca.key", "-out", "ca.pem", cwd=d)
    openssl("req", *ec, "-subj", "/CN=localhost", "-keyout", "leaf.key", "-out", "leaf.csr",
            cwd=d)
    with open(os.path.join(d, "leaf.ext"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "1", "-extfile", "leaf.ext", "-out", "leaf.pem", cwd=d)
    openssl("req", "-x509", *ec, "-days", "1", "-subj", "/CN=localhost",
            "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
            "-keyout", "other.key", "-out", "other.pem", cwd=d)


def tls_context(d, name):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(d, name + ".pem"), os.path.join(d, name + ".key"))
    return ctx


# What CutUpstream sends, by path: (bytes, how it ends), and what the proxy
# must make of it: the cause its failure names (a cut inside the head:
# nothing was relayed yet), CUT for a body cut short (the head and what
# came of the body are relayed, then the client's connection closes
# without the body's end), or None for a reply that is complete and
# relayed as such. The eight cuts are {length body,
# chunked body} x {FIN, RST} x {two places}: for a length body inside the
# body (20 MB announced, 8 MB sent: the size once relayed as a 200 with the
# received length) and inside the head; for a chunked body inside a chunk's
# data and inside a chunk-size line (inside the head it is no different
# from a length body's, the framing being unknown until the head is
# whole). Besides them: chunks that are whole but never followed by the
# last one, a body framed by the connection's end, complete at a FIN
# (the control) but not at an RST, which may drop bytes, and an upstream
# that stalls inside its body (the proxy's read times out after 3 s).
LENGTH_HEAD = b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: %d\r\n\r\n"
CHUNKED_HEAD = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
CLOSED = "truncated response: the peer closed the connection inside its "
RESET = "truncated response: the peer reset the connection inside its "
CUT = "cut"
CUTS = [
    # path, bytes sent, how the connection ends, cause
    ("/length-body-fin", LENGTH_HEAD % (20 * MiB) + pattern(8 * MiB, 4), "fin", CUT),
    ("/length-body-rst", LENGTH_HEAD % 100000 + pattern(60000, 4), "rst", CUT),
    ("/length-body-stall", LENGTH_HEAD % 100000 + pattern(60000, 4), "stall", CUT),
    ("/length-head-fin", b"HTTP/1.1 200 OK\r\nContent-Length: 10", "fin", CLOSED + "header"),
    ("/length-head-rst", b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n", "rst",
     RESET + "header"),
    ("/chunk-data-fin", CHUNKED_HEAD + b"1000\r\n" + pattern(0x1000, 5) + b"\r\n1000\r\n" +
     pattern(0x800, 6), "fin", CUT),
    ("/chunk-data-rst", CHUNKED_HEAD + b"1000\r\n" + pattern(0x1000, 5) + b"\r\n1000\r\n" +
     pattern(0x800, 6), "rst", CUT),
    ("/chunk-size-fin", CHUNKED_HEAD + b"10\r\n" + pattern(16, 5) + b"\r\n1", "fin", CUT),
    ("/chunk-size-rst", CHUNKED_HEAD + b"10\r\n" + pattern(16, 5) + b"\r\n10;ext", "rst", CUT),
    ("/no-last-chunk-fin", CHUNKED_HEAD + b"10\r\n" + pattern(16, 5) + b"\r\n", "fin", CUT),
    ("/until-close-fin", b"HTTP/1.0 200 OK\r\nContent-Type: text/x-all\r\n\r\n" +
     pattern(MiB, 8), "fin", None),
    ("/until-close-rst", b"HTTP/1.0 200 OK\r\nContent-Type: text/x-all\r\n\r\n" +
     pattern(60000, 8), "rst", CUT),
]

# The same over TLS, where a FIN alone may be anyone's on the path: a body
# framed by the connection's end is whole only after close_notify, while a
# length body's end is known, close_notify or not.
TLS_CUTS = [
    # path, bytes sent, how the connection ends, cause
    ("/until-close-notify", b"HTTP/1.0 200 OK\r\nContent-Type: text/x-all\r\n\r\n" +
     pattern(MiB, 8), "notify", None),
    ("/until-close-fin", b"HTTP/1.0 200 OK\r\nContent-Type: text/x-all\r\n\r\n" +
     pattern(MiB, 8), "fin", CUT),
    ("/length-fin", LENGTH_HEAD % 60000 + pattern(60000, 4), "fin", None),
    ("/length-body-fin", LENGTH_HEAD % 100000 + pattern(60000, 4), "fin", CUT),
]


# ---- the tests -------------------------------------------------------------

class Proxy(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="morvel-proxy-test-")
        cls.upstreams = []
        try:
            make_certificates(cls.dir)
            cls.plain = cls._upstream(None)
            cls.tls = cls._upstream(tls_context(cls.dir, "leaf"))
            cls.untrusted = cls._upstream(tls_context(cls.dir, "other"))
            # Bound and never listening: the port stays this test's, and
            # connections to it are refused.
            closed = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            cls.upstreams.append(closed)
            closed.bind((HOST, 0))
            cls.down = closed.getsockname()[1]
            cls.cut = CutUpstream({path: (data, end) for path, data, end, _ in CUTS})
            cls.upstreams.append(cls.cut)
            cls.tls_cut = CutUpstream({path: (data, end) for path, data, end, _ in TLS_CUTS},
                                      tls_context(cls.dir, "leaf"))
            cls.upstreams.append(cls.tls_cut)
            # Takes connections (the kernel completes them) and never
            # answers: the proxy's reads time out.
            cls.silent = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            cls.upstreams.append(cls.silent)
            cls.silent.bind((HOST, 0))
            cls.silent.listen(16)
            cls.server = Server([BINARY, os.path.join(cls.dir, "ca.pem"),
                                 os.path.join(cls.dir, "leaf.pem"),
                                 os.path.join(cls.dir, "leaf.key")],
                                listeners=2, env=harness.measured_memory_env())
            cls.port, cls.tls_port = cls.server.ports
        except Exception:
            cls._stop_upstreams()
            shutil.rmtree(cls.dir, ignore_errors=True)
            raise

    @classmethod
    def _upstream(cls, context):
        server = start_upstream(context)
        cls.upstreams.append(server)
        return server.server_address[1]

    @classmethod
    def _stop_upstreams(cls):
        for server in cls.upstreams:
            if isinstance(server, UpstreamServer):
                server.shutdown()
                server.server_close()
            else:
                server.close()

    @classmethod
    def tearDownClass(cls):
        try:
            status = cls.server.stop()
            assert status == 0, (status, cls.server.stderr()[-3000:])
        finally:
            cls._stop_upstreams()
            shutil.rmtree(cls.dir, ignore_errors=True)

    # ---- helpers -------------------------------------------------------

    def up(self, path="/echo", port=None, scheme="http"):
        return "%s://127.0.0.1:%d%s" % (scheme, port or self.plain, path)

    def via(self, to, route="/proxy", extra=""):
        return "%s?to=%s%s" % (route, urllib.parse.quote(to, safe=""), extra)

    def ask(self, method, target, headers=None, body=b"", version="HTTP/1.1"):
        c = Conn(self.port, timeout=30)
        try:
            return c.request(method, target, headers=headers, body=body, version=version)
        finally:
            c.close()

    def echo(self, reply):
        self.assertEqual(reply.status, 200, reply.body[:500])
        self.assertEqual(reply.header("X-Up"), "echo")
        return json.loads(reply.body)

    def errmsg(self, reply):
        self.assertEqual(reply.status, 503, reply.body[:500])
        self.assertEqual(reply.header("Content-Type"), "application/json")
        return json.loads(reply.body)["errmsg"]

    def assert_once_each(self, reply):
        names = [n.lower() for n, _ in reply.headers if n.lower() != "set-cookie"]
        self.assertEqual(len(names), len(set(names)), reply.headers)

    # ---- what goes upstream ----------------------------------------------

    def test_target_and_request_uri(self):
        p = self.plain
        cases = [
            # target, what upstream is asked for (CLIENT: the client's query)
            ("127.0.0.1:%d/echo/api?x=1" % p, "/echo/api?x=1"),
            ("http://127.0.0.1:%d/echo?a=1&b=2#frag" % p, "/echo?a=1&b=2"),
            ("HtTp://127.0.0.1:%d/echo/mixed-case" % p, "/echo/mixed-case?CLIENT"),
            ("http://127.0.0.1:%d/echo" % p, "/echo?CLIENT"),
            ("http://127.0.0.1:%d/echo#frag" % p, "/echo?CLIENT"),
            ("http://127.0.0.1:%d/echo?" % p, "/echo"),
        ]
        for to, want in cases:
            with self.subTest(to=to):
                target = self.via(to, extra="&client=yes")
                doc = self.echo(self.ask("GET", target))
                self.assertEqual(doc["target"], want.replace("CLIENT", target.split("?", 1)[1]))
                self.assertIn(["Host", "127.0.0.1:%d" % p], doc["headers"])

        # No path: "/" (the upstream's 404 for "/" comes back as it is).
        r = self.ask("GET", self.via("127.0.0.1:%d" % p))
        self.assertEqual((r.status, r.body), (404, b"no such path"))

        # https in any case is not given a second scheme.
        doc = self.echo(self.ask("GET", self.via("HTTPS://127.0.0.1:%d/echo/tls" % self.tls)))
        self.assertEqual(doc["path"], "/echo/tls")

    def test_method_headers_and_body(self):
        body = pattern(3000, 1) + b"\r\n\0tail"
        for method in ("POST", "PUT", "PATCH", "DELETE"):
            with self.subTest(method=method):
                doc = self.echo(self.ask(method, self.via(self.up("/echo/m")), headers=[
                    ("X-Client", "one"), ("X-Client", "two"), ("Content-Type", "text/x-mine"),
                    ("Cookie", "c=1")], body=body))
                self.assertEqual(doc["method"], method)
                self.assertEqual(doc["body_len"], len(body))
                self.assertEqual(doc["body"].encode("latin-1"), body)
                headers = doc["headers"]
                self.assertEqual([v for n, v in headers if n == "X-Client"], ["one", "two"])
                self.assertIn(["Content-Type", "text/x-mine"], headers)
                self.assertIn(["Cookie", "c=1"], headers)
                self.assertIn(["Content-Length", str(len(body))], headers)

        # A chunked upload goes up chunked, the same bytes.
        c = Conn(self.port, timeout=30)
        try:
            c.send(b"POST %s HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                   b"4\r\nabcd\r\n3;ext\r\nefg\r\n0\r\n\r\n" % self.via(self.up()).encode())
            doc = self.echo(c.read_reply())
        finally:
            c.close()
        self.assertEqual(doc["body"], "abcdefg")
        self.assertIn(["Transfer-Encoding", "chunked"], doc["headers"])

    def test_forwarded_headers_added(self):
        cases = [
            # client's version and lines, X-Forwarded-For, Via upstream sees
            ("HTTP/1.1", [], "127.0.0.1", "1.1 morvel"),
            ("HTTP/1.0", [], "127.0.0.1", "1.0 morvel"),
            ("HTTP/1.1", [("X-Forwarded-For", "10.0.0.1"), ("X-Forwarded-For", "10.0.0.2"),
                          ("Via", "1.0 front"), ("X-Forwarded-Proto", "ftp")],
             "10.0.0.1, 10.0.0.2, 127.0.0.1", "1.0 front, 1.1 morvel"),
        ]
        for version, lines, forwarded_for, via in cases:
            with self.subTest(version=version, lines=lines):
                r = self.ask("GET", self.via(self.up()), headers=lines, version=version)
                headers = self.echo(r)["headers"]
                self.assertEqual([v for n, v in headers if n == "X-Forwarded-For"],
                                 [forwarded_for])
                self.assertEqual([v for n, v in headers if n == "Via"], [via])
                self.assertEqual([v for n, v in headers if n == "X-Forwarded-Proto"], ["http"])
                # The reply says this hop too (upstream speaks HTTP/1.1).
                self.assertEqual(r.all("Via"), ["1.1 morvel"])

    def test_forwarded_proto_says_how_the_client_came(self):
        context = ssl.create_default_context(cafile=os.path.join(self.dir, "ca.pem"))
        c = http.client.HTTPSConnection(HOST, self.tls_port, context=context, timeout=30)
        try:
            c.request("GET", self.via(self.up()))
            r = c.getresponse()
            doc = json.loads(r.read())
        finally:
            c.close()
        self.assertEqual(r.status, 200)
        self.assertEqual([v for n, v in doc["headers"] if n == "X-Forwarded-Proto"], ["https"])

    def test_request_and_reply_editors(self):
        r = self.ask("GET", self.via(self.up(), route="/proxy_edit"),
                     headers=[("X-Drop", "1"), ("X-Drop", "2"), ("X-Keep", "yes")])
        self.assertEqual(r.header("X-Up"), "edited")
        headers = json.loads(r.body)["headers"]
        self.assertIn(["X-Edited", "request"], headers)
        self.assertIn(["X-Keep", "yes"], headers)
        self.assertNotIn("X-Drop", [n for n, _ in headers])
        self.assertIn(["X-Forwarded-Proto", "https"], headers)
        self.assert_once_each(r)

        r = self.ask("GET", self.via(self.up("/hop"), route="/proxy_edit"))
        self.assertEqual((r.status, r.body), (200, b"hop"))
        self.assertIsNone(r.header("X-End"))
        self.assertEqual(r.all("X-Up"), ["edited"])

    def test_hop_by_hop_headers_stay_on_their_hop(self):
        doc = self.echo(self.ask("GET", self.via(self.up()), headers=[
            ("Connection", "keep-alive, X-Mine"), ("X-Mine", "hop only"),
            ("Keep-Alive", "timeout=9"), ("Proxy-Connection", "keep-alive"), ("TE", "trailers"),
            ("Trailer", "X-T"), ("Upgrade", "websocket"), ("X-Stays", "yes")]))
        names = [n.lower() for n, _ in doc["headers"]]
        for hop in HOP_BY_HOP + ["X-Mine"]:
            if hop == "Connection":
                # Only the client task's own, for the upstream connection.
                self.assertEqual([v for n, v in doc["headers"] if n == "Connection"],
                                 ["Keep-Alive"])
            else:
                self.assertNotIn(hop.lower(), names)
        self.assertIn(["X-Stays", "yes"], doc["headers"])

        r = self.ask("GET", self.via(self.up("/hop")))
        self.assertEqual((r.status, r.body), (200, b"hop"))
        for hop in ["Keep-Alive", "Proxy-Connection", "Upgrade", "Trailer", "X-Up-Hop"]:
            self.assertIsNone(r.header(hop), hop)
        self.assertEqual(r.all("Connection"), ["Keep-Alive"])
        self.assertEqual(r.header("X-End"), "end")
        self.assert_once_each(r)

    # ---- what comes back ---------------------------------------------------

    def test_status_headers_and_body_relayed(self):
        r = self.ask("GET", self.via(self.up("/status?code=418")))
        self.assertEqual((r.status, r.reason, r.body), (418, "Up Reason", b"status body"))
        self.assertEqual(r.header("X-Up"), "status")
        self.assertEqual(r.header("Content-Type"), "text/x-up")
        self.assertEqual(r.header("Date"), UP_DATE)
        # Relayed as it comes, with the length upstream gave.
        self.assertIsNone(r.header("Transfer-Encoding"))
        self.assertEqual(r.header("Content-Length"), str(len(b"status body")))
        # What the handler set is gone; the upstream's cookie stays.
        self.assertIsNone(r.header("X-Handler"))
        self.assertEqual(r.all("Set-Cookie"), ["up=1"])
        self.assert_once_each(r)

        # A length body streamed (larger than the stream's queue) keeps its
        # length to either version, and the client's connection serves the
        # next request.
        n = 3 * MiB + 5
        for version, headers in [("HTTP/1.1", []), ("HTTP/1.0", [("Connection", "keep-alive")])]:
            with self.subTest(version=version):
                c = Conn(self.port, timeout=30)
                try:
                    for target, body in [("/big?n=%d" % n, pattern(n, 7)),
                                         ("/status?code=200", b"status body")]:
                        r = c.request("GET", self.via(self.up(target)), headers=headers,
                                      version=version)
                        self.assertEqual(r.status, 200)
                        self.assertIsNone(r.header("Transfer-Encoding"))
                        self.assertEqual(r.header("Content-Length"), str(len(body)))
                        self.assertEqual(r.header("Connection"), "Keep-Alive")
                        self.assertTrue(r.body == body)
                finally:
                    c.close()

        c = Conn(self.port, timeout=30)
        try:
            c.send(b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % self.via(self.up("/chunked")).encode())
            r = c.read_reply()
        finally:
            c.close()
        self.assertEqual(r.header("Transfer-Encoding"), "chunked")
        self.assertIsNone(r.header("Content-Length"))
        self.assertEqual(r.body, b"first;" + b"second;" * 100 + b"third")
        self.assert_once_each(r)

        r = self.ask("HEAD", self.via(self.up("/head")))
        self.assertEqual((r.status, r.header("Content-Length")), (200, "12345"))

    def read_cut(self, c, length):
        """The rest of a relayed reply whose body the proxy cut: its head
        (a 200 with the upstream's length, or chunked when it had none) and
        the body's data up to the close, which must come short of the
        length, or without the last chunk."""
        r = read_head(c)
        self.assertEqual(r.status, 200)
        self.assertTrue(c.closed_by_peer(timeout=20))
        if length is not None:
            self.assertIsNone(r.header("Transfer-Encoding"))
            self.assertEqual(r.header("Content-Length"), length)
            self.assertLess(len(c.buf), int(length), "the cut body came whole")
            return c.buf
        self.assertEqual(r.header("Transfer-Encoding"), "chunked")
        data, rest = b"", c.buf
        while True:
            line, sep, after = rest.partition(b"\r\n")
            if not sep:
                break
            size = int(line.split(b";")[0], 16)
            self.assertNotEqual(size, 0, "the cut body ended like a whole one")
            if len(after) < size + 2:
                break
            data, rest = data + after[:size], after[size + 2:]
        return data

    def test_replies_cut_short(self):
        cuts = [("http", self.cut, cut) for cut in CUTS]
        cuts += [("https", self.tls_cut, cut) for cut in TLS_CUTS]
        for scheme, upstream, (path, data, _, cause) in cuts:
            with self.subTest(path=scheme + ":" + path):
                to = self.up(path, upstream.port, scheme)
                head, body = data.split(b"\r\n\r\n", 1) if b"\r\n\r\n" in data else (data, b"")
                length = re.search(rb"Content-Length: (\d+)", head)
                length = length[1].decode() if length else None
                c = Conn(self.port, timeout=60)
                try:
                    if cause == CUT:
                        c.send(b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % self.via(to).encode())
                        got = self.read_cut(c, length)
                        # What was relayed is what came: the data of the
                        # length body, the chunks' data of a chunked one.
                        if b"chunked" in head:
                            self.assertLessEqual(len(got), len(body))
                        else:
                            self.assertTrue(body.startswith(got))
                        continue
                    r = c.request("GET", self.via(to))
                    if cause is None:
                        # An HTTP/1.0 upstream's reply goes out as this
                        # server's own version.
                        self.assertEqual((r.version, r.status), ("HTTP/1.1", 200))
                        self.assertEqual(r.header("Content-Length"), length)
                        self.assertEqual(r.header("Transfer-Encoding"),
                                         None if length else "chunked")
                        self.assertEqual(r.header("Content-Type"),
                                         re.search(rb"Content-Type: ([^\r]*)", head)[1].decode())
                        self.assertTrue(r.body == body)
                    else:
                        self.assertEqual(self.errmsg(r), "Http Proxy Error : %s : Fetch failed. "
                                         "state = 1, error = 104 %s" % (to, cause))
                    # Well framed either way: the connection goes on.
                    self.assertEqual(self.echo(c.request("GET", self.via(self.up())))["path"],
                                     "/echo")
                finally:
                    c.close()

    def test_client_leaving_a_large_body_closes_the_upstream(self):
        c = Conn(self.port, timeout=30)
        try:
            c.send(b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n"
                   % self.via(self.up("/endless?who=leaver")).encode())
            r = read_head(c)
            self.assertEqual(r.status, 200)
            while len(c.buf) < MiB:
                c._fill()
        finally:
            c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            c.close()
        harness.wait_for(lambda: "/endless?who=leaver" in BROKEN, timeout=20,
                         what="the proxy closing the upstream's connection")
        # The proxy goes on serving.
        self.assertEqual(self.echo(self.ask("GET", self.via(self.up())))["path"], "/echo")

    def test_clients_that_close_get_connection_close(self):
        for version, headers in (("HTTP/1.1", [("Connection", "close")]), ("HTTP/1.0", [])):
            with self.subTest(version=version):
                c = Conn(self.port, timeout=30)
                try:
                    r = c.request("GET", self.via(self.up()), headers=headers, version=version)
                    self.assertEqual(r.status, 200)
                    self.assertEqual(r.all("Connection"), ["close"])
                    self.assertTrue(c.closed_by_peer())
                finally:
                    c.close()
        # A keep-alive client keeps its connection.
        c = Conn(self.port, timeout=30)
        try:
            for i in range(3):
                r = c.request("GET", self.via(self.up("/echo/%d" % i)))
                self.assertEqual(r.all("Connection"), ["Keep-Alive"])
                self.assertEqual(json.loads(r.body)["path"], "/echo/%d" % i)
        finally:
            c.close()

    def test_pipelined_requests_answered_in_order(self):
        # Each reply is written from the upstream reply's event; the next
        # request, already received, starts only after it, and the
        # connection stays in step. Twice: a fresh upstream connection,
        # then pooled ones.
        c = Conn(self.port, timeout=30)
        try:
            for burst in range(2):
                targets = ["/echo/p%d-%d" % (burst, i) for i in range(8)]
                c.send(b"".join(b"GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                                % self.via(self.up(t)).encode() for t in targets))
                got = [self.echo(c.read_reply())["path"] for _ in targets]
                self.assertEqual(got, targets)
        finally:
            c.close()

    def test_request_restored_for_later_tasks(self):
        r = self.ask("POST", self.via(self.up("/echo/seen?q=1"), route="/proxy_then"),
                     headers=[("X-Client", "me")], body=b"the body")
        doc = self.echo(r)
        self.assertEqual(doc["body"], "the body")
        self.assertEqual(r.header("X-Seen"), "POST|/echo/seen?q=1|me|the body")

    # ---- failures --------------------------------------------------------

    def test_fetch_failures_name_their_cause(self):
        down = "http://127.0.0.1:%d/x?y=1" % self.down
        silent = "http://127.0.0.1:%d/" % self.silent.getsockname()[1]
        # A label over 63 bytes: the local resolver refuses the name before
        # any query could leave the machine.
        unresolvable = "http://%s.invalid/" % ("a" * 64)
        started = time.monotonic()
        try:
            socket.getaddrinfo(unresolvable[7:-1].encode(), 80)
            dns = None
        except socket.gaierror as e:
            dns = "DNS failure (%s)" % e.strerror
            resolver_errno = e.errno
        if time.monotonic() - started > 0.5:
            dns = None
        untrusted = self.up("/echo", self.untrusted, "https")
        big = self.up("/big?n=5000")
        cut = self.up("/length-head-fin", self.cut.port)
        cases = [
            # target, query, state and error, cause (a pattern)
            (down, "", "1, error = 111", "connection refused"),
            (silent, "", "1, error = 110",
             "timed out sending the request or receiving the reply"),
            (unresolvable, "", "66, error = %d" % (resolver_errno if dns else 0),
             dns and re.escape(dns)),
            (untrusted, "", "65, error = 1",
             r"TLS verification failed \(self[- ]signed certificate\)"),
            (big, "&redirects=0&limit=4000", "1, error = 90",
             r"reply too large \(over 4000 bytes\)"),
            (cut, "", "1, error = 104",
             "truncated response: the peer closed the connection inside its header"),
            ("hTTp://127.0.0.1/", "", "67, error = 1002", r"bad URL \(URI Scheme Invalid\)"),
            (self.up("/status?code=302"), "&redirects=1", "67, error = 2001",
             "Http Bad Redirect Header"),
        ]
        for to, extra, numbers, cause in cases:
            with self.subTest(to=to):
                if cause is None:
                    self.skipTest("the resolver does not refuse %s locally" % to)
                r = self.ask("GET", self.via(to, extra=extra))
                self.assertRegex(self.errmsg(r), "^%s$" % (
                    re.escape("Http Proxy Error : %s : Fetch failed. state = %s " % (to, numbers))
                    + cause))
                # The handler's headers stay on a failure.
                self.assertEqual(r.header("X-Handler"), "handler")
                self.assertEqual(r.all("Set-Cookie"), ["handler=1"])
                self.assert_once_each(r)

        # Within the limit the same reply passes, byte for byte.
        r = self.ask("GET", self.via(self.up("/big?n=5000"), extra="&redirects=0&limit=8000"))
        self.assertEqual(r.body, pattern(5000, 7))

        # A target that does not parse: 400, nothing else.
        r = self.ask("GET", self.via("http://bad host/"))
        self.assertEqual((r.status, r.body), (400, b""))

    def test_trusted_tls_upstream(self):
        for host in ("127.0.0.1", "localhost"):
            with self.subTest(host=host):
                to = "https://%s:%d/echo/secure" % (host, self.tls)
                doc = self.echo(self.ask("GET", self.via(to)))
                self.assertEqual(doc["path"], "/echo/secure")

    def test_credentials_never_reach_the_client(self):
        secret = "s3cr3t-pw"
        to = "http://alice:%s@127.0.0.1:%d/x" % (secret, self.down)
        c = Conn(self.port, timeout=30)
        try:
            c.send(b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % self.via(to).encode())
            r = c.read_reply()
            raw = c.buf
        finally:
            c.close()
        self.assertEqual(self.errmsg(r), "Http Proxy Error : http://127.0.0.1:%d/x : Fetch "
                         "failed. state = 1, error = 111 connection refused" % self.down)
        self.assertNotIn(secret.encode(), r.body + raw)
        self.assertNotIn(b"alice", r.body)
        # Upstream gets them, as Basic authorization.
        doc = self.echo(self.ask("GET", self.via("http://alice:%s@127.0.0.1:%d/echo"
                                                 % (secret, self.plain))))
        self.assertIn(["Authorization", "Basic YWxpY2U6czNjcjN0LXB3"], doc["headers"])

    def test_reply_to_a_client_that_left(self):
        secret = "an0ther-pw"
        to = "http://bob:%s@127.0.0.1:%d/slow?ms=600" % (secret, self.plain)
        c = Conn(self.port, timeout=30)
        arrived = len(SLOW_ARRIVALS)
        c.send(b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n"
               % self.via(to, route="/proxy_watch", extra="&tag=left").encode())
        # Gone while the upstream works on the request.
        harness.wait_for(lambda: len(SLOW_ARRIVALS) > arrived, what="the upstream's request")
        # Gone with a reset, so that the server's write fails at once.
        c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        c.close()
        line = []

        def found():
            for l in self.server.stderr().decode("latin-1").splitlines():
                if l.startswith("[watch left]"):
                    line.append(l)
                    return True
            return False
        harness.wait_for(found, timeout=15, what="the watch line")
        self.assertRegex(line[0], r"^\[watch left\] state=(?!0 )\d+ status=503 errmsg=Http Proxy "
                         r"Error : http://127\.0\.0\.1:%d/slow\?ms=600 : Reply failed: .+, "
                         r"BodyLength: \d+$" % self.plain)
        self.assertNotIn(secret, self.server.stderr().decode("latin-1"))

    # ---- large bodies ----------------------------------------------------

    def test_two_hundred_megabytes_up_in_bounded_memory(self):
        n = 200 * MiB
        pid = self.server.proc.pid
        # Warm up: buffers and pools the server keeps anyway.
        self.ask("POST", self.via(self.up("/echo/warm")), body=pattern(4 * MiB, 3))
        baseline = harness.vm_rss_kib(pid)
        peak = baseline

        up = pattern(n, 2)
        c = Conn(self.port, timeout=120)
        try:
            head = (b"POST %s HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n"
                    % (self.via(self.up("/echo/up")).encode(), n))
            c.send(head)
            for off in range(0, n, MiB):
                c.send(up[off:off + MiB])
                peak = max(peak, harness.vm_rss_kib(pid))
            doc = self.echo(c.read_reply())
            peak = max(peak, harness.vm_rss_kib(pid))
        finally:
            c.close()
        self.assertEqual(doc["body_len"], n)
        self.assertEqual(doc["body_sha"], hashlib.sha256(up).hexdigest())
        # The body goes to the spool's file as it arrives and upstream from
        # it in pieces: a memory threshold (1 MiB) and a piece (64 KiB) in
        # memory, not the body; the bound leaves the allocator its slack.
        self.assertLess(peak - baseline, 32 * MiB // KiB,
                        "VmRSS grew from %d to %d KiB" % (baseline, peak))

    # ---- uploads streamed through a streaming route ------------------------

    def stream_via(self, tag, extra=""):
        return self.via(self.up("/sink?tag=%s%s" % (tag, extra)), route="/proxy_stream")

    def send_body(self, c, body, chunked):
        """Sends body on c as the head promised: chunked in 64 KiB chunks
        and the last one, or as it is."""
        if not chunked:
            c.send(body)
            return
        for off in range(0, len(body), 64 * KiB):
            piece = body[off:off + 64 * KiB]
            c.send(b"%x\r\n%s\r\n" % (len(piece), piece))

    def upload_head(self, target, n, chunked):
        framing = (b"Transfer-Encoding: chunked" if chunked
                   else b"Content-Length: %d" % n)
        return b"POST %s HTTP/1.1\r\nHost: x\r\n%s\r\n\r\n" % (target.encode(), framing)

    def test_streamed_upload_reaches_upstream_while_it_arrives(self):
        n = 3 * MiB
        body = pattern(n, 11)
        for chunked in (False, True):
            with self.subTest(chunked=chunked):
                tag = "arrives-%d" % chunked
                c = Conn(self.port, timeout=30)
                try:
                    c.send(self.upload_head(self.stream_via(tag), n, chunked))
                    self.send_body(c, body[:n // 2], chunked)
                    # The upstream reads the first half before the client
                    # has sent the second.
                    harness.wait_for(lambda: SINK_READ.get(tag, 0) > 0, timeout=10,
                                     what="the upstream's first bytes")
                    self.send_body(c, body[n // 2:], chunked)
                    if chunked:
                        c.send(b"0\r\n\r\n")
                    doc = self.echo(c.read_reply())
                    # The connection serves the next request.
                    self.assertEqual(self.echo(c.request("GET", self.via(self.up("/echo/next"))))
                                     ["path"], "/echo/next")
                finally:
                    c.close()
                self.assertEqual((doc["body_len"], doc["body_sha"], SINK_END[tag]),
                                 (n, hashlib.sha256(body).hexdigest(), "whole"))
                headers = {k.lower(): v for k, v in doc["headers"]}
                # A Content-Length goes up as the client sent it, else chunked.
                self.assertEqual((headers.get("content-length"), headers.get("transfer-encoding")),
                                 (None, "chunked") if chunked else (str(n), None))

    def test_streamed_two_hundred_megabytes_up_in_bounded_memory(self):
        n = 200 * MiB
        pid = self.server.proc.pid
        self.ask("POST", self.stream_via("warm"), body=pattern(4 * MiB, 3))
        baseline = harness.vm_rss_kib(pid)
        peak = baseline
        up = pattern(n, 12)
        c = Conn(self.port, timeout=120)
        try:
            c.send(self.upload_head(self.stream_via("big"), n, False))
            for off in range(0, n, MiB):
                c.send(up[off:off + MiB])
                peak = max(peak, harness.vm_rss_kib(pid))
            doc = self.echo(c.read_reply())
            peak = max(peak, harness.vm_rss_kib(pid))
        finally:
            c.close()
        self.assertEqual((doc["body_len"], doc["body_sha"]), (n, hashlib.sha256(up).hexdigest()))
        # A held piece (one read) and the client task's (64 KiB) in memory,
        # not the body; the bound leaves the allocator its slack.
        self.assertLess(peak - baseline, 32 * MiB // KiB,
                        "VmRSS grew from %d to %d KiB" % (baseline, peak))

    def test_streamed_upload_held_back_by_a_slow_upstream(self):
        n = 96 * MiB
        body = pattern(n, 13)
        pid = self.server.proc.pid
        self.ask("POST", self.stream_via("warm-slow"), body=pattern(MiB, 3))
        baseline = harness.vm_rss_kib(pid)
        peak = [baseline]
        sent = [0]
        c = Conn(self.port, timeout=60)

        def push():
            for off in range(0, n, 256 * KiB):
                c.send(body[off:off + 256 * KiB])
                sent[0] = off + 256 * KiB

        try:
            # The upstream reads 16 KiB per 10 ms for 3 s, then at once.
            c.send(self.upload_head(self.stream_via("slow", "&slow_ms=3000"), n, False))
            pusher = threading.Thread(target=push, daemon=True)
            pusher.start()
            deadline = time.monotonic() + 2.5
            while time.monotonic() < deadline:
                peak[0] = max(peak[0], harness.vm_rss_kib(pid))
                time.sleep(0.05)
            # The client is held back: what it got out is what the upstream
            # read plus the sockets' buffers on the way, far below the body.
            in_flight = sent[0] - SINK_READ.get("slow", 0)
            doc = self.echo(c.read_reply())
            pusher.join(30)
        finally:
            c.close()
        self.assertEqual((doc["body_len"], doc["body_sha"]), (n, hashlib.sha256(body).hexdigest()))
        self.assertLess(in_flight, 32 * MiB, "sent %d, upstream read %d" % (sent[0], in_flight))
        self.assertLess(peak[0] - baseline, 16 * MiB // KiB,
                        "VmRSS grew from %d to %d KiB" % (baseline, peak[0]))

    def test_streamed_upload_client_leaves(self):
        n = 16 * MiB
        for chunked in (False, True):
            with self.subTest(chunked=chunked):
                tag = "leaves-%d" % chunked
                c = Conn(self.port, timeout=30)
                try:
                    c.send(self.upload_head(self.stream_via(tag), n, chunked))
                    self.send_body(c, pattern(MiB, 14), chunked)
                    harness.wait_for(lambda: SINK_READ.get(tag, 0) > 0, timeout=10,
                                     what="the upstream's first bytes")
                finally:
                    c.close()
                # The upstream sees a cut body, never one that looks whole.
                harness.wait_for(lambda: tag in SINK_END, timeout=15, what="the upstream's end")
                self.assertEqual(SINK_END[tag], "cut")
                self.assertLessEqual(SINK_READ[tag], MiB)
        # And the server goes on.
        self.assertEqual(self.echo(self.ask("GET", self.via(self.up("/echo/after"))))["path"],
                         "/echo/after")

    def test_streamed_upload_answered_early(self):
        # The upstream answers 413 before the body and closes: the client
        # gets that reply or a 503 and is stopped after a few MiB, not
        # after sending all of it.
        n = 256 * MiB
        c = Conn(self.port, timeout=20)
        sent = 0
        status = None
        try:
            c.send(self.upload_head(self.via(self.up("/reject"), route="/proxy_stream"), n,
                                    False))
            block = pattern(256 * KiB, 15)
            try:
                while sent < n:
                    c.send(block)
                    sent += len(block)
            except OSError:
                pass  # the server stopped reading after its reply
            try:
                status = c.read_reply().status
            except (OSError, ConnectionError):
                pass  # a reset may take the reply with it
        finally:
            c.close()
        self.assertLess(sent, 64 * MiB)
        self.assertIn(status, (None, 413, 503))
        self.assertEqual(self.echo(self.ask("GET", self.via(self.up("/echo/after"))))["path"],
                         "/echo/after")

    def test_two_hundred_megabytes_down_in_bounded_memory(self):
        n = 200 * MiB
        pid = self.server.proc.pid
        # Warm up: buffers and pools the server keeps anyway.
        self.assertEqual(len(self.ask("GET", self.via(self.up("/big?n=%d" % MiB))).body), MiB)
        baseline = harness.vm_rss_kib(pid)
        peak = [baseline]
        digest = hashlib.sha256()
        got = [0]

        def take(data):
            digest.update(data)
            got[0] += len(data)
            peak[0] = max(peak[0], harness.vm_rss_kib(pid))

        c = Conn(self.port, timeout=60)
        try:
            c.send(b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n"
                   % self.via(self.up("/big?n=%d" % n)).encode())
            r = read_head(c)
            self.assertEqual((r.status, r.header("Content-Length")), (200, str(n)))
            # A slow reader first, 64 KiB per 10 ms for a second: whatever
            # upstream sends meanwhile waits in the kernel, not in the proxy.
            complete = read_slowly(c, take, n, slow_s=1.0, deadline=time.monotonic() + 120)
        finally:
            c.close()
        self.assertTrue(complete)
        self.assertEqual(got[0], n)
        block = hashlib.sha256(b"proxy 7").digest() * 64
        expected = hashlib.sha256()
        for _ in range(n // len(block)):
            expected.update(block)
        self.assertEqual(digest.hexdigest(), expected.hexdigest())
        # A stream's queue (256 KiB) and a read's worth beside it per
        # request; the bound leaves the allocator its slack and is still a
        # sixth of the body.
        self.assertLess(peak[0] - baseline, 32 * MiB // KiB,
                        "VmRSS grew from %d to %d KiB" % (baseline, peak[0]))


def read_slowly(c, take, length, slow_s, deadline):
    """Reads the body of length bytes that follows on Conn c, passing each
    piece to take; for the first slow_s seconds 64 KiB at a time, 10 ms
    apart. True when the whole body came, False at a close before."""
    got = len(c.buf)
    if c.buf:
        take(c.buf)
    c.buf = b""
    slow_until = time.monotonic() + slow_s
    while got < length:
        now = time.monotonic()
        if now > deadline:
            raise AssertionError("the body took too long")
        if now < slow_until:
            time.sleep(0.01)
            chunk = c.sock.recv(64 * KiB)
        else:
            chunk = c.sock.recv(min(MiB, length - got))
        if not chunk:
            return False
        take(chunk)
        got += len(chunk)
    return True


if __name__ == "__main__":
    unittest.main(verbosity=2)
