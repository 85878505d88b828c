#!/bin/sh
# make demo: configure the exporter with scripted answers in a fresh demo/
# folder, run it there, and show what it did.
set -eu
build=${1:-build}
top=$(pwd)
rm -rf demo
mkdir -p demo/netmail
cd demo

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
