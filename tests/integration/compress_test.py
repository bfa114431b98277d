"""Compression end to end, through compress_test_server: the negotiation of
Accept-Encoding (q-values, "*", identity, q=0, the server's order on ties,
garbage), what is eligible (size, type, status, a Content-Encoding of the
handler's), Vary on coded and identity replies, HEAD against GET, policies
carried by blueprints, and set_compress's Vary and body made of members.
Then static files: precompressed siblings (fresh and older than the file),
files coded on the fly, too large or not compressible, per-coding entity
tags and 304s, ranges, HEAD against GET. Bodies are decoded with Python's gzip and the brotli and zstandard modules,
or the brotli and zstd tools when those modules are missing.

Usage: compress_test.py COMPRESS_TEST_SERVER [unittest args]"""

import gzip
import os
import shutil
import subprocess
import tempfile
import unittest

import harness
from harness import Conn, Server

BINARY = harness.binary_arg(1, "COMPRESS_TEST_SERVER")


def text_of(n):
    """The server's text_of."""
    out, i = "", 0
    while len(out) < n:
        out += "line %d of the reply text\n" % i
        i += 1
    return out[:n].encode()


def decode(coding, data):
    if coding is None:
        return data
    if coding == "gzip":
        # Every member, as a decoder must read them.
        return gzip.decompress(data)
    try:
        if coding == "br":
            import brotli
            return brotli.decompress(data)
        import zstandard
        return zstandard.ZstdDecompressor().decompressobj().decompress(data)
    except ImportError:
        tool = ["brotli", "-d", "-c"] if coding == "br" else ["zstd", "-d", "-c", "-q"]
        return subprocess.run(tool, input=data, stdout=subprocess.PIPE, check=True,
                              timeout=10).stdout


ALL = "gzip, deflate, br, zstd"
BIG = "/text?n=4000"

# (server, path, Accept-Encoding (None: no header), status, coding (None:
#  identity), Vary, expected body before coding)
CASES = [
    # ---- negotiation over the default order br, zstd, gzip
    ("main", BIG, None, 200, None, "Accept-Encoding", text_of(4000)),
    ("main", BIG, "", 200, None, "Accept-Encoding", text_of(4000)),
    ("main", BIG, ALL, 200, "br", "Accept-Encoding", text_of(4000)),
    ("main", BIG, "gzip", 200, "gzip", "Accept-Encoding", text_of(4000)),
    ("main", BIG, "x-gzip", 200, "gzip", "Accept-Encoding", text_of(4000)),
    ("main", BIG, "zstd, gzip", 200, "zstd", "Accept-Encoding", text_of(4000)),
    ("main", BIG, "gzip;q=1, br;q=0.5", 200, "gzip", "Accept-Encoding", text_of(4000)),
    ("main", BIG, "gzip;q=0.5, br;q=0.5", 200, "br", "Accept-Encoding", text_of(4000)),
    ("main", BIG, "br;q=0, zstd;q=0, gzip", 200, "gzip", "Accept-Encoding", text_of(4000)),
    ("main", BIG, "*", 200, "br", "Accept-Encoding", text_of(4000)),
    ("main", BIG, "*;q=0.2, br;q=0", 200, "zstd", "Accept-Encoding", text_of(4000)),
    ("main", BIG, "*;q=0", 200, None, "Accept-Encoding", text_of(4000)),
    ("main", BIG, "gzip;q=0.4, identity;q=0.8", 200, None, "Accept-Encoding", text_of(4000)),
    ("main", BIG, "identity;q=0", 200, None, "Accept-Encoding", text_of(4000)),
    ("main", BIG, "identity;q=0, deflate", 200, None, "Accept-Encoding", text_of(4000)),
    ("main", BIG, "deflate, compress", 200, None, "Accept-Encoding", text_of(4000)),
    ("main", BIG, "br;q=high, gzip;q=0.1", 200, "gzip", "Accept-Encoding", text_of(4000)),
    ("main", BIG, ";;, ,q=1,\xe9", 200, None, "Accept-Encoding", text_of(4000)),
    # ---- the blueprint that prefers gzip breaks ties its way
    ("main", "/order/text?n=4000", ALL, 200, "gzip", "Accept-Encoding", text_of(4000)),
    ("main", "/order/text?n=4000", "br, zstd", 200, "zstd", "Accept-Encoding", text_of(4000)),
    ("main", "/order/text?n=4000", "gzip;q=0.9, br", 200, "br", "Accept-Encoding",
     text_of(4000)),
    # ---- eligibility: size, type, status, the handler's own coding
    ("main", "/text?n=1024", "gzip", 200, "gzip", "Accept-Encoding", text_of(1024)),
    ("main", "/text?n=1023", "gzip", 200, None, None, text_of(1023)),
    ("main", "/json?n=2000", "gzip", 200, "gzip", "Accept-Encoding",
     b'["' + text_of(2000) + b'"]'),
    ("main", "/png?n=4000", "gzip", 200, None, None, text_of(4000)),
    ("main", "/status?code=404&n=4000", "gzip", 404, "gzip", "Accept-Encoding",
     text_of(4000)),
    ("main", "/status?code=204&n=4000", "gzip", 204, None, None, b""),
    ("main", "/status?code=206&n=4000", "gzip", 206, None, None, text_of(4000)),
    ("main", "/status?code=304&n=4000", "gzip", 304, None, None, b""),
    ("main", "/coded", "br", 200, "br (the handler's)", None, text_of(2000)),
    # ---- Vary merged with the handler's
    ("main", "/vary?n=4000", "gzip", 200, "gzip", "Origin, Accept-Encoding", text_of(4000)),
    ("main", "/vary?n=10", "gzip", 200, None, "Origin", text_of(10)),
    # ---- blueprints: the innermost policy wins; no minimum there
    ("main", "/gz/small", ALL, 200, "gzip", "Accept-Encoding", b"small"),
    ("main", "/gz/inner/small", ALL, 200, "zstd", "Accept-Encoding", b"small"),
    ("main", "/gz/inner/small", "gzip", 200, None, "Accept-Encoding", b"small"),
    ("main", "/gz/plain/small", ALL, 200, "gzip", "Accept-Encoding", b"small"),
    # ---- a server without a policy; its blueprint's
    ("second", BIG, ALL, 200, None, None, text_of(4000)),
    ("second", "/bp" + BIG, ALL, 200, "br", "Accept-Encoding", text_of(4000)),
]


