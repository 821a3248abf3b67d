#!/bin/sh
# Runs every fuzz target for a bounded time, starting from its seed corpus.
#   fuzz/run.sh [BUILD_DIR] [SECONDS_PER_TARGET] [TARGET...]
# BUILD_DIR is a build configured with CC=clang CXX=clang++ -DTARVO_FUZZ=ON (default
# build-fuzz beside this folder); SECONDS defaults to 60. New inputs go to a work corpus
# under BUILD_DIR/fuzz/work/<target>, so the seeds in the repository stay small; a crash is
# written to BUILD_DIR/fuzz/crashes/<target>/ and ends the script with status 1. The last
# line of each target's log (executions, coverage) is printed as a summary. Leaks count as
# failures, but for the library leaks listed in lsan.supp.
set -u
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build-fuzz}
seconds=${2:-60}
shift 2 2>/dev/null || shift $#
targets=${*:-http_request htaccess smtp_dialogue mail_message dns_reply dns_tcp_reply ini_file language_file php_ini php_wire}

status=0
for target in $targets; do
  binary=$build/fuzz/fuzz_$target
  if [ ! -x "$binary" ]; then
    echo "$target: no binary at $binary (cmake --build $build --target tarvo_fuzzers)" >&2
    status=1
    continue
  fi
  work=$build/fuzz/work/$target
  crashes=$build/fuzz/crashes/$target
  log=$build/fuzz/logs/$target.log
  mkdir -p "$work" "$crashes" "$(dirname "$log")"
  # One process, bounded in time, memory and input size; leaks count as failures. The
  # suppressions name library functions, which only a full unwind of each malloc shows.
  asan=detect_leaks=1:abort_on_error=1
  case $target in dns_*) asan=$asan:fast_unwind_on_malloc=0 ;; esac
  if ASAN_OPTIONS=$asan LSAN_OPTIONS=suppressions=$here/lsan.supp \
     "$binary" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -max_len=16384 \
       -print_final_stats=1 -artifact_prefix="$crashes/" \
       "$work" "$here/corpus/$target" >"$log" 2>&1; then
    result=ok
  else
    result="FAILED (see $log and $crashes)"
    status=1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  last=$(grep -E '^#[0-9]+' "$log" | tail -n 1)
  echo "$target: $result; executions ${runs:-?}; last status: $last"
done
exit $status
