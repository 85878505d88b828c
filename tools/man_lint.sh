#!/bin/sh
# make test: the manual pages must pass mandoc's checker without a single
# message, style hints included, so that man, lintian and mandoc all render
# them as written.
#   man_lint.sh [PAGE...]     (default: man/*.1 of this checkout)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
if ! command -v mandoc >/dev/null 2>&1; then
  echo "man_lint: mandoc is missing (Debian package mandoc)" >&2
  exit 1
fi
[ $# -gt 0 ] || set -- "$top"/man/*.1
status=0
for page in "$@"; do
  # mandoc's exit status counts only what is at least as bad as -W asks
  # for; its output lists every message, so both are looked at.
  out=$(mandoc -Tlint -Wall "$page" 2>&1) || status=1
  if [ -n "$out" ]; then
    printf '%s\n' "$out" >&2
    status=1
  fi
done
if [ "$status" -ne 0 ]; then
  echo "man_lint: the manual pages above need fixing" >&2
  exit 1
fi
echo "man_lint: $# pages, no messages from mandoc -Tlint"
