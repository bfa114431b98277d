"""CORS policies end to end, through cors_test_server: a table of origin x
method x route x credentials, each reply's status and its whole set of
Access-Control-* and Vary headers checked against the Fetch standard's CORS
protocol as the policies of the server configure it (see the server's
header comment); then a push stream's header block, and the configuration
message of an origin that is none.

Usage: cors_test.py CORS_TEST_SERVER [unittest args]"""

import socket
import unittest

import harness
from harness import HOST, Conn, Server

BINARY = harness.binary_arg(1, "CORS_TEST_SERVER")

APP = "https://app.example"
DEV = "http://dev.example:8080"
EVIL = "https://evil.example"
OTHER = "https://other.example"

SHORT = {
    "ao": "access-control-allow-origin",
    "ac": "access-control-allow-credentials",
    "am": "access-control-allow-methods",
    "ah": "access-control-allow-headers",
    "eh": "access-control-expose-headers",
    "ma": "access-control-max-age",
    "vary": "vary",
}


def hdrs(**kw):
    return {SHORT[k]: v for k, v in kw.items()}


LIST_METHODS = "GET, HEAD, POST, PUT, DELETE"
LIST_HEADERS = "X-Token, Content-Type"
# The list policy's preflight answer for an allowed origin.
LIST_PREFLIGHT = dict(am=LIST_METHODS, ah=LIST_HEADERS, ma="600", vary="Origin")
# Its reply headers for an allowed origin.
LIST_REPLY = dict(eh="X-Request-Id", vary="Origin")
NOT_FOUND = b'{"errmsg":"Route Not Found : %s"}'
# Allow of the routes a case's method is not registered on (the answers to
# preflights carry none).
ALLOW = {"/items": "GET, HEAD, OPTIONS", "/plain": "GET, HEAD, OPTIONS"}

