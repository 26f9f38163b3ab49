"""Power cuts under the tool: conversions run onto powercutfs, a file system
in memory that forgets, on command, whatever was not synced (built from
powercutfs.cpp). The power is cut after the tool has exited, after a
SIGKILL at random moments of its run, and after a SIGKILL as each of the
operations that the file system logs is done (a create, a sync, a rename),
in two ways: everything unsynced lost, or the directories written out and
only the unsynced data lost.
Then every output name must hold the old file whole, or the new file whole
and byte for byte as the same conversion makes it on a plain directory; a
run that ended with status 0 must have left the new file. Its pixels are
read back by an independent reader (tifffile). Runs with --no-sync must
lose their output so, which shows that the check can fail. The file
system's log shows the order: an output's data synced before it takes its
name, its directory synced after.

Skipped (status 77) where there is no /dev/fuse or no fusermount, or
where powercutfs was not built (no libfuse3).

usage: powercut_test.py path/to/quorbel path/to/powercutfs"""
import io
import itertools
import os
import random
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import numpy
import tifffile

TOOL = None
POWERCUTFS = None
SKIPPED = 77
# SIGKILLs at random moments, for each way of cutting the power; fewer for
# the sanitizers' builds, whose every run takes many times as long.
KILLS = int(os.environ.get("POWERCUT_KILLS", "30"))
CUTS = ("cut", "cut names")


