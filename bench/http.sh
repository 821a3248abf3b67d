#!/usr/bin/env bash
# Static file request rate of Tarvo Pondrel's HTTP listener against nginx.
#
#   bench/http.sh [build dir]      (default: build/; needs the target tarvo-serve)
#
# wrk on loopback, "Connection: close", 2 threads, 32 connections, DURATION per run (default
# 10s), RUNS runs each (default 3, median reported), for a 2 KB HTML page, a 1 MiB file, and a
# 30 KB style sheet compressed (ours: deflate with zlib on; nginx: gzip level 6). nginx
# compresses for every request; ours keeps the compressed copy of a file that has not changed
# for a few seconds, so its figure for the style sheet is mostly that copy being sent.
# nginx (Debian nginx-light) is started here on another free port with an equivalent
# configuration (no access log, sendfile, keep-alive off) and stopped at the end.
# Besides the rates it prints the server's CPU time per request (all threads or worker
# processes), which says more than the rate when other programs load the machine.
# Not a test: the figures depend on the machine and on what else runs on it.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_setup tarvo-http-bench "${1:-}" wrk nginx curl python3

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
start_tarvo "$ours_port" --zlib
ours_pid=$tarvo_pid

nginx_port=$(free_port)
start_nginx "" "  types { text/html html; text/css css; application/octet-stream bin; }
  default_type application/octet-stream;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 0;
  server {
    listen 127.0.0.1:$nginx_port;
    root $root;
    location = /style.css { gzip on; gzip_comp_level 6; gzip_types text/css; gzip_min_length 0; }
  }"
wait_url "http://127.0.0.1:$ours_port/small.html"
wait_url "http://127.0.0.1:$nginx_port/small.html"

# Sanity: the compressed answers really are compressed.
curl -s -o /dev/null -D - -H 'Accept-Encoding: deflate' "http://127.0.0.1:$ours_port/style.css" |
  grep -qi '^content-encoding: deflate' || { echo "ours did not compress" >&2; exit 1; }
curl -s -o /dev/null -D - -H 'Accept-Encoding: gzip' "http://127.0.0.1:$nginx_port/style.css" |
  grep -qi '^content-encoding: gzip' || { echo "nginx did not compress" >&2; exit 1; }

printf '%-28s %11s %11s %7s   %s\n' case "ours req/s" "nginx req/s" ratio "CPU us/request ours, nginx"
bench_case() {
  local name=$1 path=$2 ours_header=$3 nginx_header=$4
  local ours=() theirs=() ours_cpu=() theirs_cpu=() r
  for _ in $(seq "$runs"); do
    r=($(wrk_run "$ours_pid" "http://127.0.0.1:$ours_port$path" ${ours_header:+-H "$ours_header"}))
    ours+=("${r[0]}")
    ours_cpu+=("${r[1]}")
    r=($(wrk_run "$nginx_pid" "http://127.0.0.1:$nginx_port$path" ${nginx_header:+-H "$nginx_header"}))
    theirs+=("${r[0]}")
    theirs_cpu+=("${r[1]}")
  done
  local a b
  a=$(printf '%s\n' "${ours[@]}" | median)
  b=$(printf '%s\n' "${theirs[@]}" | median)
  printf '%-28s %11.0f %11.0f %7.2f   %s, %s   (runs ours: %s; nginx: %s)\n' "$name" "$a" "$b" \
    "$(ratio "$a" "$b")" "$(printf '%s\n' "${ours_cpu[@]}" | median)" \
    "$(printf '%s\n' "${theirs_cpu[@]}" | median)" "${ours[*]}" "${theirs[*]}"
}
bench_case "2 KB html" /small.html "" ""
bench_case "1 MiB file" /big.bin "" ""
bench_case "30 KB css deflate / gzip 6" /style.css "Accept-Encoding: deflate" "Accept-Encoding: gzip"
