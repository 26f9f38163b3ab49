"""docs/cluster.md's SLURM recipe, as written, on a one-node cluster of the
test's own: Debian's munged, slurmctld and slurmd on 127.0.0.1, on free
unprivileged ports, their state in the test's scratch folder. A folder of
good files, bad files and odd names is submitted, one task is cancelled
part way, and the same submission again converts only what was left.
Every daemon the test started is stopped by its process id. Where they
cannot start, the test is skipped (status 77) with a line that says why.

usage: cluster_test.py path/to/quorbel path/to/docs/cluster.md"""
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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from documents_test import write_bad, write_palette  # noqa: E402

TOOL = DOC = None
SKIPPED = 77
DAEMONS = {"munged": "/usr/sbin/munged", "slurmctld": "/usr/sbin/slurmctld",
           "slurmd": "/usr/sbin/slurmd"}
CLIENTS = ("sbatch", "squeue", "scancel", "sinfo")


class Unavailable(Exception):
    """The cluster cannot run here; the test is skipped with this reason."""


def freeport():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def recipe(marker):
    with open(DOC) as f:
        found = re.search(r"<!-- %s -->\s*```sh\n(.*?)```" % re.escape(marker), f.read(), re.S)
    assert found, "no recipe marked <!-- %s --> in %s" % (marker, DOC)
    return found.group(1)


class cluster:
    """One node of 8 CPUs and 4 GiB, in one partition. `env` reaches it
    (SLURM_CONF), with quorbel's build first on PATH."""

    def __init__(self, folder):
        self.folder = folder
        self.daemons = []

    def __enter__(self):
        try:
            self.start()
        except Unavailable as why:
            self.__exit__()
            raise unittest.SkipTest("the SLURM daemons cannot start here: %s" % why)
        except BaseException:
            self.__exit__()
            raise
        return self

    def start(self):
        f = self.folder
        for sub in ("state", "spool"):
            os.makedirs(os.path.join(f, sub))
        os.chmod(f, 0o711)  # munged wants its socket's folder reachable
        key = os.path.join(f, "munge.key")
        with open(key, "wb") as k:
            k.write(os.urandom(1024))
        os.chmod(key, 0o400)
        user = pwd.getpwuid(os.getuid()).pw_name
        conf = os.path.join(f, "slurm.conf")
        with open(conf, "w") as c:
            c.write(SLURMCONF.format(folder=f, user=user, ctld=freeport(), slurmd=freeport()))
        self.env = dict(os.environ, SLURM_CONF=conf, LC_ALL="C",
                        PATH=os.path.dirname(TOOL) + os.pathsep + os.environ["PATH"])
        self.spawn("munged", ["-F", "-f", "--key-file=" + key,
                              "--socket=%s/munge.socket" % f, "--pid-file=%s/munged.pid" % f,
                              "--log-file=%s/munged.log" % f, "--seed-file=%s/munged.seed" % f])
        self.waitfor(lambda: os.path.exists(os.path.join(f, "munge.socket")), "munged")
        self.spawn("slurmctld", ["-D", "-i", "-f", conf])
        self.spawn("slurmd", ["-D", "-N", "quorbelnode", "-f", conf])
        self.waitfor(lambda: self.run(["sinfo", "-h", "-N", "-o", "%T"]).stdout.strip() == "idle",
                     "slurmd's node")

    def spawn(self, name, args):
        log = open(os.path.join(self.folder, name + ".out"), "w")
        self.daemons.append((name, subprocess.Popen([DAEMONS[name], *args], env=self.env,
                                                    stdout=log, stderr=log), log))

    def waitfor(self, ready, what):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            for name, daemon, _ in self.daemons:
                if daemon.poll() is not None:
                    raise Unavailable("%s ended with status %d: %s" %
                                      (name, daemon.returncode, self.logtail(name)))
            if ready():
                return
            time.sleep(0.2)
        raise Unavailable("%s not ready within 30 s: %s" % (what, self.logtail("slurmctld")))

    def logtail(self, name):
        for log in (name + ".log", name + ".out"):
            path = os.path.join(self.folder, log)
            if os.path.exists(path) and os.path.getsize(path):
                with open(path, errors="replace") as f:
                    return " / ".join(f.read().splitlines()[-3:])
        return "(no log)"

    def run(self, args, **kw):
        return subprocess.run(args, env=self.env, capture_output=True, text=True, timeout=60, **kw)

    def jobs(self):
        """Each job and array task left: its id (123_4) and state."""
        out = self.run(["squeue", "-h", "-r", "-o", "%i %T"]).stdout
        return dict(line.split() for line in out.splitlines())

    def waitidle(self, seconds=600):
        deadline = time.monotonic() + seconds
        while self.jobs():
            if time.monotonic() > deadline:
                raise AssertionError("jobs still queued: %s" % self.jobs())
            time.sleep(0.2)

    def __exit__(self, *_):
        # Jobs left by a failure are cancelled while the cluster still runs.
        if len(self.daemons) == 3 and all(d.poll() is None for _, d, _ in self.daemons):
            self.run(["scancel", "--full", "-u", pwd.getpwuid(os.getuid()).pw_name])
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and self.jobs():
                time.sleep(0.2)
        # The last started first: slurmd, slurmctld, then munged.
        for _, daemon, log in reversed(self.daemons):
            if daemon.poll() is None:
                daemon.terminate()
                try:
                    daemon.wait(20)
                except subprocess.TimeoutExpired:
                    os.kill(daemon.pid, signal.SIGKILL)
                    daemon.wait()
            log.close()
        self.daemons = []


