"""The installed package works for an application: install the build tree
into a temporary prefix, build examples/ against it with find_package(morvel),
then run one example and talk to it.

Usage: install_test.py BUILD_DIR SOURCE_DIR CXX_COMPILER [CXX_FLAGS]"""

import glob
import os
import re
import subprocess
import sys
import tempfile
import unittest

import harness

BUILD_DIR, SOURCE_DIR, CXX = sys.argv[1:4]
CXX_FLAGS = sys.argv[4] if len(sys.argv) > 4 else ""
del sys.argv[1:5]


def run(cmd, **kw):
    result = subprocess.run(cmd, capture_output=True, text=True, timeout=900, **kw)
    if result.returncode != 0:
        raise AssertionError("%s failed:\n%s\n%s" % (" ".join(cmd), result.stdout[-4000:],
                                                     result.stderr[-4000:]))
    return result


class InstalledPackage(unittest.TestCase):
    def test_examples_build_and_run_against_installed_package(self):
        with tempfile.TemporaryDirectory(prefix="morvel-install-") as tmp:
            prefix = os.path.join(tmp, "prefix")
            run(["cmake", "--install", BUILD_DIR, "--prefix", prefix])

            self.assertTrue(os.path.isfile(os.path.join(prefix, "include/workflow/WFServer.h")))
            self.assertTrue(os.path.isfile(os.path.join(prefix, "include/morvel/core/HttpServer.h")))
            self.assertTrue(os.path.isfile(os.path.join(prefix, "include/morvel/core/Cors.h")))
            for root, dirs, _ in os.walk(os.path.join(prefix, "include")):
                self.assertNotIn("detail", dirs, root)
            self.assert_package_is_self_contained(prefix)

            build = os.path.join(tmp, "examples")
            run(["cmake", "-S", os.path.join(SOURCE_DIR, "examples"), "-B", build,
                 "-DCMAKE_PREFIX_PATH=" + prefix, "-DCMAKE_CXX_COMPILER=" + CXX,
                 "-DCMAKE_CXX_FLAGS=" + CXX_FLAGS, "-DCMAKE_BUILD_TYPE=Debug"])
            run(["cmake", "--build", build, "-j4"])

            port = harness.free_port()
            server = harness.Server([os.path.join(build, "hello"), str(port)], [port])
            try:
                r = harness.get(port, "/hello?name=Installed")
                self.assertEqual(r.body, b"Hello Installed\n")
            finally:
                self.assertEqual(server.stop(), 0)

            port = harness.free_port()
            server = harness.Server([os.path.join(build, "compute"), str(port)], [port])
            try:
                self.assertEqual(harness.get(port, "/primes?below=100").body, b"25\n")
            finally:
                self.assertEqual(server.stop(), 0)

            # A handler that throws: a 500, and the server goes on.
            port = harness.free_port()
            server = harness.Server([os.path.join(build, "errors"), str(port)], [port])
            try:
                r = harness.get(port, "/div?a=7&b=x")
                self.assertEqual((r.status, r.body), (500, b'{"errmsg":"Internal Server Error"}'))
                self.assertEqual(harness.get(port, "/div?a=7&b=2").body, b"3\n")
            finally:
                self.assertEqual(server.stop(), 0)

            # A CORS preflight answered by the policy (core/Cors.h).
            port = harness.free_port()
            server = harness.Server([os.path.join(build, "cors"), str(port)], [port])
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
