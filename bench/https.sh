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
# Not a test: the figures depend on the machine.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_setup tarvo-https-bench "${1:-}" wrk nginx openssl curl python3

make_tls_pair

root="$work/root"
mkdir -p "$root"
head -c 1024 /dev/urandom | base64 -w 76 | head -c 1024 >"$root/small.html"
chmod -R a+rX "$root"

# --- Tarvo Pondrel ---
tarvo_port=$(free_port)
TARVO_KEY_PASSWORD="$password" start_tarvo "$tarvo_port" --tls "$work/bench.crt" "$work/bench.key"

# --- nginx ---
nginx_port=$(free_port)
start_nginx "" "$(nginx_tls_server "$nginx_port" "$root")"
for port in "$tarvo_port" "$nginx_port"; do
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
