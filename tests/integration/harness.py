"""Shared helpers of the end-to-end tests: start a server program, read
the ports it reports, talk to it over raw sockets, stop it through standard
input. Every wait has a deadline; all traffic stays on 127.0.0.1."""

import os
import re
import socket
import subprocess
import threading
import time

HOST = "127.0.0.1"


def wait_for(predicate, timeout=10.0, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.02)
    raise AssertionError("timed out after %.1f s waiting for %s" % (timeout, what))


def port_open(port):
    try:
        with socket.create_connection((HOST, port), timeout=0.5):
            return True
    except OSError:
        return False


def vm_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for pid %d" % pid)


def measured_memory_env():
    """The environment of a server whose resident size a test bounds. ASan
    keeps freed blocks in its quarantine (256 MiB by default), and glibc's
    malloc, once its mmap threshold has risen past a large block freed,
    serves the next ones from its heap, copies them as they grow and keeps
    what they leave: either way the resident size would count memory freed
    already. A small quarantine, and a fixed threshold under which every
    large block is a mapping of its own (grown in place, returned when
    freed), leave the server's own memory to be measured; each build
    ignores the other's variable."""
    asan = os.environ.get("ASAN_OPTIONS")
    return {"ASAN_OPTIONS": (asan + ":" if asan else "") + "quarantine_size_mb=1",
            "GLIBC_TUNABLES": "glibc.malloc.mmap_threshold=131072"}


class Server:
    """A server program with stdin held open and stderr collected. The
    program listens at ports of the system's choice and writes "port N" (or
    "listening on port N ...") to standard error for each once it listens;
    the constructor waits for listeners of those lines and keeps them in
    ports (the first in port).
    A program that listens on ports fixed beforehand (known) and reports
    nothing is waited for until they accept connections. env adds to the
    program's environment."""

    def __init__(self, argv, listeners=1, known=(), env=None):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE,
                                     stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE,
                                     env=dict(os.environ, **env) if env else None)
        self._err = bytearray()
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read_stderr, daemon=True)
        self._reader.start()
        try:
            reported = 0 if known else listeners
            wait_for(lambda: self.proc.poll() is not None or (
                len(self.reported_ports()) >= reported and all(map(port_open, known))),
                     what="the server's ports")
            if self.proc.poll() is not None:
                raise AssertionError("server exited early: %r" % self.stderr())
            self.ports = list(known) or self.reported_ports()[:reported]
            self.port = self.ports[0] if self.ports else None
        except Exception:
            self.kill()
            raise

    def reported_ports(self):
        """Every port reported so far, in order (a restart reports again)."""
        return [int(p) for p in re.findall(rb"^(?:listening on )?port (\d+)\b", self.stderr(),
                                               re.M)]

    def _read_stderr(self):
        while True:
            chunk = self.proc.stderr.read1(65536)
            if not chunk:
                return
            with self._lock:
                self._err += chunk

    def stderr(self):
        with self._lock:
            return bytes(self._err)

    def stop(self, how=b"q", timeout=20.0):
        """Ends serving with a character (or, for how=None, end of input)
        and returns the exit status."""
        if how is not None:
            self.proc.stdin.write(how)
            self.proc.stdin.flush()
        self.proc.stdin.close()
        try:
            return self.proc.wait(timeout)
        finally:
            self._reader.join(5)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)


class Reply:
    def __init__(self, status, reason, headers, body, version):
        self.status = status
        self.reason = reason
        self.headers = headers   # list of (name, value), wire order
        self.body = body
        self.version = version

    def header(self, name, default=None):
        for n, v in self.headers:
            if n.lower() == name.lower():
                return v
        return default

    def all(self, name):
        return [v for n, v in self.headers if n.lower() == name.lower()]


