#!/usr/bin/env bash
# What one client can do to the others, measured on the real program (a copy of the
# installation, run without a display, deflate and the mail receiver on):
#  1. 256 connections from 127.0.0.1 that trickle a request body (a byte a second): how many
#     the server holds and how many it answers 503 at once, and how long a request from
#     127.0.0.2 takes meanwhile (curl's time_total, 5 requests, median and largest).
#  2. The program's resident memory (VmRSS) before and after 5,000 distinct spellings of one
#     30 KB style sheet ("//", "./" runs) asked for with "Accept-Encoding: deflate" from
#     127.0.0.3, after a warm-up of 200 requests for the plain spelling.
#  3. Resident memory while 10 connections from 127.0.0.5 ask for a 64 MiB file with
#     "Accept-Encoding: deflate" and never read their answers (before, largest while they
#     wait, after they close).
#  4. Peak resident memory (VmHWM, reset first) while 8 messages of 31 MiB each go to the mail
#     receiver at once (no mail route is set: each is read, parsed and refused), with SIZE
#     announced and then without, and the CPU time the program spends on one message whose
#     To field names 80,000 recipients.
#  5. SIGTERM while both loads of 1 and 2 still run: the exit status, how long the exit took,
#     and what is left running (the program, its PHP engine processes).
# Then, on the program started again:
#  6. 32 requests at once for a PHP script that sleeps 3 s, from 127.0.0.5: how long a small
#     script takes from 127.0.0.6 meanwhile (5 requests, median and largest), and how long the
#     32 take in all (one client address runs at most a quarter of the PHP workers at once).
#  7. 32 connections from 127.0.0.7 that ask for a PHP script flushing 64 KB at a time and
#     never read: the small script's times from 127.0.0.8 meanwhile, and how long until every
#     flushing script has ended (each is ended once the server's write time-out passes).
#
#   bench/hardening.sh [DIST_DIR]        (default: build/dist)
#
# Not a test: the figures depend on the machine and on what else runs on it. Every load here
# is bounded in count and time and talks to loopback addresses only.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/bench/lib.sh"
dist=$(cd "${1:-$top/build/dist}" && pwd)
for tool in curl python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done
[ -x "$dist/tarvo-pondrel" ] || { echo "no program in $dist" >&2; exit 1; }

