#!/usr/bin/env bash
# HTTPS of Tarvo Pondrel against nginx serving the same small file with the same certificate
# and key: the rate and the server's CPU time per full handshake, and the rate of resumed ones.
#
#   bench/https.sh [build dir]    (default: build/; needs the target tarvo-serve built)
#
# The pair is a fresh P-256 certificate and encrypted key, made here; nginx gets the same
# files and password, TLS 1.2 and 1.3, OpenSSL's default ciphers, no access log, and its
# defaults otherwise (session tickets on, keys made by OpenSSL at start-up, no session cache:
# returning TLS 1.3 and TLS 1.2 clients resume by ticket). Tarvo Pondrel as it ships: tickets
# with keys made at random when the listener starts (never stored), and a session cache for
# TLS 1.2 clients that resume by session id. Both send two TLS 1.3 tickets after a full
# handshake and one after a resumed one (OpenSSL's defaults). The servers alternate within
# every case, RUNS runs each (default 3), DURATION each (default 10s); medians are reported.
# The server's CPU time (user + system, from /proc/PID/stat: every thread of Tarvo Pondrel,
# nginx's master and workers) holds up better than the rates on a machine busy with other work.
#
# 1. wrk -t2 -c32, "Connection: close" (a full TLS handshake per request): requests per second
#    and CPU per request.
# 2. Full handshakes counted exactly: FULL_CLIENTS (default 32) `openssl s_time -new` clients at
#    once, each a new TLS 1.3 session per connection and one GET; the clients' connection counts
#    (every connection the server saw, all finished before its CPU time is read) divide its
#    CPU time.
# 3. Returning clients: CLIENTS (default 2) `openssl s_time -reuse` at once, which make one
#    full handshake and then resume that session for every further connection, one GET each,
#    over TLS 1.3 (ticket, with a fresh key exchange) and over TLS 1.2 (ticket, no key
#    exchange). s_time marks each connection resumed ("r") or not; the counts are checked (a
#    resumed connection is one the server accepted the ticket of).
# Not a test: the figures depend on the machine.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_setup tarvo-https-bench "${1:-}" wrk nginx openssl curl python3
clients=${CLIENTS:-2}
full_clients=${FULL_CLIENTS:-32}

make_tls_pair

root="$work/root"
mkdir -p "$root"
head -c 1024 /dev/urandom | base64 -w 76 | head -c 1024 >"$root/small.html"
chmod -R a+rX "$root"

# --- Tarvo Pondrel ---
tarvo_port=$(free_port)
TARVO_KEY_PASSWORD="$password" start_tarvo "$tarvo_port" --tls "$work/bench.crt" "$work/bench.key"

# --- nginx, its TLS defaults ---
nginx_port=$(free_port)
start_nginx "" "$(nginx_tls_server "$nginx_port" "$root")"
for port in "$tarvo_port" "$nginx_port"; do
  wait_url "https://localhost:$port/small.html" --cacert "$work/bench.crt" \
    --resolve "localhost:$port:127.0.0.1"
done

# report TITLE UNIT-RATE UNIT-CPU: the runs in $work/runs-tarvo and runs-nginx ("rate CPU-us"
# a line), their medians and the ratios Tarvo / nginx.
report() {
  local t n tc nc
  t=$(cut -d' ' -f1 "$work/runs-tarvo" | median) n=$(cut -d' ' -f1 "$work/runs-nginx" | median)
  tc=$(cut -d' ' -f2 "$work/runs-tarvo" | median) nc=$(cut -d' ' -f2 "$work/runs-nginx" | median)
  printf '\n%s\n' "$1"
  printf 'runs Tarvo (%s, server CPU µs per %s): %s\n' "$2" "$3" "$(cut -d' ' -f1,2 "$work/runs-tarvo" | tr '\n' ';')"
  printf 'runs nginx (%s, server CPU µs per %s): %s\n' "$2" "$3" "$(cut -d' ' -f1,2 "$work/runs-nginx" | tr '\n' ';')"
  printf '%-30s %10s %10s %8s\n' "" "Tarvo" "nginx" "ratio"
  printf '%-30s %10.0f %10.0f %7.2fx\n' "$2" "$t" "$n" "$(ratio "$t" "$n")"
  printf '%-30s %10.0f %10.0f %7.2fx\n' "server CPU µs per $3" "$tc" "$nc" "$(ratio "$tc" "$nc")"
}

