#!/bin/sh
# Runs every fuzz target of a fuzz build over its corpus.
#   run_fuzz.sh BUILD short         a fixed number of runs each, one after
#                                   the other (make fuzz, make test)
#   run_fuzz.sh BUILD long SECONDS  SECONDS each, all six at once, one core
#                                   each (fuzz/README.md)
# New units go to BUILD/fuzz-work/<target>, which libFuzzer is given first;
# the corpus in fuzz/corpus/<target> is only read. Crashes, leaks and
# timeouts are written as BUILD/fuzz-artifacts/<target>-*.
set -u
build=$1
mode=${2:-short}
seconds=${3:-600}
here=$(dirname "$0")
targets="fuzz_text fuzz_base fuzz_tree fuzz_host_config fuzz_stored_msg fuzz_export"
# Runs of the short pass: about five seconds for the slowest target.
runs=${FUZZ_RUNS:-4000}

mkdir -p "$build/fuzz-artifacts" "$build/fuzz-logs"
status=0
# The seeds are the fixture builder's: a corpus that it no longer makes is
# out of date.
if [ "$mode" = short ]; then
  rm -rf "$build/corpus-now"
  "$build/make_corpus" "$build/corpus-now" >/dev/null || exit 1
  if ! diff -r "$build/corpus-now" "$here/corpus" >/dev/null; then
    echo "fuzz/corpus is not what the fixture builder makes now; renew it with" >&2
    echo "  rm -rf fuzz/corpus && $build/make_corpus fuzz/corpus" >&2
    status=1
  fi
fi
for t in $targets; do
  mkdir -p "$build/fuzz-work/$t"
  set -- -artifact_prefix="$build/fuzz-artifacts/$t-" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 "$build/fuzz-work/$t" "$here/corpus/$t"
  if [ "$mode" = long ]; then
    "$build/$t" -max_total_time="$seconds" "$@" >"$build/fuzz-logs/$t.log" 2>&1 &
  else
    printf '%-18s ' "$t"
    if "$build/$t" -runs="$runs" -seed=1 "$@" >"$build/fuzz-logs/$t.log" 2>&1; then
      grep -E '^#[0-9]+[[:space:]]+DONE' "$build/fuzz-logs/$t.log" | tail -1
    else
      echo "FAILED (log: $build/fuzz-logs/$t.log)"
      tail -40 "$build/fuzz-logs/$t.log"
      status=1
    fi
  fi
done
if [ "$mode" = long ]; then
  wait
  for t in $targets; do
    printf '%-18s ' "$t"
    grep -E '^#[0-9]+[[:space:]]+DONE' "$build/fuzz-logs/$t.log" | tail -1 ||
      { echo "FAILED (log: $build/fuzz-logs/$t.log)"; status=1; }
  done
fi
exit $status
