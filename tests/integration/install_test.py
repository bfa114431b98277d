"""The installed package works for an application: install the build tree
into a temporary prefix, build examples/ (with the documentation's examples,
docs/examples/) against it with find_package(morvel), then run examples and
talk to them. The first application of docs/getting-started.md is built from
the page's own CMakeLists.txt. The pages hold their examples verbatim: every
included example must equal its file. The testing example's GoogleTest
suite runs too. One application is built and run each way the package is
consumed: CMake with and without the mysql and redis components, static and
shared, and pkg-config; the ways without components with libmariadb and
hiredis hidden from pkg-config.

Usage: install_test.py BUILD_DIR SOURCE_DIR CXX_COMPILER [CXX_FLAGS]"""

import glob
import gzip
import http.client
import os
import re
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import unittest

import harness

BUILD_DIR, SOURCE_DIR, CXX = sys.argv[1:4]
CXX_FLAGS = sys.argv[4] if len(sys.argv) > 4 else ""


def start_on_a_port(argv_for_port, env=None):
    """Starts a program that listens on the port its command line names, as
    the examples and the documentation's programs do for their readers,
    asking for port 0, and returns it with the port the system chose, which
    the program reports ("listening on port N")."""
    server = harness.Server(argv_for_port(0), env=env)
    return server, server.port


del sys.argv[1:5]


def run(cmd, **kw):
    result = subprocess.run(cmd, capture_output=True, text=True, timeout=900, **kw)
    if result.returncode != 0:
        raise AssertionError("%s failed:\n%s\n%s" % (" ".join(cmd), result.stdout[-4000:],
                                                     result.stderr[-4000:]))
    return result


def read(path):
    with open(path) as f:
        return f.read()


DOCS = os.path.join(SOURCE_DIR, "docs")

# Built but not run here: the MySQL and Redis page's example needs both
# servers (the bridges' own tests check its documents against real ones).
DOCS_BUILT_ONLY = {"mysql-and-redis"}

# A request whose header announces the body, which is never sent.
HEADER_ONLY = object()

JSON = [("Content-Type", "application/json")]
FORM = [("Content-Type", "application/x-www-form-urlencoded")]

