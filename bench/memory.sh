#!/usr/bin/env bash
# Memory of the whole program against nginx + php-fpm with the same number of PHP processes.
#
#   bench/memory.sh [build dir]      (default: build/; needs dist/ built)
#
# Ours: a copy of the installation run without a display ([php] maxworkers = WORKERS, default
# 4), every process of it summed: the program, its PHP host and the host's workers. The peer:
# nginx (worker_processes auto) with php-fpm, pm static with WORKERS children, opcode cache on,
# masters and children summed. Both serve the same scripts from the same folder.
# PSS (each shared page split among the processes that map it) and RSS summed, read from
# /proc/PID/smaps_rollup: idle after a warm-up of 50 requests per script, and the peak sampled
# every 0.2 s while wrk -t2 -c32 runs hello and moderate scripts for DURATION each (default
# 10s), RUNS times (default 3), alternating between the servers.
# Not a test: the figures depend on the machine.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_setup tarvo-memory-bench "${1:-}" wrk nginx php-fpm8.2 curl python3
workers=${WORKERS:-4}
[ -x "$build/dist/tarvo-pondrel" ] || { echo "no program in $build/dist" >&2; exit 1; }

cp -a "$build/dist" "$work/dist"
root="$work/dist/tarvo"
write_php_scripts "$root"
chmod -R a+rX "$work/dist"

# --- Tarvo Pondrel, the whole program ---
port=$(free_port)
printf '[misc]\nupdates=0\n[server]\nport=%s\n[smtp]\nactive=0\n[php]\nmaxworkers=%s\n' \
  "$port" "$workers" >"$work/dist/settings.ini"
start_program
pids+=("$pid")
program_pid=$pid

# --- nginx + php-fpm ---
fpm_port=$(free_port)
start_nginx_fpm "$fpm_port" "$root" "$workers"

for p in "$port" "$fpm_port"; do
  wait_url "http://127.0.0.1:$p/hello.php"
  answer=$(curl -s "http://127.0.0.1:$p/hello.php")
  [ "$answer" = "Hello, world!" ] || { echo "port $p answers: $answer" >&2; exit 1; }
done

warm() {
  local script
  for script in hello moderate; do
    for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$1/$script.php"; done
  done
}
warm "$port"
warm "$fpm_port"
read -r tarvo_idle_pss tarvo_idle_rss tarvo_idle_count < <(memory_of "$program_pid")
host_pid=$(cat /proc/"$program_pid"/task/*/children | tr ' ' '\n' | grep -m1 .)
read -r pool_idle_pss pool_idle_rss pool_idle_count < <(memory_of "$host_pid")
read -r nginx_idle_pss nginx_idle_rss nginx_idle_count < <(memory_of "$nginx_pid")
read -r peer_idle_pss peer_idle_rss peer_idle_count < <(memory_of "$nginx_pid" "$fpm_pid")

touch "$work/sampling"
sample_peak "$work/peak-tarvo" "$program_pid" &
sampler_tarvo=$!
sample_peak "$work/peak-peer" "$nginx_pid" "$fpm_pid" &
sampler_peer=$!
for _ in $(seq "$runs"); do
  for script in hello moderate; do
    wrk_run "" "http://127.0.0.1:$port/$script.php" >/dev/null
    wrk_run "" "http://127.0.0.1:$fpm_port/$script.php" >/dev/null
  done
done
rm -f "$work/sampling"
wait "$sampler_tarvo" "$sampler_peer" 2>/dev/null || true
read -r tarvo_peak_pss tarvo_peak_rss tarvo_peak_count <"$work/peak-tarvo"
read -r peer_peak_pss peer_peak_rss peer_peak_count <"$work/peak-peer"

mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
printf '\nMemory with %d PHP processes (PSS and RSS summed over every process, MiB)\n' "$workers"
printf '%-24s %10s %10s %10s %12s\n' "" "PSS" "RSS" "processes" "PSS ours/peer"
printf '%-24s %10s %10s %10d %12.2f\n' "Tarvo idle" "$(mib "$tarvo_idle_pss")" \
  "$(mib "$tarvo_idle_rss")" "$tarvo_idle_count" "$(ratio "$tarvo_idle_pss" "$peer_idle_pss")"
printf '%-24s %10s %10s %10d\n' "nginx+php-fpm idle" "$(mib "$peer_idle_pss")" \
  "$(mib "$peer_idle_rss")" "$peer_idle_count"
printf '  of which: Tarvo program %s MiB PSS, PHP host + workers %s MiB; nginx %s MiB, php-fpm %s MiB\n' \
  "$(mib $((tarvo_idle_pss - pool_idle_pss)))" "$(mib "$pool_idle_pss")" "$(mib "$nginx_idle_pss")" \
  "$(mib $((peer_idle_pss - nginx_idle_pss)))"
printf '%-24s %10s %10s %10d %12.2f\n' "Tarvo peak under load" "$(mib "$tarvo_peak_pss")" \
  "$(mib "$tarvo_peak_rss")" "$tarvo_peak_count" "$(ratio "$tarvo_peak_pss" "$peer_peak_pss")"
printf '%-24s %10s %10s %10d\n' "nginx+php-fpm peak" "$(mib "$peer_peak_pss")" \
  "$(mib "$peer_peak_rss")" "$peer_peak_count"
