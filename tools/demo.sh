#!/bin/sh
# make demo: build a sample BBS installation in a fresh demo/ folder,
# configure the exporter for it with scripted answers, run it there, and
# show what it did.
#   demo.sh [BUILD-DIR]     (default build; relative to the checkout)
set -eu
top=$(pwd)
build=${1:-build}
case $build in
  /*) ;;
  *) build=$top/$build ;;
esac

# The sample: a dozen messages in "MAIL", four of them outbound Internet
# mail; with this seed exactly one of the four has a file attached.
messages=12
outbound=4
seed=27

rm -rf demo
mkdir -p demo/c/NETMAIL
cd demo
# The sample BBS lives on drive C:, which this folder stands for; the BBS's
# files hold DOS paths such as C:\DATA\.
VANTOR_DRIVE_C="$top/demo/c"
export VANTOR_DRIVE_C
# Plain output: on a terminal both programs would clear the screen and
# take the earlier steps of the demo with it.
NO_COLOR=1
export NO_COLOR

echo "== a sample BBS on drive C: (VANTOR_DRIVE_C=$VANTOR_DRIVE_C), written by mkbbs =="
"$build/mkbbs" "$VANTOR_DRIVE_C" --messages $messages --outbound $outbound \
  --seed $seed --drive C
echo "Attached files waiting in C:\\FILES\\ATTACH:"
ls "$VANTOR_DRIVE_C/FILES/ATTACH"
echo
echo "== vantorcf, answered by a script =="
# BBS directory, netmail directory, domain, own zone/net/node, gateway
# zone/net/node, attachments (1 yes), the directory of UUENCODE (the
# adapter in tools/ of this checkout, as a Linux path), then RETURN.
printf '%s\n' 'C:\' 'C:\NETMAIL' "@bbs.example.org" \
  1 100 7 1 1 31 1 "$top/tools" "" | "$build/vantorcf"
echo
echo
echo "== VANTOR.CFG =="
cfg=$(ls | grep -i "^vantor\.cfg$")
ls -l "$cfg"
od -A d -t x1 "$cfg" | head -4
echo "..."
echo
echo "== vantor =="
echo "(once the exporter is complete: $outbound netmail messages, one of them"
echo " with a uuencoded attachment, and $((messages - outbound)) messages left in MAIL)"
status=0
"$build/vantor" || status=$?
echo "(exit status $status)"
echo "The exporter's folder afterwards (no VANTOR.TMP left behind):"
ls
echo
echo "== the netmail written to C:\\NETMAIL, listed by vantorls =="
"$build/vantorls" 'C:\NETMAIL'
written=$(ls "$VANTOR_DRIVE_C/NETMAIL" | grep -ci '^[0-9][0-9]*\.msg$' || true)
echo "($written messages)"
if [ "$written" -gt 0 ]; then
  # The message with the attachment, where there is one: its body holds
  # the "begin" line of uuencode.
  shown=$(cd "$VANTOR_DRIVE_C/NETMAIL" && grep -a -l 'begin [0-7][0-7]* ' -- *.msg *.MSG 2>/dev/null | head -n 1 || true)
  if [ -z "$shown" ]; then
    shown=$(ls "$VANTOR_DRIVE_C/NETMAIL" | grep -i '^[0-9][0-9]*\.msg$' | sort -n | head -n 1)
  fi
  number=${shown%.*}
  echo
  echo "== message $number, shown by vantorls =="
  "$build/vantorls" 'C:\NETMAIL' "$number"
fi
echo
echo "Attached files left in C:\\FILES\\ATTACH (an exported message takes its file along, unless the BBS marked it to be kept):"
ls "$VANTOR_DRIVE_C/FILES/ATTACH"
echo
echo "== the BBS afterwards, checked by mkbbs: every exported message gone, the rest intact =="
"$build/mkbbs" --check "$VANTOR_DRIVE_C" --drive "C=$VANTOR_DRIVE_C" \
  --expect $((messages - written))
