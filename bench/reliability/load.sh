#!/usr/bin/env bash
# Load on the real program: wrk on loopback with 256 connections, "Connection: close", for a
# static file and then a PHP script, against a copy of the installation run without a display.
# Counts the program's threads (/proc/PID/task), open descriptors (/proc/PID/fd), resident
# memory, and its PHP engine processes before each run, just after it, and once idle
# connection threads have retired (they leave after 30 s without work).
#
#   bench/reliability/load.sh [DIST_DIR]        (default: build/dist)
#   DURATION=60s CONNECTIONS=256 SETTLE=40 ROUNDS=1 bench/reliability/load.sh build-app/dist
# ROUNDS above 1 repeats each run in the same program: memory that grows with every round is a
# leak, memory that stays at the level of the first is the allocator keeping its arenas.
#
# Not a test: the figures depend on the machine and on what else runs on it. wrk's "Socket
# errors" with this many connections at once are mostly the load's own (connect errors when
# the listen queue is full, or 503 when connections exceed the server's bound: "Non-2xx"; wrk
# connects from one address, and one address holds at most 32 connections at once).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
. "$top/bench/lib.sh"
dist=$(cd "${1:-$top/build/dist}" && pwd)
duration=${DURATION:-60s}
connections=${CONNECTIONS:-256}
settle=${SETTLE:-40}
rounds=${ROUNDS:-1}
for tool in wrk curl python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done
[ -x "$dist/tarvo-pondrel" ] || { echo "no program in $dist" >&2; exit 1; }

work=$(mktemp -d /tmp/tarvo-load.XXXXXX)
pid=
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -TERM "$pid"; wait "$pid" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

cp -a "$dist" "$work/dist"
head -c 2048 /dev/zero | tr '\0' 'x' > "$work/dist/tarvo/page.html"
printf '<?php echo "hello from ", PHP_VERSION, "\\n";\n' > "$work/dist/tarvo/hello.php"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
printf '[misc]\nupdates=0\n[server]\nport=%s\n[smtp]\nactive=0\n' "$port" > "$work/dist/settings.ini"

start_program

# threads fds rss_kB php_processes php_rss_kB
measure() {
  local threads fds rss php=0 php_rss=0 p r
  threads=$(ls "/proc/$pid/task" | wc -l)
  fds=$(ls "/proc/$pid/fd" | wc -l)
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")
  for p in $(php_pids); do
    r=$(awk '/^VmRSS/ {print $2}' "/proc/$p/status" 2>/dev/null || echo 0)
    php=$((php + 1)); php_rss=$((php_rss + ${r:-0}))
  done
  echo "threads=$threads fds=$fds rss_kB=$rss php_processes=$php php_rss_kB=$php_rss"
}

run() {
  local name=$1 path=$2
  for _ in 1 2 3 4 5; do curl -s -o /dev/null "http://127.0.0.1:$port$path"; done
  sleep 1
  echo "== $name ($path): wrk -t2 -c$connections -d$duration, Connection: close"
  echo "before:          $(measure)"
  wrk -t2 -c"$connections" -d"$duration" --timeout 30s -H "Connection: close" \
    -s "$top/bench/reliability/status.lua" \
    "http://127.0.0.1:$port$path" | sed 's/^/  /'
  echo "just after:      $(measure)"
  sleep "$settle"
  echo "after ${settle}s idle: $(measure)"
  local status
  status=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port$path")
  echo "a request after the run: HTTP $status"
}

for round in $(seq "$rounds"); do
  run "static file, round $round" /page.html
  run "PHP script, round $round" /hello.php
done

kill -TERM "$pid"
start=$(date +%s)
wait "$pid" && code=0 || code=$?
echo "== SIGTERM: exit status $code after $(( $(date +%s) - start )) s;" \
  "PHP engine processes left: $(php_pids | wc -l)"
