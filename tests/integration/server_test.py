"""The framework end to end on real sockets, through test_server: routing,
aspects, compute queues, blueprints, JSON and gzip replies, request bodies
in every decoded view, cookies, keep-alive, the access log and the default
route.

Usage: server_test.py TEST_SERVER [unittest args]"""

import gzip
import json
import re
import shutil
import subprocess
import time
import unittest
import zlib

import harness
from harness import Conn, Server

BINARY = harness.binary_arg(1, "TEST_SERVER")


class Framework(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server([BINARY], listeners=2)
        cls.port, cls.fallback_port = cls.server.ports

    @classmethod
    def tearDownClass(cls):
        status = cls.server.stop()
        assert status == 0, (status, cls.server.stderr()[-2000:])

    def request(self, method, target, **kw):
        c = Conn(self.port)
        try:
            return c.request(method, target, **kw)
        finally:
            c.close()

    def events(self):
        return self.request("GET", "/events").body.decode().splitlines()

    # ---- routing --------------------------------------------------------

    def test_any_and_method_table(self):
        cases = [
            ("GET", "/any", 200, b"get on any"),
            ("OPTIONS", "/any", 200, b"any OPTIONS"),
            ("DELETE", "/any", 200, b"any DELETE"),
            ("TRACE", "/any", 200, b"any TRACE"),
            ("patch", "/any", 200, b"any patch"),
        ]
        for method, target, status, body in cases:
            with self.subTest(method=method):
                r = self.request(method, target)
                self.assertEqual(r.status, status)
                self.assertEqual(r.body, body)

    def test_method_not_allowed_and_options(self):
        def not_implemented(method, target):
            return ('{"errmsg":"Route Http Method not implement : %s %s"}'
                    % (method, target)).encode()
        cases = [
            # (method, target, status, Allow or None, body)
            ("POST", "/", 405, "GET, HEAD, OPTIONS", not_implemented("POST", "/")),
            ("DELETE", "/api/v1/items/3", 405, "POST, OPTIONS",
             not_implemented("DELETE", "/api/v1/items/3")),
            ("PUT", "/head", 405, "HEAD, OPTIONS", not_implemented("PUT", "/head")),
            ("TRACE", "/todos/5", 405, "GET, HEAD, OPTIONS", not_implemented("TRACE", "/todos/5")),
            ("OPTIONS", "/", 204, "GET, HEAD, OPTIONS", b""),
            ("OPTIONS", "/status/200", 204, "GET, HEAD, OPTIONS", b""),
            ("OPTIONS", "/todos", 204, "GET, HEAD, POST, OPTIONS", b""),
            ("GET", "/no/such", 404, None, b'{"errmsg":"Route Not Found : GET /no/such"}'),
            ("OPTIONS", "/no/such", 404, None,
             b'{"errmsg":"Route Not Found : OPTIONS /no/such"}'),
        ]
        # One connection: each reply is framed exactly, 204s without a body.
        c = Conn(self.port)
        try:
            for method, target, status, allow, body in cases:
                with self.subTest(method=method, target=target):
                    r = c.request(method, target)
                    self.assertEqual(r.status, status)
                    self.assertEqual(r.header("Allow"), allow)
                    self.assertEqual(r.body, body)
                    if status == 405:
                        self.assertEqual(r.reason, "Method Not Allowed")
                    if status == 204:
                        self.assertIsNone(r.header("Content-Length"))
            self.assertEqual(c.request("GET", "/?name=next").body, b"Hello next !")
        finally:
            c.close()

    def test_head_is_get_without_the_body(self):
        # Targets with a GET (or ANY) handler and none for HEAD: the HEAD
        # reply is the GET's head.
        for target in ["/?name=head", "/json", "/user/7/files/a", "/api/v1/hello", "/todos",
                       "/todos/5", "/gzip?n=300"]:
            with self.subTest(target=target):
                c = Conn(self.port)
                try:
                    get = c.request("GET", target)
                    head = c.request("HEAD", target)
                    # The connection carries on right after the HEAD reply.
                    again = c.request("GET", target)
                finally:
                    c.close()
                self.assertEqual(head.status, get.status)
                self.assertEqual(head.header("Content-Length"), str(len(get.body)))
                drop = ("date",)
                self.assertEqual([h for h in head.headers if h[0].lower() not in drop],
                                 [h for h in get.headers if h[0].lower() not in drop])
                self.assertEqual(again.body, get.body)
        # An ANY handler takes HEAD, and sees it.
        r = self.request("HEAD", "/any-only")
        self.assertEqual((r.status, r.header("Content-Length")), (200, str(len("any HEAD"))))
        # A HEAD handler of its own wins over GET's.
        self.assertEqual(self.request("HEAD", "/head").header("Content-Length"),
                         str(len("not sent")))

    def test_head_in_the_access_log_and_aspects(self):
        c = Conn(self.port)
        local_port = c.sock.getsockname()[1]
        self.events()
        self.assertEqual(c.request("HEAD", "/traced").status, 200)
        c.close()
        pattern = (r"\[MORVEL\] [-\d]+ [:\d]+ \| 200 \| 127\.0\.0\.1 : %d \| HEAD \| \"/traced\"" %
                   local_port)

        harness.wait_for(lambda: re.search(pattern, self.server.stderr().decode()),
                         what="HEAD access log line")
        seen = self.events_until("B.after /traced")
        kinds = [e.split(" ")[0] for e in seen if " /traced " in e]
        self.assertEqual(kinds, ["A.before", "B.before", "handler", "A.after", "B.after"])

    def test_head_reply_has_no_body(self):
        c = Conn(self.port)
        r = c.request("HEAD", "/head")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.header("Content-Length"), str(len("not sent")))
        # The connection carries on with the next reply right away.
        self.assertEqual(c.request("GET", "/?name=next").body, b"Hello next !")
        c.close()

    def test_bodiless_replies_leave_the_connection_framed(self):
        not_implemented = b'{"errmsg":"Route Http Method not implement : HEAD /body"}'
        cases = [
            # (method, target, status, Content-Length or None, body or None
            #  for a reply that carries none)
            ("GET", "/status/204", 204, None, None),
            ("GET", "/status/304", 304, "11", None),
            ("HEAD", "/status/200", 200, "11", None),
            ("HEAD", "/status/204", 204, None, None),
            ("HEAD", "/head", 200, "8", None),
            # An error reply to HEAD goes out header-only.
            ("HEAD", "/body", 405, str(len(not_implemented)), None),
            ("GET", "/status/200", 200, "11", b"body of 200"),
        ]
        for method, target, status, length, body in cases:
            with self.subTest(method=method, target=target):
                c = Conn(self.port)
                try:
                    # A second request pipelined behind the first, which
                    # asks to close: everything the server sends is read,
                    # and the second reply must begin right where the
                    # first one ends.
                    c.send(("%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                            "GET /?name=next HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                            "Connection: close\r\n\r\n" % (method, target)).encode())
                    self.assertTrue(c.closed_by_peer(timeout=10))
                    first = c.read_reply(head_request=body is None)
                    self.assertEqual(first.status, status)
                    self.assertEqual(first.header("Content-Length"), length)
                    self.assertEqual(first.header("Connection"), "Keep-Alive")
                    if body is not None:
                        self.assertEqual(first.body, body)
                    second = c.read_reply()
                    self.assertEqual((second.status, second.body), (200, b"Hello next !"))
                    self.assertEqual(c.buf, b"")
                finally:
                    c.close()

    def test_parameters_and_wildcards(self):
        r = self.request("GET", "/user/7/files/a/b.txt")
        self.assertEqual(r.body, b"id=7 rest=a/b.txt full=/user/{id}/files/*")
        r = self.request("GET", "/user/%41/files/x%20y")
        self.assertEqual(r.body, b"id=A rest=x y full=/user/{id}/files/*")

    def test_path_decoding(self):
        def raw(text):
            # The bytes of text as the request line carries them (the
            # client writes its target as latin-1).
            return text.encode().decode("latin-1")
        cases = [
            # (target, body)
            ("/name/John%20Doe", "n=John Doe"),
            ("/name/caf%C3%A9", "n=café"),
            ("/name/caf%c3%a9", "n=café"),
            (raw("/name/café"), "n=café"),
            ("/name/a%2Fb", "n=a/b"),
            ("/name/a%2fb/", "n=a/b"),
            ("/name/a+b", "n=a+b"),
            ("/name/100%25", "n=100%"),
            ("/name/100%", "n=100%"),
            ("/name/%252e%252e", "n=%2e%2e"),
            ("/name/%7E%41", "n=~A"),
            ("/user/7/files/a%2Fb/c%20d", "id=7 rest=a/b/c d full=/user/{id}/files/*"),
            ("/user/%37/files/caf%C3%A9", "id=7 rest=café full=/user/{id}/files/*"),
            # Literal routes, written raw or escaped, take every spelling.
            (raw("/café"), "raw route"),
            ("/caf%C3%A9", "raw route"),
            ("/caf%c3%a9/", "raw route"),
            (raw("/naïve"), "escaped route"),
            ("/na%C3%AFve", "escaped route"),
            ("/na%c3%afve", "escaped route"),
            ("/~user", "tilde route"),
            ("/%7euser", "tilde route"),
            # The query stays raw.
            ("/?name=a%20b+c", "Hello a%20b+c !"),
        ]
        c = Conn(self.port)
        try:
            for target, body in cases:
                with self.subTest(target=target):
                    r = c.request("GET", target)
                    self.assertEqual((r.status, r.body.decode()), (200, body))
            # An escaped slash is no separator, nor is a real one a part of a
            # parameter.
            for target in ["/name/a/b", "/caf%C3%A9%2F", "/name%2Fx"]:
                with self.subTest(target=target):
                    self.assertEqual(c.request("GET", target).status, 404)
        finally:
            c.close()

    def test_nested_blueprint_routes_mounted_and_listed(self):
        cases = [
            ("GET", "/todos", b"", b"all todos"),
            ("GET", "/todos/", b"", b"all todos"),
            ("POST", "/todos", b"milk", b"created milk"),
            ("GET", "/todos/5", b"", b"todo 5"),
        ]
        for method, target, body, expected in cases:
            with self.subTest(method=method, target=target):
                r = self.request(method, target, body=body)
                self.assertEqual((r.status, r.body), (200, expected))
        listing = self.server.stderr().decode()
        for line in ["[MORVEL] GET\t/todos\n", "[MORVEL] POST\t/todos\n",
                     "[MORVEL] GET\t/todos/{id}\n", "[MORVEL] GET\t/api/v1/hello\n"]:
            self.assertIn(line, listing)

    def test_absolute_form_targets(self):
        cases = [
            # (target, Host line, status, body)
            ("http://other.example:81/uri?q=1", "127.0.0.1", 200,
             b"host=other.example port=81 path=/uri q=1"),
            ("HTTPS://Other/uri", "127.0.0.1", 200, b"host=Other port=- path=/uri q="),
            ("/uri?q=2", "127.0.0.1:%d" % self.port, 200,
             b"host=127.0.0.1 port=%d path=/uri q=2" % self.port),
            ("http://x/user/7/files/a/b.txt", "127.0.0.1", 200,
             b"id=7 rest=a/b.txt full=/user/{id}/files/*"),
            ("hTTp://x?name=Abs", "127.0.0.1", 200, b"Hello Abs !"),
            ("http://x/api/v1/hello", "127.0.0.1", 200, b"api /api/v1/hello"),
            ("http://x:8o/uri", "127.0.0.1", 400, b""),
            # A Host line is needed all the same; the 400 closes the
            # connection, so this comes last.
            ("http://x/uri", None, 400, b""),
        ]
        # One connection: each reply is framed exactly.
        c = Conn(self.port)
        try:
            for target, host, status, body in cases:
                with self.subTest(target=target, host=host):
                    r = c.request("GET", target, host=host)
                    self.assertEqual(r.status, status)
                    self.assertEqual(r.body, body)
        finally:
            c.close()

    @unittest.skipUnless(shutil.which("curl"), "curl not installed")
    def test_absolute_form_from_curl_through_proxy_option(self):
        # Talking to a proxy, curl sends the whole URL as the target.
        out = subprocess.run(["curl", "-sS", "--max-time", "10", "--noproxy", "",
                              "-x", "http://127.0.0.1:%d" % self.port,
                              "http://other.example:8080/uri?q=3"],
                             capture_output=True, check=True).stdout
        self.assertEqual(out, b"host=other.example port=8080 path=/uri q=3")

    def test_mounted_blueprint(self):
        self.assertEqual(self.request("GET", "/api/v1/hello").body, b"api /api/v1/hello")
        r = self.request("POST", "/api/v1/items/3", body=b"payload")
        self.assertEqual(r.body, b"item 3 payload")
        self.assertEqual(self.request("GET", "/api/v1").status, 404)

    def test_default_route_serves_unknown_paths(self):
        c = Conn(self.fallback_port)
        r = c.request("GET", "/nothing/here?q=1")
        self.assertEqual(r.body, b"fallback for /nothing/here q=1")
        r = c.request("POST", "/nothing", body=b"x")
        self.assertEqual(r.status, 405)
        self.assertEqual(r.header("Allow"), "GET, HEAD, OPTIONS")
        self.assertEqual(json.loads(r.body),
                         {"errmsg": "Route Http Method not implement : POST /nothing"})
        c.close()

    # ---- aspects and compute queues --------------------------------------

    def events_until(self, marker):
        """Event lines gathered from /events until one contains marker
        (the aspects' after runs just after the reply has been written)."""
        seen = []

        def found():
            seen.extend(self.events())
            return any(marker in e for e in seen)

        harness.wait_for(found, what=marker)
        return seen

    def wrapped_events(self, target, path):
        self.events()
        self.assertEqual(self.request("GET", target).status, 200)
        return [e for e in self.events_until("B.after " + path) if (" %s " % path) in e]

    def test_aspects_wrap_handler_in_order(self):
        mine = self.wrapped_events("/traced", "/traced")
        kinds = [e.split(" ")[0] for e in mine]
        self.assertEqual(kinds, ["A.before", "B.before", "handler", "A.after", "B.after"])
        self.assertTrue(mine[3].endswith(" 200"), mine)
        # An inline handler runs on the thread that ran the aspects' before.
        self.assertEqual(mine[0].split(" ")[2], mine[2].split(" ")[2])

    def test_compute_queue_handler(self):
        self.assertEqual(self.request("GET", "/compute?n=5").body, b"computed 5")
        # The aspects' after of that request runs once its reply is out, so
        # possibly after the client has read it: let it land before the
        # request whose events are checked.
        self.events_until("B.after /compute")
        mine = self.wrapped_events("/compute?n=6", "/compute")
        kinds = [e.split(" ")[0] for e in mine]
        self.assertEqual(kinds, ["A.before", "B.before", "handler", "A.after", "B.after"])
        # before on the thread that processed the request, the handler on a
        # compute thread.
        self.assertNotEqual(mine[0].split(" ")[2], mine[2].split(" ")[2])

    def test_series_handler_and_appended_task(self):
        self.assertEqual(self.request("GET", "/series").body, b"series then task")

    def test_unrouted_requests_get_no_aspects(self):
        self.events()
        self.assertEqual(self.request("GET", "/no/such/route").status, 404)
        self.assertEqual(self.request("POST", "/traced", body=b"x").status, 405)
        # A routed request afterwards: once its after has run, aspect calls
        # for the earlier ones would have shown up too.
        self.assertEqual(self.request("GET", "/traced").status, 200)
        seen = self.events_until("B.after /traced")
        self.assertEqual([e for e in seen if "/no/such" in e], [])
        self.assertEqual(len([e for e in seen if " /traced " in e]), 5, seen)

    # ---- replies ---------------------------------------------------------

    def test_json_reply(self):
        r = self.request("GET", "/json")
        self.assertEqual(r.header("Content-Type"), "application/json")
        self.assertEqual(r.body, '{"list":[1,2,3],"name":"中"}'.encode())
        r = self.request("GET", "/json-text?t=%5B1,2%5D")
        self.assertEqual(r.status, 503)
        self.assertEqual(json.loads(r.body), {"errmsg": "Invalid Json Syntax"})
        r = self.request("GET", "/json-text?t=[1,2]")
        self.assertEqual(r.body, b"[1,2]")

    def test_gzip_reply(self):
        r = self.request("GET", "/gzip?n=5000")
        self.assertEqual(r.header("Content-Encoding"), "gzip")
        self.assertLess(len(r.body), 5000)
        self.assertEqual(gzip.decompress(r.body), b"g" * 5000)
        r = self.request("GET", "/gzip?n=0")
        self.assertEqual(r.header("Content-Encoding"), "gzip")
        self.assertEqual(r.body, b"")

    @unittest.skipUnless(shutil.which("curl"), "curl not installed")
    def test_gzip_reply_with_curl(self):
        out = subprocess.run(["curl", "-sS", "--max-time", "10", "--compressed",
                              "http://127.0.0.1:%d/gzip?n=300" % self.port],
                             capture_output=True, check=True).stdout
        self.assertEqual(out, b"g" * 300)

    def test_cookies_both_ways(self):
        r = self.request("GET", "/cookies", headers=[("Cookie", "a=1; b=two")])
        self.assertEqual(r.body, b"a=1;b=two;")
        # A base64 value keeps its '=' padding.
        r = self.request("GET", "/cookies", headers=[("Cookie", "sid=YWJjZA==; t=x=y")])
        self.assertEqual(r.body, b"sid=YWJjZA==;t=x=y;")
        self.assertEqual(r.all("Set-Cookie"), ["first=1", "second=2; Path=/; HttpOnly"])
        self.assertEqual(self.request("GET", "/cookies").body, b"")

    # ---- request bodies ----------------------------------------------------

    def test_body_views_table(self):
        text = b"the quick brown fox " * 50
        packed = gzip.compress(text)
        chunked = b"".join(b"%x\r\n%s\r\n" % (len(p), p)
                           for p in (text[:7], text[7:300], text[300:])) + b"0\r\n\r\n"
        cases = [
            # (name, target, headers, wire body, expected reply body)
            ("plain", "/body", [], text, text),
            ("chunked", "/body", [("Transfer-Encoding", "chunked")], chunked, text),
            ("gzip", "/body", [("Content-Encoding", "gzip")], packed, text),
            ("zlib", "/body", [("Content-Encoding", "gzip")], zlib.compress(text), text),
            ("json", "/json-body", [("Content-Type", "application/json")],
             b'{"a": [1, "x"]}', b'{"a":[1,"x"]}\n{"a":[1,"x"]}'),
            ("json type in any case", "/json-body",
             [("Content-Type", "Application/JSON ; charset=utf-8")],
             b'{"a": 1}', b'{"a":1}\n{"a":1}'),
            ("json-seq is not json", "/json-body", [("Content-Type", "application/json-seq")],
             b'{"a": 1}', b"null\nnull"),
            ("bad json", "/json-body", [("Content-Type", "application/json")],
             b'{"a": ', b"\nnull"),
            ("json wrong type", "/json-body", [("Content-Type", "text/plain")],
             b'{"a": 1}', b"null\nnull"),
            ("urlencoded", "/form", [("Content-Type", "application/x-www-form-urlencoded")],
             b"name=John%20Doe&q=a+b&&q=2&=x", b"name=John%20Doe;q=a+b;"),
        ]
        for name, target, headers, body, expected in cases:
            with self.subTest(name):
                r = self.request("POST", target, headers=headers, body=body)
                self.assertEqual(r.status, 200)
                self.assertEqual(r.body, expected)
        # A body that is not data of its coding is refused as it arrives.
        r = self.request("POST", "/body", headers=[("Content-Encoding", "gzip")], body=b"not gzip")
        self.assertEqual(r.status, 400)

    def test_multipart_form(self):
        body = (b"--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n"
                b"--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"t.txt\"\r\n"
                b"Content-Type: text/plain\r\n\r\nhello\r\n--XyZ--\r\n")
        for ctype in ("multipart/form-data; boundary=XyZ",
                      'multipart/form-data; boundary="XyZ"',
                      "multipart/form-data; boundary=XyZ; charset=utf-8"):
            with self.subTest(ctype):
                r = self.request("POST", "/multipart", headers=[("Content-Type", ctype)],
                                 body=body)
                self.assertEqual(r.body, b"a||1\nf|t.txt|hello\n")

    @unittest.skipUnless(shutil.which("curl"), "curl not installed")
    def test_multipart_with_curl(self):
        out = subprocess.run(["curl", "-sS", "--max-time", "10", "-F", "name=Ann",
                              "-F", "doc=@-;filename=d.txt", "http://127.0.0.1:%d/multipart" % self.port],
                             input=b"file body", capture_output=True, check=True).stdout
        self.assertEqual(out, b"doc|d.txt|file body\nname||Ann\n")

    # ---- connections -------------------------------------------------------

    def test_handler_connection_close(self):
        c = Conn(self.port)
        r = c.request("GET", "/close")
        self.assertEqual(r.all("Connection"), ["close"])
        self.assertTrue(c.closed_by_peer())
        c.close()

    def test_keep_alive_header_table(self):
        cases = [
            # (Keep-Alive value, request index that gets "close" or None)
            ("timeout=5, max=100", None),
            ("max=2", 2),
            ("timeout=0", 0),
            ("max=abc", 0),
        ]
        for value, closing_at in cases:
            with self.subTest(value):
                c = Conn(self.port)
                for i in range(3):
                    r = c.request("GET", "/?name=%d" % i, headers=[("Keep-Alive", value)])
                    expected = "close" if closing_at == i else "Keep-Alive"
                    self.assertEqual(r.header("Connection"), expected)
                    if expected == "close":
                        self.assertTrue(c.closed_by_peer())
                        break
                c.close()

    def test_refused_heads(self):
        # Answered when the head is in, before any body or 100 Continue:
        # 400 with an empty body, then the connection closes. None of them
        # reaches the access log.
        host = "Host: 127.0.0.1:%d" % self.port
        cases = [
            # (name, header lines after the request line, body sent)
            ("two identical Host lines", [host, host], b""),
            ("Host lines differing in case", ["Host: a.example", "host: A.EXAMPLE"], b""),
            ("Host lines naming different hosts", ["Host: a.example", "X: 1", "host: b"], b""),
            ("no Host", ["X: 1"], b""),
            ("empty Host", ["Host:"], b""),
            ("no Host in HTTP/1.0", [], b""),
            ("no Host, body never sent", ["Content-Length: 5"], b""),
            ("no Host, 100-continue", ["Expect: 100-continue", "Content-Length: 5"], b""),
            ("no Host, body sent", ["Content-Length: 5"], b"hello"),
        ]
        log_ports = []
        for name, lines, body in cases:
            with self.subTest(name):
                c = Conn(self.port)
                log_ports.append(c.sock.getsockname()[1])
                try:
                    version = "HTTP/1.0" if "1.0" in name else "HTTP/1.1"
                    start = time.monotonic()
                    c.send(("POST /body %s\r\n" % version +
                            "".join(l + "\r\n" for l in lines) + "\r\n").encode() + body)
                    # The server's receive limit is far beyond this wait.
                    self.assertTrue(c.closed_by_peer(timeout=5.0))
                    self.assertLess(time.monotonic() - start, 5.0)
                    self.assertTrue(c.buf.startswith(b"HTTP/1.1 400 Bad Request\r\n"), c.buf)
                    r = c.read_reply()
                    self.assertEqual(r.body, b"")
                    self.assertEqual(r.header("Content-Length"), "0")
                    self.assertEqual(r.header("Connection"), "close")
                    self.assertEqual(c.buf, b"")
                finally:
                    c.close()
        # A normal request after them is served and logged; none of theirs is.
        c = Conn(self.port)
        try:
            self.assertEqual(c.request("GET", "/?name=after").body, b"Hello after !")
            served = c.sock.getsockname()[1]
        finally:
            c.close()
        harness.wait_for(lambda: (": %d |" % served).encode() in self.server.stderr(),
                         what="access log line of the served request")
        text = self.server.stderr().decode("utf-8", "replace")
        for port in log_ports:
            self.assertNotIn(": %d |" % port, text)

    # ---- access log ----------------------------------------------------------

    def test_access_log_lines(self):
        c = Conn(self.port)
        local_port = c.sock.getsockname()[1]
        c.request("GET", "/?name=log")
        c.request("GET", "/missing/log")
        c.request("GET", "/?name=nolog", host=None)
        c.close()
        pattern = (r"\[MORVEL\] \d{4}-\d\d-\d\d \d\d:\d\d:\d\d \| %s \| 127\.0\.0\.1 : %d "
                   r"\| GET \| \"%s\" \| -- \n")
        expect = [pattern % ("200", local_port, "/"),
                  pattern % ("404", local_port, "/missing/log")]

        def lines():
            text = self.server.stderr().decode("utf-8", "replace")
            return [l + "\n" for l in text.split("\n") if ": %d |" % local_port in l]

        harness.wait_for(lambda: len(lines()) >= 2, what="access log lines")
        got = lines()
        self.assertEqual(len(got), 2, got)
        for line, regex in zip(got, expect):
            self.assertRegex(line, "^" + regex + "$")


if __name__ == "__main__":
    unittest.main(verbosity=2)
