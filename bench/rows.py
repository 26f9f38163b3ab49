"""The benchmark's rows against the targets: the fixed cost of a tiny
conversion against a program that only loads libtiff, uncompressed
output against the dd floor and against libtiff writing the image
already expanded (the codec floor), the codecs that set up per strip
against none and GDAL, the input layouts made of large blocks against
-j 1, the time per page with -a at 500 and 2000 pages, WebP against
Deflate and GDAL, many files in one run (-d) against the documented
xargs recipe, with the peak memory of a mix against -M, what syncing the
output costs, -O mode against nearest overviews, default threads against
-j 1 on every codec beside the floor its output's bytes set, and the
whole process's peak against -M at the figure a refusal names. Each is a
table of its own, chosen with bench.py --rows; each prints Markdown."""
import filecmp
import json
import os
import re
import shutil
import statistics
import subprocess
import time

FIXEDRUNS = 30  # the fixed cost's median is over at least 20 runs
MIB = 1024 * 1024


def mkimage(build, path, kind, width, length, *layout):
    subprocess.run([os.path.join(build, "mkimages"), kind, str(width), str(length), path,
                    *map(str, layout)], check=True)


class RunFailed(Exception):
    """A measured run that did not end with status 0."""

    def __init__(self, status, argv):
        super().__init__(f"status {status}: {' '.join(argv)}")
        self.status = status


def measure(argv, runs, fresh=None):
    """Runs `argv` (a list, no shell, standard error dropped) `runs` times:
    the median wall seconds, the median CPU seconds (user + system) and the
    peak resident size in KiB of one more run. A failed run raises RunFailed.
    `fresh` is removed before each run: replacing a file costs the file
    system more than making one (freeing its blocks, and on ext4 flushing
    the new one), which every tool pays alike and which is not its work."""
    walls, cpus = [], []
    for _ in range(max(runs, 1)):
        if fresh and os.path.exists(fresh):
            os.remove(fresh)
        start = time.perf_counter()
        child = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(child.pid, 0)
        walls.append(time.perf_counter() - start)
        child.returncode = os.waitstatus_to_exitcode(status)
        if child.returncode != 0:
            raise RunFailed(child.returncode, argv)
        cpus.append(usage.ru_utime + usage.ru_stime)
    return statistics.median(walls), statistics.median(cpus), peak_kib(argv, fresh)


def peak_kib(argv, fresh=None):
    """The peak resident size of one more run of `argv`, in KiB, as
    /usr/bin/time reports it. A child of this process cannot say it
    itself: it starts as a copy of this process, whose peak the kernel
    keeps as the child's across exec."""
    if fresh and os.path.exists(fresh):
        os.remove(fresh)
    report = os.path.join(os.path.dirname(fresh) if fresh else ".", "peak.txt")
    subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report, *argv], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(report) as f:
        kib = int(f.read().split()[-1])
    os.remove(report)
    return kib


def hyperfine_median(argv, runs, work, fresh=None):
    """The median wall seconds of `argv` run without a shell, by hyperfine,
    so that a shell's start does not hide a millisecond's difference;
    `fresh` is removed before each run, as for measure."""
    out = os.path.join(work, "hyperfine.json")
    prepare = ["--prepare", f"rm -f {fresh}"] if fresh else []
    subprocess.run(["hyperfine", "-N", *prepare, "--runs", str(runs), "--warmup", "3",
                    "--export-json", out, "--style", "none", " ".join(argv)],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(out) as f:
        return json.load(f)["results"][0]["median"]


def dd_floor(src, outbytes, dst, runs, synced=False):
    """Reading the input and writing as many bytes as the output, 1 MiB at
    a time, the written file synced before dd ends (conv=fsync) when
    `synced`, the floor under a durable output: the median wall seconds."""
    conv = " conv=fsync" if synced else ""
    cmd = (f"dd if={src} of=/dev/null bs=1M status=none && "
           f"dd if=/dev/zero of={dst} bs=1M count={outbytes} iflag=count_bytes{conv} status=none")
    wall, _, _ = measure(["sh", "-c", cmd], runs, dst)
    os.remove(dst)
    return wall


def verdict(value, limit):
    return "yes" if value <= limit else "**no**"


def header(title, head):
    print(f"\n{title}\n")
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))


def line(cells):
    print("| " + " | ".join(cells) + " |", flush=True)