# (example, extra arguments, [(method, target, headers, body, status,
# expected body or None)]), as the pages and the examples' comments say.
DOCS_CASES = [
    ("getting-started", [], [
        ("GET", "/hello?name=Ann", [], b"", 200, b"Hello Ann\n"),
    ]),
    ("routing-and-blueprints", [], [
        ("GET", "/users/42", [], b"", 200, b"user 42\n"),
        ("GET", "/users/me", [], b"", 200, b"it is you\n"),
        ("GET", "/users/42/", [], b"", 200, b"user 42\n"),
        ("DELETE", "/users/42", [], b"", 200, b"deleted 42\n"),
        ("GET", "/files/css/a.css", [], b"", 200, b"file css/a.css\n"),
        ("GET", "/api/v1/status", [], b"", 200, b"ok\n"),
        ("POST", "/api/v1/echo", [], b"hi", 200, b"hi"),
        ("OPTIONS", "/any", [], b"", 200, b"OPTIONS reached ANY\n"),
        ("GET", "/nowhere", [], b"", 200, b"no route for /nowhere\n"),
        ("POST", "/users/42", [], b"", 405,
         b'{"errmsg":"Route Http Method not implement : POST /users/42"}'),
        ("HEAD", "/users/42", [], b"", 200, None),
        ("GET", "/todos", [], b"", 200, b"all todos\n"),
        ("GET", "/todos/7", [], b"", 200, b"todo 7\n"),
    ]),
    ("request-and-response", [], [
        ("GET", "/inspect?q=a+b", [("User-Agent", "docs"), ("Cookie", "session=s1")], b"", 200,
         b"method GET\nuser-agent docs\nq a+b\nsession s1\n"),
        ("POST", "/json", JSON, b'{"name":"Ann"}', 200, b'{"greeting":"Hello Ann","length":3}'),
        ("POST", "/json", JSON, b'{"name":', 503,
         b'{"errmsg":"Invalid Json Syntax : expected {\\"name\\": string}"}'),
        ("POST", "/form", FORM, b"city=New%20York&a=1", 200, b"a = 1\ncity = New York\n"),
    ]),
    ("bodies-and-limits", [], [
        ("POST", "/upload", [], b"x" * 100000, 200, b"100000 bytes\n"),
        ("POST", "/upload", [("Content-Length", "2000000")], HEADER_ONLY, 413, b""),
        ("POST", "/upload", [("Content-Encoding", "gzip")],
         gzip.compress(b"hello"), 200, b"5 bytes\n"),
        ("POST", "/upload", [("Transfer-Encoding", "chunked")], b"5\r\nhello\r\n0\r\n\r\n", 200,
         b"5 bytes\n"),
    ]),
    ("async-work", ["{www}"], [
        ("GET", "/static/index.html", [], b"", 200, b"<h1>hi</h1>\n"),
        ("GET", "/note", [], b"", 404, b'{"errmsg":"404 Not Found"}'),
        ("POST", "/note", [], b"remember me", 200, b"saved\n"),
        ("GET", "/note", [], b"", 200, b"remember me"),
        ("GET", "/later", [], b"", 200, b"now, 200 ms later, done\n"),
        ("GET", "/say?msg=hi", [], b"", 200, b"told 0 stream(s)\n"),
    ]),
    ("threads-and-ownership", [], [
        ("GET", "/sum?n=1000", [], b"", 200, b"499500\n"),
        ("GET", "/steps", [], b"", 200, b"morvel-loop\nmorvel-compute\nmorvel-loop\n"),
    ]),
    ("timeouts-and-limits", [], [
        ("GET", "/ping", [], b"", 200, b"pong\n"),
        ("POST", "/ping", [("Content-Length", "100000")], HEADER_ONLY, 413, b""),
    ]),
    ("http-client", [], [
        ("GET", "/fetch?url=http://127.0.0.1:{port}/hello", [], b"", 200, b"status 200\nhello\n"),
        ("GET", "/fetch?url=http://127.0.0.1:{port}/moved", [], b"", 200, b"status 200\nhello\n"),
        ("GET", "/fetch?url=http://127.0.0.1:{port}/echo&body=hi", [], b"", 200,
         b"status 200\ngot hi\n"),
        ("GET", "/fetch?url=http://127.0.0.1:{port}/slow&timeout_ms=100", [], b"", 200,
         b"error: Connection timed out (reading or writing)\n"),
        # Port 1 on loopback: nothing listens, the connection is refused.
        ("GET", "/fetch?url=http://127.0.0.1:1/x", [], b"", 200, b"error: Connection refused\n"),
        ("GET", "/fetch?url=ftp://127.0.0.1/x", [], b"", 200, b"error: URI Scheme Invalid\n"),
    ]),
    ("error-codes-and-replies", [], [
        ("GET", "/missing-file", [], b"", 404, b'{"errmsg":"404 Not Found"}'),
        ("GET", "/bad-json", [], b"", 503, b'{"errmsg":"Invalid Json Syntax"}'),
        ("GET", "/custom", [], b"", 503, b'{"errmsg":"Http Proxy Error : backend down"}'),
        ("GET", "/teapot", [], b"", 418, b'{"errmsg":"short and stout"}'),
        ("GET", "/nowhere", [], b"", 404, b'{"errmsg":"Route Not Found : GET /nowhere"}'),
    ]),
]


# (way, components, libraries to link: CMake targets or pkg-config modules)
# The component ways build the MySQL and Redis page's example; the others
# the first application, with one more unit in the older include form.
CMAKE, PKG_CONFIG = "cmake", "pkg-config"
WAYS = [
    (CMAKE, [], ["morvel::morvel"]),
    (CMAKE, [], ["morvel::morvel_shared"]),
    (CMAKE, ["mysql", "redis"], ["morvel::mysql", "morvel::redis"]),
    (CMAKE, ["mysql", "redis"], ["morvel::mysql_shared", "morvel::redis_shared"]),
    (PKG_CONFIG, [], ["morvel"]),
    (PKG_CONFIG, ["mysql", "redis"], ["morvel-mysql", "morvel-redis"]),
]

APP_CMAKE = """cmake_minimum_required(VERSION 3.25)
project(app LANGUAGES CXX)
set(CMAKE_CXX_STANDARD 17)
find_package(morvel REQUIRED %s)
add_executable(app %s)
target_link_libraries(app PRIVATE %s)
"""

