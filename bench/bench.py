"""Times quorbel against its floors and its peers; see bench/run."""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

IMAGES = {"photo": ("photo", 8000, 8000), "map": ("map", 8000, 8000),
          "narrow": ("photo", 1000, 64000)}
# quorbel's -c value: (libtiff code, predictor, GDAL, vips, ImageMagick, Pillow)
CODECS = {
    "none": (1, 0, "COMPRESS=NONE", "none", "None", "raw"),
    "packbits": (32773, 0, "COMPRESS=PACKBITS", None, "RLE", "packbits"),
    "lzw:2": (5, 2, "COMPRESS=LZW PREDICTOR=2", "lzw,predictor=horizontal", "LZW", None),
    "zip:2": (32946, 2, "COMPRESS=DEFLATE PREDICTOR=2", "deflate,predictor=horizontal", "Zip", None),
    "jpeg": (7, 0, "COMPRESS=JPEG JPEG_QUALITY=75", "jpeg,Q=75", "JPEG", "jpeg"),
}
HERE = os.path.dirname(os.path.abspath(__file__))


def median_seconds(cmd, runs, workdir):
    """Median wall time of `cmd` (a shell command) over `runs` runs, by hyperfine."""
    out = os.path.join(workdir, "hyperfine.json")
    subprocess.run(["hyperfine", "--runs", str(runs), "--warmup", "1", "--shell=sh",
                    "--export-json", out, "--style", "none", cmd],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(out) as f:
        return json.load(f)["results"][0]["median"]


def peak_kb(cmd):
    r = subprocess.run(["/usr/bin/time", "-f", "%M", "sh", "-c", cmd + " 2>/dev/null"],
                       capture_output=True, text=True, check=True)
    return int(r.stderr.strip().splitlines()[-1])


def peers(codec, layout, src, dst):
    gdal, vips, magick, pil = CODECS[codec][2:]
    sep = layout == "separate"
    cmds = {}
    co = " ".join("-co " + c for c in gdal.split())
    cmds["gdal"] = (f"gdal_translate -q -expand rgb {co} -co INTERLEAVE={'BAND' if sep else 'PIXEL'} "
                    f"{src} {dst}")
    if vips and not sep:
        cmds["vips"] = f"vips copy {src} '{dst}[compression={vips}]'"
        cmds["vips-1"] = f"vips --vips-concurrency=1 copy {src} '{dst}[compression={vips}]'"
    pred = " -define tiff:predictor=2" if codec in ("lzw:2", "zip:2") else ""
    cmds["magick"] = (f"MAGICK_CONFIGURE_PATH={HERE} convert {src} -type TrueColor -compress {magick}"
                      f"{pred} -interlace {'plane' if sep else 'none'} {dst}")
    if pil and not sep:
        comp = "None" if pil == "raw" else f"'{pil}'"
        cmds["pillow"] = (f"/usr/bin/python3 -c \"from PIL import Image; Image.MAX_IMAGE_PIXELS=None; "
                          f"Image.open('{src}').convert('RGB').save('{dst}', compression={comp})\"")
    return cmds


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--images", default="photo,map,narrow")
    ap.add_argument("--codecs", default=",".join(CODECS))
    ap.add_argument("--layouts", default="contig,separate")
    ap.add_argument("--no-peers", action="store_true")
    a = ap.parse_args()
    tool = os.path.abspath(os.path.join(a.build, "quorbel"))
    work = tempfile.mkdtemp(prefix="quorbel-bench.")
    peernames = ["gdal", "vips", "vips-1", "magick", "pillow"]
    print("ratios from one run, medians of %d runs each; peer columns are peer time / quorbel time"
          % a.runs)
    head = ["image", "codec", "layout", "quorbel/io", "quorbel/codec"] + \
        ([] if a.no_peers else [p for p in peernames]) + ["quorbel MiB"]
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    try:
        for name in a.images.split(","):
            kind, w, h = IMAGES[name]
            src = os.path.join(work, name + ".tif")
            subprocess.run([os.path.join(a.build, "mkimages"), kind, str(w), str(h), src], check=True)
            for codec in a.codecs.split(","):
                for layout in a.layouts.split(","):
                    dst = os.path.join(work, "out.tif")
                    mine = f"{tool} -c {codec} -p {layout} {src} {dst}"
                    t = median_seconds(mine + " 2>/dev/null", a.runs, work)
                    outsize = os.path.getsize(dst)
                    kb = peak_kb(mine)
                    io = median_seconds(
                        f"dd if={src} of=/dev/null bs=4M status=none && "
                        f"head -c {outsize} /dev/zero > {dst}.io", a.runs, work)
                    code, pred = CODECS[codec][:2]
                    floor = float(subprocess.run(
                        [os.path.join(a.build, "codecfloor"), src, dst + ".floor", str(code),
                         str(pred), "-1", "1" if layout == "contig" else "2"],
                        capture_output=True, text=True, check=True).stdout)
                    row = [name, codec, layout, "%.2f" % (t / io), "%.2f" % (t / floor)]
                    if not a.no_peers:
                        cmds = peers(codec, layout, src, os.path.join(work, "peer.tif"))
                        for p in peernames:
                            row.append("%.2f" % (median_seconds(cmds[p], a.runs, work) / t)
                                       if p in cmds else "n/a")
                    row.append("%.1f" % (kb / 1024))
                    print("| " + " | ".join(row) + " |", flush=True)
                    for f in (dst, dst + ".io", dst + ".floor", os.path.join(work, "peer.tif")):
                        if os.path.exists(f):
                            os.remove(f)
            os.remove(src)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
