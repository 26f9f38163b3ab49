#!/usr/bin/env bash
# The bash completion, as installed by `cmake --install`: registered for
# quorbel, it offers every option and keyword --help lists, the keywords of
# -c, -p, -O and -C after their option (a word split at its colon too),
# nothing after the options that take numbers, folders only after -d, and, for file names, TIFF
# files of any case and directories only.
set -uo pipefail
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cmake --install "$build" --prefix "$scratch/usr" >/dev/null || { echo "install failed"; exit 1; }
file=$scratch/usr/share/bash-completion/completions/quorbel
[ -f "$file" ] || { echo "not installed: $file"; exit 1; }
# shellcheck source=/dev/null
source "$file"

status=0
fail() { echo "$*"; status=1; }

registered=$(complete -p quorbel 2>&1)
[ "$registered" = "complete -F _quorbel quorbel" ] || fail "registered as: $registered"

# What the completion offers for the words of a command line, the last one
# being completed, sorted and joined by blanks.
offered() {
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _quorbel
  printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd' '
}

expect() {
  local want=$1; shift
  local got; got=$(offered "$@")
  [ "$got" = "$want" ] || fail "for [$*]: offered [$got], not [$want]"
}

# Every option and -c, -p, -O keyword that --help names is offered.
help=$("$scratch/usr/bin/quorbel" --help)
options=$(offered quorbel -)
for o in $(grep -oE '^  (-[a-zA-Z]|--[a-z]+)' <<<"$help"; grep -oE ', (-[a-z]|--[a-z]+)' <<<"$help" | cut -c3-); do
  grep -qw -- "$o" <<<" $options " || fail "option $o not offered: $options"
done
for letter in c p O; do
  keywords=$(offered quorbel -"$letter" "")
  for k in $(grep -oE "^  -$letter [a-z]+" <<<"$help" | awk '{print $2}'); do
    grep -qw -- "$k" <<<" $keywords " || fail "-$letter $k not offered: $keywords"
  done
done

COMP_WORDBREAKS=$' \t\n"'"'"'><=;|&(:'
expect "--cog" quorbel --c
expect "lzma lzma:2 lzw lzw:2" quorbel -c l
expect "deflate deflate:2" quorbel -a -c de
expect "2" quorbel -c lzw :          # readline keeps "lzw:"
expect "2" quorbel -c zstd : 2
expect "9 9r" quorbel -c jpeg : 9
expect "r" quorbel -c jpeg : ""
expect "webp webp:lossless" quorbel -c w
expect "lossless" quorbel -c webp : ""
expect "separate" quorbel -p s
expect "contig separate" quorbel in.tif -p ""
expect "mode nearest" quorbel -t 512 -O ""
expect "-1 16 8" quorbel -C ""
for numbered in -r -t -j -M; do
  expect "" quorbel "$numbered" ""
done
COMP_WORDBREAKS=$' \t\n"'"'"'><=;|&('  # without the colon: whole words
expect "lzw:2" quorbel -c lzw:
expect "jpeg:80 jpeg:80r" quorbel -c jpeg:80

cd "$scratch" || exit 1
mkdir -p tree/sub tree/"scans 2"
touch tree/a.tif tree/B.TIFF tree/c.Tif tree/d.png tree/e.tiff.bak tree/"f g.tif" tree/tif
expect "tree/B.TIFF tree/a.tif tree/c.Tif tree/f g.tif tree/scans 2 tree/sub" quorbel tree/
expect "tree/B.TIFF tree/a.tif tree/c.Tif tree/f g.tif tree/scans 2 tree/sub" quorbel -a -c zip tree/a.tif tree/
expect "tree/f g.tif" quorbel tree/f
expect "tree/scans 2 tree/sub" quorbel -- tree/s
expect "" quorbel -- -
expect "tree/scans 2 tree/sub" quorbel -d tree/
exit $status
