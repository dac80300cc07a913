#!/usr/bin/env bash
# Mivo's grep beside ripgrep on a real source tree (the Linux kernel, from Debian's
# linux-source-6.1) or on any tree given with --tree: the same patterns, checked to report the
# same files and line numbers, then timed (wall and CPU, best of --runs) side by side.
#
#   cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DMIVO_BENCH=ON
#   cmake --build build -j2 --target bench_grep_once
#   bench/grep_vs_ripgrep.sh [--build build] [--tree DIR] [--runs N]
#
# ripgrep and linux-source-6.1 are installed with apt-get when missing (benchmark only, not
# needed by CI). The kernel is unpacked once into ${TMPDIR:-/tmp}/mivo-bench-linux and reused.
# ripgrep runs with --no-ignore --hidden (Mivo's grep knows only .cursorignore), -a (Mivo's grep
# searches every file as text) and --max-filesize 2M (Mivo's grep skips larger files).
set -euo pipefail

build=build
tree=
runs=3
while [[ $# -gt 0 ]]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --tree) tree=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    *) echo "usage: $0 [--build DIR] [--tree DIR] [--runs N]" >&2; exit 2 ;;
  esac
done

grep_once=$build/bench/bench_grep_once
if [[ ! -x $grep_once ]]; then
  echo "$grep_once is missing: configure with -DMIVO_BENCH=ON and build bench_grep_once" >&2
  exit 1
fi

as_root() { if [[ $(id -u) == 0 ]]; then "$@"; else sudo "$@"; fi; }
need_package() {  # package, file it installs
  [[ -e $2 ]] && return
  echo "installing $1 ..." >&2
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y "$1" >&2
}

need_package ripgrep /usr/bin/rg
if [[ -z $tree ]]; then
  need_package linux-source-6.1 /usr/src/linux-source-6.1.tar.xz
  unpacked=${TMPDIR:-/tmp}/mivo-bench-linux
  tree=$unpacked/linux-source-6.1
  if [[ ! -e $unpacked/.complete ]]; then
    echo "unpacking the kernel into $unpacked ..." >&2
    rm -rf "$unpacked"
    mkdir -p "$unpacked"
    tar -xf /usr/src/linux-source-6.1.tar.xz -C "$unpacked"
    touch "$unpacked/.complete"
  fi
fi
tree=$(realpath "$tree")

patterns=(
  'rare literal|ERR_UPSTREAM_TIMEOUT|nfs4_schedule_stateid_recovery'
  'common literal|return|return'
  'regex|func\s+Handle\w+|[a-z]+_unlock_irqrestore\('
  'case-insensitive|(?i)err_[a-z]+_timeout|(?i)spin_lock_IRQSAVE'
)
# The generated tree of bench_tools_search has its own needles; any other tree gets the kernel's.
column=3
[[ -e $tree/.complete && -e $tree/pkg00 ]] && column=2

rg_args=(-n -a --no-ignore --hidden --max-filesize 2M --no-heading --with-filename --null)
[[ -e $tree/.cursorignore ]] && rg_args+=(--ignore-file "$tree/.cursorignore")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# "path: 3, 17" lines and ripgrep's "path\0line:text" lines, both as sorted "path:line".
normalise_mivo() {
  [[ $(cat "$1") == "no matches" ]] && { : > "$2"; return; }
  awk '{ i = index($0, ": "); n = split(substr($0, i + 2), a, ", ");
         for (k = 1; k <= n; k++) print substr($0, 1, i - 1) ":" a[k] }' "$1" | LC_ALL=C sort > "$2"
}
normalise_rg() {
  tr '\0' '\t' < "$1" | awk -F'\t' '{ sub(/:.*/, "", $2); print $1 ":" $2 }' | LC_ALL=C sort > "$2"
}

# Runs the command $runs times; prints the best wall and the best CPU (user+sys) in seconds.
best_of() {
  local best_wall= best_cpu= out
  for ((r = 0; r < runs; r++)); do
    out=$( { TIMEFORMAT='%R %U %S'; time "$@" > /dev/null 2>&1; } 2>&1 )
    read -r wall user sys <<< "$out"
    cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.3f", u + s }')
    if [[ -z $best_wall ]] || awk -v a="$wall" -v b="$best_wall" 'BEGIN { exit !(a < b) }'; then
      best_wall=$wall
    fi
    if [[ -z $best_cpu ]] || awk -v a="$cpu" -v b="$best_cpu" 'BEGIN { exit !(a < b) }'; then
      best_cpu=$cpu
    fi
  done
  echo "$best_wall $best_cpu"
}

files=$(find "$tree" -type f | wc -l)
echo "tree $tree: $files files; best of $runs runs each, tools alternating"
printf '%-18s %-34s %8s %10s | %8s %8s | %8s %8s | %6s %6s\n' case pattern files lines \
  mivo_wall mivo_cpu rg_wall rg_cpu wall_x cpu_x
status=0
for entry in "${patterns[@]}"; do
  IFS='|' read -r name generated kernel <<< "$entry"
  pattern=$generated
  [[ $column == 3 ]] && pattern=$kernel
  "$grep_once" "$tree" "$pattern" > "$work/mivo.raw"
  rg "${rg_args[@]}" -e "$pattern" "$tree" > "$work/rg.raw" || true
  normalise_mivo "$work/mivo.raw" "$work/mivo"
  normalise_rg "$work/rg.raw" "$work/rg"
  if ! cmp -s "$work/mivo" "$work/rg"; then
    echo "$name: DIFFERENT results for $pattern (< mivo, > rg):" >&2
    diff "$work/mivo" "$work/rg" | head -20 >&2
    status=1
  fi
  nfiles=$(cut -d: -f1 "$work/mivo" | uniq | wc -l)
  nlines=$(wc -l < "$work/mivo")
  # Alternate the tools so a change in the machine's load hits both alike.
  read -r mw mc <<< "$(best_of "$grep_once" "$tree" "$pattern")"
  read -r rw rc <<< "$(best_of rg "${rg_args[@]}" -e "$pattern" "$tree")"
  read -r mw2 mc2 <<< "$(best_of "$grep_once" "$tree" "$pattern")"
  read -r rw2 rc2 <<< "$(best_of rg "${rg_args[@]}" -e "$pattern" "$tree")"
  min() { awk -v a="$1" -v b="$2" 'BEGIN { print (a < b ? a : b) }'; }
  mw=$(min "$mw" "$mw2"); mc=$(min "$mc" "$mc2"); rw=$(min "$rw" "$rw2"); rc=$(min "$rc" "$rc2")
  printf '%-18s %-34s %8s %10s | %8s %8s | %8s %8s | %6.2f %6.2f\n' "$name" "$pattern" \
    "$nfiles" "$nlines" "$mw" "$mc" "$rw" "$rc" \
    "$(awk -v a="$mw" -v b="$rw" 'BEGIN { print a / b }')" \
    "$(awk -v a="$mc" -v b="$rc" 'BEGIN { print a / b }')"
done
exit $status