def fixedcost(a, tool, work, cores):
    """A 64 x 64 conversion against a program that only loads libtiff;
    target 1.15 times, synced (the default) and with --no-sync, which
    keeps the disk's syncs out of the comparison. The commands take turns:
    rounds of hyperfine, each round's order the last one's reversed, and
    the median of the rounds' medians, so that a machine that grows busier
    during the row weighs on every command alike. Also cp, /bin/true and
    the peak memory of each, and --no-sync with -M, which reads no cgroup."""
    runs = max(a.runs, FIXEDRUNS)
    rounds = 4
    src, dst = os.path.join(work, "tiny.tif"), os.path.join(work, "tiny-out.tif")
    mkimage(a.build, src, "photo", 64, 64)
    header(f"Fixed cost: a 64 x 64 conversion ({rounds} rounds of {runs} runs in turn, "
           "medians, no shell; target: at most 1.15 times a program that only loads libtiff)",
           ["run", "ms", "/ libtiff loaded", "within 1.15", "/ cp", "peak MiB"])
    # The floor under any tool that converts through libtiff: the library
    # and the 12 it brings, loaded, and nothing done.
    load = [os.path.join(a.build, "loadlibtiff")]
    rows = [("/bin/true", ["/bin/true"], False), ("cp", ["cp", src, dst], False),
            ("libtiff loaded, nothing done", load, False)]
    # With -M the cgroup's limit is not read: what the default -M costs.
    for opts in ([], ["--no-sync"], ["--no-sync", "-M", "2048"], ["-c", "zip:2"], ["-j", "1"]):
        name = "quorbel " + " ".join(opts) if opts else "quorbel"
        rows.append((name, [tool, *opts, src, dst], not opts or opts == ["--no-sync"]))
    times = {name: [] for name, _, _ in rows}
    for r in range(rounds):
        for name, argv, _ in rows if r % 2 == 0 else rows[::-1]:
            times[name].append(hyperfine_median(argv, runs, work, dst))
    median = {name: statistics.median(t) for name, t in times.items()}
    floor = median["libtiff loaded, nothing done"]
    for name, argv, target in rows:
        t = median[name]
        line([name, "%.2f" % (t * 1e3), "%.2f" % (t / floor),
              verdict(t / floor, 1.15) if target else "", "%.2f" % (t / median["cp"]),
              "%.1f" % (peak_kib(argv, dst) / 1024)])
    for f in (src, dst):
        if os.path.exists(f):
            os.remove(f)


def floor(a, tool, work, cores):
    """Uncompressed output against the dd floor; target 1.1 times: synced
    (the default) against dd conv=fsync, and with --no-sync against plain
    dd. Runs of a few tens of milliseconds vary by a third, so at least 9
    runs."""
    runs = max(a.runs, 9)
    header(f"Uncompressed output against the dd floor (medians of {runs} runs; "
           "target: at most 1.1 times; synced against dd conv=fsync, --no-sync against dd)",
           ["image", "quorbel s", "dd fsync s", "/ floor", "within 1.1", "--no-sync s",
            "dd s", "/ floor", "within 1.1", "-j 1 s", "MiB"])
    src, dst = os.path.join(work, "floor.tif"), os.path.join(work, "floor-out.tif")
    for side in (4000, 8000):
        mkimage(a.build, src, "photo", side, side)
        t, _, kb = measure([tool, "-c", "none", src, dst], runs, dst)
        u, _, _ = measure([tool, "--no-sync", "-c", "none", src, dst], runs, dst)
        t1, _, _ = measure([tool, "-j", "1", "-c", "none", src, dst], runs, dst)
        synced = dd_floor(src, os.path.getsize(dst), dst + ".io", runs, True)
        io = dd_floor(src, os.path.getsize(dst), dst + ".io", runs)
        line([f"photo {side} x {side}", "%.3f" % t, "%.3f" % synced, "%.2f" % (t / synced),
              verdict(t / synced, 1.1), "%.3f" % u, "%.3f" % io, "%.2f" % (u / io),
              verdict(u / io, 1.1), "%.3f" % t1, "%.1f" % (kb / 1024)])
        os.remove(dst)
    os.remove(src)


def floor_process(argv, fresh):
    """One run of bench/codecfloor: its whole wall seconds from outside,
    and the seconds it prints for its writing alone."""
    if os.path.exists(fresh):
        os.remove(fresh)
    start = time.perf_counter()
    out = subprocess.run(argv, check=True, capture_output=True, text=True).stdout.split()
    return time.perf_counter() - start, float(out[0])


def codecfloor(a, tool, work, cores):
    """Uncompressed output against the codec floor, bench/codecfloor:
    libtiff writing the image already expanded, in one process, the same
    file to the byte (the fields, RowsPerStrip as quorbel's output holds
    it, the planes' order); target 1.1 times, in both layouts, synced and
    with --no-sync. The floor's figure is its writing alone (creating,
    writing through libtiff with its writes gathered into 1 MiB ones,
    closing, and when synced the file's and the directory's fsync), so the
    ratio holds quorbel's whole run, start and reading and expansion
    included, against the floor's writing: the stricter way round. Beside
    it the floor program's whole run (its start, its read and its
    expansion on one thread, then the writing), and the writing through
    libtiff's own descriptor I/O, a seek and a write a strip. The three
    commands take turns."""
    runs = max(a.runs, 5)
    program = os.path.join(a.build, "codecfloor")
    header(f"Uncompressed output against the codec floor, libtiff writing the image already "
           f"expanded (photo 8000 x 8000; medians of {runs} runs, taken in turn; target: "
           "quorbel's whole run at most 1.1 times the floor's writing)",
           ["layout", "sync", "rows a strip", "quorbel s", "floor s", "/ floor", "within 1.1",
            "floor's whole run s", "/ whole run", "libtiff's fd I/O s", "/ it", "same bytes"])
    src, dst = os.path.join(work, "cfloor.tif"), os.path.join(work, "cfloor-out.tif")
    made = os.path.join(work, "cfloor-floor.tif")
    mkimage(a.build, src, "photo", 8000, 8000)
    import tifffile
    for layout in ("contig", "separate"):
        subprocess.run([tool, "-q", "-c", "none", "-p", layout, src, dst], check=True)
        with tifffile.TiffFile(dst) as f:
            rows = str(f.pages[0].rowsperstrip)
        for synced in (True, False):
            quiet = [] if synced else ["--no-sync"]
            mine = [tool, *quiet, "-c", "none", "-p", layout, src, dst]
            sync = "sync" if synced else "no-sync"
            gathered = [program, src, layout, rows, sync, made, "gathered"]
            fd = [program, src, layout, rows, sync, made, "fd"]
            tq, tw, tf, tl = [], [], [], []
            for _ in range(runs):
                tq.append(measure(mine, 1, dst)[0])
                whole, writing = floor_process(gathered, made)
                tw.append(whole)
                tf.append(writing)
                tl.append(floor_process(fd, made)[1])
            same = filecmp.cmp(dst, made, shallow=False)
            q, f, w, lt = (statistics.median(t) for t in (tq, tf, tw, tl))
            line([layout, "yes" if synced else "--no-sync", rows, "%.3f" % q, "%.3f" % f,
                  "%.2f" % (q / f), verdict(q / f, 1.1), "%.3f" % w, "%.2f" % (q / w),
                  "%.3f" % lt, "%.2f" % (q / lt), "yes" if same else "**no**"])
    for path in (src, dst, made):
        os.remove(path)


