#!/usr/bin/env bash
# The manual page renders without warnings and names every option the
# parser accepts, with each of its values.
set -euo pipefail
page=$1

warnings=$(groff -man -ww -Tutf8 -z "$page" 2>&1)
[ -z "$warnings" ] || { echo "groff warns: $warnings"; exit 1; }
text=$(MANWIDTH=200 man -l "$page" 2>/dev/null | col -b)
status=0
for want in "-a" "MULTI-PAGE FILES" "-p contig" "-p separate" "-r rows" "-C 8" "-C 16" "-C -1" "-c none" \
            "-c packbits" "-t size" "-O nearest" "-O mode" "--cog" "-A" "-M MiB" "-j threads" "-q" "--help" "--version" "gdal_translate" "multiple of 16" "legacy Deflate" "-c lzw[:predictor]" "-c deflate[:predictor]" "-c zip[:predictor]" "-c zstd[:predictor]" "-c lzma[:predictor]" "-c jpeg[:quality][r]" \
            "-d dir" "-n" "memory.max" "memory.limit_in_bytes" "MANY FILES" "EXIT STATUS" "EXAMPLES" "255" "254"; do
  grep -qF -- "$want" <<<"$text" || { echo "missing from the manual page: $want"; status=1; }
done
exit $status