class FileSystem:
    """powercutfs mounted on a new directory, with O_TMPFILE or without."""

    def __init__(self, tmpfile):
        self.dir = tempfile.mkdtemp(prefix="powercut-")
        self.mount = os.path.join(self.dir, "mnt")
        self.logpath = os.path.join(self.dir, "log")
        os.mkdir(self.mount)
        options = [] if tmpfile else ["--no-tmpfile"]
        self.process = subprocess.Popen([POWERCUTFS, *options, self.mount, self.logpath],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        if self.answer() != "ready":
            self.process.kill()
            raise RuntimeError("powercutfs did not mount: " + self.process.stderr.read())

    def answer(self):
        ready, _, _ = select.select([self.process.stdout], [], [], 10)
        return self.process.stdout.readline().strip() if ready else None

    def command(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        if self.answer() != line:
            raise RuntimeError("powercutfs did not do " + line)

    def log(self):
        with open(self.logpath) as f:
            return f.read().splitlines()

    def close(self):
        """Unmounts; what the file system said if it did not end well."""
        self.process.stdin.close()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        if os.path.ismount(self.mount):
            subprocess.run([fusermount(), "-u", "-z", self.mount], check=False)
        shutil.rmtree(self.dir, ignore_errors=True)
        said = self.process.stderr.read()
        if self.process.returncode != 0:
            return f"powercutfs ended with status {self.process.returncode}: {said}"
        return None


def fusermount():
    return shutil.which("fusermount3") or shutil.which("fusermount")


def colormap(seed):
    """Colours that are whole 8-bit values, so that either scaling gives them."""
    rng = numpy.random.default_rng(seed)
    return (rng.integers(0, 256, size=(3, 256)) * 257).astype(numpy.uint16)


def palette(path, seed, pages=1, size=(900, 1200)):
    """A palette TIFF of `pages` pages; the RGB pixels each should come to."""
    rng = numpy.random.default_rng(seed)
    expected = []
    with tifffile.TiffWriter(path) as w:
        for page in range(pages):
            indices = rng.integers(0, 256, size=size, dtype=numpy.uint8)
            w.write(indices, photometric="palette", colormap=colormap(seed + page))
            expected.append((colormap(seed + page) // 257).astype(numpy.uint8).T[indices])
    return expected


def oldfile(seed):
    """An earlier output: an RGB TIFF of other pixels and size."""
    rng = numpy.random.default_rng(seed)
    data = io.BytesIO()
    tifffile.imwrite(data, rng.integers(0, 256, size=(30, 20, 3), dtype=numpy.uint8),
                     photometric="rgb")
    return data.getvalue()


class Scenario:
    """A conversion: its options and inputs, the outputs it names (each new,
    or over an old file), and what each output must come to."""

    def __init__(self, name, options, inputs, outputs, into=None, sync=True):
        self.name = name
        self.options = options + ([] if sync else ["--no-sync"])
        self.inputs = inputs        # paths, on a plain directory
        self.outputs = outputs      # name -> old bytes, or None for a new file
        self.into = into            # -d's directory, else the one output
        self.new = {}               # name -> the bytes the conversion makes

    def argv(self, dir):
        if self.into:
            return [TOOL, "-q", *self.options, "-d", dir, *self.inputs]
        return [TOOL, "-q", *self.options, *self.inputs, os.path.join(dir, *self.outputs)]

    def reference(self, plain, expected):
        """Runs on a plain directory: the bytes of every output, whose pixels
        are checked against `expected` (name -> the RGB of each page)."""
        os.makedirs(plain)
        r = subprocess.run(self.argv(plain), capture_output=True, text=True)
        assert r.returncode == 0, (self.name, r.returncode, r.stderr)
        for name in self.outputs:
            path = os.path.join(plain, name)
            with tifffile.TiffFile(path) as t:
                pages = [p for p in t.pages if not p.is_reduced]
                assert len(pages) == len(expected[name]), (self.name, name, len(pages))
                for page, want in zip(pages, expected[name]):
                    assert numpy.array_equal(page.asarray(), want), (self.name, name)
            with open(path, "rb") as f:
                self.new[name] = f.read()

    def lay(self, fs, dir):
        """The directory on `fs` with the old outputs, all of it synced."""
        os.mkdir(dir)
        for name, old in self.outputs.items():
            if old is not None:
                with open(os.path.join(dir, name), "wb") as f:
                    f.write(old)
        fs.command("sync")

    def faults(self, dir, finished):
        """What is wrong with the outputs in `dir` after a cut: each holds the
        old file or the new one whole, the new one where the run finished."""
        found = []
        for name, old in self.outputs.items():
            path = os.path.join(dir, name)
            data = None
            if os.path.exists(path):
                with open(path, "rb") as f:
                    data = f.read()
            if data == self.new[name]:
                continue
            if finished:
                found.append(f"{name}: the finished run's output is gone ({state(data, old)})")
            elif data != old:
                found.append(f"{name}: {state(data, old)}")
        return found


def state(data, old):
    """What an output holds, in words."""
    if data is None:
        return "no file" if old is None else "no file where the old one was"
    if data == old:
        return "the old file"
    return f"neither old nor new: {len(data)} bytes"


def scenarios(plain):
    """The ways out of a run: a new file, a replace, --cog, -a, -d."""
    inputs = os.path.join(plain, "inputs")
    os.makedirs(inputs)

    def make(name, seed, pages=1):
        path = os.path.join(inputs, name)
        return path, palette(path, seed, pages)

    one, onepixels = make("one.tif", 1)
    pages, pagespixels = make("pages.tif", 2, pages=3)
    batch = [make(f"b{i}.tif", 10 + i) for i in range(3)]
    found = [
        (Scenario("new", [], [one], {"out.tif": None}), {"out.tif": onepixels}),
        (Scenario("replace", ["-c", "zip"], [one], {"out.tif": oldfile(1)}),
         {"out.tif": onepixels}),
        (Scenario("cog", ["--cog", "-t", "128"], [one], {"out.tif": oldfile(2)}),
         {"out.tif": onepixels}),
        (Scenario("pages", ["-a"], [pages], {"out.tif": oldfile(3)}),
         {"out.tif": pagespixels}),
        (Scenario("batch", ["-j", "3"], [p for p, _ in batch],
                  {"b0.tif": oldfile(4), "b1.tif": None, "b2.tif": oldfile(5)}, into=True),
         {f"b{i}.tif": pixels for i, (_, pixels) in enumerate(batch)}),
    ]
    for scenario, expected in found:
        scenario.reference(os.path.join(plain, scenario.name), expected)
    return [s for s, _ in found]


def nosync(scenario):
    """The same conversion with --no-sync."""
    copy = Scenario(scenario.name + " --no-sync", scenario.options, scenario.inputs,
                    scenario.outputs, scenario.into, sync=False)
    copy.new = scenario.new
    return copy


class PowerCut(unittest.TestCase):
    """On a file system with O_TMPFILE, where the output is made unnamed."""
    TMPFILE = True

    @classmethod
    def setUpClass(cls):
        cls.plain = tempfile.mkdtemp(prefix="powercut-plain-")
        cls.scenarios = scenarios(cls.plain)
        cls.fs = FileSystem(cls.TMPFILE)
        cls.runs = 0

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.plain, ignore_errors=True)
        trouble = cls.fs.close()
        if trouble:
            raise RuntimeError(trouble)

    def workdir(self):
        type(self).runs += 1
        return os.path.join(self.fs.mount, f"run{self.runs}")

    def finish(self, scenario, cut):
        """Runs to the end, then cuts: the faults found, the run's time."""
        dir = self.workdir()
        scenario.lay(self.fs, dir)
        start = time.monotonic()
        r = subprocess.run(scenario.argv(dir), capture_output=True, text=True)
        took = time.monotonic() - start
        self.assertEqual(r.returncode, 0, (scenario.name, r.stderr))
        self.fs.command(cut)
        return self.faults(scenario, dir, True), took

    def kill(self, scenario, cut, after):
        """SIGKILL `after` seconds into a run, then cut: the faults found,
        and whether the SIGKILL ended the run."""
        dir = self.workdir()
        scenario.lay(self.fs, dir)
        p = subprocess.Popen(scenario.argv(dir), stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        time.sleep(after)
        p.send_signal(signal.SIGKILL)
        status = p.wait()
        self.fs.command(cut)
        return self.faults(scenario, dir, status == 0), status == -signal.SIGKILL

    def killat(self, scenario, cut, count):
        """SIGKILL as the run's `count`th operation is done, then cut: the
        faults found, and whether the run ended before it."""
        dir = self.workdir()
        scenario.lay(self.fs, dir)
        self.fs.command(f"kill {count}")
        r = subprocess.run(scenario.argv(dir), capture_output=True, text=True)
        self.assertIn(r.returncode, (0, -signal.SIGKILL), (scenario.name, r.stderr))
        self.fs.command(cut)
        return self.faults(scenario, dir, r.returncode == 0), r.returncode == 0

    def faults(self, scenario, dir, finished):
        """The faults in `dir` after a cut; the directory is removed then."""
        found = scenario.faults(dir, finished)
        shutil.rmtree(dir)
        return found

    def test_every_output_is_old_or_new_whole_after_a_cut(self):
        rng = random.Random(34)
        faults, early = [], []
        for scenario in self.scenarios:
            for cut in CUTS:
                found, took = self.finish(scenario, cut)
                faults += [f"{scenario.name}, {cut} after the exit: {f}" for f in found]
                killed = 0
                for _ in range(KILLS):
                    after = rng.uniform(0, took)
                    found, died = self.kill(scenario, cut, after)
                    killed += died
                    if not died:  # a run shorter than the first: the moments follow it
                        took = min(took, after)
                    faults += [f"{scenario.name}, {cut} after a SIGKILL at {after * 1000:.1f} ms:"
                               f" {f}" for f in found]
                # Many moments fall within the run, not after it.
                if killed <= KILLS // 4:
                    early.append(f"{scenario.name}, {cut}: {killed} SIGKILLs of {KILLS} within"
                                 f" runs of {took * 1000:.0f} ms")
        self.assertfine(faults)
        self.assertEqual(early, [])

    def test_every_output_is_old_or_new_whole_after_a_cut_at_any_operation(self):
        # Each operation that the file system logs (a create, a sync, a
        # rename, ...) in turn is the last before the cut.
        faults = []
        for scenario in self.scenarios:
            for cut in CUTS:
                for count in itertools.count(1):
                    found, ended = self.killat(scenario, cut, count)
                    faults += [f"{scenario.name}, {cut} at operation {count}: {f}"
                               for f in found]
                    if ended:
                        break
                self.assertGreater(count, 2, scenario.name)
        self.assertfine(faults)

    def assertfine(self, faults):
        if faults:
            self.fail(f"{len(faults)} faults:\n" + "\n".join(faults[:40]))

    def test_without_sync_a_cut_loses_the_output(self):
        # Once the tool has exited: with every unsynced change lost, the new
        # file is gone; with the names written out but not the data, a
        # replaced output holds neither the old file nor the new one.
        for scenario in map(nosync, self.scenarios):
            for cut, loss in (("cut", "gone"), ("cut names", "neither old nor new")):
                with self.subTest(scenario=scenario.name, cut=cut):
                    found, _ = self.finish(scenario, cut)
                    self.assertTrue(found, "nothing lost")
                    self.assertTrue(all(loss in f for f in found), found)
                    replaced = [n for n, old in scenario.outputs.items() if old]
                    if cut == "cut names" and replaced:
                        self.assertTrue(any(f.startswith(n + ":") for n in replaced
                                            for f in found), found)

    def test_data_is_synced_before_its_name_and_the_directory_after(self):
        for scenario in self.scenarios:
            with self.subTest(scenario=scenario.name):
                dir = self.workdir()
                scenario.lay(self.fs, dir)
                start = len(self.fs.log())
                r = subprocess.run(scenario.argv(dir), capture_output=True, text=True)
                self.assertEqual(r.returncode, 0, r.stderr)
                log = self.fs.log()[start:]
                # Made without a name where the file system can.
                made = {line.split()[0] for line in log
                        if line.startswith(("tmpfile", "create"))}
                self.assertEqual(made, {"tmpfile" if self.TMPFILE else "create"}, log)
                for name in scenario.outputs:
                    self.assertEqual(order(log, "/" + os.path.relpath(
                        os.path.join(dir, name), self.fs.mount)), [], (name, log))


class PowerCutWithoutTmpfile(PowerCut):
    """On a file system without O_TMPFILE, where the output is made under a
    temporary name."""
    TMPFILE = False


def order(log, path):
    """What is out of order in `log` for the file that comes to be at `path`:
    its inode is synced before the name is given to it (by a rename or a
    link), and the directory after."""
    ops = [line.split() for line in log]
    naming = [i for i, op in enumerate(ops) if op[0] in ("rename", "link") and op[2] == path]
    if not naming:
        return [f"{path} never takes its name"]
    last = naming[-1]
    inode = ops[last][3] if ops[last][0] == "rename" else ops[last][1]
    problems = []
    if not any(op[0] in ("fsync", "fdatasync") and op[-1] == inode for op in ops[:last]):
        problems.append(f"{path}: {inode} takes its name unsynced")
    directory = os.path.dirname(path)
    if ["fsyncdir", directory] not in ops[last + 1:]:
        problems.append(f"{path}: {directory} not synced after the name")
    return problems


def main():
    global TOOL, POWERCUTFS
    TOOL, POWERCUTFS = sys.argv[1], sys.argv[2]
    if not POWERCUTFS or not os.path.exists(POWERCUTFS):
        print("skipped: powercutfs was not built (libfuse3 missing when configured)")
        return SKIPPED
    if not os.path.exists("/dev/fuse"):
        print("skipped: no /dev/fuse here")
        return SKIPPED
    if not fusermount():
        print("skipped: no fusermount here (Debian's fuse3)")
        return SKIPPED
    program = unittest.main(argv=sys.argv[:1] + sys.argv[3:], exit=False)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
