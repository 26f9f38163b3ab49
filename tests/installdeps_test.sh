#!/usr/bin/env bash
# scripts/install-deps against a fake apt-get on PATH, without the network:
# the set named is what it installs, a held lock is waited for and retried
# until a deadline that ends with a message, and any other failure ends at
# once with apt-get's own message and status.
# usage: installdeps_test.sh path/to/scripts/install-deps
set -euo pipefail
script=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/bin"
# Nothing is installed; sudo runs what it is given.
printf '#!/bin/sh\nexit 1\n' >"$dir/bin/dpkg-query"
printf '#!/bin/sh\nexec "$@"\n' >"$dir/bin/sudo"
# Fails as apt-get does while another holds the lock, the first $LOCKED
# times it is run with arguments that hold $LOCKON, then
# does what it is told to: records its arguments; FAILWITH makes it fail
# otherwise.
cat >"$dir/bin/apt-get" <<'FAKE'
#!/bin/sh
n=$(cat "$STATE/calls" 2>/dev/null || echo 0)
echo $((n + 1)) >"$STATE/calls"
held=$(cat "$STATE/held" 2>/dev/null || echo 0)
case $* in *"${LOCKON:-}"*) ;; *) held=${LOCKED:-0} ;; esac
if [ "$held" -lt "${LOCKED:-0}" ]; then
  echo $((held + 1)) >"$STATE/held"
  case $* in
    *update*)
      echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)" >&2
      echo "E: Unable to lock directory /var/lib/apt/lists/" >&2 ;;
    *)
      echo "E: Unable to acquire the dpkg frontend lock (/var/lib/dpkg/lock-frontend), is another process using it?" >&2 ;;
  esac
  exit 100
fi
if [ -n "${FAILWITH:-}" ]; then
  echo "E: Unable to locate package nosuchpackage" >&2
  exit "$FAILWITH"
fi
echo "$*" >>"$STATE/args"
FAKE
# The pause between tries, a twentieth of what it asks for, so that waits
# take a fraction of a second; the deadline is the script's own, in whole
# seconds.
cat >"$dir/bin/sleep" <<'FAKE'
#!/bin/sh
exec /bin/sleep "$(awk -v s="$1" 'BEGIN { print s / 20 }')"
FAKE
chmod +x "$dir/bin/"*
fails=0
check() {  # what, then a condition that must hold
  local what=$1; shift
  if ! "$@"; then
    echo "FAIL: $what" >&2
    fails=$((fails + 1))
  fi
}
run() {  # LOCKED FAILWITH WAIT args...: sets status, err, args
  local locked=$1 failwith=$2 wait=$3; shift 3
  rm -f "$dir/calls" "$dir/args" "$dir/held"
  status=0
  err=$(PATH="$dir/bin:$PATH" STATE=$dir LOCKED=$locked LOCKON=${LOCKON:-} FAILWITH=$failwith \
        QUORBEL_APT_WAIT=$wait "$script" "$@" 2>&1 >/dev/null) || status=$?
  args=$(cat "$dir/args" 2>/dev/null || true)
}

# The build set is what the sample needs, and no test tool.
run 0 "" 60 build
check "build: status $status" [ "$status" -eq 0 ]
check "build: the build set" grep -q -- "--no-install-recommends cmake make g++ pkg-config libtiff-dev liblzma-dev$" <<<"$args"
check "build: dpkg's lock waited for by apt-get" grep -q "DPkg::Lock::Timeout=" <<<"$args"
# The test set adds the tests' tools; extra names come last.
run 0 "" 60 test clang
check "test: status $status" [ "$status" -eq 0 ]
for p in libgtest-dev libjpeg-dev python3-tifffile python3-gdal parallel strace lintian \
         slurmctld slurmd slurm-client munge libfuse3-dev fuse3 clang-format; do
  check "test: $p" grep -qw -- "$p" <<<"$args"
done
check "test: the extra name last" grep -q " clang$" <<<"$args"

# A lock held for two tries is waited out.
run 2 "" 60 build
check "wait: status $status: $err" [ "$status" -eq 0 ]
check "wait: retried" [ "$(cat "$dir/calls")" -eq 4 ]
check "wait: updated, then installed" [ "$(wc -l <<<"$args")" -eq 2 ]
# dpkg's lock, once the lists are updated, is waited out alike.
LOCKON=install run 3 "" 60 build
check "dpkg's lock: status $status: $err" [ "$status" -eq 0 ]
check "dpkg's lock: retried" [ "$(cat "$dir/calls")" -eq 5 ]
check "dpkg's lock: installed once" [ "$(grep -c install <<<"$args")" -eq 1 ]
# A lock never let go ends the wait at its deadline, saying so. Two
# seconds, so that a loaded machine, which may take one to start the
# script and its first try, still leaves time for another.
start=$SECONDS
run 1000 "" 2 build
check "deadline: status $status" [ "$status" -eq 100 ]
check "deadline: within the wait" [ $((SECONDS - start)) -le 4 ]
check "deadline: retried till then" [ "$(cat "$dir/calls")" -gt 1 ]
check "deadline: the message: $err" grep -qx "install-deps: another apt-get or dpkg held the package lock for 2 s; try again once it is done (QUORBEL_APT_WAIT sets the wait)" <<<"$err"
check "deadline: apt-get's reason shown" grep -q "Could not get lock" <<<"$err"
# Any other failure is no lock: it ends at once, with apt-get's message.
run 0 100 60 build
check "failure: status $status" [ "$status" -eq 100 ]
check "failure: one try" [ "$(cat "$dir/calls")" -eq 1 ]
check "failure: the message: $err" grep -qx "E: Unable to locate package nosuchpackage" <<<"$err"

# As root, with the real apt-get and the lists lock really held (apt's
# locks are fcntl locks): the wait ends at its deadline, saying so. Skipped
# where another process holds the lock already.
if [ "$(id -u)" -eq 0 ] && [ -x /usr/bin/python3 ]; then
  printf '#!/bin/sh\nexit 1\n' >"$dir/dpkg-query"
  mkdir "$dir/real" && cp "$dir/dpkg-query" "$dir/bin/sleep" "$dir/real/" &&
    chmod +x "$dir/real/dpkg-query"
  status=0
  err=$(/usr/bin/python3 - "$script" "$dir/real" 2>&1 <<'HOLD'
import fcntl, os, subprocess, sys
fd = os.open("/var/lib/apt/lists/lock", os.O_RDWR | os.O_CREAT, 0o640)
try:
    fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
except OSError:
    print("skipped: the lists lock is held")
    sys.exit(0)
env = dict(os.environ, PATH=sys.argv[2] + ":" + os.environ["PATH"], QUORBEL_APT_WAIT="1")
r = subprocess.run([sys.argv[1], "build"], env=env, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE, text=True)
sys.stderr.write(r.stderr)
sys.exit(r.returncode)
HOLD
  ) || status=$?
  if ! grep -q "^skipped" <<<"$err"; then
    check "real lock: status $status" [ "$status" -eq 100 ]
    check "real lock: apt's reason: $err" grep -q "^E: Could not get lock /var/lib/apt/lists/lock" <<<"$err"
    check "real lock: the message: $err" grep -q "^install-deps: another apt-get or dpkg held the package lock for 1 s" <<<"$err"
  fi
fi

[ "$fails" -eq 0 ] || exit 1
echo "install-deps: all checks passed"
