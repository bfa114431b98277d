#!/usr/bin/env python3
"""Runs the console programs on tables of inputs and compares their standard
output byte for byte, and their exit status."""
import subprocess
import sys
import unittest

BIN = {}

ZERO_TALLY = [
    # (name, stdin, expected stdout)
    ("two cases", "2\n3\n0 5 0\n2\n1 1\n", "1\n1 1 1 \n2\n1 1 \n"),
    ("n zero", "1 0", "0\n\n"),
    ("n negative reads no values", "2 -2 3 0 0 7", "-2\n\n1\n1 1 1 \n"),
    ("T zero", "0 5 1 2 3 4 5", ""),
    ("T negative", "-3 1 1", ""),
    ("negatives count as not zero", "1 2 -1 7", "2\n1 1 \n"),
    ("tabs and blank lines separate", "1\n\n\t3\t0\n\n0\t9\n", "1\n1 1 1 \n"),
    ("T not a number", "abc 1 2", ""),
    ("empty input", "", ""),
    ("value not a number counts as zero", "1 3 4 x 5", "1\n1 1 1 \n"),
    ("input ends inside a case", "2 3 1", "1\n1 1 1 \n0\n\n"),
    ("input ends before n", "2 1 5", "1\n1 \n0\n\n"),
]

PAREN_BALANCE = [
    # (name, stdin, expected stdout)
    ("balanced", "(())", "0 0 0\n"),
    ("one open left", "(()", "-1 0 1\n"),
    ("lone close", ")", "2 1 -1\n"),
    ("close then open", ")(", "1 1 0\n"),
    ("extra close", "())", "2 1 -1\n"),
    ("three closes count once", ")))", "4 1 -3\n"),
    ("other characters ignored", "a(b)c", "0 0 0\n"),
    ("only the first word", "(( ))", "-2 0 2\n"),
    ("empty input", "", "0 0 0\n"),
    ("leading white space", "\n\t  )(\n", "1 1 0\n"),
    ("million opens", "(" * 1_000_000, "-1000000 0 1000000\n"),
    ("million pairs", "()" * 500_000 + "\n", "0 0 0\n"),
    ("million closes", ")" * 1_000_000, "1000001 1 -1000000\n"),
]


def run(prog, stdin):
    return subprocess.run([BIN[prog]], input=stdin.encode(), capture_output=True, timeout=60)


class ConsoleTest(unittest.TestCase):
    def check_table(self, prog, table):
        for name, stdin, expected in table:
            with self.subTest(prog=prog, case=name):
                done = run(prog, stdin)
                self.assertEqual(done.returncode, 0)
                self.assertEqual(done.stdout.decode(), expected)
                self.assertEqual(done.stderr, b"")

    def test_zero_tally(self):
        self.check_table("zero_tally", ZERO_TALLY)

    def test_paren_balance(self):
        self.check_table("paren_balance", PAREN_BALANCE)

    def test_zero_tally_long_case(self):
        n = 200_000
        values = " ".join("0" if i % 4 == 0 else str(i) for i in range(n))
        done = run("zero_tally", f"1 {n} {values}")
        self.assertEqual(done.stdout.decode(), f"{n - n // 4}\n" + "1 " * n + "\n")


if __name__ == "__main__":
    BIN["zero_tally"], BIN["paren_balance"] = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