# (server, method, path, Origin, Access-Control-Request-Method,
#  Access-Control-Request-Headers, status, CORS headers of the reply)
# None leaves a header out of the request.
CASES = [
    # ---- the server's list policy: its own routes, without credentials
    ("main", "GET", "/items", APP, None, None, 200,
     hdrs(ao=APP, eh="X-Request-Id", vary="Accept-Encoding, Origin")),
    ("main", "GET", "/items", DEV, None, None, 200,
     hdrs(ao=DEV, eh="X-Request-Id", vary="Accept-Encoding, Origin")),
    ("main", "GET", "/items", EVIL, None, None, 200, hdrs(vary="Accept-Encoding, Origin")),
    ("main", "GET", "/items", None, None, None, 200, hdrs(vary="Accept-Encoding, Origin")),
    ("main", "GET", "/items", "null", None, None, 200, hdrs(vary="Accept-Encoding, Origin")),
    ("main", "GET", "/items", APP + "/", None, None, 200, hdrs(vary="Accept-Encoding, Origin")),
    ("main", "PUT", "/items/5", APP, None, None, 200, hdrs(ao=APP, **LIST_REPLY)),
    # HEAD runs the GET handler: the same headers, the policy's among them.
    ("main", "HEAD", "/items", APP, None, None, 200,
     hdrs(ao=APP, eh="X-Request-Id", vary="Accept-Encoding, Origin")),
    # An OPTIONS request that is no preflight gets the route's methods
    # (Allow), with the reply headers of the policy.
    ("main", "OPTIONS", "/items", APP, None, None, 204, hdrs(ao=APP, **LIST_REPLY)),
    # Preflights: answered by the policy, whatever methods the route has.
    ("main", "OPTIONS", "/items/5", APP, "PUT", "x-token, content-type", 204,
     hdrs(ao=APP, **LIST_PREFLIGHT)),
    ("main", "OPTIONS", "/items", DEV, "DELETE", None, 204, hdrs(ao=DEV, **LIST_PREFLIGHT)),
    ("main", "OPTIONS", "/items", APP, "GET", "", 204, hdrs(ao=APP, **LIST_PREFLIGHT)),
    ("main", "OPTIONS", "/items", APP, "PATCH", None, 403, hdrs(vary="Origin")),
    # Methods are case-sensitive.
    ("main", "OPTIONS", "/items", APP, "put", None, 403, hdrs(vary="Origin")),
    ("main", "OPTIONS", "/items", APP, "PUT", "X-Token, X-Other", 403, hdrs(vary="Origin")),
    ("main", "OPTIONS", "/items", EVIL, "GET", None, 403, hdrs(vary="Origin")),
    ("main", "OPTIONS", "/items", "null", "GET", None, 403, hdrs(vary="Origin")),
    # A route that declares OPTIONS: preflights still go to the policy;
    # other OPTIONS requests reach the handler.
    ("main", "OPTIONS", "/opts", APP, "PUT", None, 204, hdrs(ao=APP, **LIST_PREFLIGHT)),
    ("main", "OPTIONS", "/opts", APP, None, None, 200, hdrs(ao=APP, **LIST_REPLY)),
    ("main", "OPTIONS", "/opts", None, "PUT", None, 200, hdrs(vary="Origin")),
    # Error replies: no route, a method the route lacks, a handler that
    # threw; a preflight for a path without a route is routed as usual.
    ("main", "GET", "/nothing", APP, None, None, 404, hdrs(ao=APP, **LIST_REPLY)),
    ("main", "GET", "/nothing", EVIL, None, None, 404, hdrs(vary="Origin")),
    ("main", "OPTIONS", "/nothing", APP, "PUT", None, 404, hdrs(ao=APP, **LIST_REPLY)),
    ("main", "POST", "/items", APP, None, None, 405, hdrs(ao=APP, **LIST_REPLY)),
    ("main", "GET", "/fail", APP, None, None, 500, hdrs(ao=APP, **LIST_REPLY)),
    ("main", "GET", "/fail", EVIL, None, None, 500, hdrs(vary="Origin")),
    # The policy decides: the handler's own header is replaced or dropped,
    # and so are a relayed upstream's; Vary keeps what the reply had.
    ("main", "GET", "/own", APP, None, None, 200, hdrs(ao=APP, **LIST_REPLY)),
    ("main", "GET", "/own", EVIL, None, None, 200, hdrs(vary="Origin")),
    ("main", "GET", "/proxied", APP, None, None, 200,
     hdrs(ao=APP, eh="X-Request-Id", vary="Accept-Encoding, Origin")),
    ("main", "GET", "/proxied", EVIL, None, None, 200, hdrs(vary="Accept-Encoding, Origin")),
    ("second", "GET", "/upstream", EVIL, None, None, 200, hdrs(ao="*", vary="Accept-Encoding")),

    # ---- blueprint /cred: any origin, credentials, any header
    ("main", "GET", "/cred/me", EVIL, None, None, 200, hdrs(ao=EVIL, ac="true", vary="Origin")),
    ("main", "PATCH", "/cred/me", APP, None, None, 200, hdrs(ao=APP, ac="true", vary="Origin")),
    ("main", "GET", "/cred/me", "null", None, None, 200, hdrs(vary="Origin")),
    ("main", "GET", "/cred/me", None, None, None, 200, hdrs(vary="Origin")),
    ("main", "OPTIONS", "/cred/me", EVIL, "PATCH", "X-A, x-b", 204,
     hdrs(ao=EVIL, ac="true", am="GET, HEAD, POST, PATCH", ah="X-A, x-b",
          vary="Origin, Access-Control-Request-Headers")),
    ("main", "OPTIONS", "/cred/me", APP, "PATCH", None, 204,
     hdrs(ao=APP, ac="true", am="GET, HEAD, POST, PATCH",
          vary="Origin, Access-Control-Request-Headers")),
    # The blueprint's policy, not the server's: PUT is not in it.
    ("main", "OPTIONS", "/cred/me", APP, "PUT", None, 403, hdrs(vary="Origin")),
    ("main", "OPTIONS", "/cred/me", APP, "PATCH", "a b", 403, hdrs(vary="Origin")),
    ("main", "OPTIONS", "/cred/me", "null", "GET", None, 403, hdrs(vary="Origin")),

    # ---- blueprint /open: any origin without credentials: "*", no Vary
    ("main", "GET", "/open/pub", EVIL, None, None, 200, hdrs(ao="*", eh="*")),
    ("main", "GET", "/open/pub", None, None, None, 200, hdrs(ao="*", eh="*")),
    ("main", "OPTIONS", "/open/pub", "null", "GET", None, 204,
     hdrs(ao="*", am="GET, HEAD, POST")),
    ("main", "OPTIONS", "/open/pub", EVIL, "GET", "X-Token", 403, hdrs()),
    # Mounted inside it: without a policy of its own, and with one.
    ("main", "GET", "/open/inner/x", EVIL, None, None, 200, hdrs(ao="*", eh="*")),
    ("main", "GET", "/open/own/x", EVIL, None, None, 200, hdrs(vary="Origin")),
    ("main", "GET", "/open/own/x", OTHER, None, None, 200, hdrs(ao=OTHER, vary="Origin")),

    # ---- a server without a policy of its own
    ("second", "GET", "/api/x", EVIL, None, None, 200, hdrs(ao="*", eh="*")),
    ("second", "GET", "/plain", EVIL, None, None, 200, hdrs()),
    ("second", "GET", "/nothing", EVIL, None, None, 404, hdrs()),
    # No policy answers the preflight: the route's methods, no CORS header.
    ("second", "OPTIONS", "/plain", EVIL, "GET", None, 204, hdrs()),
]


