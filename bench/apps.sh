#!/usr/bin/env bash
# Request rate of Tarvo Pondrel against nginx + php-fpm on applications: the WordPress front
# page (Debian's wordpress 6.1 with its block theme twentytwentythree, installed into a copy
# owned by this script, its database in a MariaDB server started here) and a route of a small
# Slim 3 application (`/hello/bob`, Debian's php-slim).
#
#   bench/apps.sh [build dir]      (default: build/; needs tarvo-serve and dist/ built)
#
# Installs what it lacks with apt-get (wordpress, wordpress-theme-twentytwentythree,
# mariadb-server, php8.2-mysql, php-slim, nginx-light, php8.2-fpm, wrk). The database listens
# on a socket in the scratch folder only (no TCP). Both sides run 4 PHP processes: php-fpm
# `pm = static` with 4 children (Debian's php.ini of php-fpm, opcode cache on), ours 4
# pre-forked workers and at most 4 (TARVO_PHP_WORKERS, TARVO_PHP_MAXWORKERS; the build's
# php.ini). Clean URLs: ours with its front-controller setting (index.php), nginx with
# `try_files $uri /index.php$is_args$args`.
#
# Each page is measured with and without keep-alive (ours: TARVO_KEEPALIVE=1 or 0; nginx:
# keepalive_timeout 65 or 0, and wrk sends "Connection: close" on the runs without), wrk -t2
# -c8 for DURATION (default 10s), RUNS alternating pairs (default 3): the median rate of each
# side, the ratio of the medians and the ratio of each pair, and the CPU time a request of each
# server with its PHP processes (from /proc/PID/stat, summed over the process tree). Before any
# run, both servers must answer the page with status 200 and bodies of similar length.
# APPS (default "wordpress slim") and KEEPALIVE (default "0 1") pick the cases to run.
# Not a test: the figures depend on the machine and on what else runs on it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"

# --- the packages this benchmark needs -------------------------------------------------------
wanted=(wordpress wordpress-theme-twentytwentythree mariadb-server php8.2-mysql php-slim
  nginx-light php8.2-fpm php8.2 wrk curl python3)
missing=()
for package in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed' ||
    missing+=("$package")
