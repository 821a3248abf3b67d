#!/usr/bin/env bash
# PHP request rate of Tarvo Pondrel against nginx + php-fpm and PHP's built-in server.
#
#   bench/php.sh [build dir]      (default: build/; needs tarvo-php-serve and dist/ built)
#
# wrk on loopback, "Connection: close", 2 threads, 32 connections, 10 s per run, RUNS runs
# each (default 3, median reported), for a hello-world script and a moderate one (sort and
# json-encode 1,000 numbers). nginx + php-fpm: pm static with 4 children, opcode cache on.
# Also reports the peak memory (PSS and RSS summed) of the PHP host and its workers.
# Not a test: the figures depend on the machine.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
runs=${RUNS:-3}
serve="$build/tests/web/php/tarvo-php-serve"
[ -x "$serve" ] || { echo "missing $serve: build the target tarvo-php-serve" >&2; exit 1; }
for tool in wrk nginx php-fpm8.2 php; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "missing $tool" >&2; exit 1; }
done

work=$(mktemp -d /tmp/tarvo-php-bench.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$1/hello.php" && return 0; sleep 0.1; done
  echo "nothing answers on port $1" >&2; exit 1
}

root="$work/root"
mkdir -p "$root"
cat >"$root/hello.php" <<'PHP'
<?php echo "Hello, world!\n";
PHP
cat >"$root/moderate.php" <<'PHP'
<?php
mt_srand(42);
$numbers = [];
for ($i = 0; $i < 1000; $i++) $numbers[] = mt_rand(0, 1000000);
sort($numbers);
header('Content-Type: application/json');
echo json_encode($numbers);
PHP

cat >"$root/opcache.php" <<'PHP'
<?php $s = function_exists('opcache_get_status') ? opcache_get_status(false) : false;
echo $s && $s['opcache_enabled'] ? 'on' : 'off';
PHP

# --- Tarvo Pondrel ---
tarvo_port=$(free_port)
"$serve" "$root" "$tarvo_port" 2>"$work/tarvo.log" &
pids+=($!)
wait_port "$tarvo_port"
host_pid=$(sed -n 's/.*with PHP host \([0-9]*\).*/\1/p' "$work/tarvo.log")

# --- nginx + php-fpm ---
fpm_port=$(free_port)
cat >"$work/fpm.conf" <<CONF
[global]
pid = $work/fpm.pid
error_log = $work/fpm.log
daemonize = no
[bench]
user = $(id -un)
group = $(id -gn)
listen = $work/fpm.sock
pm = static
pm.max_children = 4
php_admin_value[opcache.enable] = 1
CONF
/usr/sbin/php-fpm8.2 -R -y "$work/fpm.conf" &
pids+=($!)
cat >"$work/nginx.conf" <<CONF
daemon off;
user $(id -un) $(id -gn);
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx-body;
  fastcgi_temp_path $work/nginx-fastcgi;
  server {
    listen 127.0.0.1:$fpm_port;
    root $root;
    location ~ \.php\$ {
      include /etc/nginx/fastcgi_params;
      fastcgi_param SCRIPT_FILENAME \$document_root\$fastcgi_script_name;
      fastcgi_pass unix:$work/fpm.sock;
    }
  }
}
CONF
for _ in $(seq 50); do [ -S "$work/fpm.sock" ] && break; sleep 0.1; done
nginx -c "$work/nginx.conf" -p "$work" &
pids+=($!)
wait_port "$fpm_port"

# --- PHP's built-in server (one process, one request at a time) ---
builtin_port=$(free_port)
PHP_CLI_SERVER_WORKERS=1 php -S "127.0.0.1:$builtin_port" -t "$root" >/dev/null 2>&1 &
pids+=($!)
wait_port "$builtin_port"

# Peak memory of the PHP host and its workers, sampled while the load runs.
pool_pids() { echo "$host_pid" $(cat /proc/"$host_pid"/task/*/children 2>/dev/null); }
sample_memory() {
  local peak_pss=0 peak_rss=0
  while [ -e "$work/sampling" ]; do
    local pss=0 rss=0
    for pid in $(pool_pids); do
      read -r p r < <(awk '/^Pss:/{p=$2} /^Rss:/{r=$2} END{print p+0, r+0}' /proc/"$pid"/smaps_rollup 2>/dev/null || echo "0 0")
      pss=$((pss + p)); rss=$((rss + r))
    done
    [ "$pss" -gt "$peak_pss" ] && peak_pss=$pss
    [ "$rss" -gt "$peak_rss" ] && peak_rss=$rss
    echo "$peak_pss $peak_rss" >"$work/memory"
    sleep 0.2
  done
}

rate() {  # url -> requests per second of one wrk run; failed answers are reported
  local out
  out=$(wrk -t2 -c32 -d10s -H 'Connection: close' "$1" 2>&1)
  grep -E 'Non-2xx|Socket errors' <<<"$out" | sed "s|^|$1: |" >&2 || true
  awk '/Requests\/sec/{print $2}' <<<"$out"
}
median() { sort -n | awk '{a[NR]=$1} END{print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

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

declare -A result
touch "$work/sampling"
sample_memory &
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
rm -f "$work/sampling"
wait "$sampler" 2>/dev/null || true
read -r peak_pss peak_rss <"$work/memory"

printf '\nPHP requests per second (median of %d runs, wrk -t2 -c32 -d10s, Connection: close)\n' "$runs"
printf '%-10s %12s %16s %14s %14s %14s\n' script "Tarvo" "nginx+php-fpm" "php -S" "vs fpm" "vs php -S"
for script in hello moderate; do
  t=${result[tarvo-$script]} f=${result[fpm-$script]} b=${result[builtin-$script]}
  printf '%-10s %12.0f %16.0f %14.0f %13.2fx %13.2fx\n' "$script" "$t" "$f" "$b" \
    "$(echo "$t / $f" | bc -l)" "$(echo "$t / $b" | bc -l)"
done
printf '\nPHP pool (host + %d workers): peak PSS %d MiB, peak RSS summed %d MiB\n' \
  "$(($(pool_pids | wc -w) - 1))" "$((peak_pss / 1024))" "$((peak_rss / 1024))"