SLURMCONF = """ClusterName=quorbeltest
SlurmctldHost=localhost(127.0.0.1)
SlurmctldPort={ctld}
SlurmdPort={slurmd}
SlurmUser={user}
SlurmdUser={user}
AuthType=auth/munge
AuthInfo=socket={folder}/munge.socket
CryptoType=crypto/munge
StateSaveLocation={folder}/state
SlurmdSpoolDir={folder}/spool
SlurmctldPidFile={folder}/slurmctld.pid
SlurmdPidFile={folder}/slurmd.pid
SlurmctldLogFile={folder}/slurmctld.log
SlurmdLogFile={folder}/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
SwitchType=switch/none
MpiDefault=none
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
SlurmdParameters=config_overrides
ReturnToService=2
KillWait=5
MailProg=/bin/true
NodeName=quorbelnode NodeHostname=localhost NodeAddr=127.0.0.1 CPUs=8 RealMemory=4096 State=UNKNOWN
PartitionName=test Nodes=quorbelnode Default=YES MaxTime=INFINITE State=UP
"""


def temporaries(folder):
    return [n for n in os.listdir(folder) if n.startswith(".")]


def nullseparated(path):
    with open(path, "rb") as f:
        return sorted(n.decode() for n in f.read().split(b"\0") if n)


def readall(logs):
    text = ""
    for name in logs:
        with open(name) as f:
            text += f.read()
    return text


def converted(logs):
    """The files the task logs' summary lines say were converted."""
    return sum(int(n) for n in re.findall(r"^quorbel: (\d+) files? converted", readall(logs),
                                          re.M))