# --- 1. wrk, a full handshake per request ---
: >"$work/runs-tarvo"; : >"$work/runs-nginx"
for _ in $(seq "$runs"); do
  wrk_run "$tarvo_pid" "https://127.0.0.1:$tarvo_port/small.html" >>"$work/runs-tarvo"
  wrk_run "$nginx_pid" "https://127.0.0.1:$nginx_port/small.html" >>"$work/runs-nginx"
done
report "HTTPS, 1 KiB file, a new TLS connection per request (median of $runs runs, wrk -t2 -c32 -d$duration)" \
  "requests per second" "request"

# stime_run PID PORT COUNT MODE VERSION: COUNT s_time clients (MODE -new or -reuse) at once for
# DURATION against the server PID on PORT; prints "connections-per-second CPU-us-per-connection
# connections resumed" (connections after the first of a -reuse client).
stime_run() {
  local pid=$1 port=$2 count=$3 mode=$4 version=$5 before after start end i clientpids=()
  before=$(cpu_ticks "$pid")
  start=$(date +%s.%N)
  for i in $(seq "$count"); do
    openssl s_time -connect "127.0.0.1:$port" -www /small.html "$mode" "$version" \
      -time "${duration%s}" >"$work/stime.$i" 2>&1 &
    clientpids+=($!)
  done
  wait "${clientpids[@]}" || { echo "port $port: an s_time client failed" >&2; cat "$work/stime.1" >&2; }
  end=$(date +%s.%N)
  after=$(cpu_ticks "$pid")
  # "N connections in T s; ..." is each client's count; each connection is marked on the line
  # before it with "r" (resumed) or another letter (a full handshake).
  for i in $(seq "$count"); do
    awk '/^[rt3*]+$/ { n += gsub(/r/, "r") } /connections in .*s;/ { c = $1 }
      END { print c + 0, n + 0 }' "$work/stime.$i"
  done | awk -v s="$start" -v e="$end" -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" \
    '{ c += $1; r += $2 }
     END { printf "%.1f %.1f %d %d\n", c / (e - s), (c > 0 ? t * 1e6 / hz / c : 0), c, r }'
}
# check_counts MODE: every connection of the runs in $work/runs-* resumed (-reuse) or none (-new).
check_counts() {
  local name
  for name in tarvo nginx; do
    awk -v mode="$1" -v name="$name" '{
        if (mode == "-new" && $4 != 0) print name ": " $4 " of " $3 " connections resumed"
        if (mode == "-reuse" && $4 != $3) print name ": only " $4 " of " $3 " connections resumed"
      }' "$work/runs-$name" >&2
  done
}

# --- 2. full handshakes, counted ---
: >"$work/runs-tarvo"; : >"$work/runs-nginx"
for _ in $(seq "$runs"); do
  stime_run "$tarvo_pid" "$tarvo_port" "$full_clients" -new -tls1_3 >>"$work/runs-tarvo"
  stime_run "$nginx_pid" "$nginx_port" "$full_clients" -new -tls1_3 >>"$work/runs-nginx"
done
check_counts -new
report "HTTPS, 1 KiB file, a full TLS 1.3 handshake per connection (median of $runs runs, $full_clients s_time -new clients, $duration)" \
  "connections per second" "handshake"
printf 'full handshakes counted: Tarvo %s, nginx %s\n' \
  "$(awk '{ s += $3 } END { print s }' "$work/runs-tarvo")" "$(awk '{ s += $3 } END { print s }' "$work/runs-nginx")"

# --- 3. resumed sessions ---
for version in -tls1_3 -tls1_2; do
  : >"$work/runs-tarvo"; : >"$work/runs-nginx"
  for _ in $(seq "$runs"); do
    stime_run "$tarvo_pid" "$tarvo_port" "$clients" -reuse "$version" >>"$work/runs-tarvo"
    stime_run "$nginx_pid" "$nginx_port" "$clients" -reuse "$version" >>"$work/runs-nginx"
  done
  check_counts -reuse
  report "HTTPS, 1 KiB file, a resumed ${version#-} session per connection (median of $runs runs, $clients s_time -reuse clients, $duration)" \
    "connections per second" "connection"
  printf 'resumed connections: Tarvo %s of %s, nginx %s of %s\n' \
    "$(awk '{ r += $4 } END { print r }' "$work/runs-tarvo")" \
    "$(awk '{ c += $3 } END { print c }' "$work/runs-tarvo")" \
    "$(awk '{ r += $4 } END { print r }' "$work/runs-nginx")" "$(awk '{ c += $3 } END { print c }' "$work/runs-nginx")"
done
