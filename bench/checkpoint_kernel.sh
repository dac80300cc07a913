#!/usr/bin/env bash
# The cost of checkpoints on the Linux kernel's source (linux-source-6.1, unpacked as the grep
# benchmark does, but into a copy of its own, ${TMPDIR:-/tmp}/mivo-bench-linux-checkpoints): how
# long a request waits for its checkpoint, the end of the request and an undo, and the disk the
# store takes.
#
#   bench/checkpoint_kernel.sh [build dir] [requests]
#
# The benchmark changes files of the unpacked tree and undoes each request; the tree is checked
# against a fresh unpack at the end. The store goes to a temporary state directory.
set -euo pipefail
build=${1:-build-bench}
requests=${2:-30}
prog=$build/bench/bench_checkpoint_requests
if [[ ! -x $prog ]]; then
  echo "$prog is missing: configure with -DMIVO_BENCH=ON and build bench_checkpoint_requests" >&2
  exit 1
fi
as_root() { if [[ $(id -u) == 0 ]]; then "$@"; else sudo "$@"; fi; }
if [[ ! -e /usr/src/linux-source-6.1.tar.xz ]]; then
  echo "installing linux-source-6.1 ..." >&2
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y linux-source-6.1 >&2
fi
# Debian's package ends the kernel's .gitignore with "/*" (ignore everything at the top level,
# for its packaging repository), which would leave nothing to record: the upstream rules apply.
strip_debian_ignore() { sed -i '/^\/\*$/d; /^!\/debian\/$/d' "$1/.gitignore"; }
unpacked=${TMPDIR:-/tmp}/mivo-bench-linux-checkpoints
tree=$unpacked/linux-source-6.1
if [[ ! -e $unpacked/.complete ]]; then
  echo "unpacking the kernel into $unpacked ..." >&2
  rm -rf "$unpacked"
  mkdir -p "$unpacked"
  tar -xf /usr/src/linux-source-6.1.tar.xz -C "$unpacked"
  strip_debian_ignore "$unpacked/linux-source-6.1"
  touch "$unpacked/.complete"
fi
state=$(mktemp -d)
trap 'rm -rf "$state"' EXIT
sync
"$prog" "$tree" "$state" "$requests"
# Every request was undone: the tree must be as unpacked.
check=$(mktemp -d)
trap 'rm -rf "$state" "$check"' EXIT
tar -xf /usr/src/linux-source-6.1.tar.xz -C "$check"
strip_debian_ignore "$check/linux-source-6.1"
if diff -r -q "$check/linux-source-6.1" "$tree" >/dev/null; then
  echo "tree after the undos: identical to a fresh unpack"
else
  echo "tree after the undos: DIFFERS from a fresh unpack" >&2
  exit 1
fi
