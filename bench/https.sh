#!/usr/bin/env bash
# HTTPS rate of Tarvo Pondrel against nginx serving the same small file with the same
# certificate and key.
#
#   bench/https.sh [build dir]    (default: build/; needs the target tarvo-serve built)
#
# wrk on loopback, "Connection: close" (a full TLS handshake per request), 2 threads,
# 32 connections, DURATION per run (default 10s), RUNS runs each (default 3, alternating),
# median reported. The pair is a fresh P-256 certificate and encrypted key, made here; nginx
# gets the same files and password, TLS 1.2 and 1.3, OpenSSL's default ciphers, no access log.
# Besides the rate, the server's CPU time per 1,000 requests (its threads, or nginx's workers),
# which holds up better than the rate on a machine that is busy with other work.
#
# Then returning clients: openssl s_time -reuse, which makes one full handshake and then
# resumes that session for every further connection, one GET each, over TLS 1.3 (ticket, with
# a fresh key exchange) and over TLS 1.2 (ticket, no key exchange). CLIENTS of them at once
# (default 2), DURATION each run; nginx here with a shared session cache and tickets on, as it
# is usually set up for returning clients.
# Not a test: the figures depend on the machine.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_setup tarvo-https-bench "${1:-}" wrk nginx openssl curl python3
clients=${CLIENTS:-2}

make_tls_pair

root="$work/root"
mkdir -p "$root"
head -c 1024 /dev/urandom | base64 -w 76 | head -c 1024 >"$root/small.html"
chmod -R a+rX "$root"

# --- Tarvo Pondrel ---
tarvo_port=$(free_port)
TARVO_KEY_PASSWORD="$password" start_tarvo "$tarvo_port" --tls "$work/bench.crt" "$work/bench.key"

# --- nginx: as installed, and set up for returning clients ---
nginx_port=$(free_port) nginx_resume_port=$(free_port)
start_nginx "" "$(nginx_tls_server "$nginx_port" "$root")
$(nginx_tls_server "$nginx_resume_port" "$root" \
  "ssl_session_cache shared:SSL:10m; ssl_session_tickets on; ssl_session_timeout 1h;")"
for port in "$tarvo_port" "$nginx_port" "$nginx_resume_port"; do
  wait_url "https://localhost:$port/small.html" --cacert "$work/bench.crt" \
    --resolve "localhost:$port:127.0.0.1"
done

: >"$work/runs-tarvo"; : >"$work/runs-nginx"
for _ in $(seq "$runs"); do
  wrk_run "$tarvo_pid" "https://127.0.0.1:$tarvo_port/small.html" >>"$work/runs-tarvo"
  wrk_run "$nginx_pid" "https://127.0.0.1:$nginx_port/small.html" >>"$work/runs-nginx"
done
t=$(cut -d' ' -f1 "$work/runs-tarvo" | median) n=$(cut -d' ' -f1 "$work/runs-nginx" | median)
tc=$(cut -d' ' -f2 "$work/runs-tarvo" | median) nc=$(cut -d' ' -f2 "$work/runs-nginx" | median)

printf '\nHTTPS, 1 KiB file, a new TLS connection per request (median of %d runs, wrk -t2 -c32 -d%s)\n' "$runs" "$duration"
printf 'runs Tarvo (req/s, CPU ms per 1000 req): %s\n' "$(tr '\n' ';' <"$work/runs-tarvo")"
printf 'runs nginx (req/s, CPU ms per 1000 req): %s\n' "$(tr '\n' ';' <"$work/runs-nginx")"
printf '%-22s %10s %10s %8s\n' "" "Tarvo" "nginx" "ratio"
printf '%-22s %10.0f %10.0f %7.2fx\n' "requests per second" "$t" "$n" "$(ratio "$t" "$n")"
printf '%-22s %10.0f %10.0f %7.2fx\n' "CPU ms per 1000 req" "$tc" "$nc" "$(ratio "$tc" "$nc")"

# stime_run PID PORT VERSION: CLIENTS s_time -reuse clients at once for DURATION against the
# server PID on PORT; prints "connections-per-second CPU-us-per-connection".
stime_run() {
  local pid=$1 port=$2 version=$3 before after start end i total=0 clientpids=()
  before=$(cpu_ticks "$pid")
  start=$(date +%s.%N)
  for i in $(seq "$clients"); do
    openssl s_time -connect "127.0.0.1:$port" -www /small.html -reuse "$version" \
      -time "${duration%s}" >"$work/stime.$i" 2>&1 &
    clientpids+=($!)
  done
  wait "${clientpids[@]}"
  end=$(date +%s.%N)
  after=$(cpu_ticks "$pid")
  for i in $(seq "$clients"); do
    total=$((total + $(awk '/connections in .*s;/ { print $1; exit }' "$work/stime.$i")))
    # s_time marks a resumed connection "r", a full handshake "*".
    if grep -qE '^r*\*' "$work/stime.$i"; then
      echo "port $port $version: not every connection resumed" >&2
    fi
  done
  awk -v c="$total" -v s="$start" -v e="$end" -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "%.1f %.1f\n", c / (e - s), (c > 0 ? t * 1e6 / hz / c : 0) }'
}

for version in -tls1_3 -tls1_2; do
  : >"$work/resume-tarvo"; : >"$work/resume-nginx"
  for _ in $(seq "$runs"); do
    stime_run "$tarvo_pid" "$tarvo_port" "$version" >>"$work/resume-tarvo"
    stime_run "$nginx_pid" "$nginx_resume_port" "$version" >>"$work/resume-nginx"
  done
  t=$(cut -d' ' -f1 "$work/resume-tarvo" | median) n=$(cut -d' ' -f1 "$work/resume-nginx" | median)
  tc=$(cut -d' ' -f2 "$work/resume-tarvo" | median) nc=$(cut -d' ' -f2 "$work/resume-nginx" | median)
  printf '\nHTTPS, 1 KiB file, a resumed session per request, %s (median of %d runs, %d s_time -reuse clients, %s)\n' \
    "${version#-}" "$runs" "$clients" "$duration"
  printf 'runs Tarvo (conn/s, CPU ms per 1000 conn): %s\n' "$(tr '\n' ';' <"$work/resume-tarvo")"
  printf 'runs nginx (conn/s, CPU ms per 1000 conn): %s\n' "$(tr '\n' ';' <"$work/resume-nginx")"
  printf '%-22s %10s %10s %8s\n' "" "Tarvo" "nginx" "ratio"
  printf '%-22s %10.0f %10.0f %7.2fx\n' "connections per second" "$t" "$n" "$(ratio "$t" "$n")"
  printf '%-22s %10.0f %10.0f %7.2fx\n' "CPU ms per 1000 conn" "$tc" "$nc" "$(ratio "$tc" "$nc")"
done
