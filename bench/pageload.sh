#!/usr/bin/env bash
# A page load as a browser makes it, over HTTPS: one HTML page and the 40 small files it uses
# (style sheets, scripts and images of a few KB each), fetched on at most 6 connections at once.
# Tarvo Pondrel with persistent connections (TARVO_KEEPALIVE=1, the setting [server] keepalive)
# against nginx with keep-alive, and Tarvo Pondrel without them (a new TLS connection per file).
#
#   bench/pageload.sh [build dir]    (default: build/; needs the target tarvo-serve built)
#
# One page load is one curl --parallel --parallel-max 6 --http1.1 with the page first and the 40
# files after it; curl opens up to 6 connections and reuses those the server keeps open (and
# resumes TLS sessions where the server allows it, as a browser does). hyperfine times LOADS page
# loads (default 20) of each server in a round; RUNS rounds (default 3) alternate the servers;
# the median of the rounds' medians is reported, with the server's CPU time per page load (its
# threads, or nginx's workers). The three servers share one fresh P-256 certificate and
# encrypted key; nginx: TLS 1.2 and 1.3, OpenSSL's default ciphers, no access log, keep-alive
# bounds as Tarvo Pondrel's (5 s idle, 100 requests).
# Not a test: the figures depend on the machine.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_setup tarvo-pageload-bench "${1:-}" hyperfine nginx openssl curl python3
loads=${LOADS:-20}

make_tls_pair

# The page and its files: 10 style sheets, 15 scripts and 15 images, 1 to 8 KB each.
root="$work/root"
mkdir -p "$root/css" "$root/js" "$root/img"
assets=()
for i in $(seq 40); do
  size=$(((i * 1733) % 7168 + 1024))
  if [ "$i" -le 10 ]; then
    file="css/style$i.css"
    head -c "$size" /dev/urandom | base64 -w 76 >"$root/$file"
    truncate -s "$size" "$root/$file"
    tag="<link rel=\"stylesheet\" href=\"/$file\">"
  elif [ "$i" -le 25 ]; then
    file="js/part$i.js"
    head -c "$size" /dev/urandom | base64 -w 76 >"$root/$file"
    truncate -s "$size" "$root/$file"
    tag="<script src=\"/$file\"></script>"
  else
    file="img/picture$i.png"
    head -c "$size" /dev/urandom >"$root/$file"
    tag="<img src=\"/$file\" alt=\"\">"
  fi
  assets+=("$file")
  echo "$tag"
done >"$work/tags"
{
  echo '<!doctype html><html><head><meta charset="utf-8"><title>A page</title></head><body>'
  head -c 6000 /dev/urandom | base64 -w 100 | sed 's|.*|<p>&</p>|'
  cat "$work/tags"
  echo '</body></html>'
} >"$root/index.html"
chmod -R a+rX "$root"

# --- the servers ---
export TARVO_KEY_PASSWORD="$password"
kept_port=$(free_port)
TARVO_KEEPALIVE=1 start_tarvo "$kept_port" --tls "$work/bench.crt" "$work/bench.key"
kept_pid=$tarvo_pid
closed_port=$(free_port)
start_tarvo "$closed_port" --tls "$work/bench.crt" "$work/bench.key"
closed_pid=$tarvo_pid
nginx_port=$(free_port)
start_nginx "" "  include /etc/nginx/mime.types;
  keepalive_timeout 5s;
  keepalive_requests 100;
$(nginx_tls_server "$nginx_port" "$root")"

# page_load_command PORT: the curl command line of one page load from that server.
page_load_command() {
  local port=$1 file
  printf 'curl -S --no-progress-meter --fail --parallel --parallel-max 6 --http1.1 --cacert %s' "$work/bench.crt"
  printf ' --resolve localhost:%s:127.0.0.1' "$port"
  for file in index.html "${assets[@]}"; do printf ' -o /dev/null https://localhost:%s/%s' "$port" "$file"; done
}
for port in "$kept_port" "$closed_port" "$nginx_port"; do
  wait_url "https://localhost:$port/index.html" --cacert "$work/bench.crt" \
    --resolve "localhost:$port:127.0.0.1"
  # Every file arrives whole before anything is timed.
  $(page_load_command "$port") -w '%{size_download}\n' >"$work/sizes" \
    || { echo "a page load from port $port failed" >&2; exit 1; }
  [ "$(awk '{s += $1} END {print s}' "$work/sizes")" = "$(cat "$root/index.html" \
    "${assets[@]/#/$root/}" | wc -c)" ] || { echo "port $port: the page's bytes differ" >&2; exit 1; }
done

# measure NAME PID PORT: one round of hyperfine for that server; appends "median-ms CPU-ms".
measure() {
  local name=$1 pid=$2 port=$3 before after
  before=$(cpu_ticks "$pid")
  hyperfine -N --style none --warmup 2 --runs "$loads" --export-json "$work/$name.json" \
    "$(page_load_command "$port")" >/dev/null 2>>"$work/hyperfine.log"
  after=$(cpu_ticks "$pid")
  python3 -c 'import json, sys; print("%.1f" % (json.load(open(sys.argv[1]))["results"][0]["median"] * 1000))' \
    "$work/$name.json" | tr '\n' ' ' >>"$work/runs-$name"
  awk -v t=$((after - before)) -v n=$((loads + 2)) -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "%.2f\n", t * 1000 / hz / n }' >>"$work/runs-$name"
}
: >"$work/runs-kept"; : >"$work/runs-closed"; : >"$work/runs-nginx"
for _ in $(seq "$runs"); do
  measure kept "$kept_pid" "$kept_port"
  measure nginx "$nginx_pid" "$nginx_port"
  measure closed "$closed_pid" "$closed_port"
done
column_median() { cut -d' ' -f"$2" "$work/runs-$1" | median; }
k=$(column_median kept 1) n=$(column_median nginx 1) c=$(column_median closed 1)
kc=$(column_median kept 2) nc=$(column_median nginx 2) cc=$(column_median closed 2)

printf '\nPage load over HTTPS: 1 page + 40 files of 1-8 KB, 6 connections (curl --parallel),\n'
printf 'median of %d rounds of %d page loads each\n' "$runs" "$loads"
for name in kept nginx closed; do
  printf 'runs %-7s (ms per page load, server CPU ms per page load): %s\n' "$name" \
    "$(tr '\n' ';' <"$work/runs-$name")"
done
printf '%-34s %10s %10s %10s\n' "" "ms/load" "loads/s" "CPU ms"
for row in "Tarvo, keep-alive:$k:$kc" "nginx, keep-alive:$n:$nc" "Tarvo, connection per file:$c:$cc"; do
  IFS=: read -r label ms cpu <<<"$row"
  printf '%-34s %10.1f %10.1f %10.2f\n' "$label" "$ms" "$(ratio 1000 "$ms")" "$cpu"
done
printf '\npage loads per second, ratios (higher is faster for the first named)\n'
printf '%-34s %7.2fx\n' "Tarvo keep-alive / nginx" "$(ratio "$n" "$k")"
printf '%-34s %7.2fx\n' "Tarvo without / nginx" "$(ratio "$n" "$c")"
printf '%-34s %7.2fx\n' "Tarvo keep-alive / Tarvo without" "$(ratio "$c" "$k")"
printf 'server CPU per page load, Tarvo keep-alive / nginx: %.2fx\n' "$(ratio "$kc" "$nc")"