class Conn:
    """One client connection that reads replies framed by Content-Length or
    chunked coding (no close-delimited bodies)."""

    def __init__(self, port, timeout=10.0):
        self.sock = socket.create_connection((HOST, port), timeout=timeout)
        self.buf = b""

    def close(self):
        self.sock.close()

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise ConnectionError("connection closed by server")
        self.buf += chunk

    def _line(self):
        while b"\r\n" not in self.buf:
            self._fill()
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def _exact(self, n):
        # The pieces joined once: appending each to buf would copy a large
        # body over and over.
        if len(self.buf) < n:
            pieces, have = [self.buf], len(self.buf)
            while have < n:
                chunk = self.sock.recv(max(65536, min(n - have, 1 << 20)))
                if not chunk:
                    raise ConnectionError("connection closed by server")
                pieces.append(chunk)
                have += len(chunk)
            self.buf = b"".join(pieces)
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def read_reply(self, head_request=False):
        status_line = self._line().decode("latin-1")
        version, code, reason = (status_line.split(" ", 2) + [""])[:3]
        headers = []
        while True:
            line = self._line()
            if not line:
                break
            name, value = line.decode("latin-1").split(":", 1)
            headers.append((name, value.strip()))
        reply = Reply(int(code), reason, headers, b"", version)
        # A HEAD reply and a 304 carry no body, whatever Content-Length says.
        if head_request or reply.status == 304:
            return reply
        if (reply.header("Transfer-Encoding") or "").lower() == "chunked":
            body = b""
            while True:
                size = int(self._line().split(b";")[0], 16)
                if size == 0:
                    while self._line():
                        pass
                    break
                body += self._exact(size)
                self._exact(2)
            reply.body = body
        else:
            reply.body = self._exact(int(reply.header("Content-Length", "0")))
        return reply

    def request(self, method, target, headers=None, body=b"", version="HTTP/1.1",
                host="127.0.0.1"):
        lines = ["%s %s %s" % (method, target, version)]
        if host is not None:
            lines.append("Host: %s" % host)
        for name, value in (headers or []):
            lines.append("%s: %s" % (name, value))
        if body and not any(n.lower() in ("content-length", "transfer-encoding")
                            for n, _ in (headers or [])):
            lines.append("Content-Length: %d" % len(body))
        self.send(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body)
        return self.read_reply(head_request=(method == "HEAD"))

    def closed_by_peer(self, timeout=5.0):
        """True when the server closes the connection within timeout."""
        self.sock.settimeout(timeout)
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    return True
                self.buf += chunk
        except socket.timeout:
            return False
        except ConnectionResetError:
            return True


def get(port, target, **kw):
    c = Conn(port)
    try:
        return c.request("GET", target, **kw)
    finally:
        c.close()


def binary_arg(index, name):
    import sys
    if len(sys.argv) <= index:
        raise SystemExit("usage: %s needs %s" % (sys.argv[0], name))
    path = sys.argv.pop(index)
    if not os.access(path, os.X_OK):
        raise SystemExit("%s is not executable: %s" % (name, path))
    return path


class Stream:
    """A raw client of one open-ended reply (a push stream): the request
    goes out at once; reads take what comes, each with a deadline."""

    def __init__(self, port, target, headers=(), version="HTTP/1.1", rcvbuf=None):
        self.sock = socket.socket()
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(10)
        self.sock.connect((HOST, port))
        lines = ["GET %s %s" % (target, version), "Host: 127.0.0.1"] + list(headers)
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        self.buf = b""

    def _fill(self, timeout=10):
        self.sock.settimeout(timeout)
        chunk = self.sock.recv(1 << 20)
        if not chunk:
            raise ConnectionError("closed after %d bytes" % len(self.buf))
        self.buf += chunk

    def read_exact(self, n):
        while len(self.buf) < n:
            self._fill()
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def read_until(self, mark):
        while mark not in self.buf:
            self._fill()
        data, self.buf = self.buf.split(mark, 1)
        return data

    def read_head(self):
        return self.read_until(b"\r\n\r\n") + b"\r\n\r\n"

    def read_chunk(self):
        line = self.read_until(b"\r\n")
        size = int(line, 16)
        data = self.read_exact(size + 2)
        assert data.endswith(b"\r\n"), data[-10:]
        return line, data[:-2]

    def nothing_within(self, seconds):
        self.sock.settimeout(seconds)
        try:
            data = self.sock.recv(65536)
            self.buf += data
            return False
        except socket.timeout:
            return True

    def closed_within(self, seconds):
        """True when the server closes the connection within seconds; what
        came before the close stays in buf."""
        deadline = time.monotonic() + seconds
        try:
            while time.monotonic() < deadline:
                self.sock.settimeout(max(0.01, deadline - time.monotonic()))
                data = self.sock.recv(65536)
                if not data:
                    return True
                self.buf += data
        except socket.timeout:
            return False
        except ConnectionResetError:
            return True
        return False

    def close(self):
        self.sock.close()
