"""The stage timeline: where each thread's time goes in one run.

A build configured with -DCMAKE_CXX_FLAGS=-DQUORBEL_TIMELINE writes, when
the environment variable QUORBEL_TIMELINE names a file, one line per
event: "thread stage start_ns end_ns", the stages being wait, read,
expand, encode and write, and the calling thread's open (the input, the
plan, the output) and close (the directory, the flush, the rename). This runs such a build and sums the file per
thread and stage: the time busy and waiting, the time before the thread's
first event and after its last, measured from the process's start and
end where the clocks agree (both CLOCK_MONOTONIC), else from the first
and last event of the run. Without a file (a build without the
definition) it says so and goes on."""
import os
import subprocess
import sys
import time
from collections import defaultdict

STAGES = ("wait", "read", "expand", "encode", "write", "open", "close")


def parse(path):
    """The events in `path` as (thread, stage, start, end) tuples, and the
    count of lines that were not events; None when there is no file."""
    if not os.path.exists(path):
        return None
    events, bad = [], 0
    with open(path, errors="replace") as f:
        for text in f:
            fields = text.split()
            if not fields:
                continue
            try:
                thread, stage, start, end = fields[0], fields[1], int(fields[2]), int(fields[3])
            except (IndexError, ValueError):
                bad += 1
                continue
            if len(fields) != 4 or end < start:
                bad += 1
                continue
            events.append((thread, stage, start, end))
    return events, bad


def threadorder(name):
    """Numbered threads in their order, then the rest by name."""
    return (0, int(name), "") if name.isdigit() else (1, 0, name)


def summarise(events, began=None, ended=None):
    """Markdown lines: per thread, milliseconds in each stage, busy (every
    stage but wait), waiting, and idle before the first event and after
    the last; then the run's span and each stage's share of the threads."""
    if not events:
        return ["(the timeline is empty)"]
    first = min(e[2] for e in events)
    last = max(e[3] for e in events)
    # The process's own start and end frame the events when they hold them.
    if began is None or ended is None or began > first or ended < last:
        began, ended = first, last
    span = max(ended - began, 1)
    per = defaultdict(lambda: defaultdict(int))
    bounds = {}
    extra = sorted({e[1] for e in events} - set(STAGES))
    for thread, stage, start, end in events:
        per[thread][stage] += end - start
        if stage != "wait":
            lo, hi = bounds.get(thread, (start, end))
            bounds[thread] = (min(lo, start), max(hi, end))
    stages = list(STAGES) + extra
    ms = lambda ns: "%.1f" % (ns / 1e6)
    head = ["thread"] + [s + " ms" for s in stages] + ["busy ms", "busy %", "before first ms",
                                                       "after last ms"]
    out = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    total = defaultdict(int)
    for thread in sorted(per, key=threadorder):
        busy = sum(v for s, v in per[thread].items() if s != "wait")
        lo, hi = bounds.get(thread, (ended, ended))
        cells = [thread] + [ms(per[thread].get(s, 0)) for s in stages]
        cells += [ms(busy), "%.0f" % (100.0 * busy / span), ms(lo - began), ms(ended - hi)]
        out.append("| " + " | ".join(cells) + " |")
        for s, v in per[thread].items():
            total[s] += v
    threads = len(per)
    out.append("")
    out.append(f"span {ms(span)} ms ({'process start to exit' if began != first else 'first to last event'}); "
               f"{threads} threads; first event at {ms(first - began)} ms, last ends "
               f"{ms(ended - last)} ms before the end")
    out.append("stage totals over all threads: " + ", ".join(
        f"{s} {ms(total.get(s, 0))} ms ({100.0 * total.get(s, 0) / (span * threads):.0f}% of "
        "thread time)" for s in stages))
    return out


def run(tool, argv, path):
    """Runs the timeline build with QUORBEL_TIMELINE=path: its start and
    end on the monotonic clock, and its status."""
    if os.path.exists(path):
        os.remove(path)
    env = dict(os.environ, QUORBEL_TIMELINE=path)
    began = time.monotonic_ns()
    status = subprocess.run([tool, *argv], env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL).returncode
    return began, time.monotonic_ns(), status


def bench(a, tool, work):
    """One timed run per codec of --timeline-codecs on the photo image, at
    the default threads, each summarised."""
    if not os.path.exists(tool):
        print(f"\nno timeline: {tool} is not built (bench/run --timeline builds it)")
        return
    src = os.path.join(work, "timeline.tif")
    dst = os.path.join(work, "timeline-out.tif")
    path = os.path.join(work, "timeline.txt")
    subprocess.run([os.path.join(a.build, "mkimages"), "photo", "8000", "8000", src], check=True)
    for codec in a.timeline_codecs.split(","):
        # Made afresh, as in every other row: a replaced file is flushed
        # by the file system on the rename, which is not the tool's work.
        if os.path.exists(dst):
            os.remove(dst)
        began, ended, status = run(tool, ["-c", codec, src, dst], path)
        print(f"\nTimeline, photo 8000 x 8000, -c {codec}, default threads "
              f"({(ended - began) / 1e6:.1f} ms, status {status}):\n")
        parsed = parse(path)
        if parsed is None:
            print("no timeline written: the binary was built without QUORBEL_TIMELINE")
            continue
        events, bad = parsed
        for text in summarise(events, began, ended):
            print(text)
        if bad:
            print(f"({bad} lines were not events and were skipped)")
    for f in (src, dst, path):
        if os.path.exists(f):
            os.remove(f)


if __name__ == "__main__":
    # Summarises a timeline file made elsewhere: timeline.py FILE
    parsed = parse(sys.argv[1]) if len(sys.argv) == 2 else None
    if parsed is None:
        sys.exit("usage: timeline.py FILE (an existing timeline)")
    for text in summarise(parsed[0]):
        print(text)
