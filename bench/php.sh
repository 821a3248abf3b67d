#!/usr/bin/env bash
# PHP request rate of Tarvo Pondrel against nginx + php-fpm and PHP's built-in server.
#
#   bench/php.sh [build dir]      (default: build/; needs tarvo-serve and dist/ built)
#
# wrk on loopback, "Connection: close", 2 threads, 32 connections, DURATION per run (default
# 10s), RUNS runs each (default 3, median reported), for a hello-world script and a moderate
# one (sort and json-encode 1,000 numbers). nginx + php-fpm: pm static with 4 children, opcode cache on.
# Then 64 connections on a script that sleeps 50 ms: a pool of at most MAXWORKERS (default 32)
# workers should come near MAXWORKERS / 50 ms. wrk opens all 64 from one address, so the program's
# bound of 32 connections per client address is lifted for this run (TARVO_CONNECTIONS_PER_CLIENT;
# 128, as a closed connection may still be counted for a moment when wrk opens the next one).
# Also reports the memory (PSS and RSS summed) of the PHP host and its workers, idle before the
# load and at its peak under it.
# Not a test: the figures depend on the machine.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_setup tarvo-php-bench "${1:-}" wrk nginx php-fpm8.2 php curl python3

root="$work/root"
mkdir -p "$root"
write_php_scripts "$root"

cat >"$root/sleep50.php" <<'PHP'
<?php usleep(50000); echo "slept\n";
PHP

cat >"$root/opcache.php" <<'PHP'
<?php $s = function_exists('opcache_get_status') ? opcache_get_status(false) : false;
echo $s && $s['opcache_enabled'] ? 'on' : 'off';
PHP

# --- Tarvo Pondrel ---
tarvo_port=$(free_port)
maxworkers=${MAXWORKERS:-32}
TARVO_PHP_MAXWORKERS=$maxworkers TARVO_CONNECTIONS_PER_CLIENT=128 start_tarvo "$tarvo_port" --php
wait_url "http://127.0.0.1:$tarvo_port/hello.php"
host_pid=$(sed -n 's/.*with PHP host \([0-9]*\).*/\1/p' "$work/tarvo.log")

# --- nginx + php-fpm ---
fpm_port=$(free_port)
start_nginx_fpm "$fpm_port" "$root" 4
wait_url "http://127.0.0.1:$fpm_port/hello.php"

# --- PHP's built-in server (one process, one request at a time) ---
builtin_port=$(free_port)
PHP_CLI_SERVER_WORKERS=1 php -S "127.0.0.1:$builtin_port" -t "$root" >/dev/null 2>&1 &
pids+=($!)
wait_url "http://127.0.0.1:$builtin_port/hello.php"

rate() { wrk_run "" "$1" | cut -d' ' -f1; }  # url -> requests per second of one wrk run

# Every server must really run the scripts before it is measured.
for port in "$tarvo_port" "$fpm_port" "$builtin_port"; do
  answer=$(curl -s -w ' %{http_code}' "http://127.0.0.1:$port/hello.php")
  [ "$answer" = "Hello, world!
 200" ] || { echo "port $port answers: $answer" >&2; cat "$work"/*.log >&2; exit 1; }
done

printf 'ports: Tarvo %s, nginx+php-fpm %s, php -S %s\n' "$tarvo_port" "$fpm_port" "$builtin_port"
printf 'opcode cache: Tarvo %s, php-fpm %s, php -S %s\n' \
  "$(curl -s "http://127.0.0.1:$tarvo_port/opcache.php")" \
  "$(curl -s "http://127.0.0.1:$fpm_port/opcache.php")" \
  "$(curl -s "http://127.0.0.1:$builtin_port/opcache.php")"

# Memory of the PHP host and its workers: now, and its peak sampled while the load runs.
read -r idle_pss idle_rss idle_count < <(memory_of "$host_pid")
declare -A result
touch "$work/sampling"
sample_peak "$work/memory" "$host_pid" &
sampler=$!
for script in hello moderate; do
  for server in tarvo fpm builtin; do : >"$work/$server-$script"; done
  for _ in $(seq "$runs"); do
    rate "http://127.0.0.1:$tarvo_port/$script.php" >>"$work/tarvo-$script"
    rate "http://127.0.0.1:$fpm_port/$script.php" >>"$work/fpm-$script"
    rate "http://127.0.0.1:$builtin_port/$script.php" >>"$work/builtin-$script"
  done
  for server in tarvo fpm builtin; do result[$server-$script]=$(median <"$work/$server-$script"); done
done
# Slow scripts: 64 connections, each request sleeping 50 ms in the script.
for server in tarvo fpm builtin; do : >"$work/$server-sleep50"; done
declare -A port=([tarvo]=$tarvo_port [fpm]=$fpm_port [builtin]=$builtin_port)
for _ in $(seq "$runs"); do
  for server in tarvo fpm builtin; do
    wrk_run "" "http://127.0.0.1:${port[$server]}/sleep50.php" -c64 | cut -d' ' -f1 >>"$work/$server-sleep50"
  done
done
for server in tarvo fpm builtin; do result[$server-sleep50]=$(median <"$work/$server-sleep50"); done
rm -f "$work/sampling"
wait "$sampler" 2>/dev/null || true
read -r peak_pss peak_rss peak_count <"$work/memory"

printf '\nPHP requests per second (median of %d runs, wrk -t2 -c32 -d%s, Connection: close)\n' "$runs" "$duration"
printf '%-10s %12s %16s %14s %14s %14s\n' script "Tarvo" "nginx+php-fpm" "php -S" "vs fpm" "vs php -S"
for script in hello moderate; do
  t=${result[tarvo-$script]} f=${result[fpm-$script]} b=${result[builtin-$script]}
  printf '%-10s %12.0f %16.0f %14.0f %13.2fx %13.2fx\n' "$script" "$t" "$f" "$b" \
    "$(ratio "$t" "$f")" "$(ratio "$t" "$b")"
done
# Each run's rate, in the order they ran, and the ratio of each alternating pair: the spread.
for script in hello moderate; do
  for server in tarvo fpm builtin; do
    printf '  runs %-8s %-8s %s\n' "$script" "$server" "$(tr '\n' ' ' <"$work/$server-$script")"
  done
  printf '  pairs %-8s vs fpm: %s\n' "$script" "$(paste -d' ' "$work/tarvo-$script" "$work/fpm-$script" |
    awk '{ printf "%.2f ", ($2 > 0 ? $1 / $2 : 0) }')"
done
t=${result[tarvo-sleep50]} f=${result[fpm-sleep50]} b=${result[builtin-sleep50]}
printf '\nScript sleeping 50 ms, wrk -t2 -c64 (median of %d runs): Tarvo %.0f/s (%.0f%% of %d workers / 50 ms),' \
  "$runs" "$t" "$(awk -v t="$t" -v m="$maxworkers" 'BEGIN { print 100 * t / (m * 20) }')" "$maxworkers"
printf ' nginx+php-fpm %.0f/s, php -S %.0f/s; Tarvo %.2fx fpm, %.2fx php -S\n' "$f" "$b" \
  "$(ratio "$t" "$f")" "$(ratio "$t" "$b")"
printf '\nPHP pool idle (host + %d workers): PSS %d MiB, RSS summed %d MiB\n' \
  "$((idle_count - 1))" "$((idle_pss / 1024))" "$((idle_rss / 1024))"
printf 'PHP pool under load (at most host + %d workers): peak PSS %d MiB, peak RSS summed %d MiB\n' \
  "$((peak_count - 1))" "$((peak_pss / 1024))" "$((peak_rss / 1024))"
