#!/usr/bin/env bash
# Builds the Debian package, checks it with lintian (no error and no
# warning), unpacks it into a scratch root and runs the installed binary on
# the sample image.
set -euo pipefail
build=$1 source=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

(cd "$build" && cpack -G DEB -B "$scratch/pkg" >/dev/null)
deb=$(ls "$scratch"/pkg/*.deb)
dpkg-deb -f "$deb" Depends | grep -q "libtiff6" || { echo "no libtiff6 dependency"; exit 1; }
findings=$(lintian --allow-root "$deb" 2>&1 | grep -E '^(E|W):' || true)
[ -z "$findings" ] || { echo "lintian: $findings"; exit 1; }
dpkg -x "$deb" "$scratch/root"
for f in usr/share/man/man1/quorbel.1.gz usr/share/doc/quorbel/copyright \
         usr/share/doc/quorbel/changelog.gz usr/share/bash-completion/completions/quorbel; do
  [ -f "$scratch/root/$f" ] || { echo "not in the package: $f"; exit 1; }
done
file "$scratch/root/usr/bin/quorbel" | grep -q ", stripped" || { echo "binary not stripped"; exit 1; }
"$scratch/root/usr/bin/quorbel" -c zip:2 "$source/examples/sample.tif" "$scratch/out.tif" 2>/dev/null
/usr/bin/python3 - "$scratch/out.tif" <<'PY'
import sys, tifffile
a = tifffile.imread(sys.argv[1])
assert a.shape == (200, 320, 3), a.shape
assert a.max() > 200 and a.min() < 60, (a.min(), a.max())
PY
echo "package installs and converts the sample"
