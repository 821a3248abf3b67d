#!/usr/bin/env bash
# HTTPS rate of Tarvo Pondrel against nginx serving the same small file with the same
# certificate and key.
#
#   bench/https.sh [build dir]    (default: build/; needs the target tarvo-https-serve built)
#
# wrk on loopback, "Connection: close" (a full TLS handshake per request), 2 threads,
# 32 connections, 10 s per run, RUNS runs each (default 3, alternating), median reported.
# The pair is a fresh P-256 certificate and encrypted key, made here; nginx gets the same
# files and password, TLS 1.2 and 1.3, OpenSSL's default ciphers, no access log. Besides the
# rate, the server's CPU time per 1,000 requests (its threads, or nginx's workers), which
# holds up better than the rate on a machine that is busy with other work.
# Not a test: the figures depend on the machine.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
runs=${RUNS:-3}
serve="$build/tests/web/tls/tarvo-https-serve"
[ -x "$serve" ] || { echo "missing $serve: build the target tarvo-https-serve" >&2; exit 1; }
for tool in wrk nginx openssl curl; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "missing $tool" >&2; exit 1; }
done

work=$(mktemp -d /tmp/tarvo-https-bench.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 100); do
    curl -s -o /dev/null --cacert "$work/bench.crt" "https://localhost:$1/small.html" \
      --resolve "localhost:$1:127.0.0.1" && return 0
    sleep 0.1
  done
  echo "nothing answers on port $1" >&2; exit 1
}

password=bench-key-password
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -days 2 -subj /CN=localhost \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" -keyout "$work/bench.key" \
  -out "$work/bench.crt" -passout "pass:$password" 2>/dev/null
echo "$password" >"$work/bench.pass"

root="$work/root"
mkdir -p "$root"
head -c 1024 /dev/urandom | base64 -w 76 | head -c 1024 >"$root/small.html"

# --- Tarvo Pondrel ---
tarvo_port=$(free_port)
TARVO_KEY_PASSWORD="$password" "$serve" "$root" "$tarvo_port" "$work/bench.crt" "$work/bench.key" \
  2>"$work/tarvo.log" &
pids+=($!)
wait_port "$tarvo_port"

# --- nginx ---
nginx_port=$(free_port)
cat >"$work/nginx.conf" <<CONF
daemon off;
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx-body;
  server {
    listen 127.0.0.1:$nginx_port ssl;
    ssl_certificate $work/bench.crt;
    ssl_certificate_key $work/bench.key;
    ssl_password_file $work/bench.pass;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $root;
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" &
pids+=($!)
wait_port "$nginx_port"

# CPU time (clock ticks, user + system) of a process and its direct children (nginx workers).
cpu_ticks() {
  local total=0 pid
  for pid in "$1" $(cat /proc/"$1"/task/*/children 2>/dev/null); do
    total=$((total + $(awk '{print $14 + $15}' /proc/"$pid"/stat 2>/dev/null || echo 0)))
  done
  echo "$total"
}
# One wrk run against url $1 served by process $2: appends "rate ms-of-CPU-per-1000-requests".
run() {
  local before after out rate requests
  before=$(cpu_ticks "$2")
  out=$(wrk -t2 -c32 -d10s -H 'Connection: close' "$1" 2>&1)
  after=$(cpu_ticks "$2")
  rate=$(awk '/Requests\/sec/{print $2}' <<<"$out")
  requests=$(awk '/requests in/{print $1}' <<<"$out")
  echo "$rate $(echo "($after - $before) * 1000 / $(getconf CLK_TCK) * 1000 / $requests" | bc -l)"
}
median() { sort -n | awk '{a[NR]=$1} END{print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

: >"$work/tarvo"; : >"$work/nginx"
tarvo_pid=${pids[0]} nginx_pid=${pids[1]}
for _ in $(seq "$runs"); do
  run "https://127.0.0.1:$tarvo_port/small.html" "$tarvo_pid" >>"$work/tarvo"
  run "https://127.0.0.1:$nginx_port/small.html" "$nginx_pid" >>"$work/nginx"
done
t=$(cut -d' ' -f1 "$work/tarvo" | median) n=$(cut -d' ' -f1 "$work/nginx" | median)
tc=$(cut -d' ' -f2 "$work/tarvo" | median) nc=$(cut -d' ' -f2 "$work/nginx" | median)

printf '\nHTTPS, 1 KiB file, a new TLS connection per request (median of %d runs, wrk -t2 -c32 -d10s)\n' "$runs"
printf 'runs Tarvo (req/s, CPU ms per 1000 req): %s\n' "$(tr '\n' ';' <"$work/tarvo")"
printf 'runs nginx (req/s, CPU ms per 1000 req): %s\n' "$(tr '\n' ';' <"$work/nginx")"
printf '%-22s %10s %10s %8s\n' "" "Tarvo" "nginx" "ratio"
printf '%-22s %10.0f %10.0f %7.2fx\n' "requests per second" "$t" "$n" "$(echo "$t / $n" | bc -l)"
printf '%-22s %10.0f %10.0f %7.2fx\n' "CPU ms per 1000 req" "$tc" "$nc" "$(echo "$tc / $nc" | bc -l)"
