"""`-` as the output's name is standard output: the whole TIFF reaches it
once the conversion has succeeded, read back here through a pipe by
tifffile; a failed run writes nothing to it, ends with its exact status and
leaves nothing in TMPDIR; a file named `-` is still reached as `./-`.

usage: stdout_test.py path/to/quorbel"""
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import numpy
import tifffile

import terminal

TOOL = None

READER = ("import io, sys, numpy, tifffile\n"
          "a = tifffile.imread(io.BytesIO(sys.stdin.buffer.read()))\n"
          "a = numpy.moveaxis(a, 0, -1) if a.shape[0] == 3 else a  # planes\n"
          "sys.stdout.write(a.tobytes().hex())\n")


class StandardOutput(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.tmp = os.path.join(self.dir.name, "tmp")
        os.mkdir(self.tmp)
        self.env = dict(os.environ, TMPDIR=self.tmp)
        self.src = self.path("in.tif")
        rng = numpy.random.default_rng(7)
        self.indices = rng.integers(0, 256, size=(300, 200), dtype=numpy.uint8)
        self.colormap = (rng.integers(0, 256, size=(3, 256)) * 257).astype(numpy.uint16)
        tifffile.imwrite(self.src, self.indices, photometric="palette", colormap=self.colormap,
                         metadata=None)
        self.rgb = (self.colormap // 257).astype(numpy.uint8).T[self.indices]

    def tearDown(self):
        self.dir.cleanup()

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def run_tool(self, *args, **kw):
        return subprocess.run([TOOL, *args], capture_output=True, env=self.env, **kw)

    def assertNothingInTmpdir(self):
        self.assertEqual(os.listdir(self.tmp), [])

    def test_a_shell_pipeline_reads_the_whole_tiff(self):
        for options in ([], ["-c", "zip:2", "-j", "4"], ["-p", "separate", "-c", "none"]):
            with self.subTest(options=options):
                command = ("set -o pipefail; \"$0\" \"$@\" | /usr/bin/python3 -c '%s'" % READER)
                r = subprocess.run(["bash", "-c", command, TOOL, *options, self.src, "-"],
                                   capture_output=True, env=self.env)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(bytes.fromhex(r.stdout.decode()), self.rgb.tobytes())
                self.assertNothingInTmpdir()
        self.assertEqual(sorted(os.listdir(self.dir.name)), ["in.tif", "tmp"])

    def test_a_pipe_given_by_name_is_read_whole(self):
        dst = self.path("out.tif")
        for command in ('"$0" -q <(cat "$1") "$2"', 'cat "$1" | "$0" -q /dev/stdin "$2"',
                        'cat "$1" | "$0" -q - "$2"'):
            with self.subTest(command=command):
                r = subprocess.run(["bash", "-c", command, TOOL, self.src, dst],
                                   capture_output=True, env=self.env)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertTrue(numpy.array_equal(tifffile.imread(dst), self.rgb))
                self.assertNothingInTmpdir()
                os.remove(dst)
        r = subprocess.run(["bash", "-c", 'echo nonsense | "$0" -q /dev/stdin "$1"', TOOL, dst],
                           capture_output=True, env=self.env)
        self.assertEqual(r.returncode, 255, r.stderr)
        self.assertFalse(os.path.exists(dst))

    def test_a_full_temporary_directory_is_named_as_the_fault(self):
        small = self.path("small")
        os.mkdir(small)
        script = ('mount -t tmpfs -o size=64k tmpfs "$1" 2>/dev/null || exit 99; '
                  'TMPDIR="$1" "$0" -q -c none "$2" - | wc -c')
        r = subprocess.run(["unshare", "-m", "sh", "-c", script, TOOL, small, self.src],
                           capture_output=True, text=True)
        if r.returncode == 99 or "unshare" in r.stderr:
            self.skipTest("no tmpfs in a mount namespace here")
        self.assertEqual(r.stdout.strip(), "0")
        self.assertIn("standard output: Cannot write a temporary file: No space left on device "
                      "(in %s; TMPDIR chooses another directory)\n" % small, r.stderr)

    def test_standard_output_redirected_to_a_file_holds_the_tiff(self):
        with open(self.path("out.tif"), "wb") as f:
            r = subprocess.run([TOOL, self.src, "-"], stdout=f, stderr=subprocess.PIPE,
                               env=self.env)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(numpy.array_equal(tifffile.imread(self.path("out.tif")), self.rgb))
        self.assertNothingInTmpdir()

    def test_a_terminal_is_refused_before_anything_is_read_or_made(self):
        line = "quorbel: not writing a TIFF to a terminal; redirect the output or name a file\r\n"
        for options in ([], ["-q", "-a"], ["--cog"]):
            with self.subTest(options=options), open(self.src, "rb") as given:
                for source in (self.src, "-"):
                    status, text = terminal.on_terminal(TOOL, [*options, source, "-"],
                                                        output=True, env=self.env, stdin=given)
                    self.assertEqual((status, text), (254, line))
                    self.assertNothingInTmpdir()
                self.assertEqual(given.tell(), 0)  # standard input was not read either
        # A file named on a terminal, and standard output elsewhere, are written.
        status, text = terminal.on_terminal(TOOL, [self.src, self.path("out.tif")], output=True,
                                            env=self.env)
        self.assertEqual((status, text), (0, ""))
        self.assertTrue(numpy.array_equal(tifffile.imread(self.path("out.tif")), self.rgb))
        status, text = terminal.on_terminal(TOOL, [self.src, "-"], env=self.env)
        self.assertEqual((status, text), (0, ""))

    def test_a_failed_run_writes_nothing_to_standard_output(self):
        grey = self.path("grey.tif")
        tifffile.imwrite(grey, self.indices, photometric="minisblack")
        cases = [
            ("an unsuitable input", [grey, "-"], 255, grey + ": Expecting a palette image.\n"),
            ("a refused predictor", ["-c", "zip:9", self.src, "-"], 254, None),
            ("a missing input", [self.path("none.tif"), "-"], 255, None),
        ]
        for what, args, status, message in cases:
            with self.subTest(what):
                r = self.run_tool(*args)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertEqual(r.stdout, b"")
                if message is not None:
                    self.assertEqual(r.stderr.decode(), message)
                self.assertNothingInTmpdir()
        # In a pipeline too: the reader sees an empty stream.
        r = subprocess.run(["bash", "-c", "\"$0\" \"$@\" | wc -c", TOOL, grey, "-"],
                           capture_output=True, env=self.env)
        self.assertEqual(r.stdout.strip(), b"0")

    def test_a_temporary_directory_that_cannot_be_written_fails_before_the_run(self):
        env = dict(self.env, TMPDIR=self.path("missing"))
        r = subprocess.run([TOOL, self.src, "-"], capture_output=True, env=env)
        self.assertEqual(r.returncode, 254)
        self.assertEqual(r.stdout, b"")
        self.assertEqual(r.stderr.decode(), "standard output: Cannot create a temporary file in "
                         + self.path("missing") + ": No such file or directory\n")

    def test_a_signal_leaves_nothing_in_tmpdir(self):
        big = self.path("big.tif")
        noise = numpy.random.default_rng(1).integers(0, 256, size=(6000, 2000), dtype=numpy.uint8)
        tifffile.imwrite(big, noise, photometric="palette", colormap=self.colormap, metadata=None)
        p = subprocess.Popen([TOOL, "-q", "-j", "1", "-c", "zip:2", "-r", "1", big, "-"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env)
        # Once the run holds its temporary file, seconds before it is done.
        fds = "/proc/%d/fd" % p.pid
        while p.poll() is None and not any(self.intmp(fds, fd) for fd in self.listfds(fds)):
            time.sleep(0.001)
        p.send_signal(signal.SIGTERM)
        out, err = p.communicate()
        self.assertEqual(p.returncode, -signal.SIGTERM, err)
        self.assertEqual(out, b"")
        self.assertNothingInTmpdir()

    @staticmethod
    def listfds(fds):
        try:
            return os.listdir(fds)
        except FileNotFoundError:
            return []

    def intmp(self, fds, fd):
        try:
            return os.readlink(os.path.join(fds, fd)).startswith(self.tmp)
        except FileNotFoundError:
            return False

    def test_a_file_named_dash_is_reached_as_dot_slash_dash(self):
        r = self.run_tool(self.src, "./-", cwd=self.dir.name)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, b"")
        self.assertTrue(numpy.array_equal(tifffile.imread(self.path("-")), self.rgb))


if __name__ == "__main__":
    TOOL = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=1)