# Both include forms in one unit: the older one names the same headers.
COMPAT_UNIT = """#include "core/HttpServer.h"
#include <morvel/core/HttpServer.h>
#include "base/Json.h"
#include <morvel/base/Json.h>

static_assert(sizeof(morvel::HttpServer) > 0 && sizeof(morvel::Json) > 0);
"""

# Client libraries only the components need.
COMPONENT_PC = ("libmariadb", "mariadb", "mysqlclient", "hiredis")


def needed_libraries(binary):
    out = run(["readelf", "-d", binary]).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)


class PackageWays(unittest.TestCase):
    def test_one_application_builds_and_runs_each_way(self):
        with tempfile.TemporaryDirectory(prefix="morvel-ways-") as tmp:
            prefix = os.path.join(tmp, "prefix")
            run(["cmake", "--install", BUILD_DIR, "--prefix", prefix])
            libdir = os.path.dirname(glob.glob(os.path.join(prefix, "lib*", "libmorvel.a"))[0])
            self.assertTrue(os.path.islink(os.path.join(libdir, "libmorvel.so")))
            for demo in ("greeting_server", "zero_tally", "paren_balance"):
                self.assertFalse(os.path.exists(os.path.join(prefix, "bin", demo)), demo)
            core_package = [os.path.join(libdir, "pkgconfig", "morvel.pc")] + glob.glob(
                os.path.join(libdir, "cmake", "morvel", "morvelTargets*.cmake"))
            for path in core_package:
                self.assertNotRegex(read(path), "(?i)mariadb|hiredis", path)

            system_pc = run(["pkg-config", "--variable", "pc_path", "pkg-config"]).stdout.strip()
            without = self.pkg_config_dir_without_components(tmp, system_pc)
            for i, (way, components, libs) in enumerate(WAYS):
                with self.subTest(way=way, components=components, libs=libs):
                    app = os.path.join(tmp, "app%d" % i)
                    os.mkdir(app)
                    env = dict(os.environ)
                    env["PKG_CONFIG_LIBDIR"] = os.path.join(libdir, "pkgconfig") + ":" + (
                        without if not components else system_pc)
                    binary = self.build_app(way, components, libs, app, prefix, env)
                    needed = needed_libraries(binary)
                    shared = way == PKG_CONFIG or libs[0].endswith("_shared")
                    self.assertEqual(any(n.startswith("libmorvel.so.0.1") for n in needed),
                                     shared, needed)
                    if not components:
                        self.assertFalse([n for n in needed if "mariadb" in n or "hiredis" in n])
                    self.run_app(binary, components, libdir)

    def pkg_config_dir_without_components(self, tmp, system_pc):
        """The system's .pc files but the components' client libraries'."""
        path = os.path.join(tmp, "pkgconfig-core")
        os.mkdir(path)
        for d in system_pc.split(":"):
            for pc in glob.glob(os.path.join(d, "*.pc")):
                name = os.path.basename(pc)
                if not name.startswith(COMPONENT_PC) and not os.path.exists(
                        os.path.join(path, name)):
                    os.symlink(pc, os.path.join(path, name))
        self.assertFalse(glob.glob(os.path.join(path, "libmariadb*")))
        return path

    def build_app(self, way, components, libs, app, prefix, env):
        main = "mysql-and-redis.cc" if components else "getting-started.cc"
        shutil.copy(os.path.join(DOCS, "examples", main), os.path.join(app, "main.cc"))
        sources = ["main.cc"]
        if not components:
            with open(os.path.join(app, "compat.cc"), "w") as f:
                f.write(COMPAT_UNIT)
            sources.append("compat.cc")
        binary = os.path.join(app, "app")
        if way == CMAKE:
            with open(os.path.join(app, "CMakeLists.txt"), "w") as f:
                f.write(APP_CMAKE % ("COMPONENTS " + " ".join(components) if components else "",
                                     " ".join(sources), " ".join(libs)))
            build = os.path.join(app, "build")
            run(["cmake", "-S", app, "-B", build, "-DCMAKE_PREFIX_PATH=" + prefix,
                 "-DCMAKE_CXX_COMPILER=" + CXX, "-DCMAKE_CXX_FLAGS=" + CXX_FLAGS], env=env)
            run(["cmake", "--build", build], env=env)
            return os.path.join(build, "app")
        flags = run(["pkg-config", "--cflags", "--libs"] + libs, env=env).stdout.split()
        run([CXX, "-std=c++17"] + CXX_FLAGS.split() + [os.path.join(app, s) for s in sources]
            + ["-o", binary] + flags)
        return binary

    def run_app(self, binary, components, libdir):
        """The first application greets; the components' example answers
        for a Redis server that is not there with the bridge's error
        reply."""
        # Port 1 on loopback: nothing listens, a connection is refused.
        env = {"LD_LIBRARY_PATH": libdir,
               "MORVEL_MYSQL_URL": "mysql://app:secret@127.0.0.1:1/shop",
               "MORVEL_REDIS_URL": "redis://127.0.0.1:1/0"}
        server, port = start_on_a_port(lambda port: [binary, str(port)], env)
        try:
            if components:
                r = harness.get(port, "/get?k=greeting")
                self.assertEqual((r.status, r.body),
                                 (404, b'{"errmsg":"system error: Connection refused"}'))
            else:
                self.assertEqual(harness.get(port, "/hello?name=Way").body, b"Hello Way\n")
        finally:
            self.assertEqual(server.stop(), 0)


