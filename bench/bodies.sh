#!/usr/bin/env bash
# Peak memory of the serving program for 100 MB bodies: an upload that a script reads, a page
# that a script prints (plain and deflate-compressed), and the same page streamed with flush().
#
#   bench/bodies.sh [build dir] [build dir to compare with]
#
# For each case the server's peak resident set (VmHWM of tarvo-serve, the process that holds
# the connections; the PHP workers are processes of their own) is reset to its current size
# (/proc/PID/clear_refs, 5) before the request and read after it: the rise is what the case
# cost. RUNS runs each (default 3), median reported, in MB. With a second build dir (say, one
# of an earlier commit) the same cases run there too, side by side.
# Not a test: the figures depend on the machine.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_setup tarvo-bodies-bench "${1:-}" curl python3
other=${2:-}

root="$work/root"
mkdir -p "$root"
cat >"$root/upload.php" <<'PHP'
<?php $in = fopen('php://input', 'rb'); $n = 0;
while (!feof($in)) $n += strlen(fread($in, 65536));
echo $n;
PHP
cat >"$root/page.php" <<'PHP'
<?php // mb MiB of random bytes (deflate cannot shrink them), flushed per 64 KiB with flush=1
if (isset($_GET['flush'])) while (ob_get_level()) ob_end_flush();
for ($i = 0; $i < 16 * (int)$_GET['mb']; $i++) {
  echo random_bytes(65536);
  if (isset($_GET['flush'])) flush();
}
PHP
sed -e 's/^post_max_size=.*/post_max_size=200M/' -e 's/^memory_limit=.*/memory_limit=128M/' \
  -e 's/^max_execution_time = .*/max_execution_time = 0/' "$build/dist/php.ini" >"$work/php.ini"
head -c $((100 << 20)) /dev/urandom >"$work/upload.bin"

kb() { awk -v k="$2" '$1 == k":" { print $2 }' "/proc/$1/status"; }

# rise PID CURL-ARGS...: the peak-RSS rise in MB of PID over one curl run.
rise() {
  local pid=$1 base peak
  shift
  echo 5 >"/proc/$pid/clear_refs"
  base=$(kb "$pid" VmRSS)
  curl -sS -o /dev/null --max-time 300 "$@"
  peak=$(kb "$pid" VmHWM)
  awk -v a="$peak" -v b="$base" 'BEGIN { printf "%.1f\n", (a - b) / 1024 }'
}

# measure SERVE: starts SERVE on the root, prints one line per case.
measure() {
  local port pid case url
  port=$(free_port)
  TARVO_PHP_INI="$work/php.ini" TARVO_MAX_UPLOAD_MB=200 "$1" "$root" "$port" --php --zlib \
    2>>"$work/tarvo.log" &
  pid=$!
  pids+=("$pid")
  url="http://127.0.0.1:$port"
  wait_url "$url/upload.php"
  for case in upload page page-deflate stream stream-deflate; do
    local args=()
    case $case in
      upload) args=(--data-binary "@$work/upload.bin" -H 'Content-Type: application/octet-stream'
                    "$url/upload.php") ;;
      page) args=("$url/page.php?mb=100") ;;
      page-deflate) args=(--compressed "$url/page.php?mb=100") ;;
      stream) args=("$url/page.php?mb=100&flush=1") ;;
      stream-deflate) args=(--compressed "$url/page.php?mb=100&flush=1") ;;
    esac
    for _ in $(seq "$runs"); do rise "$pid" "${args[@]}"; done | median | sed "s/^/$case /"
  done
  kill "$pid"
  wait "$pid" 2>/dev/null || true
}

echo "peak RSS rise of the server per 100 MB case, MB (median of $runs)"
if [ -n "$other" ]; then
  # One after the other, never both at once. A build from before these settings existed
  # refuses the upload (413 beyond 10 MiB): its upload figure then says nothing.
  measure "$serve" >"$work/this.txt"
  measure "$(cd "$other" && pwd)/tests/web/http/tarvo-serve" >"$work/other.txt"
  paste -d' ' "$work/this.txt" "$work/other.txt" |
    awk 'BEGIN { printf "%-16s %10s %10s\n", "case", "this", "other" }
         { printf "%-16s %10s %10s\n", $1, $2, $4 }'
else
  measure "$serve" | awk '{ printf "%-16s %10s\n", $1, $2 }'
fi