class Compression(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="morvel-compress-")
        cls.files = {
            "page.html": text_of(4000),
            "app.js": text_of(5000).replace(b"line", b"code"),
            "big.txt": text_of(2 << 20),
            "image.png": text_of(4000),
            "small.txt": text_of(100),
        }
        for name, data in cls.files.items():
            cls.write(name, data)
        # app.js.br is newer than app.js: served as it is. app.js.gz is
        # older (a stale copy, its bytes another text's): app.js is coded on
        # the fly instead.
        cls.sibling = gzip.compress(b"sibling bytes, not decoded by the test")
        cls.write("app.js.br", cls.sibling)
        cls.write("app.js.gz", gzip.compress(b"stale"))
        js = os.stat(os.path.join(cls.dir, "app.js"))
        os.utime(os.path.join(cls.dir, "app.js.br"), ns=(js.st_atime_ns, js.st_mtime_ns + 10**9))
        os.utime(os.path.join(cls.dir, "app.js.gz"), ns=(js.st_atime_ns, js.st_mtime_ns - 10**9))
        cls.server = Server([BINARY, cls.dir], listeners=2)
        cls.ports = dict(zip(("main", "second"), cls.server.ports))

    @classmethod
    def write(cls, name, data):
        with open(os.path.join(cls.dir, name), "wb") as f:
            f.write(data)

    @classmethod
    def tearDownClass(cls):
        status = cls.server.stop()
        shutil.rmtree(cls.dir)
        assert status == 0, (status, cls.server.stderr()[-2000:])

    def get(self, conn, path, accept, method="GET", bodiless=False, extra=()):
        headers = ([] if accept is None else [("Accept-Encoding", accept)]) + list(extra)
        if not bodiless:
            return conn.request(method, path, headers)
        lines = ["%s %s HTTP/1.1" % (method, path), "Host: 127.0.0.1"]
        lines += ["%s: %s" % h for h in headers]
        conn.send(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))
        return conn.read_reply(head_request=True)

    def test_case_table(self):
        # One connection per server: every reply keeps it usable.
        conns = {name: Conn(port) for name, port in self.ports.items()}
        try:
            for server, path, accept, status, coding, vary, body in CASES:
                with self.subTest(server=server, path=path, accept=accept):
                    # 204 and 304 replies have no body, whatever they say.
                    reply = self.get(conns[server], path, accept, bodiless=status in (204, 304))
                    self.assertEqual(reply.status, status)
                    own = coding and " " in coding
                    self.assertEqual(reply.header("Content-Encoding"),
                                     coding.split()[0] if coding else None)
                    self.assertEqual(reply.header("Vary"), vary)
                    self.assertLessEqual(len(reply.all("Vary")), 1)
                    if status not in (204, 304):
                        self.assertEqual(int(reply.header("Content-Length")), len(reply.body))
                    self.assertEqual(decode(None if own else coding, reply.body), body)
                    if coding and not own and len(body) >= 1024:
                        self.assertLess(len(reply.body), len(body) // 2)
        finally:
            for c in conns.values():
                c.close()

    def test_head_has_gets_coding_and_length(self):
        conn = Conn(self.ports["main"])
        try:
            for accept in (None, "gzip", "br", "zstd", ALL):
                with self.subTest(accept=accept):
                    got = self.get(conn, BIG, accept)
                    head = self.get(conn, BIG, accept, method="HEAD")
                    self.assertEqual(head.status, 200)
                    for name in ("Content-Encoding", "Content-Length", "Vary"):
                        self.assertEqual(head.header(name), got.header(name), name)
        finally:
            conn.close()

    def test_set_compress(self):
        conn = Conn(self.ports["main"])
        try:
            # Asked for or not, and whatever the policy would choose.
            for accept in (None, "br"):
                reply = self.get(conn, "/explicit", accept)
                self.assertEqual(reply.header("Content-Encoding"), "gzip")
                self.assertEqual(reply.header("Vary"), "Accept-Encoding")
                self.assertEqual(gzip.decompress(reply.body), text_of(2000))
            # The text before set_compress is the first member: the body
            # decodes whole.
            reply = self.get(conn, "/explicit/before", None)
            self.assertEqual(reply.header("Content-Encoding"), "gzip")
            self.assertEqual(gzip.decompress(reply.body), b"plain part; gzip part")
            self.assertEqual(reply.body[:2], b"\x1f\x8b")
        finally:
            conn.close()

    def test_static_files(self):
        # (file, Accept-Encoding, coding, Vary, body as sent: None for the
        #  file coded)
        cases = [
            ("page.html", None, None, "Accept-Encoding", self.files["page.html"]),
            ("page.html", "gzip", "gzip", "Accept-Encoding", None),
            ("page.html", ALL, "br", "Accept-Encoding", None),
            ("page.html", "zstd;q=1, br;q=0.5", "zstd", "Accept-Encoding", None),
            ("app.js", "br", "br", "Accept-Encoding", self.sibling),
            ("app.js", "gzip", "gzip", "Accept-Encoding", None),
            ("big.txt", "gzip", None, "Accept-Encoding", self.files["big.txt"]),
            ("image.png", "gzip", None, None, self.files["image.png"]),
            ("small.txt", "gzip", None, None, self.files["small.txt"]),
        ]
        conn = Conn(self.ports["main"])
        try:
            identity_tag = self.get(conn, "/files/page.html", None).header("ETag")
            js_type = self.get(conn, "/files/app.js", None).header("Content-Type")
            for prefix in ("/files/", "/both/"):
                for name, accept, coding, vary, sent in cases:
                    with self.subTest(path=prefix + name, accept=accept):
                        reply = self.get(conn, prefix + name, accept)
                        self.assertEqual(reply.status, 200)
                        self.assertEqual(reply.header("Content-Encoding"), coding)
                        self.assertEqual(reply.header("Vary"), vary)
                        if sent is None:
                            self.assertEqual(decode(coding, reply.body), self.files[name])
                        else:
                            self.assertEqual(reply.body, sent)
                        tag = reply.header("ETag")
                        if coding:
                            self.assertTrue(tag.endswith('-%s"' % coding), tag)
                        if name == "app.js":
                            self.assertEqual(reply.header("Content-Type"), js_type)
                        head = self.get(conn, "/both/" + name, accept, method="HEAD")
                        for h in ("Content-Encoding", "Content-Length", "ETag", "Vary"):
                            self.assertEqual(head.header(h), reply.header(h), h)
                        # The same representation is not modified; another
                        # coding's tag does not match.
                        again = self.get(conn, prefix + name, accept, bodiless=True,
                                         extra=[("If-None-Match", tag)])
                        self.assertEqual(again.status, 304)
                        self.assertEqual(again.header("ETag"), tag)
            other = self.get(conn, "/files/page.html", "gzip",
                             extra=[("If-None-Match", identity_tag)])
            self.assertEqual(other.status, 200)
            self.assertEqual(other.header("Content-Encoding"), "gzip")
            # Ranges are ranges of the file as it is.
            ranged = self.get(conn, "/files/page.html", "gzip", extra=[("Range", "bytes=0-9")])
            self.assertEqual(ranged.status, 206)
            self.assertIsNone(ranged.header("Content-Encoding"))
            self.assertEqual(ranged.header("Vary"), "Accept-Encoding")
            self.assertEqual(ranged.body, self.files["page.html"][:10])
        finally:
            conn.close()

    def test_configuration_mistakes_are_reported(self):
        err = self.server.stderr()
        self.assertIn(b'compression coding "lzma" is not br, zstd or gzip; left out', err)
        self.assertIn(b"gzip level 12 is not 1 to 9; left out", err)
        self.assertIn(b'compressible type "nonsense" is not type/subtype', err)


if __name__ == "__main__":
    unittest.main(verbosity=2)