# -c value: (GDAL creation options, the target over none)
SETUPCODECS = {
    "zstd:2": ("COMPRESS=ZSTD PREDICTOR=2", 3.0),
    "zstd": ("COMPRESS=ZSTD", None),
    "lzma": ("COMPRESS=LZMA", 12.0),
    "lzma:2": ("COMPRESS=LZMA PREDICTOR=2", None),
}


def codecs(a, tool, work, cores):
    """zstd and lzma at the default strip height (and at each of
    --strip-heights) against none and GDAL, with peak memory. Targets:
    zstd:2 within 3 times none and 0.5 of GDAL, lzma within 12 times
    none, both under 256 MiB."""
    runs = a.runs
    src, dst = os.path.join(work, "codecs.tif"), os.path.join(work, "codecs-out.tif")
    mkimage(a.build, src, "photo", 8000, 8000)
    header(f"Codecs that set up per strip, photo 8000 x 8000, default threads (medians of "
           f"{runs} runs; targets: zstd:2 at most 3 times none and 0.5 of GDAL, lzma at most "
           "12 times none, peak memory under 256 MiB)",
           ["-c", "-r", "s", "/ none", "/ gdal", "MiB", "-j 1 s", "output MB", "targets met"])
    none, _, _ = measure([tool, "-c", "none", src, dst], runs, dst)
    line(["none", "default", "%.3f" % none, "1.00", "", "", "",
          "%.1f" % (os.path.getsize(dst) / 1e6), ""])
    heights = [""] + [h for h in a.strip_heights.split(",") if h]
    for codec in a.setup_codecs.split(","):
        gdalopts, limit = SETUPCODECS[codec]
        gdal = None
        if not a.no_peers:
            co = [x for c in gdalopts.split() for x in ("-co", c)]
            gdal, _, _ = measure(["gdal_translate", "-q", "-expand", "rgb", *co,
                                  "-co", "NUM_THREADS=ALL_CPUS", src, dst], runs, dst)
        for h in heights:
            r = ["-r", h] if h else []
            t, _, kb = measure([tool, "-c", codec, *r, src, dst], runs, dst)
            size = os.path.getsize(dst)
            t1 = None
            if a.strip_heights and h:
                t1, _, _ = measure([tool, "-j", "1", "-c", codec, *r, src, dst], 1, dst)
            met = []
            if limit:
                met.append(t / none <= limit)
            if codec == "zstd:2" and gdal:
                met.append(t / gdal <= 0.5)
            if limit or codec == "zstd:2":
                met.append(kb < 256 * 1024)
            line([codec, h or "default", "%.3f" % t, "%.2f" % (t / none),
                  "%.2f" % (t / gdal) if gdal else "n/a", "%.1f" % (kb / 1024),
                  "%.2f" % t1 if t1 else "", "%.1f" % (size / 1e6),
                  ("yes" if all(met) else "**no**") if met else ""])
    os.remove(dst)
    os.remove(src)


def blocks(a, tool, work, cores):
    """Inputs of large blocks to -c zip:2: 256 x 256 Deflate tiles (CPU at
    most 1.15 times -j 1, wall at most 0.25 on 8 or more cores) and one
    LZW strip (wall at most 0.4 of -j 1 on 4 or more cores, under 400 MiB)."""
    runs = a.runs
    header(f"Inputs of large blocks to -c zip:2 (medians of {runs} runs; CPU is user + system)",
           ["input", "wall s", "-j 1 wall s", "wall / -j 1", "CPU s", "-j 1 CPU s",
            "CPU / -j 1", "MiB", "-j 1 MiB", "targets met"])
    dst = os.path.join(work, "blocks-out.tif")
    cases = [("12000 x 6000, 256 x 256 Deflate tiles", (12000, 6000, "deflate", "tile", 256)),
             ("6000 x 6000, one LZW strip", (6000, 6000, "lzw", "strip", 0))]
    for name, (w, h, *layout) in cases:
        src = os.path.join(work, "blocks.tif")
        mkimage(a.build, src, "photo", w, h, *layout)
        try:
            which = "default threads"
            t, c, kb = measure([tool, "-c", "zip:2", src, dst], runs, dst)
            which = "-j 1"
            t1, c1, kb1 = measure([tool, "-j", "1", "-c", "zip:2", src, dst], runs, dst)
        except RunFailed as failed:
            line([name] + [""] * 8 + [f"**no**: status {failed.status} at {which}"])
            os.remove(src)
            continue
        if layout[1] == "tile":
            met = c / c1 <= 1.15 and (cores < 8 or t / t1 <= 0.25)
        else:
            met = (cores < 4 or t / t1 <= 0.4) and kb < 400 * 1024
        line([name, "%.3f" % t, "%.3f" % t1, "%.2f" % (t / t1), "%.2f" % c, "%.2f" % c1,
              "%.2f" % (c / c1), "%.1f" % (kb / 1024), "%.1f" % (kb1 / 1024),
              "yes" if met else "**no**"])
        os.remove(src)
    if os.path.exists(dst):
        os.remove(dst)


