#!/usr/bin/env python3
"""The README runner on small documents of its own: a block it has no
treatment for, an unknown marker, a failing block and a missing line fail
their section; the terminal carries its folder and variables from block to
block."""
import os
import subprocess
import sys
import tempfile
import unittest

RUNNER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "doc_blocks.py")

FENCE = "```"


def doc(*parts):
    return "\n".join(parts) + "\n"


def block(lang, body, marker=None):
    lines = [] if marker is None else ["<!-- test: %s -->" % marker]
    return "\n".join(lines + [FENCE + lang, body, FENCE])


class RunnerTest(unittest.TestCase):
    def run_doc(self, text):
        with tempfile.TemporaryDirectory() as source:
            with open(os.path.join(source, "doc.md"), "w") as f:
                f.write(text)
            done = subprocess.run([sys.executable, RUNNER, "run", "--session", "doc.md#one",
                                   "--source", source, "doc.md"],
                                  capture_output=True, text=True, timeout=60)
        return done.returncode, done.stdout + done.stderr

    def test_sections_that_fail(self):
        cases = [
            ("a block without treatment", block("text", "some output"), "no treatment for a block of text"),
            ("a block without a language", block("", "echo hi"), "no treatment for a block of no language"),
            ("an unknown clause", block("sh", "true", "run twice"), "unknown clause 'run twice'"),
            ("a failing command", block("sh", "true\nfalse\ntrue"), "exited with status 1"),
            ("a missing line", block("sh", "echo hallo", "prints hello"), "no line 'hello'"),
            ("a line that ends badly", block("sh", "sleep 30\nexit 3", "each line on its own, stopped after 1 s"),
             "'exit 3' exited with status 3"),
            ("an output block without a background line", block("text", "x", "output of the background line above"),
             "no background line"),
        ]
        for what, body, message in cases:
            with self.subTest(what):
                rc, out = self.run_doc(doc("## One", body))
                self.assertEqual(rc, 1, out)
                self.assertIn(message, out)

    def test_a_terminal_from_block_to_block(self):
        rc, out = self.run_doc(doc(
            "## One",
            block("sh", "mkdir -p ~/work\ncd ~/work\nexport GREETING=hello"),
            block("text", "not run", "skip: an example"),
            block("text", "hello from a file", "save as ~/work/note.txt"),
            block("sh", 'test "$(pwd)" = "$HOME/work"\ncat note.txt\necho "$GREETING"',
                  "prints hello from a file; prints hello"),
        ))
        self.assertEqual(rc, 0, out)
        self.assertIn("skipped: an example", out)


if __name__ == "__main__":
    unittest.main()
