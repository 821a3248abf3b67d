# shellcheck shell=bash
# Shared parts of the benchmarks in bench/ (sourced by the scripts there, not run): the build's
# serving program, a scratch folder removed at the end with every process started here, free
# ports, the PHP scripts and nginx + php-fpm of the PHP comparisons, wrk runs with the server's CPU time,
# medians and ratios, nginx, and the installed program run from a copy.
#
# Settings from the environment: RUNS (runs per case, default 3), DURATION (wrk's -d per run,
# default 10s).

# bench_setup NAME BUILD_DIR TOOL...: sets top, build, runs, duration, serve (tarvo-serve) and
# work (a new folder under /tmp, readable by nginx's unprivileged workers); stops every pid in
# `pids` and removes work on exit.
bench_setup() {
  local name=$1 tool
  top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  build=$(cd "${2:-$top/build}" && pwd)
  shift 2
  runs=${RUNS:-3}
  duration=${DURATION:-10s}
  serve="$build/tests/web/http/tarvo-serve"
  [ -x "$serve" ] || { echo "missing $serve: build the target tarvo-serve" >&2; exit 1; }
  for tool in "$@"; do
    command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "missing $tool" >&2; exit 1; }
  done
  work=$(mktemp -d "/tmp/$name.XXXXXX")
  chmod 755 "$work"
  pids=()
  trap bench_cleanup EXIT
}
bench_cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# wait_url URL [curl options]: until something answers there (10 s at most).
wait_url() {
  local url=$1
  shift
  for _ in $(seq 100); do curl -s -o /dev/null "$@" "$url" && return 0; sleep 0.1; done
  echo "nothing answers at $url" >&2
  exit 1
}

# start_tarvo PORT [tarvo-serve options]: starts the serving program on ROOT=$root; sets
# tarvo_pid. Its messages go to $work/tarvo.log.
start_tarvo() {
  "$serve" "$root" "$@" 2>"$work/tarvo.log" &
  tarvo_pid=$!
  pids+=("$tarvo_pid")
}

# start_nginx MAIN HTTP: starts nginx in the foreground with prefix $work/nginx, MAIN added to
# the main context and HTTP to the http block (which already has no access log); sets
# nginx_pid. nginx_launcher (optional, e.g. setsid) is put before the command.
start_nginx() {
  mkdir -p "$work/nginx/logs"
  cat >"$work/nginx/nginx.conf" <<NGINX
daemon off;
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
$1
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
$2
}
NGINX
  ${nginx_launcher:-} "$(command -v nginx || echo /usr/sbin/nginx)" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
  nginx_pid=$!
  pids+=("$nginx_pid")
}

# make_tls_pair: a fresh P-256 certificate for localhost and 127.0.0.1 and its key encrypted with
# the password "bench-key-password": $work/bench.crt, $work/bench.key and, for nginx's
# ssl_password_file, $work/bench.pass. Sets password.
make_tls_pair() {
  password=bench-key-password
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -days 2 -subj /CN=localhost \
    -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" -keyout "$work/bench.key" \
    -out "$work/bench.crt" -passout "pass:$password" 2>/dev/null
  echo "$password" >"$work/bench.pass"
}
# nginx_tls_server PORT ROOT [DIRECTIVES]: an nginx server block (for start_nginx's HTTP) serving
# ROOT on 127.0.0.1:PORT over TLS 1.2 and 1.3 with make_tls_pair's certificate and key, and
# DIRECTIVES added to it.
nginx_tls_server() {
  cat <<NGINX
  server {
    listen 127.0.0.1:$1 ssl;
    ssl_certificate $work/bench.crt;
    ssl_certificate_key $work/bench.key;
    ssl_password_file $work/bench.pass;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $2;
    ${3:-}
  }
NGINX
}

# write_php_scripts DIR: the scripts the PHP benchmarks compare, hello.php and moderate.php
# (sort and json-encode 1,000 numbers).
write_php_scripts() {
  cat >"$1/hello.php" <<'PHP'
<?php echo "Hello, world!\n";
PHP
  cat >"$1/moderate.php" <<'PHP'
<?php
mt_srand(42);
$numbers = [];
for ($i = 0; $i < 1000; $i++) $numbers[] = mt_rand(0, 1000000);
sort($numbers);
header('Content-Type: application/json');
echo json_encode($numbers);
PHP
}

# start_fpm CHILDREN: php-fpm with pm static CHILDREN children and the opcode cache on, listening
# on $work/fpm.sock; sets fpm_pid.
start_fpm() {
  rm -f "$work/fpm.sock"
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
pm.max_children = $1
php_admin_value[opcache.enable] = 1
CONF
  /usr/sbin/php-fpm8.2 -R -y "$work/fpm.conf" &
  fpm_pid=$!
  pids+=("$fpm_pid")
  for _ in $(seq 50); do [ -S "$work/fpm.sock" ] && break; sleep 0.1; done
}

# start_nginx_fpm PORT ROOT CHILDREN: php-fpm (start_fpm) and nginx on PORT passing ROOT's .php
# files to it; sets fpm_pid and nginx_pid.
start_nginx_fpm() {
  local port=$1 docroot=$2
  start_fpm "$3"
  start_nginx "user $(id -un) $(id -gn);" "  fastcgi_temp_path $work/nginx/fastcgi;
  server {
    listen 127.0.0.1:$port;
    root $docroot;
    location ~ \\.php\$ {
      include /etc/nginx/fastcgi_params;
      fastcgi_param SCRIPT_FILENAME \$document_root\$fastcgi_script_name;
      fastcgi_pass unix:$work/fpm.sock;
    }
  }"
}