class InstalledPackage(unittest.TestCase):
    def test_examples_build_and_run_against_installed_package(self):
        with tempfile.TemporaryDirectory(prefix="morvel-install-") as tmp:
            prefix = os.path.join(tmp, "prefix")
            run(["cmake", "--install", BUILD_DIR, "--prefix", prefix])

            self.assertTrue(os.path.isfile(os.path.join(prefix, "include/workflow/WFServer.h")))
            self.assertTrue(os.path.isfile(os.path.join(prefix, "include/morvel/core/HttpServer.h")))
            self.assertTrue(os.path.isfile(os.path.join(prefix, "include/morvel/core/TestClient.h")))
            self.assertTrue(os.path.isfile(os.path.join(prefix, "include/morvel/core/Cors.h")))
            for root, dirs, _ in os.walk(os.path.join(prefix, "include")):
                self.assertNotIn("detail", dirs, root)
            self.assert_package_is_self_contained(prefix)

            build = os.path.join(tmp, "examples")
            run(["cmake", "-S", os.path.join(SOURCE_DIR, "examples"), "-B", build,
                 "-DCMAKE_PREFIX_PATH=" + prefix, "-DCMAKE_CXX_COMPILER=" + CXX,
                 "-DCMAKE_CXX_FLAGS=" + CXX_FLAGS, "-DCMAKE_BUILD_TYPE=Debug"])
            run(["cmake", "--build", build, "-j4"])

            server, port = start_on_a_port(lambda port: [os.path.join(build, "hello"), str(port)])
            try:
                r = harness.get(port, "/hello?name=Installed")
                self.assertEqual(r.body, b"Hello Installed\n")
            finally:
                self.assertEqual(server.stop(), 0)

            server, port = start_on_a_port(lambda port: [os.path.join(build, "compute"), str(port)])
            try:
                self.assertEqual(harness.get(port, "/primes?below=100").body, b"25\n")
            finally:
                self.assertEqual(server.stop(), 0)

            # A handler that throws: a 500, and the server goes on.
            server, port = start_on_a_port(lambda port: [os.path.join(build, "errors"), str(port)])
            try:
                r = harness.get(port, "/div?a=7&b=x")
                self.assertEqual((r.status, r.body), (500, b'{"errmsg":"Internal Server Error"}'))
                self.assertEqual(harness.get(port, "/div?a=7&b=2").body, b"3\n")
            finally:
                self.assertEqual(server.stop(), 0)

            # A CORS preflight answered by the policy (core/Cors.h).
            server, port = start_on_a_port(lambda port: [os.path.join(build, "cors"), str(port)])
            try:
                c = harness.Conn(port)
                r = c.request("OPTIONS", "/notes/1",
                              headers=[("Origin", "https://app.example.com"),
                                       ("Access-Control-Request-Method", "PUT")])
                c.close()
                self.assertEqual(r.status, 204)
                self.assertEqual(r.header("Access-Control-Allow-Origin"), "https://app.example.com")
            finally:
                self.assertEqual(server.stop(), 0)
            # Streamed replies: a CSV export, and the feed replaying what a
            # client missed at once, before anything else is published.
            server, port = start_on_a_port(lambda port: [os.path.join(build, "sse-feed"),
                                                         str(port)])
            try:
                self.assertEqual(harness.get(port, "/export?rows=3").body, b"0,0\n1,1\n2,4\n")
                self.assertEqual(harness.get(port, "/post?msg=first").body,
                                 b"sent to 0 client(s)\n")
                feed = harness.Stream(port, "/feed", headers=["Last-Event-ID: 0"])
                self.assertIn(b"text/event-stream", feed.read_head())
                self.assertEqual(feed.read_chunk()[1], b"event: message\nid: 1\ndata: first\n\n")
                feed.close()
            finally:
                self.assertEqual(server.stop(), 0)
            # The example's own suite, on morvel::TestClient from the package.
            result = run([os.path.join(build, "notes_test")])
            self.assertIn("[  PASSED  ]", result.stdout)
            self.assertNotIn("FAILED", result.stdout)
            self.check_getting_started_app(prefix, tmp)
            self.check_docs_examples(build, tmp)

    def check_getting_started_app(self, prefix, tmp):
        """The page's CMakeLists.txt and example, as a reader copies them."""
        page = read(os.path.join(DOCS, "getting-started.md"))
        blocks = re.findall(r"<!-- app: CMakeLists.txt -->\n```cmake\n(.*?)```\n", page, re.S)
        self.assertEqual(len(blocks), 1, "getting-started.md: the app's CMakeLists.txt")
        app = os.path.join(tmp, "app")
        os.mkdir(app)
        with open(os.path.join(app, "CMakeLists.txt"), "w") as f:
            f.write(blocks[0])
        with open(os.path.join(app, "main.cc"), "w") as f:
            f.write(read(os.path.join(DOCS, "examples", "getting-started.cc")))
        build = os.path.join(app, "build")
        run(["cmake", "-S", app, "-B", build, "-DCMAKE_PREFIX_PATH=" + prefix,
             "-DCMAKE_CXX_COMPILER=" + CXX, "-DCMAKE_CXX_FLAGS=" + CXX_FLAGS])
        run(["cmake", "--build", build])
        server, port = start_on_a_port(lambda port: [os.path.join(build, "app"), str(port)])
        try:
            self.assertEqual(harness.get(port, "/hello?name=Docs").body, b"Hello Docs\n")
            self.assertEqual(harness.get(port, "/hello").body, b"Hello nobody\n")
        finally:
            self.assertEqual(server.stop(), 0)
        self.assertIn(b'| GET | "/hello" |', server.stderr())

    def check_docs_examples(self, build, tmp):
        """Each page's example answers as its page says."""
        www = os.path.join(tmp, "www")
        os.mkdir(www)
        with open(os.path.join(www, "index.html"), "w") as f:
            f.write("<h1>hi</h1>\n")
        for name, args, cases in DOCS_CASES:
            server, port = start_on_a_port(lambda port: [
                os.path.join(build, "docs-" + name), str(port)] + [
                    a.replace("{www}", www) for a in args])
            try:
                for method, target, headers, body, status, expected in cases:
                    target = target.replace("{port}", str(port))
                    what = "%s: %s %s" % (name, method, target)
                    c = harness.Conn(port)
                    try:
                        if body is HEADER_ONLY:
                            # A body announced beyond the limit is refused as
                            # soon as the header block is complete.
                            c.send(("%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\n%s\r\n" % (
                                method, target, "".join("%s: %s\r\n" % h for h in headers))
                                    ).encode())
                            r = c.read_reply()
                        else:
                            r = c.request(method, target, headers=headers, body=body)
                    finally:
                        c.close()
                    self.assertEqual(r.status, status, what)
                    if expected is not None:
                        self.assertEqual(r.body, expected, what)
            finally:
                self.assertEqual(server.stop(), 0, name)

        # tls: HTTPS with a throwaway self-signed certificate.
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1",
                        "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost",
                        "-keyout", "key.pem", "-out", "cert.pem"],
                       cwd=tmp, check=True, capture_output=True, timeout=60)
        cert, key = os.path.join(tmp, "cert.pem"), os.path.join(tmp, "key.pem")
        server, port = start_on_a_port(
            lambda port: [os.path.join(build, "docs-tls"), str(port), cert, key])
        try:
            context = ssl.create_default_context(cafile=cert)
            conn = http.client.HTTPSConnection("localhost", port, context=context, timeout=10)
            conn.request("GET", "/hello")
            reply = conn.getresponse()
            self.assertEqual((reply.status, reply.read()), (200, b"hello over TLS\n"))
            conn.close()
            # The HTTP client verifies the server: refused without the
            # certificate's CA, trusted with it.
            url = "/fetch?url=https://localhost:%d/hello" % port
            for ca, expected in (([], b"error: SSL Error SSL\n"),
                                 ([cert], b"status 200\nhello over TLS\n")):
                client, client_port = start_on_a_port(
                    lambda p: [os.path.join(build, "docs-http-client"), str(p)] + ca)
                try:
                    self.assertEqual(harness.get(client_port, url).body, expected, ca)
                finally:
                    self.assertEqual(client.stop(), 0)
        finally:
            self.assertEqual(server.stop(), 0)

        # deployment: stops on SIGTERM, logs the forwarded address.
        server, port = start_on_a_port(
            lambda port: [os.path.join(build, "docs-deployment"), str(port)])
        try:
            r = harness.get(port, "/healthz", headers=[("X-Forwarded-For", "203.0.113.9")])
            self.assertEqual((r.status, r.body), (200, b"ok\n"))
        finally:
            server.proc.send_signal(signal.SIGTERM)
            self.assertEqual(server.proc.wait(20), 0)
            server.stop(how=None)
        self.assertIn(b"203.0.113.9 GET 200", server.stderr())

    def test_docs_pages_hold_their_examples(self):
        """Every example a page includes is the file byte for byte, and every
        file of docs/examples/ is included by a page and built."""
        included = {}
        for page in glob.glob(os.path.join(DOCS, "*.md")):
            text = read(page)
            markers = re.findall(r"<!-- example: (\S+) -->", text)
            blocks = re.findall(r"<!-- example: (\S+) -->\n```cpp\n(.*?)```\n", text, re.S)
            self.assertEqual(len(markers), len(blocks), page + ": a marker without its block")
            for rel, code in blocks:
                path = os.path.join(DOCS, rel)
                self.assertTrue(os.path.isfile(path), "%s includes %s" % (page, rel))
                self.assertEqual(code, read(path), "%s: %s differs from the file" % (page, rel))
                included[os.path.basename(rel)] = page
        files = {os.path.basename(p) for p in glob.glob(os.path.join(DOCS, "examples", "*.cc"))}
        self.assertEqual(files - set(included), set(), "examples no page includes")
        cmake = read(os.path.join(SOURCE_DIR, "examples", "CMakeLists.txt"))
        listed = re.search(r"set\(MORVEL_DOCS_EXAMPLES(.*?)\)", cmake, re.S).group(1).split()
        self.assertEqual({f[:-3] for f in files} - set(listed), set(),
                         "docs examples left out of examples/CMakeLists.txt")
        self.assertEqual({c[0] for c in DOCS_CASES} | {"tls", "deployment"} | DOCS_BUILT_ONLY,
                         set(listed),
                         "every built docs example is run")

    def assert_package_is_self_contained(self, prefix):
        """Nothing installed leads to the engine's internals: every quoted
        #include of an installed header names an installed header, and the
        package files neither use morvel_engine_private nor point into the
        source tree's engine/."""
        include = os.path.join(prefix, "include")
        for root, _, files in os.walk(include):
            for name in files:
                path = os.path.join(root, name)
                with open(path) as f:
                    text = f.read()
                for target in re.findall(r'^\s*#\s*include\s*"([^"]+)"', text, re.M):
                    bases = (root, include, os.path.join(include, "morvel"))
                    self.assertTrue(any(os.path.isfile(os.path.join(b, target)) for b in bases),
                                    "%s includes %s, which is not installed" % (path, target))
        package = glob.glob(os.path.join(prefix, "lib*", "cmake", "morvel", "*.cmake"))
        self.assertTrue(package)
        for path in package:
            with open(path) as f:
                text = f.read()
            self.assertNotIn("morvel_engine_private", text, path)
            self.assertNotIn(os.path.join(SOURCE_DIR, "engine"), text, path)


if __name__ == "__main__":
    unittest.main(verbosity=2)