def pages(a, tool, work, cores):
    """-a on 500 and 2000 pages of 64 x 64: the time per page, which
    should not grow with the pages; target: 2000 pages' within 1.5 times
    500 pages'."""
    runs = a.runs
    header(f"Pages with -a, 64 x 64 each (medians of {runs} runs; target: the time per page "
           "at 2000 pages at most 1.5 times that at 500)",
           ["pages", "input MB", "s", "ms per page", "/ 500 pages", "within 1.5"])
    src, dst = os.path.join(work, "pages.tif"), os.path.join(work, "pages-out.tif")
    first = None
    for count in (500, 2000):
        subprocess.run([os.path.join(a.build, "mkimages"), "--pages", str(count), "photo",
                        "64", "64", src], check=True)
        t, _, _ = measure([tool, "-a", src, dst], runs, dst)
        per = t / count
        first = first or per
        line([str(count), "%.1f" % (os.path.getsize(src) / 1e6), "%.3f" % t,
              "%.3f" % (per * 1e3), "%.2f" % (per / first),
              verdict(per / first, 1.5) if count != 500 else ""])
    for f in (src, dst):
        os.remove(f)


def rgb_levels(path):
    """The main image's pixels as GDAL reads them, bands last."""
    from osgeo import gdal
    import numpy
    ds = gdal.Open(path)
    return numpy.dstack([ds.GetRasterBand(b + 1).ReadAsArray() for b in range(3)])


def psnr(path, reference):
    import numpy
    a = rgb_levels(path).astype(numpy.float64)
    mse = numpy.mean((a - reference) ** 2)
    return float("inf") if mse == 0 else 10 * numpy.log10(255.0 ** 2 / mse)