class Cluster(unittest.TestCase):
    def test_the_documented_array_job_resumes_after_a_cancelled_task(self):
        with tempfile.TemporaryDirectory() as d, cluster(os.path.join(d, "slurm")) as c:
            work = os.path.join(d, "work")
            scans = os.path.join(work, "scans")
            os.makedirs(scans)
            with open(os.path.join(work, "quorbel-array.sh"), "w") as f:
                f.write(recipe("slurm job"))
            tasks = int(re.search(r"--array=0-(\d+)", recipe("slurm job")).group(1)) + 1
            odd = ["it's a map.tif", '"quoted" name.tif', "-starts with a dash.tif",
                   "two\nlines.tif", "blank name.TIFF"]
            good = odd + ["plain%03d.tif" % i for i in range(6 * tasks - len(odd) - 3)]
            bad = ["0 an RGB photo.tif", "cut short.tif", "not a tiff.tif"]
            # The list as the recipe sorts it (C locale): task 0's slice is
            # made slow, so that it can be cancelled part way.
            order = sorted(good + bad, key=lambda n: ("scans/" + n).encode())
            slow = set(order[0::tasks]) - set(bad)
            self.assertGreaterEqual(len(slow), 5)
            want = {}
            for i, name in enumerate(good):
                path = os.path.join(scans, name)
                if name in slow:
                    want[name] = write_slow(path, i)
                else:
                    want[name] = write_palette(path, (30 + i % 7, 20), i)
            write_bad(scans, bad, good[-1])
            with open(os.path.join(scans, "notes.txt"), "w") as f:
                f.write("not picked\n")
            rgb = os.path.join(work, "rgb")

            submit = ["bash", "-euo", "pipefail", "-c", recipe("slurm submission")]
            r = c.run(submit, cwd=work)
            self.assertEqual(r.returncode, 0, r.stderr)
            job = self.arrayjob(c)
            # Task 0 cancelled once one of its outputs is in place.
            deadline = time.monotonic() + 300
            while not any(os.path.exists(os.path.join(rgb, n)) for n in slow):
                self.assertLess(time.monotonic(), deadline, c.jobs())
                time.sleep(0.01)
            r = c.run(["scancel", "%s_0" % job])
            self.assertEqual(r.returncode, 0, r.stderr)
            c.waitidle()
            first = {n: os.stat(os.path.join(rgb, n)) for n in os.listdir(rgb)}
            left = set(good) - set(first)
            self.assertTrue(left and left <= slow, "task 0 was not cancelled part way: %s"
                            % sorted(left))
            self.assertEqual(temporaries(rgb), [])
            self.assertEqual(nullseparated(os.path.join(work, "failed.list")),
                             sorted("scans/" + n for n in bad if n not in slow))
            self.checkpixels(rgb, first, want)

            # The same submission again: only what was left is converted.
            r = c.run(submit, cwd=work)
            self.assertEqual(r.returncode, 0, r.stderr)
            second = self.arrayjob(c)
            c.waitidle()
            self.assertEqual(sorted(os.listdir(rgb)), sorted(good))
            self.assertEqual(temporaries(rgb), [])
            for name, was in first.items():
                now = os.stat(os.path.join(rgb, name))
                self.assertEqual((now.st_ino, now.st_mtime_ns), (was.st_ino, was.st_mtime_ns),
                                 name)
            logs = [os.path.join(work, "logs", n) for n in os.listdir(os.path.join(work, "logs"))
                    if n.startswith(second + "_")]
            self.assertEqual(len(logs), tasks)
            self.assertEqual(converted(logs), len(left))
            self.assertEqual(nullseparated(os.path.join(work, "failed.list")),
                             sorted("scans/" + n for n in bad))
            self.checkpixels(rgb, good, want)
            self.assertIn("scans/not a tiff.tif: Not a TIFF file", readall(logs))

    def arrayjob(self, c):
        """The id of the array job just submitted (its tasks share it)."""
        out = c.run(["squeue", "-h", "-n", "quorbel", "-o", "%F"]).stdout.split()
        self.assertTrue(out, "the array job is not queued")
        return max(out, key=int)

    def checkpixels(self, folder, names, want):
        self.assertTrue(names)
        for name in names:
            got = tifffile.imread(os.path.join(folder, name))
            self.assertTrue(numpy.array_equal(got, want[name]), name)


def write_slow(path, seed):
    """A file of random indices in LZMA, whose output takes a while."""
    rng = numpy.random.default_rng(seed)
    table = rng.integers(0, 256, (3, 256), dtype=numpy.uint16)
    indices = rng.integers(0, 256, (2000, 2000), dtype=numpy.uint8)
    tifffile.imwrite(path, indices, photometric="palette", colormap=table * 257,
                     compression="lzma", rowsperstrip=64, metadata=None)
    return numpy.moveaxis(table[:, indices], 0, -1).astype(numpy.uint8)


def main():
    global TOOL, DOC
    TOOL = os.path.abspath(sys.argv.pop(1))
    DOC = os.path.abspath(sys.argv.pop(1))
    missing = [p for p in DAEMONS.values() if not os.path.exists(p)]
    missing += [c for c in CLIENTS if not shutil.which(c)]
    if missing:
        print("FAIL: %s missing: scripts/install-deps test installs slurmctld, slurmd, "
              "slurm-client and munge" % ", ".join(missing))
        return 1
    result = unittest.main(verbosity=1, exit=False).result
    for _, why in result.skipped:
        print("skipped: " + why)
    if not result.wasSuccessful():
        return 1
    return SKIPPED if result.skipped else 0


if __name__ == "__main__":
    sys.exit(main())
