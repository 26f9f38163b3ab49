"""The cluster row: 2000 small files through docs/cluster.md's SLURM array
job on a one-node cluster of this machine (the cluster test's own), against
the same files through -d in one process on the node's CPUs; and the same
submission again once everything is done, which converts nothing, so that
its time is the scheduler's alone. Each prints Markdown."""
import os
import re
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
import cluster_test  # noqa: E402

from rows import folder_of, header, line  # noqa: E402

NODECPUS = 8  # as the cluster test's slurm.conf declares the node


def submit(c, work):
    """Seconds from the submission to the last job's end."""
    start = time.perf_counter()
    done = c.run(["bash", "-euo", "pipefail", "-c", cluster_test.recipe("slurm submission")],
                 cwd=work)
    if done.returncode != 0:
        raise RuntimeError("the submission failed: " + done.stderr)
    c.waitidle(3600)
    return time.perf_counter() - start


def row(a, tool, work, cores):
    cluster_test.TOOL = tool
    cluster_test.DOC = os.path.join(HERE, "..", "docs", "cluster.md")
    job = cluster_test.recipe("slurm job")
    tasks = int(re.search(r"--array=0-(\d+)", job).group(1)) + 1
    throttle = re.search(r"--array=\S*%(\d+)", job).group(1)
    perjob = re.search(r"--cpus-per-task=(\d+)", job).group(1)
    runs = max(a.runs, 1)
    header(f"2000 files of 64 x 64 through the documented SLURM array job ({tasks} tasks, "
           f"%{throttle}, {perjob} CPUs a task, on one node of {NODECPUS} CPUs here), against "
           f"-d in one process with -j {NODECPUS} (medians of {runs} runs, taken in turn)",
           ["array s", "-d s", "array again, all done, s", "scheduler s a task",
            "array / -d"])
    folder = os.path.join(work, "cluster")
    os.makedirs(folder)
    with open(os.path.join(folder, "quorbel-array.sh"), "w") as f:
        f.write(job)
    folder_of(a.build, os.path.join(folder, "scans"), 2000, "photo", 64, 64)
    arrays, agains, alones = [], [], []
    with cluster_test.cluster(os.path.join(work, "slurm")) as c:
        for _ in range(runs):
            for made in ("rgb", "logs", "failed"):
                shutil.rmtree(os.path.join(folder, made), ignore_errors=True)
            arrays.append(submit(c, folder))
            agains.append(submit(c, folder))
            shutil.rmtree(os.path.join(folder, "alone"), ignore_errors=True)
            os.makedirs(os.path.join(folder, "alone"))
            names = sorted(os.path.join("scans", n) for n in os.listdir(
                os.path.join(folder, "scans")))
            start = time.perf_counter()
            subprocess.run([tool, "-q", "-j", str(NODECPUS), "-d", "alone", "--", *names],
                           cwd=folder, check=True)
            alones.append(time.perf_counter() - start)
    t, again, alone = (statistics.median(x) for x in (arrays, agains, alones))
    line(["%.2f" % t, "%.3f" % alone, "%.2f" % again, "%.3f" % (again / tasks),
          "%.0f" % (t / alone)])
    shutil.rmtree(folder)