def webp(a, tool, work, cores):
    """WebP against Deflate and GDAL. Lossless --cog on the 12000 x 12000
    class map (targets: bytes at most 0.4 of --cog -c zip:2, time at most
    0.33 of GDAL's COG driver at QUALITY=100 with its threads, peak under
    512 MiB); lossy at the default quality on the photo, the smooth photo
    and the class map (targets on the photo: time at most 0.33 of GDAL with
    its threads, bytes within 5% of GDAL's at the same quality and layout;
    PSNR at least 30 dB on the smooth photo and the class map). GDAL runs
    from the palette input, as in the COG row, and for the COG also from
    the RGB already expanded, which leaves out its expansion; and lossless
    --cog on a classifier's noisy class map against GDAL's COG driver and
    libwebp's own encoding of the same tiles (noisy)."""
    import tifffile
    runs = a.runs
    src, dst = os.path.join(work, "webp.tif"), os.path.join(work, "webp-out.tif")
    rgb, ref = os.path.join(work, "webp-rgb.tif"), os.path.join(work, "webp-ref.tif")
    mkimage(a.build, src, "map", 12000, 12000)
    header(f"Lossless WebP, --cog, class map 12000 x 12000 (medians of {runs} runs; targets: "
           "bytes at most 0.4 of zip:2, time at most 0.33 of GDAL, peak under 512 MiB)",
           ["run", "s", "MB", "/ zip:2 bytes", "/ gdal s", "/ gdal from RGB s", "MiB",
            "targets met"])
    zip_t, _, zip_kb = measure([tool, "-q", "--cog", "-c", "zip:2", src, dst], runs, dst)
    zip_bytes = os.path.getsize(dst)
    line(["quorbel --cog -c zip:2", "%.3f" % zip_t, "%.2f" % (zip_bytes / 1e6), "1.00", "",
          "", "%.1f" % (zip_kb / 1024), ""])
    co = ["-of", "COG", "-co", "COMPRESS=WEBP", "-co", "QUALITY=100", "-co", "RESAMPLING=NEAREST",
          "-co", "NUM_THREADS=ALL_CPUS"]
    gdal_t, _, gdal_kb = measure(["gdal_translate", "-q", "-expand", "rgb", *co, src, dst],
                                 runs, dst)
    gdal_bytes = os.path.getsize(dst)
    subprocess.run([tool, "-q", "-c", "none", src, rgb], check=True)
    gdalrgb_t, _, _ = measure(["gdal_translate", "-q", *co, rgb, dst], runs, dst)
    os.remove(rgb)
    t, _, kb = measure([tool, "-q", "--cog", "-c", "webp:lossless", src, dst], runs, dst)
    size = os.path.getsize(dst)
    line(["quorbel --cog -c webp:lossless", "%.3f" % t, "%.2f" % (size / 1e6),
          "%.2f" % (size / zip_bytes), "%.2f" % (t / gdal_t), "%.2f" % (t / gdalrgb_t),
          "%.1f" % (kb / 1024),
          "yes" if size <= 0.4 * zip_bytes and t <= 0.33 * gdal_t and kb < 512 * 1024
          else "**no**"])
    line(["gdal COG WEBP QUALITY=100", "%.3f" % gdal_t, "%.2f" % (gdal_bytes / 1e6),
          "%.2f" % (gdal_bytes / zip_bytes), "1.00", "", "%.1f" % (gdal_kb / 1024), ""])
    line(["gdal, the same from the RGB", "%.3f" % gdalrgb_t, "", "", "", "1.00", "", ""])
    # The same on a classifier's noisy map, where the encoding is most of
    # both runs' time, nearest and with -A -O mode, each against GDAL and
    # against the floor: libwebp's own encoding of the same tiles on every
    # core (bench/webpfloor, on the tiles of --cog -c none), no TIFF.
    mkimage(a.build, src, "classes", 12000, 12000)
    noisy(a, tool, work, cores, src, dst, co)
    os.remove(src)

    header(f"Lossy WebP at the default quality, 8000 x 8000 (medians of {runs} runs; targets "
           "on the photo: time at most 0.33 of GDAL, bytes within 5% of GDAL's in the same "
           "strips; PSNR at least 30 dB on the smooth photo and the class map)",
           ["image", "quorbel s", "MB", "PSNR dB", "MiB", "gdal s", "gdal MB",
            "/ gdal s", "gdal same strips s", "same strips MB", "/ same strips bytes",
            "same strips PSNR dB", "targets met"])
    for kind in ("photo", "smooth", "map"):
        mkimage(a.build, src, kind, 8000, 8000)
        subprocess.run([tool, "-q", "-c", "none", src, ref], check=True)
        reference = rgb_levels(ref)
        os.remove(ref)
        t, _, kb = measure([tool, "-q", "-c", "webp", src, dst], runs, dst)
        size, db = os.path.getsize(dst), psnr(dst, reference)
        with tifffile.TiffFile(dst) as f:
            rows = f.pages[0].rowsperstrip
        gdal = ["gdal_translate", "-q", "-expand", "rgb", "-co", "COMPRESS=WEBP",
                "-co", "NUM_THREADS=ALL_CPUS"]
        g_t, _, _ = measure([*gdal, src, dst], runs, dst)
        g_size = os.path.getsize(dst)
        s_t, _, _ = measure([*gdal, "-co", f"BLOCKYSIZE={rows}", src, dst], runs, dst)
        s_size, s_db = os.path.getsize(dst), psnr(dst, reference)
        met = []
        if kind == "photo":
            met += [t <= 0.33 * g_t, abs(size / s_size - 1) <= 0.05]
        else:
            met.append(db >= 30)
        line([kind, "%.3f" % t, "%.2f" % (size / 1e6), "%.1f" % db, "%.1f" % (kb / 1024),
              "%.3f" % g_t, "%.2f" % (g_size / 1e6), "%.2f" % (t / g_t), "%.3f" % s_t,
              "%.2f" % (s_size / 1e6), "%.3f" % (size / s_size), "%.1f" % s_db,
              "yes" if all(met) else "**no**"])
    for f in (src, dst):
        os.remove(f)


def floor_seconds(build, tiles, cores, runs):
    """The median seconds of libwebp's lossless encoding of the tiles of
    `tiles` (an uncompressed tiled file) on `cores` threads, and the bytes
    it made."""
    out = subprocess.run([os.path.join(build, "webpfloor"), tiles, str(cores), str(runs)],
                         check=True, capture_output=True, text=True).stdout.split()
    return float(out[0]), int(out[4])


def noisy(a, tool, work, cores, src, dst, gdalco):
    """Lossless --cog on the noisy class map, nearest and -A -O mode, each
    run taken in turn with GDAL's COG driver doing the same (from -expand
    rgb, or rgba with RESAMPLING=MODE), against the floor of libwebp on
    every core; target 0.33 of GDAL. GDAL's COG driver takes QUALITY=100
    as lossless: it has no WEBP_LOSSLESS option."""
    runs = max(a.runs, 5)
    header(f"Lossless WebP --cog, noisy class map 12000 x 12000 (40 classes, 5% noise; "
           f"medians of {runs} runs, taken in turn; target: at most 0.33 of GDAL)",
           ["run", "quorbel s", "gdal s", "/ gdal", "libwebp floor s", "/ floor", "MiB",
            "within 0.33"])
    nearest = gdalco + ["-co", "RESAMPLING=NEAREST"]
    bymode = [x if x != "RESAMPLING=NEAREST" else "RESAMPLING=MODE" for x in nearest]
    cases = [("nearest", [], ["-expand", "rgb", *nearest]),
             ("-A -O mode", ["-A", "-O", "mode"], ["-expand", "rgba", *bymode])]
    tiles = os.path.join(work, "webp-tiles.tif")
    for name, options, gdal in cases:
        subprocess.run([tool, "-q", "--cog", *options, "-c", "none", src, tiles], check=True)
        mine, theirs = [], []
        for _ in range(runs):
            mine.append(measure([tool, "-q", "--cog", *options, "-c", "webp:lossless", src, dst],
                                1, dst)[0])
            theirs.append(measure(["gdal_translate", "-q", *gdal, src, dst], 1, dst)[0])
        fl, _ = floor_seconds(a.build, tiles, cores, runs)
        os.remove(tiles)
        kb = peak_kib([tool, "-q", "--cog", *options, "-c", "webp:lossless", src, dst], dst)
        t, g = statistics.median(mine), statistics.median(theirs)
        line([f"quorbel --cog {' '.join(options + ['-c', 'webp:lossless'])}", "%.3f" % t,
              "%.3f" % g, "%.2f" % (t / g), "%.3f" % fl, "%.2f" % (t / fl), "%.1f" % (kb / 1024),
              verdict(t / g, 0.33)])
    os.remove(dst)