work=$(mktemp -d /tmp/tarvo-hardening.XXXXXX)
pid=
loads=()
cleanup() {
  local p
  for p in "${loads[@]}"; do kill "$p" 2>/dev/null || true; done
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -TERM "$pid"; wait "$pid" || true; fi
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cp -a "$dist" "$work/dist"
python3 - "$work/dist/tarvo/style.css" <<'PY'
import random, sys
random.seed(1)
css, i = "", 0
while len(css) < 30 * 1024:
    css += ".c%d > a:hover { color: #%06x; margin: %dpx auto; }\n" % (i, random.randrange(1 << 24), i % 40)
    i += 1
open(sys.argv[1], "w").write(css[:30 * 1024])
PY
python3 - "$work/dist/tarvo/big.txt" <<'PY'
import base64, os, sys
with open(sys.argv[1], "wb") as f:
    for _ in range(64):  # 64 MiB of base64 text in lines of 76
        f.write(base64.encodebytes(os.urandom(786432))[:1 << 20])
PY
cat > "$work/dist/tarvo/bench-small.php" <<'PHP'
<?php echo "small";
PHP
cat > "$work/dist/tarvo/bench-slow.php" <<'PHP'
<?php usleep(3000000); echo "slow";
PHP
cat > "$work/dist/tarvo/bench-flush.php" <<'PHP'
<?php
register_shutdown_function(function () {
    file_put_contents(__DIR__ . '/bench-flush.ended', "ended\n", FILE_APPEND | LOCK_EX);
});
while (ob_get_level()) ob_end_flush();
for ($i = 0; $i < 4000; $i++) { echo str_repeat('x', 65536); flush(); }
PHP
port=$(free_port)
smtp_port=$(free_port)
printf '[misc]\nupdates=0\n[server]\nport=%s\nzlib=1\n[smtp]\nactive=1\ninternalport=%s\nneverdirect=1\nhost=\n' \
  "$port" "$smtp_port" > "$work/dist/settings.ini"

# The loopback clients, "PORT MODE FROM COUNT ...": "trickle FROM COUNT SECONDS", "spellings FROM
# COUNT THREADS", "same FROM COUNT", "unread FROM COUNT SECONDS", "mails FROM COUNT SIZE
# RECIPIENTS ANNOUNCE", "slow FROM COUNT PATH" and "stall FROM COUNT PATH SECONDS".
cat > "$work/clients.py" <<'PY'
import socket, sys, threading, time
port = int(sys.argv[1]); mode = sys.argv[2]; source = sys.argv[3]; count = int(sys.argv[4])

def connect():
    s = socket.socket()
    s.bind((source, 0))
    s.settimeout(30)
    s.connect(("127.0.0.1", port))
    return s

def trickle(seconds):
    conns, refused = [], 0
    for _ in range(count):
        s = connect()
        s.sendall(b"POST /style.css HTTP/1.1\r\nHost: t\r\nContent-Length: 1000000\r\n\r\n")
        conns.append(s)
    time.sleep(1.5)  # answers to the connections beyond the bound come at once
    held = []
    for s in conns:
        s.setblocking(False)
        try:
            data = s.recv(100)
            refused += data.startswith(b"HTTP/1.1 503 ")
            s.close()
        except BlockingIOError:
            held.append(s)
    print("connections %d: answered 503 at once %d, held by the server %d" % (count, refused, len(held)), flush=True)
    end = time.time() + seconds
    while held and time.time() < end:
        for s in list(held):
            try:
                s.send(b"x")
            except OSError:
                held.remove(s)
        time.sleep(1)
    print("trickled for %d s; still held at the end: %d" % (seconds, len(held)), flush=True)

def spellings(threads):
    targets = []
    for slashes in range(1, 80):
        for dots in range(0, 80):
            targets.append("/" * slashes + "./" * dots + "style.css")
    targets = targets[:count]
    bad = [0]
    lock = threading.Lock()
    def work(part):
        for target in part:
            try:
                s = connect()
                s.sendall(("GET %s HTTP/1.1\r\nHost: t\r\nAccept-Encoding: deflate\r\n\r\n" % target).encode())
                data = b""
                while True:
                    chunk = s.recv(65536)
                    if not chunk: break
                    data += chunk
                s.close()
                ok = data.startswith(b"HTTP/1.1 200 ") and b"Content-Encoding: deflate" in data
            except OSError:
                ok = False
            if not ok:
                with lock: bad[0] += 1
    parts = [targets[i::threads] for i in range(threads)]
    ts = [threading.Thread(target=work, args=(p,)) for p in parts]
    for t in ts: t.start()
    for t in ts: t.join()
    print("spellings %d: not a compressed 200: %d" % (len(targets), bad[0]), flush=True)

def unread(seconds):
    conns = []
    for _ in range(count):
        s = connect()
        s.sendall(b"GET /big.txt HTTP/1.1\r\nHost: t\r\nAccept-Encoding: deflate\r\n\r\n")
        conns.append(s)
    print("holding %d unread answers" % len(conns), flush=True)
    time.sleep(seconds)
    for s in conns: s.close()

def slow(path):
    # COUNT requests at once, each on a connection of its own; prints when the last answer came.
    start = time.time()
    def one():
        s = connect()
        s.settimeout(120)
        s.sendall(("GET %s HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n" % path).encode())
        while s.recv(65536): pass
        s.close()
    ts = [threading.Thread(target=one) for _ in range(count)]
    for t in ts: t.start()
    for t in ts: t.join()
    print("%d requests for %s answered within %.1f s" % (count, path, time.time() - start), flush=True)

def stall(path, seconds):
    # COUNT connections that ask for `path` and never read; held for `seconds` at most.
    conns = []
    for _ in range(count):
        s = connect()
        s.sendall(("GET %s HTTP/1.1\r\nHost: t\r\n\r\n" % path).encode())
        conns.append(s)
    print("stalled %d" % count, flush=True)
    time.sleep(seconds)

def mails(size, recipients, announce):
    import smtplib
    line = b"x" * 75 + b"\r\n"
    to = ",\r\n ".join("r%d@d%d.example" % (i, i) for i in range(recipients))
    body = line * (size // len(line))
    head = ("From: a@x.example\r\nTo: %s\r\nSubject: big\r\n\r\n" % to).encode()
    codes = []
    def one():
        try:
            c = smtplib.SMTP(source, port, timeout=120)
            c.ehlo()
            if not announce: c.esmtp_features.pop("size", None)  # no SIZE with MAIL
            c.sendmail("a@x.example", ["r@d.example"], head + body)
            codes.append(250)
        except smtplib.SMTPResponseException as e:
            codes.append(e.smtp_code)
        except Exception as e:
            codes.append(str(e))
    ts = [threading.Thread(target=one) for _ in range(count)]
    for t in ts: t.start()
    for t in ts: t.join()
    print("messages %d of %d bytes, %d To recipients each, SIZE %s: replies %s" % (count, len(head) + len(body), recipients, "announced" if announce else "not announced", sorted(set(map(str, codes)))), flush=True)

if mode == "trickle": trickle(int(sys.argv[5]))
elif mode == "unread": unread(int(sys.argv[5]))
elif mode == "mails": mails(int(sys.argv[5]), int(sys.argv[6]), sys.argv[7] == "1")
elif mode == "slow": slow(sys.argv[5])
elif mode == "stall": stall(sys.argv[5], int(sys.argv[6]))
elif mode == "spellings": spellings(int(sys.argv[5]))
elif mode == "same":
    # The plain spelling COUNT times, for the warm-up.
    for _ in range(count):
        s = connect(); s.sendall(b"GET /style.css HTTP/1.1\r\nHost: t\r\nAccept-Encoding: deflate\r\n\r\n")
        while s.recv(65536): pass
        s.close()
PY
clients() { timeout 120 python3 "$work/clients.py" "$port" "$@"; }
smtp_clients() { timeout 300 python3 "$work/clients.py" "$smtp_port" "$@"; }

# The running program's resident memory, its peak and its CPU clock ticks (all its threads).
rss_kB() { awk '/^VmRSS/ {print $2}' "/proc/$pid/status"; }
hwm_kB() { awk '/^VmHWM/ {print $2}' "/proc/$pid/status"; }
own_ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }

# wait_line PATTERN FILE: until a line of FILE matches PATTERN (20 s at most).
wait_line() {
  for _ in $(seq 200); do grep -q "$1" "$2" && return 0; sleep 0.1; done
  return 0
}

# five_times FROM PATH: five requests for PATH from address FROM: status and time of each, then
# the median and the largest time.
five_times() {
  local times=() _
  for _ in 1 2 3 4 5; do
    times+=("$(curl -s -o /dev/null --max-time 120 --interface "$1" \
      -w '%{http_code} %{time_total}' "http://127.0.0.1:$port$2" || true)")
  done
  printf '  %s: %s\n' "$1" "${times[*]}"
  printf '%s\n' "${times[@]}" | awk '{print $2}' | sort -n |
    awk '{a[NR]=$1} END {printf "  time_total median %.3f s, largest %.3f s\n", a[int((NR+1)/2)], a[NR]}'
}

start_program

echo "== 1. 256 trickling connections from 127.0.0.1, requests from 127.0.0.2"
clients trickle 127.0.0.1 256 60 > "$work/trickle.log" 2>&1 &
loads+=($!)
wait_line '^connections' "$work/trickle.log"
sed 's/^/  /' "$work/trickle.log"
five_times 127.0.0.2 /style.css

echo "== 2. 5,000 spellings of /style.css with deflate, from 127.0.0.3 (4 at a time)"
clients same 127.0.0.3 200
before=$(rss_kB)
clients spellings 127.0.0.3 5000 4 | sed 's/^/  /'
after=$(rss_kB)
echo "  VmRSS before ${before} kB, after ${after} kB: growth $((after - before)) kB"

echo "== 3. 10 unread answers for a 64 MiB file with deflate, from 127.0.0.5"
before=$(rss_kB)
clients unread 127.0.0.5 10 10 > "$work/unread.log" 2>&1 &
unread_pid=$!
largest=$before
while kill -0 "$unread_pid" 2>/dev/null; do
  now=$(rss_kB)
  [ "$now" -gt "$largest" ] && largest=$now
  sleep 0.2
done
wait "$unread_pid" || true
sed 's/^/  /' "$work/unread.log"
sleep 1
echo "  VmRSS before ${before} kB, largest while held ${largest} kB, after $(rss_kB) kB"

echo "== 4. mail receiver: 8 messages of 31 MiB at once, then one with 80,000 To recipients"
for announce in 1 0; do
  before=$(rss_kB)
  echo 5 > "/proc/$pid/clear_refs" 2>/dev/null || echo "  (peak not reset: VmHWM covers the whole run)"
  smtp_clients mails 127.0.0.1 8 $((31 << 20)) 1 "$announce" | sed 's/^/  /'
  echo "  VmRSS before ${before} kB, peak (VmHWM) $(hwm_kB) kB: $(( ($(hwm_kB) - before) / 1024 )) MiB above; after $(rss_kB) kB"
done
ticks=$(own_ticks)
smtp_clients mails 127.0.0.1 1 1024 80000 1 | sed 's/^/  /'
echo "  CPU for it: $(awk -v t=$(( $(own_ticks) - ticks )) -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f", t / hz }') s"

echo "== 5. SIGTERM with both loads running"
clients spellings 127.0.0.4 5000 4 > "$work/spellings2.log" 2>&1 &
loads+=($!)
sleep 1
hosts=$(php_pids | wc -l)
start=$(date +%s%N)
kill -TERM "$pid"
wait "$pid" && code=0 || code=$?
took=$(( ($(date +%s%N) - start) / 1000000 ))
pid=
left_php=$(php_pids | wc -l)
echo "  exit status $code after ${took} ms; PHP engine processes before: $hosts, left: $left_php"

start_program

echo "== 6. 32 requests for a 3 s PHP script from 127.0.0.5, a small script from 127.0.0.6"
clients slow 127.0.0.5 32 /bench-slow.php > "$work/slow.log" 2>&1 &
slow_load=$!
sleep 0.5
five_times 127.0.0.6 /bench-small.php
wait "$slow_load" || true
sed 's/^/  /' "$work/slow.log"

echo "== 7. 32 clients from 127.0.0.7 that never read a flushing script, a small one from 127.0.0.8"
rm -f "$work/dist/tarvo/bench-flush.ended"
# timeout (not the clients function's subshell) is what is killed: it passes the signal on.
timeout 120 python3 "$work/clients.py" "$port" stall 127.0.0.7 32 /bench-flush.php 110 \
  > "$work/stall.log" 2>&1 &
stall_load=$!
wait_line '^stalled' "$work/stall.log"
stall_start=$(date +%s%N)
sleep 2
five_times 127.0.0.8 /bench-small.php
# Every change of the number of flushing scripts that have ended, for 100 s at most. Those
# beyond what one address may run wait for a worker meanwhile (and fail after 60 s of waiting).
ended=0
while [ $(( ($(date +%s%N) - stall_start) / 1000000000 )) -lt 100 ] && [ "$ended" -lt 32 ]; do
  now=0
  [ -f "$work/dist/tarvo/bench-flush.ended" ] && now=$(wc -l < "$work/dist/tarvo/bench-flush.ended")
  if [ "$now" -ne "$ended" ]; then
    ended=$now
    echo "  flushing scripts ended: $ended, $(( ($(date +%s%N) - stall_start) / 1000000 )) ms after the clients stalled"
  fi
  sleep 0.5
done
kill "$stall_load" 2>/dev/null || true
wait "$stall_load" 2>/dev/null || true
