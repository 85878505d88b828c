#!/bin/sh
# make demo: build a sample BBS installation in a fresh demo/ folder,
# configure the exporter for it with scripted answers, run it there, and
# show what it did.
set -eu
build=${1:-build}
top=$(pwd)
rm -rf demo
mkdir -p demo/c/NETMAIL
cd demo
# The sample BBS lives on drive C:, which this folder stands for; the BBS's
# files hold DOS paths such as C:\DATA\.
VANTOR_DRIVE_C="$top/demo/c"
export VANTOR_DRIVE_C

echo "== a sample BBS on drive C: (VANTOR_DRIVE_C=$VANTOR_DRIVE_C), written by mkbbs =="
"$top/$build/mkbbs" "$VANTOR_DRIVE_C" --messages 10 --outbound 3 --seed 1 --drive C
echo
echo "== vantorcf, answered by a script =="
# BBS directory, netmail directory, domain, own zone/net/node, gateway
# zone/net/node, attachments (1 yes, 2 no), then RETURN at the end.
printf '%s\n' 'C:\' 'C:\NETMAIL' "@bbs.example.org" \
  1 100 7 1 1 31 2 "" | "$top/$build/vantorcf"
echo
echo
echo "== VANTOR.CFG =="
cfg=$(ls | grep -i "^vantor\.cfg$")
ls -l "$cfg"
od -A d -t x1 "$cfg" | head -4
echo "..."
echo
echo "== vantor =="
status=0
"$top/$build/vantor" || status=$?
echo "(exit status $status)"
echo
echo "== netmail written =="
ls -l "$VANTOR_DRIVE_C/NETMAIL"
echo
echo "== the BBS afterwards =="
"$top/$build/mkbbs" --check "$VANTOR_DRIVE_C" --drive "C=$VANTOR_DRIVE_C"