# A process and all its descendants, one pid a line.
tree_pids() {
  local pid
  for pid in "$@"; do
    echo "$pid"
    # shellcheck disable=SC2046
    tree_pids $(cat /proc/"$pid"/task/*/children 2>/dev/null)
  done
}
# memory_of ROOT...: "PSS-KiB RSS-KiB processes" of the processes under the given roots, from
# /proc/PID/smaps_rollup.
memory_of() {
  local pss=0 rss=0 count=0 pid p r
  for pid in $(tree_pids "$@"); do
    read -r p r < <(awk '/^Pss:/{p=$2} /^Rss:/{r=$2} END{print p+0, r+0}' \
      /proc/"$pid"/smaps_rollup 2>/dev/null || echo "0 0")
    [ "$r" -gt 0 ] || continue
    pss=$((pss + p)); rss=$((rss + r)); count=$((count + 1))
  done
  echo "$pss $rss $count"
}
# sample_peak FILE ROOT...: the peak of memory_of ROOT..., sampled every 0.2 s, written to FILE
# until $work/sampling goes.
sample_peak() {
  local file=$1 peak_pss=0 peak_rss=0 peak_count=0 pss rss count
  shift
  while [ -e "$work/sampling" ]; do
    read -r pss rss count < <(memory_of "$@")
    [ "$pss" -gt "$peak_pss" ] && peak_pss=$pss
    [ "$rss" -gt "$peak_rss" ] && peak_rss=$rss
    [ "$count" -gt "$peak_count" ] && peak_count=$count
    echo "$peak_pss $peak_rss $peak_count" >"$file"
    sleep 0.2
  done
}

# cpu_ticks ROOT...: CPU clock ticks (user + system) of the processes under the given roots, all
# their threads past and present (the PHP host's workers, nginx's workers). No root: 0.
cpu_ticks() {
  local total=0 pid
  for pid in $(tree_pids "$@"); do
    total=$((total + $(awk '{print $14 + $15}' /proc/"$pid"/stat 2>/dev/null || echo 0)))
  done
  echo "$total"
}

# context_switches ROOT...: voluntary and involuntary context switches of the threads now alive
# under the given roots (a thread that ended takes its count with it).
context_switches() {
  local pid
  # shellcheck disable=SC2046
  for pid in $(tree_pids "$@"); do cat /proc/"$pid"/task/*/status 2>/dev/null; done |
    awk '/ctxt_switches:/ { n += $2 } END { print n + 0 }'
}

# wrk_measure "ROOT..." URL [wrk options]: one run of wrk -t2 against URL served by the processes
# under the roots (may be empty); prints "requests-per-second CPU-us-per-request
# context-switches-per-request". Failed answers and socket errors are reported on stderr.
wrk_measure() {
  local roots=$1 url=$2 before after switches out requests
  shift 2
  # shellcheck disable=SC2086
  before=$(cpu_ticks $roots)
  # shellcheck disable=SC2086
  switches=$(context_switches $roots)
  out=$(wrk -t2 -d"$duration" "$@" "$url" 2>&1)
  # shellcheck disable=SC2086
  after=$(cpu_ticks $roots)
  # shellcheck disable=SC2086
  switches=$(($(context_switches $roots) - switches))
  grep -E 'Non-2xx|Socket errors' <<<"$out" | sed "s|^|$url: |" >&2 || true
  requests=$(awk '/requests in/ { print $1 }' <<<"$out")
  echo "$(awk '/^Requests\/sec:/ { print $2 }' <<<"$out")" \
    "$(awk -v t=$((after - before)) -v r="${requests:-0}" -v hz="$(getconf CLK_TCK)" \
      'BEGIN { printf "%.1f", (r > 0 ? t * 1e6 / hz / r : 0) }')" \
    "$(awk -v s="$switches" -v r="${requests:-0}" 'BEGIN { printf "%.2f", (r > 0 ? s / r : 0) }')"
}

# wrk_run PID URL [wrk options]: wrk_measure with 32 connections and "Connection: close".
wrk_run() {
  local pid=$1 url=$2
  shift 2
  wrk_measure "$pid" "$url" -c32 -H 'Connection: close' "$@"
}

# The median of the numbers on stdin, one a line (the mean of the middle two for an even count).
median() { sort -n | awk '{a[NR]=$1} END{print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
# ratio A B: A / B, 0 when B is 0.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { print (b > 0 ? a / b : 0) }'; }

# The installed program, for the benchmarks that run a copy of the installation in $work/dist
# (settings.ini there names $port).
# start_program: runs it without a display (its runtime and config folders under $work, its
# output in $work/program.log) and waits for its "listening" line; sets pid.
start_program() {
  mkdir -p -m 700 "$work/run"
  env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM XDG_RUNTIME_DIR="$work/run" \
    XDG_CONFIG_HOME="$work/config" "$work/dist/tarvo-pondrel" > "$work/program.log" 2>&1 &
  pid=$!
  for _ in $(seq 300); do
    grep -q "listening on port $port" "$work/program.log" && return 0
    kill -0 "$pid" 2>/dev/null || { cat "$work/program.log" >&2; exit 1; }
    sleep 0.1
  done
  echo "program did not start" >&2
  exit 1
}
# php_pids: the PHP engine processes of that copy, one pid a line.
php_pids() {
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/exe" 2>/dev/null)" = "$work/dist/tarvo-php-host" ] && echo "${p#/proc/}"
  done
  return 0
}
