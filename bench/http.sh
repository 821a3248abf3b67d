#!/usr/bin/env bash
# Static file request rate of Tarvo Pondrel's HTTP listener against nginx.
#
#   bench/http.sh [build dir]      (default: build/; needs the target tarvo-http-serve)
#
# wrk on loopback, "Connection: close", 2 threads, 32 connections, 10 s per run, RUNS runs
# each (default 3, median reported), for a 2 KB HTML page, a 1 MiB file, and a 30 KB style
# sheet compressed (ours: deflate with zlib on; nginx: gzip level 6). nginx compresses for
# every request; ours keeps the compressed copy of a file that has not changed for a few
# seconds, so its figure for the style sheet is mostly that copy being sent.
# nginx (Debian nginx-light) is started here on another free port with an equivalent
# configuration (no access log, sendfile, keep-alive off) and stopped at the end.
# Besides the rates it prints the server's CPU time per request (all threads or worker
# processes), which says more than the rate when other programs load the machine.
# Not a test: the figures depend on the machine and on what else runs on it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
runs=${RUNS:-3}
duration=${DURATION:-10s}
serve="$build/tests/web/http/tarvo-http-serve"
[ -x "$serve" ] || { echo "missing $serve: build the target tarvo-http-serve" >&2; exit 1; }
nginx=$(command -v nginx || echo /usr/sbin/nginx)
for tool in wrk "$nginx" curl python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

work=$(mktemp -d /tmp/tarvo-http-bench.XXXXXX)
chmod 755 "$work"  # nginx's workers run as an unprivileged user
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$1/small.html" && return 0; sleep 0.1; done
  echo "nothing answers on port $1" >&2; exit 1
}

# The same three files for both servers.
root="$work/root"
mkdir -p "$root"
python3 - "$root" <<'PY'
import os, random, sys
root = sys.argv[1]
random.seed(1)
para = "<p>Tarvo Pondrel serves this page from the folder beside the program.</p>\n"
html = "<!doctype html><html><head><title>bench</title></head><body>\n"
while len(html) < 2048 - 16: html += para
html = (html + "</body></html>\n")[:2048]
open(os.path.join(root, "small.html"), "w").write(html)
open(os.path.join(root, "big.bin"), "wb").write(random.randbytes(1 << 20))
css, i = "", 0
props = ["color: #%06x;", "margin: %dpx auto;", "padding: %dpx;", "border: 1px solid #%06x;"]
while len(css) < 30 * 1024:
    p = random.choice(props)
    css += ".c%d > a:hover { %s }\n" % (i, p % random.randrange(1 << 24 if "#" in p else 40))
    i += 1
open(os.path.join(root, "style.css"), "w").write(css[:30 * 1024])
PY
chmod -R a+rX "$root"

ours_port=$(free_port)
"$serve" "$root" "$ours_port" zlib 2>"$work/ours.log" &
ours_pid=$!
pids+=("$ours_pid")

nginx_port=$(free_port)
mkdir -p "$work/nginx/logs"
cat >"$work/nginx/nginx.conf" <<NGINX
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 4096; }
http {
  types { text/html html; text/css css; application/octet-stream bin; }
  default_type application/octet-stream;
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 0;
  client_body_temp_path $work/nginx/body;
  server {
    listen 127.0.0.1:$nginx_port;
    root $root;
    location = /style.css { gzip on; gzip_comp_level 6; gzip_types text/css; gzip_min_length 0; }
  }
}
NGINX
"$nginx" -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
pids+=("$nginx_pid")
wait_port "$ours_port"
wait_port "$nginx_port"
nginx_pids="$nginx_pid $(pgrep -P "$nginx_pid" | tr '\n' ' ')"

# Sanity: the compressed answers really are compressed.
curl -s -o /dev/null -D - -H 'Accept-Encoding: deflate' "http://127.0.0.1:$ours_port/style.css" |
  grep -qi '^content-encoding: deflate' || { echo "ours did not compress" >&2; exit 1; }
curl -s -o /dev/null -D - -H 'Accept-Encoding: gzip' "http://127.0.0.1:$nginx_port/style.css" |
  grep -qi '^content-encoding: gzip' || { echo "nginx did not compress" >&2; exit 1; }

# CPU clock ticks (user + system) of every thread of the given processes.
ticks() {
  local total=0 pid f fields
  for pid in $1; do
    for f in /proc/"$pid"/task/*/stat; do
      fields=$(sed 's/.*) //' "$f" 2>/dev/null) || continue
      set -- $fields
      total=$((total + ${12} + ${13}))
    done
  done
  echo "$total"
}

# One wrk run: prints "requests/s microseconds-of-CPU-per-request"; warns on errors.
run() {
  local pids=$1 out before after requests
  shift
  before=$(ticks "$pids")
  out=$(wrk -t2 -c32 -d"$duration" -H 'Connection: close' "$@")
  after=$(ticks "$pids")
  if grep -q 'Non-2xx' <<<"$out"; then echo "non-2xx answers: $*" >&2; fi
  if grep -q 'Socket errors' <<<"$out"; then echo "$(grep 'Socket errors' <<<"$out") ($*)" >&2; fi
  requests=$(awk '/requests in/ { print $1 }' <<<"$out")
  echo "$(awk '/^Requests\/sec:/ { print $2 }' <<<"$out")" \
    "$(awk -v t=$((after - before)) -v r="$requests" -v hz="$(getconf CLK_TCK)" \
      'BEGIN { printf "%.1f", (r > 0 ? t * 1e6 / hz / r : 0) }')"
}
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

printf '%-28s %11s %11s %7s   %s\n' case "ours req/s" "nginx req/s" ratio "CPU us/request ours, nginx"
bench_case() {
  local name=$1 path=$2 ours_header=$3 nginx_header=$4
  local ours=() theirs=() ours_cpu=() theirs_cpu=() r
  for _ in $(seq "$runs"); do
    r=($(run "$ours_pid" ${ours_header:+-H "$ours_header"} "http://127.0.0.1:$ours_port$path"))
    ours+=("${r[0]}")
    ours_cpu+=("${r[1]}")
    r=($(run "$nginx_pids" ${nginx_header:+-H "$nginx_header"} "http://127.0.0.1:$nginx_port$path"))
    theirs+=("${r[0]}")
    theirs_cpu+=("${r[1]}")
  done
  local a b
  a=$(median "${ours[@]}")
  b=$(median "${theirs[@]}")
  printf '%-28s %11.0f %11.0f %7.2f   %s, %s   (runs ours: %s; nginx: %s)\n' "$name" "$a" "$b" \
    "$(awk -v a="$a" -v b="$b" 'BEGIN { print (b > 0 ? a / b : 0) }')" \
    "$(median "${ours_cpu[@]}")" "$(median "${theirs_cpu[@]}")" "${ours[*]}" "${theirs[*]}"
}
bench_case "2 KB html" /small.html "" ""
bench_case "1 MiB file" /big.bin "" ""
bench_case "30 KB css deflate / gzip 6" /style.css "Accept-Encoding: deflate" "Accept-Encoding: gzip"
