"""Times quorbel against its I/O floor, itself on one thread, and its
peers with their threads on; see bench/run.

Every ratio is quorbel's time over the other's: below 1, quorbel is
faster. It prints a Markdown table, a table of where the time goes, and
draws the first image's ratios as a bar chart (--chart). --rows picks
the tables to make: "table" (the codecs against the floor, -j 1 and the
peers, above) and those of rows.TABLES: "fixedcost", "floor",
"codecfloor", "codecs", "blocks", "pages", "webp", "batch", "sync",
"mode", "scaling", "cluster", "memory"; --timeline summarises where each
thread's time goes (see timeline.py)."""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import rows as extra
import timeline

IMAGES = {"photo": ("photo", 8000, 8000), "map": ("map", 8000, 8000),
          "narrow": ("photo", 1000, 64000)}
# quorbel's -c value: (GDAL creation options, vips compression)
CODECS = {
    "none": ("COMPRESS=NONE", "none"),
    "packbits": ("COMPRESS=PACKBITS", None),
    "lzw:2": ("COMPRESS=LZW PREDICTOR=2", "lzw,predictor=horizontal"),
    "zip:2": ("COMPRESS=DEFLATE PREDICTOR=2", "deflate,predictor=horizontal"),
    "zstd:2": ("COMPRESS=ZSTD PREDICTOR=2", "zstd,predictor=horizontal"),
    "lzma:2": ("COMPRESS=LZMA PREDICTOR=2", None),
    "jpeg": ("COMPRESS=JPEG JPEG_QUALITY=75", "jpeg,Q=75"),
}
DEFAULT_CODECS = "none,packbits,lzw:2,zip:2,zstd:2,jpeg"


