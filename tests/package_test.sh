#!/usr/bin/env bash
# Builds the Debian package, unpacks it into a scratch root and runs the
# installed binary on the sample image.
set -euo pipefail
build=$1 source=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

(cd "$build" && cpack -G DEB -B "$scratch/pkg" >/dev/null)
deb=$(ls "$scratch"/pkg/*.deb)
dpkg-deb -f "$deb" Depends | grep -q "libtiff6" || { echo "no libtiff6 dependency"; exit 1; }
dpkg -x "$deb" "$scratch/root"
[ -f "$scratch/root/usr/share/man/man1/quorbel.1" ] || { echo "no manual page"; exit 1; }
"$scratch/root/usr/bin/quorbel" -c zip:2 "$source/examples/sample.tif" "$scratch/out.tif" 2>/dev/null
/usr/bin/python3 - "$scratch/out.tif" <<'PY'
import sys, tifffile
a = tifffile.imread(sys.argv[1])
assert a.shape == (200, 320, 3), a.shape
assert a.max() > 200 and a.min() < 60, (a.min(), a.max())
PY
echo "package installs and converts the sample"