done
if [ "${#missing[@]}" -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  # php8.2 is named so that wordpress's "libapache2-mod-php | php" takes php-fpm, not Apache.
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

bench_setup tarvo-apps-bench "${1:-}" wrk nginx php-fpm8.2 curl python3 mariadbd mariadb-install-db
workers=4
nginx_launcher=setsid

# --- the database: MariaDB on a socket of the scratch folder ----------------------------------
db_sock="$work/mysql.sock"
mariadb-install-db --no-defaults --datadir="$work/db" --user="$(id -un)" --skip-test-db \
  --auth-root-authentication-method=normal >"$work/db-install.log" 2>&1 ||
  { cat "$work/db-install.log" >&2; exit 1; }
/usr/sbin/mariadbd --no-defaults --datadir="$work/db" --socket="$db_sock" --skip-networking \
  --user="$(id -un)" --pid-file="$work/mariadb.pid" --log-error="$work/mariadb.log" \
  --innodb-buffer-pool-size=64M --innodb-flush-log-at-trx-commit=2 &
pids+=($!)
for _ in $(seq 100); do [ -S "$db_sock" ] && break; sleep 0.1; done
[ -S "$db_sock" ] || { echo "MariaDB did not start" >&2; cat "$work/mariadb.log" >&2; exit 1; }
mariadb --no-defaults -S "$db_sock" -u root <<'SQL'
CREATE DATABASE wordpress;
CREATE USER 'wordpress'@'localhost' IDENTIFIED BY 'bench-db-password';
GRANT ALL ON wordpress.* TO 'wordpress'@'localhost';
SQL

# --- WordPress: a copy of Debian's, with a configuration of its own ---------------------------
wp="$work/wordpress"
cp -a /usr/share/wordpress "$wp"
theme=twentytwentythree
[ -d "$wp/wp-content/themes/$theme" ] ||
  theme=$(basename "$(ls -d "$wp"/wp-content/themes/*/ | head -1)")
cat >"$wp/wp-config.php" <<PHP
<?php
define('DB_NAME', 'wordpress');
define('DB_USER', 'wordpress');
define('DB_PASSWORD', 'bench-db-password');
define('DB_HOST', 'localhost:$db_sock');
define('DB_CHARSET', 'utf8mb4');
define('DB_COLLATE', '');
define('AUTH_KEY', 'bench-auth-key');
define('SECURE_AUTH_KEY', 'bench-secure-auth-key');
define('LOGGED_IN_KEY', 'bench-logged-in-key');
define('NONCE_KEY', 'bench-nonce-key');
define('AUTH_SALT', 'bench-auth-salt');
define('SECURE_AUTH_SALT', 'bench-secure-auth-salt');
define('LOGGED_IN_SALT', 'bench-logged-in-salt');
define('NONCE_SALT', 'bench-nonce-salt');
\$table_prefix = 'wp_';
// Both servers answer on ports of their own: links follow the address asked for, and nothing
// redirects to the address WordPress was installed under.
define('WP_HOME', 'http://' . \$_SERVER['HTTP_HOST']);
define('WP_SITEURL', 'http://' . \$_SERVER['HTTP_HOST']);
define('WP_DEFAULT_THEME', '$theme');
define('DISABLE_WP_CRON', true);
define('AUTOMATIC_UPDATER_DISABLED', true);
define('WP_DEBUG', false);
if (!defined('ABSPATH')) define('ABSPATH', __DIR__ . '/');
require_once ABSPATH . 'wp-settings.php';
PHP

# --- Slim 3: one route ------------------------------------------------------------------------
slim="$work/slim"
mkdir -p "$slim"
cat >"$slim/index.php" <<'PHP'
<?php
require 'Slim/autoload.php';
$app = new \Slim\App();
$app->get('/hello/{name}', function ($request, $response, $args) {
    return $response->write('Hello, ' . htmlspecialchars($args['name']) . "!\n");
});
$app->run();
PHP

# Whether the opcode cache runs, in both folders.
for folder in "$wp" "$slim"; do
  cat >"$folder/opcache-state.php" <<'PHP'
<?php $s = function_exists('opcache_get_status') ? opcache_get_status(false) : false;
echo $s && $s['opcache_enabled'] ? 'on' : 'off', ', JIT ', $s && !empty($s['jit']['on']) ? 'on' : 'off';
PHP
done

# --- the servers --------------------------------------------------------------------------------
# start_fpm_nginx PORT ROOT KEEPALIVE(0|1): php-fpm (pm static, $workers children) and nginx on
# PORT serving ROOT with clean URLs; sets fpm_pid and nginx_pid.
start_fpm_nginx() {
  local port=$1 docroot=$2 keepalive=65
  [ "$3" = 1 ] || keepalive=0
  rm -rf "$work/nginx"
  start_fpm "$workers"
  start_nginx "user $(id -un) $(id -gn);" "  fastcgi_temp_path $work/nginx/fastcgi;
  keepalive_timeout $keepalive;
  server {
    listen 127.0.0.1:$port;
    root $docroot;
    index index.php;
    location / { try_files \$uri \$uri/ /index.php\$is_args\$args; }
    location ~ \\.php\$ {
      try_files \$uri =404;
      include /etc/nginx/fastcgi_params;
      fastcgi_param SCRIPT_FILENAME \$document_root\$fastcgi_script_name;
      fastcgi_pass unix:$work/fpm.sock;
    }
  }"
}
# start_ours PORT ROOT KEEPALIVE(0|1): tarvo-serve with $workers PHP workers; sets tarvo_pid.
# Like php-fpm, which makes a session of its own, it runs in a session of its own (setsid; nginx
# too): on a loaded machine the scheduler shares the processors between sessions first.
start_ours() {
  TARVO_PHP_WORKERS=$workers TARVO_PHP_MAXWORKERS=$workers TARVO_KEEPALIVE=$3 \
    TARVO_FRONTCONTROLLER=index.php setsid "$serve" "$2" "$1" --php 2>"$work/tarvo.log" &
  tarvo_pid=$!
  pids+=("$tarvo_pid")
}
# stop PID...: ends the processes and waits for them.
stop() {
  local pid
  for pid in "$@"; do kill "$pid" 2>/dev/null || true; done
  for pid in "$@"; do wait "$pid" 2>/dev/null || true; done
}

# measure URL KEEPALIVE ROOT_PID...: one wrk run with 8 connections; prints
# "requests-per-second CPU-us-per-request" of the processes under the roots.
measure() {
  local url=$1 keep=$2 close=()
  shift 2
  [ "$keep" = 1 ] || close=(-H 'Connection: close')
  wrk_measure "$*" "$url" -c8 "${close[@]}"
}
# same_page URL_A URL_B: both answer 200 with bodies whose lengths differ by under 5 %.
same_page() {
  local a b
  a=$(curl -s -o "$work/page-a" -w '%{http_code}' "$1")
  b=$(curl -s -o "$work/page-b" -w '%{http_code}' "$2")
  local la lb
  la=$(stat -c %s "$work/page-a")
  lb=$(stat -c %s "$work/page-b")
  echo "  $1: $a, $la bytes; $2: $b, $lb bytes"
  if [ "$a" != 200 ] || [ "$b" != 200 ] ||
    ! awk -v a="$la" -v b="$lb" 'BEGIN { exit !(a > 0 && (a > b ? a - b : b - a) * 20 < a) }'; then
    echo "the servers answer differently" >&2
    cat "$work/tarvo.log" "$work/fpm.log" "$work/nginx/logs/error.log" >&2 2>/dev/null || true
    exit 1
  fi
}

# --- WordPress's installation, through php-fpm ------------------------------------------------
port_fpm=$(free_port)
start_fpm_nginx "$port_fpm" "$wp" 1
wait_url "http://127.0.0.1:$port_fpm/wp-admin/install.php"
curl -s -o "$work/install.html" -w '' "http://127.0.0.1:$port_fpm/wp-admin/install.php?step=2" \
  --data-urlencode weblog_title="Tarvo bench" --data-urlencode user_name=admin \
  --data-urlencode admin_password=bench-admin-password \
  --data-urlencode admin_password2=bench-admin-password --data-urlencode pw_weak=1 \
  --data-urlencode admin_email=admin@example.com --data-urlencode blog_public=0 \
  --data-urlencode language=
grep -q 'wp-login.php' "$work/install.html" ||
  { echo "WordPress did not install:" >&2; sed 's/<[^>]*>//g' "$work/install.html" | grep . | head -20 >&2; exit 1; }
[ "$(mariadb --no-defaults -S "$db_sock" -u root -N -e \
  "SELECT option_value FROM wordpress.wp_options WHERE option_name='stylesheet'")" = "$theme" ] ||
  { echo "WordPress's theme is not $theme" >&2; exit 1; }
stop "$fpm_pid" "$nginx_pid"

# --- the runs ---------------------------------------------------------------------------------
declare -A app_root=([wordpress]=$wp [slim]=$slim) app_path=([wordpress]=/ [slim]=/hello/bob)
cases=()
printf 'apps: WordPress %s (theme %s), Slim %s; %d PHP processes a side\n' \
  "$(dpkg-query -W -f='${Version}' wordpress)" "$theme" "$(dpkg-query -W -f='${Version}' php-slim)" "$workers"
for app in ${APPS:-wordpress slim}; do
  for keep in ${KEEPALIVE:-0 1}; do
    case_name="$app-$([ "$keep" = 1 ] && echo keepalive || echo close)"
    cases+=("$case_name")
    port_ours=$(free_port)
    start_ours "$port_ours" "${app_root[$app]}" "$keep"
    port_fpm=$(free_port)
    start_fpm_nginx "$port_fpm" "${app_root[$app]}" "$keep"
    ours="http://127.0.0.1:$port_ours${app_path[$app]}"
    theirs="http://127.0.0.1:$port_fpm${app_path[$app]}"
    wait_url "$ours"
    wait_url "$theirs"
    echo "$case_name:"
    same_page "$ours" "$theirs"
    # A warning each request would cost both sides a log line: the pages must run clean.
    if grep -h 'PHP \(Warning\|Notice\|Fatal\)' "$work/tarvo.log" "$work/nginx/logs/error.log" >&2; then
      echo "the page logs PHP messages" >&2
      exit 1
    fi
    state_ours=$(curl -s "http://127.0.0.1:$port_ours/opcache-state.php")
    state_fpm=$(curl -s "http://127.0.0.1:$port_fpm/opcache-state.php")
    echo "  opcode cache: Tarvo $state_ours; php-fpm $state_fpm"
    [[ $state_ours == on* && $state_fpm == on* ]] || { echo "an opcode cache is off" >&2; exit 1; }
    # Warm the opcode caches and the database.
    DURATION=2s duration=2s measure "$ours" "$keep" "$tarvo_pid" >/dev/null
    DURATION=2s duration=2s measure "$theirs" "$keep" "$fpm_pid" "$nginx_pid" >/dev/null
    : >"$work/$case_name-ours"
    : >"$work/$case_name-fpm"
    for _ in $(seq "$runs"); do
      measure "$ours" "$keep" "$tarvo_pid" >>"$work/$case_name-ours"
      measure "$theirs" "$keep" "$fpm_pid" "$nginx_pid" >>"$work/$case_name-fpm"
    done
    stop "$tarvo_pid" "$fpm_pid" "$nginx_pid"
  done
done

printf '\nRequests per second (median of %d alternating runs, wrk -t2 -c8 -d%s), CPU and context\nswitches a request of the server and its PHP processes\n' "$runs" "$duration"
printf '%-20s %10s %14s %8s %10s %10s %8s %8s   %s\n' case Tarvo nginx+php-fpm ratio "CPU Tarvo" "CPU fpm" \
  "cs Tarvo" "cs fpm" "pairs"
for case_name in "${cases[@]}"; do
  t=$(cut -d' ' -f1 "$work/$case_name-ours" | median)
  f=$(cut -d' ' -f1 "$work/$case_name-fpm" | median)
  ct=$(cut -d' ' -f2 "$work/$case_name-ours" | median)
  cf=$(cut -d' ' -f2 "$work/$case_name-fpm" | median)
  st=$(cut -d' ' -f3 "$work/$case_name-ours" | median)
  sf=$(cut -d' ' -f3 "$work/$case_name-fpm" | median)
  printf '%-20s %10.1f %14.1f %7.2fx %8.0fus %8.0fus %8.1f %8.1f   %s\n' "$case_name" "$t" "$f" \
    "$(ratio "$t" "$f")" "$ct" "$cf" "$st" "$sf" "$(paste -d' ' "$work/$case_name-ours" "$work/$case_name-fpm" |
      awk '{ printf "%.2f ", ($4 > 0 ? $1 / $4 : 0) }')"
done
for case_name in "${cases[@]}"; do
  printf '  runs %-20s Tarvo %s\n' "$case_name" "$(cut -d' ' -f1 "$work/$case_name-ours" | tr '\n' ' ')"
  printf '  runs %-20s fpm   %s\n' "$case_name" "$(cut -d' ' -f1 "$work/$case_name-fpm" | tr '\n' ' ')"
done