def median_seconds(cmd, runs, workdir, fresh=None):
    """Median wall time of `cmd` (a shell command) over `runs` runs, by
    hyperfine. `fresh` is removed before each run: replacing a file costs
    the file system more than making one, which every tool pays alike."""
    out = os.path.join(workdir, "hyperfine.json")
    prepare = ["--prepare", f"rm -f {fresh}"] if fresh else []
    subprocess.run(["hyperfine", *prepare, "--runs", str(runs), "--warmup", "1", "--shell=sh",
                    "--export-json", out, "--style", "none", cmd],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(out) as f:
        return json.load(f)["results"][0]["median"]


def peak_kb(cmd):
    r = subprocess.run(["/usr/bin/time", "-f", "%M", "sh", "-c", cmd + " 2>/dev/null"],
                       capture_output=True, text=True, check=True)
    return int(r.stderr.strip().splitlines()[-1])


def io_floor(src, outsize, dst):
    """Reading the input and writing as many bytes as the output, 1 MiB at a
    time, synced before dd ends (conv=fsync), as quorbel syncs its output."""
    return (f"dd if={src} of=/dev/null bs=1M status=none && "
            f"dd if=/dev/zero of={dst} bs=1M count={outsize} iflag=count_bytes conv=fsync "
            "status=none")


def peers(codec, layout, src, dst):
    gdal, vips = CODECS[codec]
    sep = layout == "separate"
    co = " ".join("-co " + c for c in gdal.split())
    if codec == "jpeg" and not sep:
        co += " -co PHOTOMETRIC=YCBCR"
    cmds = {"gdal": f"gdal_translate -q -expand rgb {co} -co NUM_THREADS=ALL_CPUS "
                    f"-co INTERLEAVE={'BAND' if sep else 'PIXEL'} {src} {dst}"}
    if vips and not sep:
        cmds["vips"] = f"vips copy {src} '{dst}[compression={vips}]'"
    return cmds


def ratio(a, b):
    return "%.2f" % (a / b) if b else "n/a"


def chart(rows, path, title):
    """Bars of quorbel's time over each other's, per codec."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    columns = ["io floor", "-j 1", "gdal", "vips"]
    codecs = [r["codec"] for r in rows]
    fig, ax = plt.subplots(figsize=(9, 4.5))
    width = 0.8 / len(columns)
    for i, c in enumerate(columns):
        values = [r.get(c) or 0 for r in rows]
        ax.bar([x + i * width for x in range(len(codecs))], values, width, label="quorbel / " + c)
    ax.set_yscale("log")
    ax.axhline(1.0, color="black", linewidth=0.8)
    ax.set_xticks([x + width * (len(columns) - 1) / 2 for x in range(len(codecs))])
    ax.set_xticklabels(codecs)
    ax.set_ylabel("quorbel's time over the other's (below 1: quorbel faster)")
    ax.set_title(title)
    ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=100)


def cog_row(build, tool, runs, work):
    """A 12000 x 12000 class map to a Deflate COG with predictor 2, against
    GDAL's COG driver with nearest overviews (target: at most 0.33 of its
    time, under 512 MiB)."""
    src, dst = os.path.join(work, "classes.tif"), os.path.join(work, "cog.tif")
    subprocess.run([os.path.join(build, "mkimages"), "map", "12000", "12000", src], check=True)
    mine = f"{tool} -q --cog -c zip:2 {src} {dst}"
    gdal = (f"gdal_translate -q -expand rgb -of COG -co COMPRESS=DEFLATE -co PREDICTOR=2 "
            f"-co RESAMPLING=NEAREST -co NUM_THREADS=ALL_CPUS {src} {dst}")
    t, tg = median_seconds(mine, runs, work, dst), median_seconds(gdal, runs, work, dst)
    kb = peak_kb(mine)
    print("\n| COG row | quorbel s | gdal s | / gdal | MiB |\n|---|---|---|---|---|")
    print(f"| 12000 x 12000 class map, zip:2 | {t:.3f} | {tg:.3f} | {t / tg:.2f} | {kb / 1024:.1f} |")
    # Class-correct overviews at the price of nearest ones (target: at most
    # 1.3 times the nearest run, in the same run).
    bymode = f"{tool} -q --cog -O mode -c zip:2 {src} {dst}"
    tm, kbm = median_seconds(bymode, runs, work, dst), peak_kb(bymode)
    print(f"| the same, -O mode | {tm:.3f} | | {tm / t:.2f} of nearest | {kbm / 1024:.1f} |")
    os.remove(src)
    os.remove(dst)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--images", default="photo")
    ap.add_argument("--codecs", default=DEFAULT_CODECS)
    ap.add_argument("--layouts", default="contig,separate")
    ap.add_argument("--no-peers", action="store_true")
    ap.add_argument("--no-cog", action="store_true", help="skip the COG row")
    ap.add_argument("--chart", default="", help="PNG of the first image's contiguous rows")
    ap.add_argument("--rows", default=None,
                    help="the tables to make, of: table," + ",".join(extra.TABLES) +
                    " (all of them unless --timeline is given)")
    ap.add_argument("--setup-codecs", default="zstd:2,lzma",
                    help="the codecs rows' codecs, of: " + ",".join(extra.SETUPCODECS))
    ap.add_argument("--strip-heights", default="",
                    help="the codecs rows at these -r values too, e.g. 1,8,64")
    ap.add_argument("--timeline", action="store_true",
                    help="summarise the stage timeline of a build made with QUORBEL_TIMELINE")
    ap.add_argument("--timeline-build", default="build-timeline")
    ap.add_argument("--timeline-codecs", default="none,packbits,jpeg,zip:2")
    a = ap.parse_args()
    if a.rows is None:
        a.rows = "" if a.timeline else "table," + ",".join(extra.TABLES)
    chosen = [r for r in a.rows.split(",") if r]
    unknown = [r for r in chosen if r != "table" and r not in extra.TABLES]
    if unknown:
        ap.error("unknown --rows: " + ",".join(unknown))
    if any(c not in extra.SETUPCODECS for c in a.setup_codecs.split(",")):
        ap.error("unknown --setup-codecs: " + a.setup_codecs)
    tool = os.path.abspath(os.path.join(a.build, "quorbel"))
    work = tempfile.mkdtemp(prefix="quorbel-bench.")
    cores = len(os.sched_getaffinity(0))
    started = time.time()
    try:
        if "table" in chosen:
            table(a, tool, work, cores)
        for name in chosen:
            if name in extra.TABLES:
                extra.TABLES[name](a, tool, work, cores)
        if a.timeline:
            timeline.bench(a, os.path.abspath(os.path.join(a.timeline_build, "quorbel")), work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"\nran in {time.time() - started:.0f} s")


def table(a, tool, work, cores):
    """The codecs against the I/O floor, -j 1, none and the peers."""
    print(f"{cores} CPUs; medians of {a.runs} runs; every ratio is quorbel's time over the "
          "other's (below 1: quorbel is faster)\n")
    head = ["image", "codec", "layout", "quorbel s", "/ io floor", "/ -j 1", "/ none",
            "/ gdal", "/ vips", "MiB", "-j 1 MiB"]
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    charted, stages = [], []
    for name in a.images.split(","):
        kind, w, h = IMAGES[name]
        src = os.path.join(work, name + ".tif")
        subprocess.run([os.path.join(a.build, "mkimages"), kind, str(w), str(h), src],
                       check=True)
        dst = os.path.join(work, "out.tif")
        for layout in a.layouts.split(","):
            none = None
            for codec in a.codecs.split(","):
                mine = f"{tool} -c {codec} -p {layout} {src} {dst}"
                one = f"{tool} -j 1 -c {codec} -p {layout} {src} {dst}"
                t = median_seconds(mine + " 2>/dev/null", a.runs, work, dst)
                outsize = os.path.getsize(dst)
                kb, kb1 = peak_kb(mine), peak_kb(one)
                t1 = median_seconds(one + " 2>/dev/null", a.runs, work, dst)
                io = median_seconds(io_floor(src, outsize, dst + ".io"), a.runs, work,
                                  dst + ".io")
                if codec == "none":
                    none = t
                r = {"codec": codec, "io floor": t / io, "-j 1": t / t1}
                row = [name, codec, layout, "%.3f" % t, ratio(t, io), ratio(t, t1),
                       ratio(t, none) if none else "n/a"]
                cmds = {} if a.no_peers else peers(codec, layout, src,
                                                   os.path.join(work, "peer.tif"))
                for p in ("gdal", "vips"):
                    if p in cmds:
                        r[p] = t / median_seconds(cmds[p], a.runs, work,
                                                  os.path.join(work, "peer.tif"))
                        row.append("%.2f" % r[p])
                    else:
                        row.append("n/a")
                row += ["%.1f" % (kb / 1024), "%.1f" % (kb1 / 1024)]
                print("| " + " | ".join(row) + " |", flush=True)
                if name == a.images.split(",")[0] and layout == "contig":
                    charted.append(r)
                    stages.append((codec, t, t1))
                for f in (dst, dst + ".io", os.path.join(work, "peer.tif")):
                    if os.path.exists(f):
                        os.remove(f)
        if name == a.images.split(",")[0]:
            # Where the time goes: reading and expanding with the least
            # writing (to /dev/null, which the output reaches through an
            # unnamed temporary file, as every device does), then the
            # file's write, then each codec.
            alone = median_seconds(f"{tool} -c none {src} /dev/null", a.runs, work)
            alone1 = median_seconds(f"{tool} -j 1 -c none {src} /dev/null", a.runs, work)
            print(f"\nWhere the time goes ({name}, contig; seconds, default threads / -j 1):\n")
            print("| stage | default | -j 1 |\n|---|---|---|")
            print(f"| read and expand (to /dev/null, through TMPDIR) | {alone:.3f} | {alone1:.3f} |")
            for codec, t, t1 in stages:
                print(f"| ... written with {codec} | {t:.3f} | {t1:.3f} |")
        os.remove(src)
    if not a.no_cog and not a.no_peers:
        cog_row(a.build, tool, a.runs, work)
    if a.chart and charted:
        chart(charted, a.chart, f"{a.images.split(',')[0]} image, contiguous, {cores} CPUs")
        print(f"\nchart: {a.chart}")


if __name__ == "__main__":
    sys.exit(main())
