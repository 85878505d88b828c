#!/bin/sh
# make demo: build a sample BBS installation in a fresh demo/ folder,
# configure the exporter for it with scripted answers, run it there, and
# show what it did.
set -eu
build=${1:-build}
top=$(pwd)
rm -rf demo
mkdir -p demo/netmail
cd demo

echo "== a sample BBS, written by mkbbs =="
"$top/$build/mkbbs" "$top/demo/bbs" --messages 10 --outbound 3 --seed 1
echo
echo "== vantorcf, answered by a script =="
# BBS directory, netmail directory, domain, own zone/net/node, gateway
# zone/net/node, attachments (1 yes, 2 no), then RETURN at the end.
printf '%s\n' "$top/demo/bbs" "$top/demo/netmail" "@bbs.example.org" \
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
ls -l netmail
echo
echo "== the BBS afterwards =="
"$top/$build/mkbbs" --check "$top/demo/bbs"
