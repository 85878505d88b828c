#!/bin/sh
# Tests of the UUENCODE adapter, run the way the exporter runs it: directly
# (no shell in between) as "UUENCODE -s IN VANTOR.TMP" in a working folder.
#   uuencode_adapter_test.sh PATH-OF-UUENCODE
# Exit status 0 when every case passed, 1 when one failed, 77 (skipped)
# without uuencode/uudecode.
set -u
adapter=${1:?usage: uuencode_adapter_test.sh PATH-OF-UUENCODE}
case $adapter in
  /*) ;;
  *) adapter=$(pwd)/$adapter ;;
esac
if ! command -v uuencode >/dev/null 2>&1 || ! command -v uudecode >/dev/null 2>&1; then
  echo "uuencode/uudecode not installed (package sharutils): skipped"
  exit 77
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/uuencode_test.XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT
failures=0
case_no=0

pass() { echo "ok - $1"; }
fail() {
  echo "FAIL - $1: $2"
  failures=$((failures + 1))
}

# A fresh working folder for each case: $work.
new_work() {
  case_no=$((case_no + 1))
  work=$scratch/case$case_no
  mkdir -p "$work/decoded"
}

# Runs the adapter in $work with the given arguments; sets $status, and
# leaves its standard output in $work.out and standard error in $work.err.
run_adapter() {
  status=0
  (cd "$work" && exec "$adapter" "$@") >"$work.out" 2>"$work.err" || status=$?
}

# Every byte value once, then a stretch of random bytes whose length is no
# multiple of the 45 bytes of an encoded line.
binary_file() {
  i=0
  while [ $i -lt 256 ]; do
    printf "\\$(printf %03o $i)"
    i=$((i + 1))
  done >"$1"
  head -c 10007 /dev/urandom >>"$1"
}

# round_trip DESCRIPTION FOLDER NAME ARGUMENT [empty | dash]
# Writes NAME into $work/FOLDER (an empty file with "empty"), runs the
# adapter with ARGUMENT as IN and decodes the result: uudecode must restore
# NAME with the same bytes. A "begin" line that names "-" means standard
# output to uudecode, so with "dash" the output file is named for it.
round_trip() {
  desc=$1 folder=$2 name=$3 arg=$4 how=${5:-}
  new_work
  mkdir -p "$work/$folder"
  if [ "$how" = empty ]; then
    : >"$work/$folder/$name"
  else
    binary_file "$work/$folder/$name"
  fi
  run_adapter -s "$arg" VANTOR.TMP
  if [ "$status" -ne 0 ]; then
    fail "$desc" "exit status $status: $(cat "$work.err")"
    return
  fi
  if [ -s "$work.out" ] || [ -s "$work.err" ]; then
    fail "$desc" "printed something: $(cat "$work.out" "$work.err")"
    return
  fi
  first=$(head -n 1 "$work/VANTOR.TMP")
  if [ "$first" != "begin 644 $name" ]; then
    fail "$desc" "first line \"$first\""
    return
  fi
  set --
  [ "$how" = dash ] && set -- -o ./-
  if ! (cd "$work/decoded" && uudecode "$@" ../VANTOR.TMP) 2>"$work.err"; then
    fail "$desc" "uudecode failed: $(cat "$work.err")"
    return
  fi
  if ! cmp -s -- "$work/$folder/$name" "$work/decoded/$name"; then
    fail "$desc" "decoded bytes differ"
    return
  fi
  if [ "$(ls -A "$work/decoded" | wc -l)" -ne 1 ]; then
    fail "$desc" "uudecode wrote more than one file"
    return
  fi
  pass "$desc"
}

# The exporter runs the file itself, so it must be executable.
if [ -x "$adapter" ] && [ "$(head -c 9 "$adapter")" = "#!/bin/sh" ]; then
  pass "the adapter is an executable sh script"
else
  fail "the adapter is an executable sh script" "no x bit, or no #!/bin/sh line"
fi

round_trip "binary file, absolute path" files F123.ZIP "$scratch/case$((case_no + 1))/files/F123.ZIP"
round_trip "binary file, relative path" files F124.ZIP files/F124.ZIP
round_trip "empty file" files EMPTY.TXT files/EMPTY.TXT empty
round_trip "blanks in the folder and the name" "my files" "two  words .zip" "my files/two  words .zip"
round_trip "a name that begins with a dash, relative" . -n -n
round_trip "a name like an option, relative" . --help --help
round_trip "a name that is only a dash" . - - dash
round_trip "a dash name in a folder" "-d" "-x y" "-d/-x y"
round_trip "a name with quotes and a dollar" files "it's \$HOME \"x\"" "files/it's \$HOME \"x\""
round_trip "a name with a star" files "*" "files/*"

# failure DESCRIPTION ARGUMENT [EXPECTED-STATUS] [PATH]
# The adapter must end with a non-zero status (EXPECTED-STATUS when given),
# a line on standard error, and no VANTOR.TMP, though an earlier run left
# one behind.
failure() {
  desc=$1 arg=$2 want=${3:-} path=${4:-$PATH}
  new_work
  echo "begin 644 stale" >"$work/VANTOR.TMP"
  status=0
  (cd "$work" && PATH=$path exec "$adapter" -s "$arg" VANTOR.TMP) \
    >"$work.out" 2>"$work.err" || status=$?
  if [ "$status" -eq 0 ]; then
    fail "$desc" "exit status 0"
  elif [ -n "$want" ] && [ "$status" -ne "$want" ]; then
    fail "$desc" "exit status $status, not $want"
  elif [ -e "$work/VANTOR.TMP" ]; then
    fail "$desc" "VANTOR.TMP is there"
  elif [ ! -s "$work.err" ]; then
    fail "$desc" "nothing on standard error"
  else
    pass "$desc"
  fi
}

failure "missing input" "$scratch/nothing/F1.ZIP" 1
failure "missing input, relative dash name" "-missing" 1
failure "input is a folder" "$scratch" 1
new_work
newline_name="$work/two
lines"
: >"$newline_name"
failure "a line break in the name" "$newline_name" 1

# Without uuencode: a PATH that holds nothing but rm.
nouu=$scratch/bin-without-uuencode
mkdir -p "$nouu"
ln -s "$(command -v rm)" "$nouu/rm"
binary_file "$scratch/input.bin"
failure "uuencode not installed" "$scratch/input.bin" 127 "$nouu"

# A uuencode that writes part of its output, then fails.
broken=$scratch/bin-broken-uuencode
mkdir -p "$broken"
cat >"$broken/uuencode" <<'EOF'
#!/bin/sh
echo "begin 644 partial"
echo "M0123"
exit 3
EOF
chmod +x "$broken/uuencode"
failure "uuencode fails half-way" "$scratch/input.bin" 1 "$broken:$PATH"

# usage DESCRIPTION ARGUMENT...
# A wrong command line: status 2, the usage line on standard error, and no
# file created, changed or removed.
usage() {
  desc=$1
  shift
  new_work
  binary_file "$work/in.bin"
  echo "old" >"$work/VANTOR.TMP"
  before=$(cd "$work" && ls -A && cat VANTOR.TMP)
  run_adapter "$@"
  after=$(cd "$work" && ls -A && cat VANTOR.TMP)
  if [ "$status" -ne 2 ]; then
    fail "$desc" "exit status $status"
  elif [ "$(cat "$work.err")" != "usage: UUENCODE -s IN OUT" ]; then
    fail "$desc" "standard error \"$(cat "$work.err")\""
  elif [ -s "$work.out" ]; then
    fail "$desc" "printed on standard output"
  elif [ "$before" != "$after" ]; then
    fail "$desc" "files changed"
  else
    pass "$desc"
  fi
}

usage "no arguments"
usage "only -s" -s
usage "no output name" -s in.bin
usage "no -s" in.bin VANTOR.TMP
usage "another option" -x in.bin VANTOR.TMP
usage "upper-case -S" -S in.bin VANTOR.TMP
usage "one argument too many" -s in.bin VANTOR.TMP extra
usage "empty input name" -s "" VANTOR.TMP
usage "empty output name" -s in.bin ""

# Stopped from outside while uuencode runs: the adapter ends at once with
# 128 + the signal number, takes the encoder with it and leaves no
# VANTOR.TMP.
slow=$scratch/bin-slow-uuencode
mkdir -p "$slow"
cat >"$slow/uuencode" <<EOF
#!/bin/sh
echo \$\$ >"$scratch/slow.pid"
echo "begin 644 slow"
exec sleep 30 2>/dev/null
EOF
chmod +x "$slow/uuencode"
desc="TERM while uuencode runs"
new_work
rm -f "$scratch/slow.pid"
(cd "$work" && PATH=$slow:$PATH exec "$adapter" -s "$scratch/input.bin" VANTOR.TMP) \
  >"$work.out" 2>"$work.err" &
pid=$!
# The lines go to the adapter's own file first, renamed onto VANTOR.TMP
# at the end.
partial() {
  for f in "$work"/.UUENCODE.*; do
    [ -s "$f" ] && return 0
  done
  return 1
}
tries=0
while ! partial && [ $tries -lt 100 ]; do
  sleep 0.1
  tries=$((tries + 1))
done
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
# The encoder may take a moment to go on a busy machine; one that has
# ended but is not yet reaped (a zombie) is gone.
running() {
  [ -s "$scratch/slow.pid" ] || return 1
  p=$(cat "$scratch/slow.pid")
  kill -0 "$p" 2>/dev/null || return 1
  ! grep -q '^[0-9]* ([^)]*) Z' "/proc/$p/stat" 2>/dev/null
}
tries=0
while running && [ $tries -lt 50 ]; do
  sleep 0.1
  tries=$((tries + 1))
done
if [ "$status" -ne 143 ]; then
  fail "$desc" "exit status $status"
elif [ -e "$work/VANTOR.TMP" ]; then
  fail "$desc" "VANTOR.TMP is there"
elif ls "$work"/.UUENCODE.* >/dev/null 2>&1; then
  fail "$desc" "its own file is left"
elif running; then
  kill "$(cat "$scratch/slow.pid")"
  fail "$desc" "uuencode still runs"
else
  pass "$desc"
fi

# OUT planted as a link, to a file elsewhere or to nothing: the link is
# replaced by the encoded file, and nothing is written through it.
for kind in victim dangling; do
  desc="VANTOR.TMP planted as a link to a $kind file"
  new_work
  binary_file "$work/F.ZIP"
  printf 'not yours\n' >"$scratch/victim.$case_no"
  [ "$kind" = dangling ] && rm -f "$scratch/victim.$case_no"
  ln -s "$scratch/victim.$case_no" "$work/VANTOR.TMP"
  run_adapter -s F.ZIP VANTOR.TMP
  if [ "$status" -ne 0 ]; then
    fail "$desc" "exit status $status: $(cat "$work.err")"
  elif [ -L "$work/VANTOR.TMP" ] || [ ! -f "$work/VANTOR.TMP" ]; then
    fail "$desc" "VANTOR.TMP is not the encoded file"
  elif [ "$kind" = victim ] && [ "$(cat "$scratch/victim.$case_no")" != "not yours" ]; then
    fail "$desc" "the file behind the link was written"
  elif [ "$kind" = dangling ] && [ -e "$scratch/victim.$case_no" ]; then
    fail "$desc" "a file was made behind the link"
  elif [ "$(head -n 1 "$work/VANTOR.TMP")" != "begin 644 F.ZIP" ]; then
    fail "$desc" "first line $(head -n 1 "$work/VANTOR.TMP")"
  else
    pass "$desc"
  fi
done

if [ "$failures" -ne 0 ]; then
  echo "$failures case(s) failed"
  exit 1
fi
echo "all cases passed"
