"""The installed package works for an application: install the build tree
into a temporary prefix, build examples/ against it with find_package(morvel),
then run one example and talk to it.

Usage: install_test.py BUILD_DIR SOURCE_DIR CXX_COMPILER [CXX_FLAGS]"""

import os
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
            for root, dirs, _ in os.walk(os.path.join(prefix, "include")):
                self.assertNotIn("detail", dirs, root)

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


if __name__ == "__main__":
    unittest.main(verbosity=2)