def documented_recipe(marker):
    """The recipe marked so in docs/many-files.md, as the documents test
    runs it."""
    doc = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "docs", "many-files.md")
    with open(doc) as f:
        found = re.search(r"<!-- %s -->\s*```sh\n(.*?)```" % re.escape(marker), f.read(), re.S)
    return found.group(1)


def folder_of(build, folder, count, kind, width, length, *layout):
    """`count` copies of one generated image in `folder`."""
    os.makedirs(folder)
    first = os.path.join(folder, "f0000.tif")
    mkimage(build, first, kind, width, length, *layout)
    for i in range(1, count):
        shutil.copy(first, os.path.join(folder, "f%04d.tif" % i))


def timed_shell(cmd, folder, tool, fresh):
    """The wall seconds of `cmd` run by bash in `folder`, the tool first on
    the PATH, `fresh` (a folder) removed before; a failure raises RunFailed."""
    shutil.rmtree(os.path.join(folder, fresh), ignore_errors=True)
    env = dict(os.environ, PATH=os.path.dirname(tool) + os.pathsep + os.environ["PATH"])
    start = time.perf_counter()
    done = subprocess.run(["bash", "-euo", "pipefail", "-c", cmd], cwd=folder, env=env,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    took = time.perf_counter() - start
    if done.returncode != 0:
        raise RunFailed(done.returncode, [cmd])
    return took


def batch(a, tool, work, cores):
    """Many files in one run: quorbel -q -d out *.tif against the README's
    xargs recipe (one run a file, -j 1, as many at a time as CPUs), the two
    taken in turn in the same run; targets 0.25 of the recipe for 1,000
    files of 64 x 64 and 0.9 for 200 A4 scans at 300 dpi in Deflate. Then
    the peak memory of a folder of 100 small files and two of 20000 x 20000
    against -M."""
    runs = a.runs
    recipe = documented_recipe("many files")
    header(f"Many files in one run (medians of {runs} runs, each taken in turn with the "
           "recipe; target: -d at most the given share of the documented xargs recipe)",
           ["files", "recipe s", "-d s", "/ recipe", "target", "within"])
    sets = [(1000, ("photo", 64, 64), 0.25),
            (200, ("photo", 2480, 3508, "deflate"), 0.9)]
    for count, image, target in sets:
        folder = os.path.join(work, "many")
        folder_of(a.build, folder, count, *image)
        mine, theirs = [], []
        for _ in range(max(runs, 1)):
            theirs.append(timed_shell(recipe, folder, tool, "rgb"))
            mine.append(timed_shell("mkdir -p out && quorbel -q -d out *.tif", folder, tool,
                                    "out"))
        t, r = statistics.median(mine), statistics.median(theirs)
        line(["%d of %d x %d %s" % (count, image[1], image[2],
                                     image[3] if len(image) > 3 else "none"),
              "%.3f" % r, "%.3f" % t, "%.2f" % (t / r), "%.2f" % target,
              verdict(t / r, target)])
        shutil.rmtree(folder)
    header("Peak memory of a mix in one run: 100 files of 64 x 64 and two photo-like ones of "
           "20000 x 20000 in Deflate, against -M (which counts buffers and tables: the "
           "process's own, a 64 x 64 file's run alone, is taken off the peak)",
           ["-M MiB", "peak MiB", "of a small file alone", "the two large alone", "peak - small",
            "within -M"])
    folder = os.path.join(work, "mix")
    folder_of(a.build, folder, 100, "photo", 64, 64)
    for i in range(2):
        mkimage(a.build, os.path.join(folder, "large%d.tif" % i), "photo", 20000, 20000,
                "deflate")
    names = sorted(n for n in os.listdir(folder) if n.endswith(".tif"))
    out = os.path.join(folder, "out")
    for limit in (16, 64, 2048):
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)
        kib = peak_kib([tool, "-q", "-M", str(limit), "-d", out,
                        *[os.path.join(folder, n) for n in names]])
        small = peak_kib([tool, "-q", "-M", str(limit), os.path.join(folder, "f0000.tif"),
                          os.path.join(out, "alone.tif")])
        large = peak_kib([tool, "-q", "-M", str(limit), "-d", out,
                          os.path.join(folder, "large0.tif"), os.path.join(folder, "large1.tif")])
        line([str(limit), "%.0f" % (kib / 1024), "%.0f" % (small / 1024), "%.0f" % (large / 1024),
              "%.0f" % ((kib - small) / 1024), verdict((kib - small) / 1024, limit)])
    shutil.rmtree(folder)


