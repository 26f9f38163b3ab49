"""What the manual page and the README promise, where a run can show it:
the Pillow colormap rule, the recipes for converting many files at once
(the README's and docs/many-files.md's), which the manual page repeats
(the one for many machines run through two SSH servers of the test's own
on 127.0.0.1), and --help and the README's table of options naming the
manual page's options.

usage: documents_test.py path/to/quorbel path/to/README.md"""
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import numpy
import tifffile
from osgeo import gdal
from PIL import Image

gdal.UseExceptions()
TOOL = README = None


class Documents(unittest.TestCase):
    def test_a_pillow_palette_comes_out_one_level_lower_like_gdal(self):
        with tempfile.TemporaryDirectory() as d:
            src, dst = os.path.join(d, "in.tif"), os.path.join(d, "out.tif")
            img = Image.new("P", (16, 16))
            palette = [(i, (i * 7) % 256, 255 - i) for i in range(256)]
            img.putpalette([c for rgb in palette for c in rgb])
            img.putdata(list(range(256)))
            img.save(src)
            # Pillow stores each value v as v * 256.
            with tifffile.TiffFile(src) as t:
                stored = t.pages[0].colormap
            self.assertEqual(int(stored[0][255]), 255 * 256)
            for options in ([], ["-C", "16"]):
                r = subprocess.run([TOOL, *options, src, dst], capture_output=True, text=True)
                self.assertEqual(r.returncode, 0, r.stderr)
                got = tifffile.imread(dst).reshape(256, 3).astype(int)
                want = numpy.maximum(numpy.array(palette) - 1, 0)
                self.assertTrue(numpy.array_equal(got, want), options)
            ds = gdal.Open(src)  # the band lives only as long as its dataset
            table = ds.GetRasterBand(1).GetRasterColorTable()
            gdal_rgb = numpy.array([table.GetColorEntry(i)[:3] for i in range(256)])
            self.assertTrue(numpy.array_equal(gdal_rgb, want))

    def test_the_readmes_recipes_for_many_files_go_past_a_bad_file_and_odd_names(self):
        self.assertIsNotNone(shutil.which("parallel"),
                             "GNU parallel is missing: scripts/install-deps installs it")
        bad = "0 an RGB photo.tif"  # first in the C locale's order
        odd = ["it's a map.tif", '"quoted" name.tif', "-starts with a dash.tif",
               "two\nlines.tif", "eight-bit map.tif"]
        good = odd + ["plain%02d.tif" % i for i in range(3 * os.cpu_count())]
        sample = os.path.join(os.path.dirname(README), "examples", "sample.tif")
        for marker in ("many files", "many files with parallel"):
            with self.subTest(marker), tempfile.TemporaryDirectory() as d:
                for name in good:
                    shutil.copy(sample, os.path.join(d, name))
                # A colormap of 8-bit values, which warns without -q.
                tifffile.imwrite(os.path.join(d, "eight-bit map.tif"),
                                 numpy.arange(64, dtype=numpy.uint8).reshape(8, 8),
                                 photometric="palette",
                                 colormap=numpy.tile(numpy.arange(256, dtype=numpy.uint16), (3, 1)))
                tifffile.imwrite(os.path.join(d, bad), numpy.zeros((4, 4, 3), numpy.uint8),
                                 photometric="rgb")
                r = self.run_recipe(marker, d)
                converted = sorted(os.listdir(os.path.join(d, "rgb")))
                self.assertEqual(converted, sorted(good), r.stderr)
                for name in good:
                    ds = gdal.Open(os.path.join(d, "rgb", name))
                    size = (8, 8) if name == "eight-bit map.tif" else (320, 200)
                    self.assertEqual((ds.RasterXSize, ds.RasterYSize, ds.RasterCount), (*size, 3))
                refused = bad + ": Expecting a palette image."
                if marker == "many files":
                    self.assertEqual(r.returncode, 123, r.stderr)
                    self.assertEqual(sorted(r.stderr.splitlines()),
                                     [refused, bad + ": not converted, status 255"])
                else:
                    self.assertEqual(r.returncode, 1, r.stderr)
                    self.assertIn(refused + "\n", r.stderr)
                    self.assertNotIn("Warning", r.stderr)
                    with open(os.path.join(d, "quorbel.log")) as log:
                        rows = [line.split("\t") for line in log.read().splitlines()[1:]]
                    failed = [row[8] for row in rows if len(row) > 8 and row[6] != "0"]
                    self.assertEqual(len(failed), 1, rows)
                    self.assertIn(bad, failed[0].replace("'", ""))

    def test_the_readmes_recipes_for_scans_convert_every_page_of_every_file(self):
        rng = numpy.random.default_rng(3)
        colormap = numpy.tile(numpy.arange(256, dtype=numpy.uint16) * 257, (3, 1))
        # The name, and its pages.
        flat = {"one page.tif": 1, "scan 2.tif": 3, "it's four.tif": 4}
        tree = {"upper.TIF": 2, "long.tiff": 3, "mixed.Tiff": 1,
                os.path.join("box 1", "folder", "deep.TIF"): 3,
                os.path.join("box 1", "plain.tif"): 2}
        for marker, files in (("folders of scans", flat), ("a tree of scans", tree)):
            with self.subTest(marker), tempfile.TemporaryDirectory() as d:
                for name, pages in files.items():
                    path = os.path.join(d, name)
                    os.makedirs(os.path.dirname(path), exist_ok=True)
                    with tifffile.TiffWriter(path) as w:
                        for _ in range(pages):
                            w.write(rng.integers(0, 256, (12, 10), dtype=numpy.uint8),
                                    photometric="palette", colormap=colormap, metadata=None)
                # Not picked: another kind of name.
                with open(os.path.join(d, "notes.txt"), "w") as f:
                    f.write("not a scan\n")
                r = self.run_recipe(marker, d)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stderr, "")
                for name, pages in files.items():
                    with tifffile.TiffFile(os.path.join(d, "rgb", name)) as t:
                        self.assertEqual(len(t.pages), pages, name)
                        for page in t.pages:
                            self.assertEqual(page.shape, (12, 10, 3), name)
                made = [os.path.relpath(os.path.join(root, f), os.path.join(d, "rgb"))
                        for root, _, names in os.walk(os.path.join(d, "rgb")) for f in names]
                self.assertEqual(sorted(made), sorted(files))

    def test_the_readmes_recipe_for_a_folder_in_one_run_goes_past_bad_files(self):
        good = ["it's a map.tif", '"quoted" name.tif', "-starts with a dash.tif",
                "two\nlines.tif", "upper.TIF", "long.tiff", "shout.TIFF", "mixed.Tiff"]
        good += ["plain%02d.tif" % i for i in range(2 * os.cpu_count())]
        bad = {"0 an RGB photo.tif": ": Expecting a palette image.",
               "not a tiff.tif": ": Not a TIFF file; it does not begin as one does."}
        with tempfile.TemporaryDirectory() as d:
            # Not picked: another kind of name.
            with open(os.path.join(d, "notes.txt"), "w") as f:
                f.write("not a scan\n")
            want = {}
            for i, name in enumerate(good):
                want[name] = write_palette(os.path.join(d, name), (9 + i, 7), i)
            tifffile.imwrite(os.path.join(d, "0 an RGB photo.tif"),
                             numpy.zeros((4, 4, 3), numpy.uint8), photometric="rgb")
            with open(os.path.join(d, "not a tiff.tif"), "w") as f:
                f.write("not a TIFF\n")
            r = self.run_recipe("a folder in one run", d)
            self.assertEqual(r.returncode, 255, r.stderr)
            self.assertEqual(sorted(r.stderr.splitlines()), sorted(n + m for n, m in bad.items()))
            self.assertEqual(sorted(os.listdir(os.path.join(d, "rgb"))), sorted(good))
            for name, rgb in want.items():
                self.assertTrue(numpy.array_equal(tifffile.imread(os.path.join(d, "rgb", name)),
                                                  rgb), name)

    def test_the_readmes_recipe_for_a_tree_in_one_run_per_folder_keeps_the_tree(self):
        tree = {"upper.TIF": 2, "long.tiff": 3, "mixed.Tiff": 1,
                os.path.join("box 1", "folder", "deep.TIF"): 3,
                os.path.join("box 1", "plain.tif"): 2, os.path.join("box 1", "more.tif"): 1}
        with tempfile.TemporaryDirectory() as d:
            want = {}
            for i, (name, pages) in enumerate(tree.items()):
                path = os.path.join(d, name)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                want[name] = write_palette(path, (12, 10), i, pages)
            os.makedirs(os.path.join(d, "empty folder"))
            with open(os.path.join(d, "notes.txt"), "w") as f:
                f.write("not a scan\n")
            r = self.run_recipe("a tree in one run per folder", d)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stderr, "")
            made = [os.path.relpath(os.path.join(root, f), os.path.join(d, "rgb"))
                    for root, _, names in os.walk(os.path.join(d, "rgb")) for f in names]
            self.assertEqual(sorted(made), sorted(tree))
            for name, rgb in want.items():
                got = tifffile.imread(os.path.join(d, "rgb", name))
                self.assertTrue(numpy.array_equal(got, rgb), name)

    def test_the_readmes_recipe_for_many_machines_runs_over_ssh_and_resumes(self):
        for tool in ("parallel", "rsync", "ssh", "ssh-keygen"):
            self.assertIsNotNone(shutil.which(tool),
                                 "%s is missing: scripts/install-deps installs it" % tool)
        self.assertTrue(os.path.exists(SSHD), "openssh-server is missing: scripts/install-deps "
                                              "installs it")
        good = ["it's a map.tif", '"quoted" name.tif', "-starts with a dash.tif",
                "two\nlines.tif", "blank name.tif"] + ["plain%02d.tif" % i for i in range(11)]
        bad = ["0 an RGB photo.tif", "cut short.tif", "not a tiff.tif"]
        with tempfile.TemporaryDirectory() as d, sshhosts(os.path.join(d, "ssh")) as hosts:
            folder = os.path.join(d, "scans")
            os.makedirs(folder)
            want = {}
            for i, name in enumerate(good):
                want[name] = write_palette(os.path.join(folder, name), (40 + i, 30), i)
            write_bad(folder, bad, good[-1])
            # Two CPUs each, as the list may say, so that the jobs come in
            # waves and the first run can be ended between them.
            with open(os.path.join(folder, "hosts"), "w") as f:
                f.write("".join("2/%s\n" % name for name in hosts.names))
            env = self.recipe_env(PARALLEL_SSH="ssh -F " + hosts.config, HOME=hosts.home)
            # Ended part way, once some jobs are done: the jobs running are
            # killed with it.
            first = subprocess.Popen(["bash", "-euo", "pipefail", "-c", self.recipe("many machines")],
                                     cwd=folder, env=env, start_new_session=True,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            log = os.path.join(folder, "quorbel.log")
            deadline = time.monotonic() + 300
            while first.poll() is None and len(joblog(log)) < 3 and time.monotonic() < deadline:
                time.sleep(0.05)
            os.killpg(first.pid, signal.SIGTERM)
            first.wait()
            waitforgroup(first.pid)
            ended = joblog(log)
            self.assertLess(len([j for j in ended.values() if j[0] == "0"]), len(good),
                            "the first run was not ended part way")
            # The same command again picks up the rest and retries the failed.
            r = subprocess.run(["bash", "-euo", "pipefail", "-c", self.recipe("many machines")],
                               cwd=folder, env=env, capture_output=True, text=True, timeout=600)
            self.assertEqual(r.returncode, len(bad), r.stderr)
            jobs = joblog(log)
            self.assertEqual(len(jobs), len(good) + len(bad), jobs)
            failed = sorted(command for status, command in jobs.values() if status != "0")
            self.assertEqual(len(failed), len(bad), jobs)
            for name, command in zip(sorted(bad), failed):
                self.assertIn(name, command.replace("'", ""))
            self.assertEqual(sorted(os.listdir(os.path.join(folder, "rgb"))), sorted(good))
            for name, rgb in want.items():
                got = tifffile.imread(os.path.join(folder, "rgb", name))
                self.assertTrue(numpy.array_equal(got, rgb), name)
            self.assertIn(bad[2] + ": Not a TIFF file", r.stderr)

    def test_the_readmes_install_works_right_after_the_set_up_in_a_fresh_clone(self):
        source = os.path.dirname(os.path.abspath(README))
        with tempfile.TemporaryDirectory() as d:
            clone, prefix = os.path.join(d, "clone"), os.path.join(d, "home", ".local")
            subprocess.run(["git", "clone", "-q", source, clone], check=True)
            env = dict(os.environ, CMAKE_BUILD_PARALLEL_LEVEL="4")
            for command in (["scripts/run-sample"],
                            ["cmake", "--install", "build", "--prefix", prefix]):
                r = subprocess.run(command, cwd=clone, env=env, capture_output=True, text=True)
                self.assertEqual(r.returncode, 0, "%s: %s" % (command, r.stderr))
            self.assertEqual(gdal.Open(os.path.join(clone, "build", "sample-rgb.tif")).RasterCount,
                             3)
            completion = os.path.join(prefix, "share", "bash-completion", "completions",
                                      "quorbel")
            page = os.path.join(prefix, "share", "man", "man1", "quorbel.1.gz")
            for path in ("bin/quorbel", "share/doc/quorbel/copyright",
                         "share/doc/quorbel/changelog.gz", completion, page):
                self.assertTrue(os.path.isfile(os.path.join(prefix, path)), path)
            # The installed page names the files where this install put them.
            rendered = subprocess.run(["sh", "-c", 'man -l "$1" | col -bx', "sh", page],
                                      env=dict(os.environ, MANWIDTH="300", LC_ALL="C"),
                                      capture_output=True, text=True, check=True).stdout
            files = rendered[rendered.index("\nFILES\n"):rendered.index("\nSEE ALSO\n")]
            self.assertIn(completion, files)
            self.assertNotIn("/usr/share", files)

    def test_the_readmes_guarantee_points_to_the_manual_pages_rule_for_the_copy(self):
        with open(README) as f:
            readme = " ".join(f.read().split())
        found = re.search(r"\*\*Never a partial output\*\*(.*?)\n?- \*\*", readme)
        self.assertIsNotNone(found, "the README lacks its guarantee of no partial output")
        section = re.search(r"the manual page's ([A-Z][A-Z -]+[A-Z])", found.group(1))
        self.assertIsNotNone(section, found.group(1))
        page = os.path.join(os.path.dirname(README), "man", "quorbel.1")
        rendered = subprocess.run(["sh", "-c", 'man -l "$1" | col -bx', "sh", page],
                                  env=dict(os.environ, MANWIDTH="300", LC_ALL="C"),
                                  capture_output=True, text=True, check=True).stdout
        # The section's text, up to the heading of the next.
        found = re.search(r"\n%s\n(.*?)\n[A-Z][A-Z -]+\n" % re.escape(section.group(1)),
                          rendered, re.S)
        self.assertIsNotNone(found, "the manual page lacks the section " + section.group(1))
        text = " ".join(found.group(1).split())
        # The rule: where the copy over the existing file leaves it incomplete.
        self.assertIn("copied over the existing file", text)
        self.assertIn("incomplete", text)

    def test_the_manual_pages_recipes_are_the_readmes(self):
        page = os.path.join(os.path.dirname(README), "man", "quorbel.1")
        env = dict(os.environ, MANWIDTH="300", LC_ALL="C")
        rendered = subprocess.run(["sh", "-c", 'man -l "$1" | col -bx', "sh", page], env=env,
                                  capture_output=True, text=True, check=True).stdout
        lines = [" ".join(line.split()) for line in rendered.splitlines()]
        for marker in ("many files", "many files with parallel", "folders of scans",
                       "a tree of scans", "a folder in one run", "a tree in one run per folder",
                       "many machines"):
            want = [" ".join(line.split()) for line in self.recipe(marker).splitlines()]
            self.assertTrue(any(lines[i:i + len(want)] == want for i in range(len(lines))),
                            "the manual page lacks the documented recipe: %s" % "\n".join(want))

    def test_the_help_names_the_options_of_the_manual_page_and_no_other(self):
        # The manual page is the reference: --help, its short form, names the
        # same options with the same fixed values, so that the two cannot drift.
        page = os.path.join(os.path.dirname(README), "man", "quorbel.1")
        named = manual_options(page)
        self.assertTrue({"-a", "-p separate", "-c lzw", "-t", "--version"} <= named, named)
        self.assertEqual(help_options(), named)

    def test_the_readmes_table_names_no_option_the_manual_page_lacks(self):
        # The README's table is a newcomer's summary: it may leave an option
        # to the manual page, but names none that the manual page does not.
        page = os.path.join(os.path.dirname(README), "man", "quorbel.1")
        listed = readme_options()
        self.assertTrue({"-a", "-c jpeg", "--cog", "-C -1", "-M"} <= listed, listed)
        self.assertEqual(listed - manual_options(page), set())

    def recipe(self, marker):
        """The recipe marked so in the README, or in docs/many-files.md,
        which holds the recipes of one run per file."""
        texts = []
        for path in (README, os.path.join(os.path.dirname(README), "docs", "many-files.md")):
            with open(path) as f:
                texts.append(f.read())
        found = re.search(r"<!-- %s -->\s*```sh\n(.*?)```" % re.escape(marker), "\n".join(texts),
                          re.S)
        self.assertIsNotNone(found, "no example marked <!-- %s --> in the README or docs" % marker)
        return found.group(1)

    def recipe_env(self, **more):
        return dict(os.environ, LC_ALL="C",
                    PATH=os.path.dirname(TOOL) + os.pathsep + os.environ["PATH"], **more)

    def run_recipe(self, marker, folder):
        return subprocess.run(["bash", "-euo", "pipefail", "-c", self.recipe(marker)],
                              cwd=folder, env=self.recipe_env(), capture_output=True, text=True)


def write_palette(path, size, seed, pages=1):
    """A palette file of `size` (width, height) and its RGB as the tool makes
    it: a colormap of 16-bit values v * 257, so that the output is v."""
    rng = numpy.random.default_rng(seed)
    table = rng.integers(0, 256, (3, 256), dtype=numpy.uint16)
    indices = rng.integers(0, 256, (pages, size[1], size[0]), dtype=numpy.uint8)
    with tifffile.TiffWriter(path) as w:
        for page in indices:
            w.write(page, photometric="palette", colormap=table * 257, metadata=None)
    return numpy.squeeze(numpy.moveaxis(table[:, indices], 0, -1).astype(numpy.uint8))


def write_bad(folder, bad, good):
    """Three files the tool refuses, named `bad`: an RGB file, the good file
    `good` cut in half, and a text file."""
    tifffile.imwrite(os.path.join(folder, bad[0]), numpy.zeros((4, 4, 3), numpy.uint8),
                     photometric="rgb")
    with open(os.path.join(folder, good), "rb") as f:
        whole = f.read()
    with open(os.path.join(folder, bad[1]), "wb") as f:
        f.write(whole[:len(whole) // 2])
    with open(os.path.join(folder, bad[2]), "w") as f:
        f.write("not a TIFF\n")


def joblog(path):
    """GNU parallel's job log: for each job number, the last status it had
    and its command, which a name with a newline carries onto further lines."""
    jobs = {}
    if not os.path.exists(path):
        return jobs
    last = None
    with open(path) as f:
        for line in f.read().split("\n")[1:]:
            fields = line.split("\t")
            if len(fields) >= 9 and fields[0].isdigit():
                last = fields[0]
                jobs[last] = [fields[6], "\t".join(fields[8:])]
            elif last is not None and line:
                jobs[last][1] += "\n" + line
    return {seq: tuple(job) for seq, job in jobs.items()}


def waitforgroup(pgid):
    """Until every process of the group is gone (parallel outlives bash)."""
    for _ in range(6000):
        try:
            os.killpg(pgid, 0)
        except ProcessLookupError:
            return
        time.sleep(0.05)
    os.killpg(pgid, signal.SIGKILL)


SSHD = "/usr/sbin/sshd"


def freeport():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class sshhosts:
    """Two SSH "hosts" on this machine: Debian's sshd, run as the current
    user on two ports of 127.0.0.1 with a host key of its own, taking a
    client key made here, with quorbel's build on the PATH of its sessions
    and their HOME in `folder`. `config` is the client's ssh configuration,
    which names them and turns off host key checking for them alone."""

    def __init__(self, folder):
        self.folder = folder
        self.names = ["quorbel-a", "quorbel-b"]

    def __enter__(self):
        f = self.folder
        self.home = os.path.join(f, "home")
        os.makedirs(self.home)
        os.chmod(f, 0o700)
        for key in ("hostkey", "clientkey"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f",
                            os.path.join(f, key)], check=True)
        shutil.copy(os.path.join(f, "clientkey.pub"), os.path.join(f, "authorized_keys"))
        ports = [freeport(), freeport()]
        user = pwd.getpwuid(os.getuid()).pw_name
        path = os.path.dirname(TOOL) + ":/usr/local/bin:/usr/bin:/bin"
        with open(os.path.join(f, "sshd_config"), "w") as c:
            c.write("ListenAddress 127.0.0.1\n")
            c.write("".join("Port %d\n" % p for p in ports))
            c.write("HostKey %s/hostkey\nAuthorizedKeysFile %s/authorized_keys\n" % (f, f))
            c.write("PidFile %s/sshd.pid\nUsePAM no\nStrictModes no\n" % f)
            c.write("PasswordAuthentication no\nKbdInteractiveAuthentication no\n")
            c.write("PermitRootLogin prohibit-password\nAllowUsers %s\n" % user)
            c.write("MaxStartups 200\nMaxSessions 200\nSetEnv PATH=%s\n" % path)
            # Sessions start in a home of the test's own, so that parallel's
            # work folders stay in it.
            c.write('ForceCommand export HOME=%s; cd "$HOME" && eval "$SSH_ORIGINAL_COMMAND"\n'
                    % self.home)
        self.config = os.path.join(f, "ssh_config")
        with open(self.config, "w") as c:
            for name, port in zip(self.names, ports):
                c.write("Host %s\n  HostName 127.0.0.1\n  Port %d\n" % (name, port))
            c.write("Host quorbel-*\n  User %s\n  IdentityFile %s/clientkey\n" % (user, f))
            c.write("  IdentitiesOnly yes\n  BatchMode yes\n  StrictHostKeyChecking no\n")
            c.write("  UserKnownHostsFile /dev/null\n  LogLevel ERROR\n")
        # sshd run by root wants the folder its unprivileged child works in,
        # which the package's service would make at boot.
        if os.getuid() == 0:
            os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        self.log = open(os.path.join(f, "sshd.log"), "w")
        self.sshd = subprocess.Popen([SSHD, "-D", "-e", "-f", os.path.join(f, "sshd_config")],
                                     stdout=self.log, stderr=self.log)
        if not self.reachable():
            self.__exit__()
            with open(os.path.join(f, "sshd.log")) as log:
                raise unittest.SkipTest("sshd cannot run here: " + log.read())
        return self

    def reachable(self):
        for _ in range(100):
            if self.sshd.poll() is not None:
                return False
            if all(subprocess.run(["ssh", "-F", self.config, name, "true"],
                                  capture_output=True).returncode == 0 for name in self.names):
                return True
            time.sleep(0.1)
        return False

    def __exit__(self, *_):
        self.sshd.terminate()
        self.sshd.wait()
        self.log.close()



def option_keys(tag, literal):
    """The options a tag names: each form's option and the fixed value that
    follows it ("-p contig", "-c lzw"), without placeholders; `literal` says
    which characters of the tag are the option's own words."""
    keys = set()
    for form in re.finditer(r"--?[A-Za-z]+(?: [^ ,]+)?", tag):
        words = form.group(0).split(" ")
        value = words[1] if len(words) > 1 else ""
        start = form.start() + len(words[0]) + 1
        length = len(re.match(r"[^\[:]*", value).group(0))
        if value and literal(start, length):
            keys.add(words[0] + " " + value[:length])
        else:
            keys.add(words[0])
    return keys


def manual_options(page):
    """The options the manual page's OPTIONS section names in its tags, with
    bold words as the option's own and italic ones as placeholders."""
    rendered = subprocess.run(["groff", "-man", "-Tutf8", "-P-c", "-rLL=200n", page],
                              env=dict(os.environ, LC_ALL="C.UTF-8"), capture_output=True,
                              text=True, check=True).stdout
    section = re.search(r"\nO\x08OP\x08PT\x08TI\x08IO\x08ON\x08NS\x08S\n(.*?)\n(?=\S)", rendered, re.S)
    assert section, "the manual page has no OPTIONS section"
    keys = set()
    for line in section.group(1).splitlines():
        if not re.match(r" {7}-\x08-", line):
            continue
        text, bold = "", []
        for found in re.finditer(r"(.)\x08(.)|(.)", line[7:]):
            if found.group(3) is not None:
                text, bold = text + found.group(3), bold + [found.group(3) == " "]
            else:
                text, bold = text + found.group(2), bold + [found.group(1) == found.group(2)]
        tag = text.split("  ", 1)[0]  # a short tag has its text on the same line
        keys |= option_keys(tag, lambda start, length: all(bold[start:start + length]))
    return keys


def help_options():
    """The options --help lists in its options block: the first column."""
    out = subprocess.run([TOOL, "--help"], capture_output=True, text=True, check=True).stdout
    block = re.search(r"\noptions:\n(.*?)\n\n", out, re.S)
    assert block, "--help has no options block"
    keys = set()
    for line in block.group(1).splitlines():
        if line.startswith("  -"):
            tag = line[2:17].rstrip()  # placeholders are capitals: N, WxH, MiB, Q
            keys |= option_keys(tag, lambda start, length:
                                not re.search(r"[A-Z]", tag[start:start + length]))
    return keys

def readme_options():
    """The options the first column of the README's table under "Options"
    names, each form in backquotes; placeholders are capitals, as in --help."""
    with open(README) as f:
        section = re.search(r"\n## Options\n(.*?)\n## ", f.read(), re.S)
    assert section, "the README has no Options section"
    keys = set()
    for row in re.findall(r"^\| (.*?) \|", section.group(1), re.M):
        for tag in re.findall(r"`([^`]+)`", row):
            keys |= option_keys(tag, lambda start, length:
                                not re.search(r"[A-Z]", tag[start:start + length]))
    return keys


if __name__ == "__main__":
    TOOL = os.path.abspath(sys.argv.pop(1))
    README = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=1)