def cors_headers(reply):
    return {n.lower(): v for n, v in reply.headers
            if n.lower().startswith("access-control-") or n.lower() == "vary"}


class CorsPolicies(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server([BINARY], listeners=2)
        cls.ports = dict(zip(("main", "second"), cls.server.ports))

    @classmethod
    def tearDownClass(cls):
        status = cls.server.stop()
        assert status == 0, (status, cls.server.stderr()[-2000:])

    def test_case_table(self):
        # One connection per server: every reply keeps it usable.
        conns = {name: Conn(port) for name, port in self.ports.items()}
        try:
            for server, method, path, origin, acrm, acrh, status, expected in CASES:
                with self.subTest(server=server, method=method, path=path, origin=origin,
                                  acrm=acrm, acrh=acrh):
                    headers = [(name, value) for name, value in
                               (("Origin", origin), ("Access-Control-Request-Method", acrm),
                                ("Access-Control-Request-Headers", acrh))
                               if value is not None]
                    r = conns[server].request(method, path, headers=headers)
                    self.assertEqual(r.status, status)
                    self.assertEqual(cors_headers(r), expected)
                    if status == 204:
                        self.assertEqual(r.body, b"")
                        self.assertIsNone(r.header("Content-Length"))
                    elif status == 403:
                        self.assertTrue(r.body.startswith(b'{"errmsg":"CORS preflight refused'),
                                        r.body)
                    elif status == 404 and path == "/nothing":
                        self.assertEqual(r.body, NOT_FOUND % (method + " " + path).encode())
                    answered_by_route = status == 405 or (status == 204 and server == "second") \
                        or (status == 204 and acrm is None)
                    self.assertEqual(r.header("Allow"),
                                     ALLOW[path] if answered_by_route else None)
        finally:
            for c in conns.values():
                c.close()

    def test_push_stream_header_block_carries_the_headers(self):
        with socket.create_connection((HOST, self.ports["main"]), timeout=10) as s:
            s.sendall(("GET /stream?cond=cors HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: %s\r\n\r\n"
                       % APP).encode())
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = s.recv(4096)
                self.assertTrue(chunk, head)
                head += chunk
        lines = head.split(b"\r\n\r\n")[0].decode().split("\r\n")
        self.assertEqual(lines[0], "HTTP/1.1 200 OK")
        self.assertIn("Access-Control-Allow-Origin: " + APP, lines)
        self.assertIn("Access-Control-Expose-Headers: X-Request-Id", lines)
        self.assertIn("Vary: Origin", lines)

    def test_a_configured_origin_that_is_none_is_reported(self):
        self.assertIn(b'[MORVEL] Error : CORS origin "https://app.example/" is not '
                      b'scheme://host[:port] or null; left out\n', self.server.stderr())


if __name__ == "__main__":
    unittest.main(verbosity=2)