def needed_mib(tool, argv):
    """The figure a run of `argv` refused at -M 1 names: "needs N MiB"."""
    done = subprocess.run([tool, "-M", "1", *argv], stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True)
    found = re.search(r"needs ([0-9]+) MiB", done.stderr)
    if not found:
        raise RunFailed(done.returncode, [tool, "-M", "1", *argv])
    return int(found.group(1))


def memory(a, tool, work, cores):
    """-M against the whole process: the peak resident memory (GNU time's,
    code and libraries included) at the figure a refusal names, at three
    thread counts, on large inputs: a 30000 x 30000 class map to --cog -t 16,
    with and without -A; eight 3000 x 3000 photo-like files to lossless WebP
    under -d, at the figure one file names and three times it; six 8000 x
    8000 photo-like Deflate files under -d at -M 48. Target: every peak
    within -M."""
    header("Peak memory against -M at the figure named (the whole process, as GNU time "
           "measures it; target: within -M)",
           ["run", "-M MiB", "-j", "peak MiB", "/ -M", "within"])
    threads = sorted({1, min(8, cores), cores})
    big = os.path.join(work, "map30k.tif")
    mkimage(a.build, big, "map", 30000, 30000, "deflate")
    out = os.path.join(work, "out")
    os.makedirs(out, exist_ok=True)

    def row(label, argv, limit, fresh=None):
        for j in threads:
            if fresh:
                shutil.rmtree(fresh, ignore_errors=True)
                os.makedirs(fresh)
            kib = peak_kib([tool, "-q", "-j", str(j), "-M", str(limit), *argv])
            line([label, str(limit), str(j), "%.0f" % (kib / 1024), "%.2f" % (kib / 1024 / limit),
                  verdict(kib / 1024, limit)])

    for options in (["--cog", "-t", "16"], ["--cog", "-t", "16", "-A"]):
        argv = [*options, big, os.path.join(out, "map.tif")]
        row("30000 x 30000 " + " ".join(options), argv, needed_mib(tool, argv))
        os.remove(os.path.join(out, "map.tif"))
    os.remove(big)
    folder = os.path.join(work, "webp")
    folder_of(a.build, folder, 8, "photo", 3000, 3000, "deflate")
    names = [os.path.join(folder, n) for n in sorted(os.listdir(folder))]
    one = needed_mib(tool, ["-c", "webp:lossless", names[0], os.path.join(out, "one.tif")])
    for limit in (one, 3 * one):
        row("eight 3000 x 3000 to webp:lossless, -d", ["-c", "webp:lossless", "-d", out, *names],
            limit, out)
    shutil.rmtree(folder)
    folder = os.path.join(work, "deflate")
    folder_of(a.build, folder, 6, "photo", 8000, 8000, "deflate")
    names = [os.path.join(folder, n) for n in sorted(os.listdir(folder))]
    row("six 8000 x 8000 Deflate, -d", ["-d", out, *names], 48, out)
    shutil.rmtree(folder)
    shutil.rmtree(out)


def mode(a, tool, work, cores):
    """Class-correct overviews at nearest's price: --cog -O mode against
    --cog (nearest) with zip:2, on a classifier's noisy map (blobs of 40
    classes, 5% of the pixels another class) and on the benchmark's flat
    class map, 12000 x 12000 each; target at most 1.3 times. The two runs
    of each image alternate, so that the machine's load falls on both."""
    runs = max(a.runs, 5)
    header(f"-O mode against nearest, 12000 x 12000, --cog -c zip:2 (medians of {runs} "
           "runs, interleaved; target: at most 1.3 times)",
           ["map", "nearest s", "mode s", "/ nearest", "within 1.3", "mode MiB", "-j 1 mode s"])
    src, dst = os.path.join(work, "mode.tif"), os.path.join(work, "mode-out.tif")
    for kind, name in (("classes", "noisy, 40 classes"), ("map", "flat (the benchmark's)")):
        mkimage(a.build, src, kind, 12000, 12000)
        nearest = [tool, "-q", "--cog", "-c", "zip:2", src, dst]
        bymode = [tool, "-q", "--cog", "-O", "mode", "-c", "zip:2", src, dst]
        tn, tm = [], []
        for _ in range(runs):
            tn.append(measure(nearest, 1, dst)[0])
            tm.append(measure(bymode, 1, dst)[0])
        n, m = statistics.median(tn), statistics.median(tm)
        kb = peak_kib(bymode, dst)
        one, _, _ = measure([tool, "-j", "1", *bymode[1:]], 1, dst)
        line([name, "%.3f" % n, "%.3f" % m, "%.2f" % (m / n), verdict(m / n, 1.3),
              "%.1f" % (kb / 1024), "%.3f" % one])
        os.remove(dst)
    os.remove(src)


# -c value: the target for default threads over -j 1 on 15 CPUs
SCALINGTARGETS = {"zip:2": 0.10, "lzw:2": 0.10, "zstd:2": 0.10, "jpeg": 0.15,
                  "packbits": 0.15}


