"""Static directories and files end to end, through static_test_server:
what HttpServer::Static mounts, what its routes answer (whole files, byte
ranges, validators and conditional requests), and that no request target
reaches a file outside the published directory except through a symbolic
link inside it.

Usage: static_test.py STATIC_TEST_SERVER [unittest args]"""

import email.utils
import os
import shutil
import subprocess
import tempfile
import unittest
import urllib.parse

import harness
from harness import Conn, Server

BINARY = harness.binary_arg(1, "STATIC_TEST_SERVER")

# Modification times the tests set, to the nanosecond.
MTIME_NS = 784111777 * 10**9 + 123456789           # Sun, 06 Nov 1994 08:49:37 GMT
MTIME_DATE = "Sun, 06 Nov 1994 08:49:37 GMT"
SECRET = b"SECRET-7f3a91c2-never-served"

NOT_FOUND = b'{"errmsg":"404 Not Found"}'


def http_date(seconds):
    return email.utils.formatdate(seconds, usegmt=True)


class Static(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="morvel-static-")
        cls.root = os.path.join(cls.tmp, "www")
        cls.late_root = os.path.join(cls.tmp, "late")
        os.makedirs(os.path.join(cls.root, "css"))
        os.makedirs(os.path.join(cls.root, "a", "b", "c"))
        os.makedirs(os.path.join(cls.root, "sub"))
        os.makedirs(os.path.join(cls.root, "docs"))
        os.makedirs(os.path.join(cls.root, "types"))

        cls.files = {
            "hello.txt": b"0123456789",
            "index.html": b"<html><body>index</body></html>\n",
            "docs/index.html": b'<link rel="stylesheet" href="page.css">docs\n',
            "docs/page.css": b"p { margin: 0; }\n",
            "css/site.css": b"body { color: red; }\n",
            "a/b/c/deep.txt": b"deep down\n",
            "sub/inner.txt": b"inner\n",
            "empty.txt": b"",
            "noext": b"no suffix\n",
            # Longer than the framework keeps in memory: sent as a file region.
            "big.bin": bytes((i * 7 + i // 251) & 0xFF for i in range(200000)),
            # Names of unreserved bytes only, and names with dots that are
            # not the ".." segment.
            "A-z_0.9~x.txt": b"unreserved\n",
            "..hidden": b"dot dot prefix\n",
            "x..": b"dot dot suffix\n",
            # Names of bytes that travel escaped (see test_encoded_names).
            "a b.txt": b"blank\n",
            "100%.txt": b"percent\n",
            "a,b.txt": b"comma\n",
            "a%2Cb.txt": b"named by the encoded comma\n",
            "%2e%2e": b"a name of percent signs\n",
        }
        # One file per suffix the type table is checked for.
        cls.types = [
            ("a.js", "text/javascript"), ("a.mjs", "text/javascript"),
            ("a.wasm", "application/wasm"), ("a.svg", "image/svg+xml"),
            ("a.woff2", "font/woff2"), ("a.ttf", "font/ttf"), ("a.webp", "image/webp"),
            ("a.avif", "image/avif"), ("a.ico", "image/vnd.microsoft.icon"),
            ("a.mp3", "audio/mpeg"), ("a.mp4", "video/mp4"), ("a.webm", "video/webm"),
            ("a.pdf", "application/pdf"), ("a.json", "application/json"),
            ("LOUD.PNG", "image/png"), ("a.qqz", "application/octet-stream"),
            # Types the server set with ContentType::set_file_type: a new
            # suffix, and one the table had.
            ("a.qqdoc", "application/x-qq-doc"), ("a.md", "text/markdown; charset=utf-8"),
        ]
        for name, _ in cls.types:
            cls.files["types/" + name] = name.encode()
        for name, data in cls.files.items():
            cls.write(name, data)
        cls.write_bytes(os.path.join(cls.root.encode(), b"caf\xe9.txt"), b"latin-1\n")
        cls.write_bytes(os.path.join(cls.root.encode(), b"caf\xc3\xa9.txt"), b"utf-8\n")

        # Next to the root, never to be served; a symbolic link inside the
        # root to another file outside it, which is served.
        cls.write_bytes(os.path.join(cls.tmp, "secret.txt"), SECRET)
        cls.write_bytes(os.path.join(cls.tmp, "outside.txt"), b"outside, linked in\n")
        os.symlink(os.path.join(cls.tmp, "outside.txt"), os.path.join(cls.root, "link.txt"))
        os.symlink(cls.tmp, os.path.join(cls.root, "uplink"))

        # A file whose modification time is the epoch has no Last-Modified.
        cls.write("epoch.txt", b"epoch\n", mtime_ns=0)

        cls.single = os.path.join(cls.root, "hello.txt")
        cls.server = Server([BINARY, cls.root, cls.single, cls.late_root])
        cls.port = cls.server.port
        # Created once Static has looked: the late root must stay unpublished.
        os.makedirs(cls.late_root)
        cls.write_bytes(os.path.join(cls.late_root, "x.txt"), b"late\n")

    @classmethod
    def tearDownClass(cls):
        try:
            status = cls.server.stop()
            assert status == 0, (status, cls.server.stderr()[-2000:])
        finally:
            shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def write(cls, name, data, mtime_ns=MTIME_NS):
        cls.write_bytes(os.path.join(cls.root, name), data, mtime_ns)

    @staticmethod
    def write_bytes(path, data, mtime_ns=MTIME_NS):
        with open(path, "wb") as f:
            f.write(data)
        os.utime(path, ns=(mtime_ns, mtime_ns))

    def path(self, name):
        return os.path.join(self.root, name)

    def etag(self, name):
        st = os.stat(self.path(name))
        return '"%x-%x-%x"' % (st.st_ino, st.st_size, st.st_mtime_ns)

    def get(self, target, headers=None, method="GET"):
        c = Conn(self.port)
        try:
            return c.request(method, target, headers=headers)
        finally:
            c.close()

    def assert_whole(self, r, name, content_type):
        data = self.files[name]
        self.assertEqual(r.status, 200)
        self.assertEqual(r.body, data)
        self.assertEqual(r.header("Content-Length"), str(len(data)))
        self.assertEqual(r.header("Content-Type"), content_type)
        self.assertEqual(r.header("Content-Range"), "bytes 0-%d/%d" % (len(data) - 1, len(data)))
        self.assertEqual(r.header("Accept-Ranges"), "bytes")
        self.assertEqual(r.header("ETag"), self.etag(name))
        self.assertEqual(r.header("Last-Modified"), MTIME_DATE)

    # ---- what Static mounts --------------------------------------------

    def test_nested_directories(self):
        cases = [
            ("/static/hello.txt", "hello.txt", "text/plain"),
            ("/static/index.html", "index.html", "text/html"),
            ("/static/css/site.css", "css/site.css", "text/css"),
            ("/static/a/b/c/deep.txt", "a/b/c/deep.txt", "text/plain"),
            ("/static/noext", "noext", "application/octet-stream"),
            ("/static/big.bin", "big.bin", "application/octet-stream"),
            # Empty segments are dropped, "." names the directory itself.
            ("/static//a//b/c/deep.txt", "a/b/c/deep.txt", "text/plain"),
            ("/static/./sub/./inner.txt", "sub/inner.txt", "text/plain"),
            ("/single", "hello.txt", "text/plain"),
            ("http://127.0.0.1/static/css/site.css", "css/site.css", "text/css"),
        ]
        c = Conn(self.port)
        try:
            for target, name, content_type in cases:
                with self.subTest(target=target):
                    self.assert_whole(c.request("GET", target), name, content_type)
        finally:
            c.close()

    def test_directories_without_index_and_missing_files_are_not_found(self):
        for target in ["/static/sub", "/static/sub/", "/static/a/b", "/static/a/b/",
                       "/static/missing.txt", "/static/sub/missing", "/static/hello.txt/x",
                       "/static/uplink", "/static/uplink/"]:
            with self.subTest(target=target):
                r = self.get(target)
                self.assertEqual((r.status, r.body), (404, NOT_FOUND))
                self.assertIsNone(r.header("ETag"))

    def test_single_file_mount_is_that_path_only(self):
        r = self.get("/single/hello.txt")
        self.assertEqual((r.status, r.body), (404, b'{"errmsg":"Route Not Found : GET /single/hello.txt"}'))

    def test_file_created_after_static_is_served(self):
        self.write("sub/new.txt", b"created while serving\n")
        self.files["sub/new.txt"] = b"created while serving\n"
        self.assert_whole(self.get("/static/sub/new.txt"), "sub/new.txt", "text/plain")

    def test_root_created_after_static_is_not_published(self):
        self.assertIn(("[MORVEL] Error : %s dose not exists\n" % self.late_root).encode(),
                      self.server.stderr())
        self.assertTrue(os.path.isfile(os.path.join(self.late_root, "x.txt")))
        for target in ["/late/x.txt", "/late"]:
            with self.subTest(target=target):
                r = self.get(target)
                self.assertEqual(r.status, 404)
                self.assertEqual(r.body, b'{"errmsg":"Route Not Found : GET %s"}' % target.encode())

    def test_directory_index(self):
        # A directory's index.html answers for the path with its slash; the
        # path without it is sent there, query and all, so that the page's
        # relative links resolve below the directory. Location is relative
        # to the request's path; (Location, where it leads).
        cases = [
            ("/static/", 200, "index.html", None),
            ("/static/docs/", 200, "docs/index.html", None),
            ("/static//docs/", 200, "docs/index.html", None),
            ("/static", 301, None, ("./static/", "/static/")),
            ("/static/docs", 301, None, ("./docs/", "/static/docs/")),
            ("/static/docs?lang=en&x=1", 301, None,
             ("./docs/?lang=en&x=1", "/static/docs/?lang=en&x=1")),
            ("/static/.", 301, None, ("././", "/static/")),
            ("http://127.0.0.1/static/docs", 301, None, ("./docs/", "/static/docs/")),
        ]
        c = Conn(self.port)
        try:
            for target, status, name, location in cases:
                with self.subTest(target=target):
                    r = c.request("GET", target)
                    if name:
                        self.assert_whole(r, name, "text/html")
                    else:
                        self.assertEqual(r.status, status)
                        self.assertEqual(r.header("Location"), location[0])
                        resolved = urllib.parse.urlsplit(urllib.parse.urljoin(
                            "http://127.0.0.1" + urllib.parse.urlsplit(target).path,
                            location[0]))
                        self.assertEqual(resolved.path + ("?" + resolved.query
                                                          if resolved.query else ""),
                                         location[1])
                        self.assertEqual(r.body, b"")
                        self.assertIsNone(r.header("ETag"))
        finally:
            c.close()
        # The stylesheet the index names, where a browser looks for it.
        base = "http://127.0.0.1:%d" % self.port
        page = urllib.parse.urljoin(base + "/static/docs", self.get("/static/docs").header("Location"))
        css = urllib.parse.urlsplit(urllib.parse.urljoin(page, "page.css")).path
        self.assertEqual(css, "/static/docs/page.css")
        self.assert_whole(self.get(css), "docs/page.css", "text/css")
        if shutil.which("curl"):
            out = subprocess.run(["curl", "-sS", "-L", "--max-time", "10", base + "/static/docs"],
                                 capture_output=True, check=True).stdout
            self.assertEqual(out, self.files["docs/index.html"])

    def test_types_by_suffix(self):
        c = Conn(self.port)
        try:
            for name, content_type in self.types:
                with self.subTest(name=name):
                    self.assert_whole(c.request("GET", "/static/types/" + name),
                                      "types/" + name, content_type)
        finally:
            c.close()

    def test_head_answers_as_get_without_a_body(self):
        etag = self.etag("hello.txt")
        cases = [
            ("/both/hello.txt", []),
            ("/both/big.bin", []),
            ("/both/empty.txt", []),
            ("/both/hello.txt", [("Range", "bytes=2-4")]),
            ("/both/big.bin", [("Range", "bytes=100-")]),
            ("/both/hello.txt", [("Range", "bytes=50-")]),
            ("/both/hello.txt", [("If-None-Match", etag)]),
            ("/both/hello.txt", [("If-Modified-Since", MTIME_DATE)]),
            ("/both/hello.txt", [("If-Match", '"other"')]),
            ("/both/hello.txt", [("Range", "bytes=0-1"), ("If-Range", '"other"')]),
            ("/both/docs/", []),
            ("/both/docs", []),
            ("/both/missing.txt", []),
            ("/both/types/a.svg", []),
            # The static routes themselves: HEAD reaches their GET handler.
            ("/static/hello.txt", []),
            ("/static/hello.txt", [("Range", "bytes=2-4")]),
            ("/static/docs/", []),
            ("/static/docs", []),
            ("/single", []),
        ]
        for target, headers in cases:
            with self.subTest(target=target, headers=headers):
                c = Conn(self.port)
                try:
                    get = c.request("GET", target, headers=headers)
                    head = c.request("HEAD", target, headers=headers)
                    self.assertEqual((head.status, head.reason), (get.status, get.reason))
                    self.assertEqual(head.body, b"")
                    drop = {"date"}
                    self.assertEqual(
                        sorted((n.lower(), v) for n, v in head.headers if n.lower() not in drop),
                        sorted((n.lower(), v) for n, v in get.headers if n.lower() not in drop))
                    if get.status in (200, 206):
                        self.assertEqual(head.header("Content-Length"), str(len(get.body)))
                    # Had any body byte followed the HEAD reply, this one
                    # would not parse.
                    self.assert_whole(c.request("GET", "/static/hello.txt"), "hello.txt",
                                      "text/plain")
                finally:
                    c.close()

    def test_other_methods_are_not_allowed(self):
        for method in ["POST", "PUT", "DELETE"]:
            for target in ["/static/hello.txt", "/single"]:
                with self.subTest(method=method, target=target):
                    expected = ('{"errmsg":"Route Http Method not implement : %s %s"}'
                                % (method, target)).encode()
                    c = Conn(self.port)
                    try:
                        r = c.request(method, target)
                        self.assertEqual(r.status, 405)
                        self.assertEqual(r.header("Allow"), "GET, HEAD, OPTIONS")
                        self.assertEqual(r.header("Content-Length"), str(len(expected)))
                        self.assertEqual(r.header("Content-Type"), "application/json")
                        self.assertEqual(r.body, expected)
                        self.assertIsNone(r.header("ETag"))
                        # The connection goes on right after that reply.
                        self.assert_whole(c.request("GET", "/static/hello.txt"), "hello.txt",
                                          "text/plain")
                    finally:
                        c.close()

    def test_mount_replaces_the_route_it_lands_on(self):
        for target in ["/static/hello.txt", "/static/missing.txt"]:
            with self.subTest(target=target):
                r = self.get(target)
                self.assertNotIn(b"the route Static replaces", r.body)
        self.assertEqual(self.get("/static/hello.txt").body, self.files["hello.txt"])

    def test_encoded_names(self):
        # The remainder is the request path decoded once: a name is reached
        # by its bytes, raw or escaped (either case), and a '%' of the name
        # travels as "%25" (or as itself, when it starts no escape).
        cases = [
            (b"/static/A-z_0.9~x.txt", 200, b"unreserved\n"),
            (b"/static/%41-z_0.9%7Ex.txt", 200, b"unreserved\n"),
            (b"/static/..hidden", 200, b"dot dot prefix\n"),
            (b"/static/x..", 200, b"dot dot suffix\n"),
            (b"/static/a%20b.txt", 200, b"blank\n"),
            (b"/static/a+b.txt", 404, NOT_FOUND),
            (b"/static/100%.txt", 200, b"percent\n"),
            (b"/static/100%25.txt", 200, b"percent\n"),
            (b"/static/caf%E9.txt", 200, b"latin-1\n"),
            (b"/static/caf%C3%A9.txt", 200, b"utf-8\n"),
            (b"/static/caf%c3%a9.txt", 200, b"utf-8\n"),
            (b"/static/caf\xc3\xa9.txt", 200, b"utf-8\n"),
            (b"/static/caf\xe9.txt", 200, b"latin-1\n"),
            (b"/static/a,b.txt", 200, b"comma\n"),
            (b"/static/a%2Cb.txt", 200, b"comma\n"),
            (b"/static/a%252Cb.txt", 200, b"named by the encoded comma\n"),
            # Decoded once: "%252e%252e" is the name "%2e%2e", never "..".
            (b"/static/%252e%252e", 200, b"a name of percent signs\n"),
            (b"/static/sub%2Finner.txt", 200, b"inner\n"),
            (b"/static/sub%2finner.txt", 200, b"inner\n"),
        ]
        for target, status, body in cases:
            with self.subTest(target=target):
                c = Conn(self.port)
                try:
                    c.send(b"GET " + target + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                    r = c.read_reply()
                finally:
                    c.close()
                self.assertEqual((r.status, r.body), (status, body))

    def test_symbolic_link_inside_the_root_is_followed(self):
        r = self.get("/static/link.txt")
        self.assertEqual((r.status, r.body), (200, b"outside, linked in\n"))
        st = os.stat(os.path.join(self.tmp, "outside.txt"))
        self.assertEqual(r.header("ETag"),
                         '"%x-%x-%x"' % (st.st_ino, st.st_size, st.st_mtime_ns))
        # A link to a directory is followed as well.
        r = self.get("/static/uplink/outside.txt")
        self.assertEqual((r.status, r.body), (200, b"outside, linked in\n"))

    # ---- traversal --------------------------------------------------------

    def test_traversal_attempts_never_leave_the_root(self):
        # Through uplink (a link the root itself holds) the secret is
        # reachable: the attempts below are refused for what they are, not
        # because the file cannot be read.
        self.assertEqual(self.get("/static/uplink/secret.txt").body, SECRET)

        port = self.port
        cases = [
            # (target, status)
            (b"/static/../secret.txt", 404),
            (b"/static/..", 404),
            (b"/static/../", 404),
            (b"/static/..//secret.txt", 404),
            (b"/static//../secret.txt", 404),
            (b"/static/sub/../../secret.txt", 404),
            (b"/static/sub/..", 404),
            (b"/static/sub/../hello.txt", 404),
            (b"/static/./../secret.txt", 404),
            (b"/static/%2e%2e/secret.txt", 404),
            (b"/static/%2E%2E/secret.txt", 404),
            (b"/static/..%2fsecret.txt", 404),
            (b"/static/..%2Fsecret.txt", 404),
            (b"/static/%2e%2e%2fsecret.txt", 404),
            (b"/static/.%2e/secret.txt", 404),
            (b"/static/%2E./secret.txt", 404),
            (b"/static/sub%2F..%2F..%2Fsecret.txt", 404),
            (b"/static/sub/..%2F..%2Fsecret.txt", 404),
            (b"/static/%2e%2e%2F%2e%2e%2Fsecret.txt", 404),
            (b"/static/%252e%252e/secret.txt", 404),
            (b"/static/%252e%252e%252fsecret.txt", 404),
            (b"/static/hello.txt%00", 404),
            (b"/static/hello.txt%00.png", 404),
            (b"/static/....//secret.txt", 404),
            (b"/static/.../secret.txt", 404),
            (b"/static/..%00/secret.txt", 404),
            (b"/static/%00", 404),
            (b"/static/secret.txt%00", 404),
            (b"/static/..\\..\\secret.txt", 404),
            (b"/static/..%5c..%5csecret.txt", 404),
            (b"/static/%c0%ae%c0%ae/secret.txt", 404),
            (b"/static/..;/secret.txt", 404),
            (b"/static/../../../../../../../../etc/passwd", 404),
            (b"/static/sub/inner.txt/..", 404),
            (b"/static/..?x=1", 404),
            (b"/static/..#frag", 404),
            (b"/single/../secret.txt", 404),
            (b"http://127.0.0.1:%d/static/../secret.txt" % port, 404),
            (b"http://127.0.0.1/static/%2e%2e/secret.txt", 404),
            (b"http://127.0.0.1/static/sub/../../secret.txt", 404),
        ]
        for target, status in cases:
            with self.subTest(target=target):
                c = Conn(self.port)
                try:
                    c.send(b"GET " + target + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           b"Connection: close\r\n\r\n")
                    self.assertTrue(c.closed_by_peer(timeout=10))
                    wire = c.buf
                    r = c.read_reply()
                finally:
                    c.close()
                self.assertNotIn(SECRET, wire)
                self.assertNotIn(b"root:", wire)
                self.assertEqual(r.status, status)
                self.assertIsNone(r.header("ETag"))

    # ---- the plain reply ---------------------------------------------------

    def test_without_conditions_the_reply_is_send_files_plus_validators(self):
        def headers_of(target):
            r = self.get(target)
            return r, {n.lower(): v for n, v in r.headers if n.lower() != "date"}

        plain, plain_headers = headers_of("/plain")
        self.assertEqual(plain.status, 200)
        self.assertEqual(plain.body, self.files["hello.txt"])
        expected = dict(plain_headers)
        expected.update({"accept-ranges": "bytes", "etag": self.etag("hello.txt"),
                         "last-modified": MTIME_DATE})
        for target in ["/static/hello.txt", "/single"]:
            with self.subTest(target=target):
                r, headers = headers_of(target)
                self.assertEqual((r.status, r.reason), (plain.status, plain.reason))
                self.assertEqual(r.body, plain.body)
                self.assertEqual(headers, expected)
                self.assertEqual(len(r.headers), len(plain.headers) + 3)

    def test_empty_file(self):
        r = self.get("/static/empty.txt")
        self.assertEqual((r.status, r.body), (200, b""))
        self.assertEqual(r.header("Content-Length"), "0")
        self.assertEqual(r.header("Content-Type"), "text/plain")
        self.assertIsNone(r.header("Content-Range"))
        self.assertEqual(r.header("ETag"), self.etag("empty.txt"))
        self.assertEqual(r.header("Last-Modified"), MTIME_DATE)
        for value in ["bytes=0-", "bytes=0-0", "bytes=-1", "bytes=-0"]:
            with self.subTest(range=value):
                r = self.get("/static/empty.txt", [("Range", value)])
                self.assertEqual((r.status, r.body), (416, b""))
                self.assertEqual(r.header("Content-Range"), "bytes */0")

    def test_file_without_a_modification_date(self):
        r = self.get("/static/epoch.txt")
        self.assertEqual((r.status, r.body), (200, b"epoch\n"))
        self.assertIsNone(r.header("Last-Modified"))
        self.assertEqual(r.header("ETag"), self.etag("epoch.txt"))
        # Dates then validate nothing.
        for name in ["If-Modified-Since", "If-Unmodified-Since"]:
            with self.subTest(header=name):
                r = self.get("/static/epoch.txt", [(name, http_date(1))])
                self.assertEqual((r.status, r.body), (200, b"epoch\n"))
        r = self.get("/static/epoch.txt", [("Range", "bytes=0-1"),
                                           ("If-Range", "Thu, 01 Jan 1970 00:00:00 GMT")])
        self.assertEqual((r.status, r.body), (200, b"epoch\n"))

    # ---- ranges -----------------------------------------------------------

    def test_ranges(self):
        big = self.files["big.bin"]
        n = len(big)
        cases = [
            # (file, Range, status, body, Content-Range)
            ("hello.txt", "bytes=0-4", 206, b"01234", "bytes 0-4/10"),
            ("hello.txt", "bytes=3-", 206, b"3456789", "bytes 3-9/10"),
            ("hello.txt", "bytes=-3", 206, b"789", "bytes 7-9/10"),
            ("hello.txt", "bytes=9-9", 206, b"9", "bytes 9-9/10"),
            ("hello.txt", "bytes=0-0", 206, b"0", "bytes 0-0/10"),
            ("hello.txt", "bytes=4-100", 206, b"456789", "bytes 4-9/10"),
            ("hello.txt", "bytes=-100", 206, b"0123456789", "bytes 0-9/10"),
            ("hello.txt", "bytes=0-99999999999999999999999", 206, b"0123456789",
             "bytes 0-9/10"),
            ("hello.txt", "BYTES=2-3", 206, b"23", "bytes 2-3/10"),
            ("hello.txt", "bytes= 2-3 ,", 206, b"23", "bytes 2-3/10"),
            ("hello.txt", "bytes=10-", 416, b"", "bytes */10"),
            ("hello.txt", "bytes=10-20", 416, b"", "bytes */10"),
            ("hello.txt", "bytes=-0", 416, b"", "bytes */10"),
            ("hello.txt", "bytes=99999999999999999999999-", 416, b"", "bytes */10"),
            # ignored: the whole file
            ("hello.txt", "bytes=0-1,3-4", 200, b"0123456789", "bytes 0-9/10"),
            ("hello.txt", "bytes=5-3", 200, b"0123456789", "bytes 0-9/10"),
            ("hello.txt", "items=0-4", 200, b"0123456789", "bytes 0-9/10"),
            ("hello.txt", "bytes=0-4x", 200, b"0123456789", "bytes 0-9/10"),
            ("hello.txt", "bytes=a-b", 200, b"0123456789", "bytes 0-9/10"),
            ("hello.txt", "bytes", 200, b"0123456789", "bytes 0-9/10"),
            ("hello.txt", "", 200, b"0123456789", "bytes 0-9/10"),
            # a file sent as a region: ranges in its middle and at its end
            ("big.bin", "bytes=70000-70009", 206, big[70000:70010],
             "bytes 70000-70009/%d" % n),
            ("big.bin", "bytes=1000-", 206, big[1000:], "bytes 1000-%d/%d" % (n - 1, n)),
            ("big.bin", "bytes=-65537", 206, big[-65537:],
             "bytes %d-%d/%d" % (n - 65537, n - 1, n)),
            ("big.bin", "bytes=%d-" % n, 416, b"", "bytes */%d" % n),
        ]
        c = Conn(self.port)
        try:
            for name, value, status, body, content_range in cases:
                with self.subTest(name=name, range=value):
                    r = c.request("GET", "/static/" + name, [("Range", value)])
                    self.assertEqual(r.status, status)
                    self.assertEqual(r.body, body)
                    self.assertEqual(r.header("Content-Length"), str(len(body)))
                    self.assertEqual(r.header("Content-Range"), content_range)
                    if status == 416:
                        self.assertIsNone(r.header("ETag"))
                    else:
                        self.assertEqual(r.header("Accept-Ranges"), "bytes")
                        self.assertEqual(r.header("ETag"), self.etag(name))
                        self.assertEqual(r.header("Last-Modified"), MTIME_DATE)
        finally:
            c.close()

    def test_two_range_lines_are_ignored(self):
        r = self.get("/static/hello.txt", [("Range", "bytes=0-1"), ("Range", "bytes=2-3")])
        self.assertEqual((r.status, r.body), (200, b"0123456789"))

    def test_range_with_curl(self):
        if not shutil.which("curl"):
            self.skipTest("curl not installed")
        out = subprocess.run(["curl", "-sS", "--max-time", "10", "-r", "2-5", "-D", "-",
                              "http://127.0.0.1:%d/static/hello.txt" % self.port],
                             capture_output=True, check=True).stdout
        head, body = out.split(b"\r\n\r\n", 1)
        self.assertTrue(head.startswith(b"HTTP/1.1 206 Partial Content\r\n"), head)
        self.assertIn(b"\r\nContent-Range: bytes 2-5/10", head)
        self.assertEqual(body, b"2345")
        # And the whole of the large file, straight to disk.
        target = os.path.join(self.tmp, "download.bin")
        subprocess.run(["curl", "-sS", "--max-time", "20", "-o", target,
                        "http://127.0.0.1:%d/static/big.bin" % self.port], check=True)
        with open(target, "rb") as f:
            self.assertEqual(f.read(), self.files["big.bin"])
        os.remove(target)

    # ---- validators and conditional requests ------------------------------

    def test_not_modified(self):
        etag = self.etag("hello.txt")
        weak = "W/" + etag
        cases = [
            ("If-None-Match", etag),
            ("If-None-Match", weak),
            ("If-None-Match", "*"),
            ("If-None-Match", '"other", ' + etag),
            ("If-Modified-Since", MTIME_DATE),
            ("If-Modified-Since", http_date(MTIME_NS // 10**9 + 3600)),
            ("If-Modified-Since", "Sunday, 06-Nov-94 08:49:37 GMT"),
            ("If-Modified-Since", "Sun Nov  6 08:49:37 1994"),
        ]
        for name, value in cases:
            with self.subTest(header=name, value=value):
                c = Conn(self.port)
                try:
                    c.send(("GET /static/hello.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                            "%s: %s\r\n\r\n" % (name, value)).encode())
                    # A 304 describes the body it does not carry.
                    r = c.read_reply(head_request=True)
                    self.assertEqual(r.status, 304)
                    self.assertEqual(r.header("ETag"), etag)
                    self.assertEqual(r.header("Last-Modified"), MTIME_DATE)
                    self.assertEqual(r.header("Content-Type"), "text/plain")
                    self.assertEqual(r.all("Content-Length"), ["10"])
                    self.assertIsNone(r.header("Content-Range"))
                    # No body went out: the next reply starts right after
                    # the header block.
                    r = c.request("GET", "/static/hello.txt")
                    self.assertEqual((r.status, r.body), (200, b"0123456789"))
                finally:
                    c.close()

    def test_conditions_that_let_the_file_through(self):
        etag = self.etag("hello.txt")
        cases = [
            [("If-None-Match", '"other"')],
            [("If-None-Match", etag[:-2] + '"')],
            [("If-Modified-Since", http_date(MTIME_NS // 10**9 - 1))],
            [("If-Modified-Since", "not a date")],
            [("If-Modified-Since", MTIME_DATE + ", " + MTIME_DATE)],
            # If-None-Match present: If-Modified-Since is not looked at.
            [("If-None-Match", '"other"'), ("If-Modified-Since", MTIME_DATE)],
            [("If-Match", etag)],
            [("If-Match", "*")],
            [("If-Match", '"other", ' + etag)],
            [("If-Unmodified-Since", MTIME_DATE)],
            [("If-Unmodified-Since", http_date(MTIME_NS // 10**9 + 1))],
            [("If-Unmodified-Since", "garbage")],
            # If-Match present: If-Unmodified-Since is not looked at.
            [("If-Match", etag), ("If-Unmodified-Since", http_date(1000))],
        ]
        for headers in cases:
            with self.subTest(headers=headers):
                self.assert_whole(self.get("/static/hello.txt", headers), "hello.txt",
                                  "text/plain")

    def test_precondition_failed(self):
        etag = self.etag("hello.txt")
        cases = [
            [("If-Match", '"other"')],
            [("If-Match", "W/" + etag)],
            [("If-Match", etag.strip('"'))],
            [("If-Match", "")],
            [("If-Unmodified-Since", http_date(MTIME_NS // 10**9 - 1))],
            [("If-Unmodified-Since", "Sat, 05 Nov 1994 23:59:59 GMT")],
            # 412 comes before 304 and before any range.
            [("If-Match", '"other"'), ("If-None-Match", etag)],
            [("If-Match", '"other"'), ("Range", "bytes=0-1")],
            [("If-Unmodified-Since", http_date(1000)), ("If-Modified-Since", MTIME_DATE)],
        ]
        for headers in cases:
            with self.subTest(headers=headers):
                r = self.get("/static/hello.txt", headers)
                self.assertEqual((r.status, r.body), (412, b""))
                self.assertEqual(r.header("Content-Length"), "0")
                self.assertIsNone(r.header("ETag"))
                self.assertIsNone(r.header("Content-Range"))

    def test_if_range(self):
        etag = self.etag("hello.txt")
        cases = [
            # (If-Range, status, body)
            (etag, 206, b"234"),
            (MTIME_DATE, 206, b"234"),
            ('"other"', 200, b"0123456789"),
            ("W/" + etag, 200, b"0123456789"),
            (http_date(MTIME_NS // 10**9 + 1), 200, b"0123456789"),
            (http_date(MTIME_NS // 10**9 - 1), 200, b"0123456789"),
            ("not a validator", 200, b"0123456789"),
        ]
        for value, status, body in cases:
            with self.subTest(if_range=value):
                r = self.get("/static/hello.txt", [("Range", "bytes=2-4"), ("If-Range", value)])
                self.assertEqual((r.status, r.body), (status, body))
                self.assertEqual(r.header("Content-Range"),
                                 "bytes 2-4/10" if status == 206 else "bytes 0-9/10")
                self.assertEqual(r.header("ETag"), etag)
        # A mismatch also hides what would be a 416: the file goes out whole.
        r = self.get("/static/hello.txt", [("Range", "bytes=50-"), ("If-Range", '"other"')])
        self.assertEqual((r.status, r.body), (200, b"0123456789"))
        # Without Range, If-Range does nothing.
        self.assert_whole(self.get("/static/hello.txt", [("If-Range", '"other"')]), "hello.txt",
                          "text/plain")

    def test_validators_follow_the_file(self):
        self.write("sub/changing.txt", b"first")
        before = self.get("/static/sub/changing.txt")
        self.assertEqual((before.status, before.body), (200, b"first"))
        self.assertEqual(before.header("ETag"), self.etag("sub/changing.txt"))
        # Same file, same size, written one nanosecond later: another version.
        self.write("sub/changing.txt", b"fifth", mtime_ns=MTIME_NS + 1)
        after = self.get("/static/sub/changing.txt", [("If-None-Match", before.header("ETag"))])
        self.assertEqual((after.status, after.body), (200, b"fifth"))
        self.assertNotEqual(after.header("ETag"), before.header("ETag"))
        self.assertEqual(after.header("ETag"), self.etag("sub/changing.txt"))


if __name__ == "__main__":
    unittest.main()