def scaling(a, tool, work, cores):
    """Every core on every codec: default threads against -j 1 on the
    8000 x 8000 photo, each codec in both layouts, the two runs
    alternating so that the machine's load falls on both; synced (the
    default) and, for the codecs the writer bounds, with --no-sync too.
    Targets on 15 CPUs: 0.10 for zip:2, lzw:2 and zstd:2, 0.15 for JPEG
    and PackBits. Beside each, the I/O floor of that run: dd reading the
    input and writing as many bytes as its output (with conv=fsync when
    synced), and the lowest ratio to -j 1 that floor allows (floor / -j 1):
    where it is over the target, the output's bytes alone cost about what
    the target leaves on this disk. dd conv=fsync writes, then syncs,
    where quorbel sends its bands on to the disk as it writes them, so a
    synced run can come a little under that floor."""
    runs = max(a.runs, 3)
    header(f"Default threads ({cores} CPUs) against -j 1, photo 8000 x 8000 (medians of "
           f"{runs} runs, interleaved; target on 15 CPUs: 0.10 zip:2, lzw:2, zstd:2; "
           "0.15 jpeg, packbits; the floor is dd reading the input and writing as many bytes "
           "as the output, with conv=fsync when synced)",
           ["codec", "layout", "sync", "default s", "-j 1 s", "/ -j 1", "target",
            "within target", "output MB", "dd floor s", "floor / -j 1", "floor allows target"])
    src, dst = os.path.join(work, "scaling.tif"), os.path.join(work, "scaling-out.tif")
    mkimage(a.build, src, "photo", 8000, 8000)
    for layout in ("contig", "separate"):
        for codec, target in SCALINGTARGETS.items():
            for synced in (True, False) if codec in ("packbits", "jpeg") else (True,):
                quiet = [] if synced else ["--no-sync"]
                threaded = [tool, *quiet, "-c", codec, "-p", layout, src, dst]
                one = [tool, "-j", "1", *quiet, "-c", codec, "-p", layout, src, dst]
                td, t1 = [], []
                for _ in range(runs):
                    td.append(measure(threaded, 1, dst)[0])
                    t1.append(measure(one, 1, dst)[0])
                d, j = statistics.median(td), statistics.median(t1)
                outbytes = os.path.getsize(dst)
                fl = dd_floor(src, outbytes, dst + ".io", runs, synced)
                line([codec, layout, "yes" if synced else "--no-sync", "%.3f" % d, "%.3f" % j,
                      "%.3f" % (d / j), "%.2f" % target, verdict(d / j, target),
                      "%.1f" % (outbytes / 1e6), "%.3f" % fl, "%.3f" % (fl / j),
                      "yes" if fl / j <= target else "**no**"])
    os.remove(dst)
    os.remove(src)


def sync(a, tool, work, cores):
    """What syncing the output costs: an 8000 x 8000 file uncompressed and
    in zip:2, and 1000 files of 64 x 64 under -d, each with and without
    --no-sync, taken in turn; the large file against dd's floor, with
    conv=fsync when quorbel syncs. No target: the disk sets it."""
    runs = max(a.runs, 5)
    header(f"Syncing the output (medians of {runs} runs, each taken in turn; the floor is "
           "dd reading the input and writing as many bytes, with conv=fsync for the synced "
           "run)", ["run", "synced s", "--no-sync s", "synced / --no-sync", "synced / floor",
                    "--no-sync / floor"])
    src, dst = os.path.join(work, "sync.tif"), os.path.join(work, "sync-out.tif")
    mkimage(a.build, src, "photo", 8000, 8000)
    for codec in ("none", "zip:2"):
        synced, unsynced = [], []
        for _ in range(runs):
            synced.append(measure([tool, "-q", "-c", codec, src, dst], 1, dst)[0])
            unsynced.append(measure([tool, "-q", "--no-sync", "-c", codec, src, dst], 1, dst)[0])
        outbytes = os.path.getsize(dst)
        t, u = statistics.median(synced), statistics.median(unsynced)
        fs = dd_floor(src, outbytes, dst + ".io", runs, True)
        fn = dd_floor(src, outbytes, dst + ".io", runs)
        line([f"photo 8000 x 8000 {codec}", "%.3f" % t, "%.3f" % u, "%.2f" % (t / u),
              "%.2f" % (t / fs), "%.2f" % (u / fn)])
        os.remove(dst)
    os.remove(src)
    folder = os.path.join(work, "manysync")
    folder_of(a.build, folder, 1000, "photo", 64, 64)
    synced, unsynced = [], []
    for _ in range(runs):
        synced.append(timed_shell("mkdir -p out && quorbel -q -d out *.tif", folder, tool, "out"))
        unsynced.append(timed_shell("mkdir -p out && quorbel -q --no-sync -d out *.tif", folder,
                                    tool, "out"))
    t, u = statistics.median(synced), statistics.median(unsynced)
    line(["1000 of 64 x 64, -d", "%.3f" % t, "%.3f" % u, "%.2f" % (t / u), "", ""])
    shutil.rmtree(folder)


TABLES = {"fixedcost": fixedcost, "floor": floor, "codecfloor": codecfloor, "codecs": codecs,
          "blocks": blocks, "pages": pages, "webp": webp, "batch": batch, "sync": sync,
          "mode": mode, "scaling": scaling}


# The cluster row, which needs the cluster test's SLURM packages.
def cluster(a, tool, work, cores):
    import slurmrow  # it uses this module's helpers
    slurmrow.row(a, tool, work, cores)


TABLES["cluster"] = cluster
TABLES["memory"] = memory
