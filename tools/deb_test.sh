#!/bin/sh
# make test: the Debian package, unpacked into a scratch folder (nothing is
# installed on the machine), holds what it should and works from there: its
# vantorcf configures a sample installation, its vantor exports through its
# own UUENCODE, and its vantorck finds the BBS clean afterwards. Then "make
# install" into a scratch DESTDIR installs the same files under its PREFIX,
# with the paths in the pages and examples made those of the PREFIX.
#   deb_test.sh [BUILD-DIR]   (default build; relative to the checkout)
# The package is BUILD-DIR/vantor_<version>_<arch>.deb, as "make deb"
# leaves it; without one, "make deb" builds it first. BUILD-DIR/mkbbs
# writes the sample BBS.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
# As given, for make: its copy of the tree leaves out a build folder given
# relative to the checkout.
build_arg=${1:-build}
build=$build_arg
case $build in
  /*) ;;
  *) build=$top/$build ;;
esac

version=$(dpkg-parsechangelog -l debian/changelog -S Version)
arch=$(dpkg --print-architecture)
deb=$build/vantor_${version}_${arch}.deb
if [ ! -f "$deb" ]; then
  make deb BUILD="$build_arg"
fi
# The programs say the release without the Debian revision.
release=${version%-*}

fails=0
fail() {
  echo "deb_test: FAIL: $*" >&2
  fails=$((fails + 1))
}
check() {
  what=$1
  shift
  if "$@"; then echo "deb_test: ok: $what"; else fail "$what"; fi
}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/vantor-deb-test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
root=$scratch/root
dpkg-deb -x "$deb" "$root"

# What the package holds, and the run-time dependency of UUENCODE.
for f in usr/bin/vantor usr/bin/vantorcf usr/bin/vantorls usr/bin/vantorck \
         usr/lib/vantor/UUENCODE; do
  check "$f is an executable file" test -f "$root/$f" -a -x "$root/$f"
done
for page in vantor vantorcf vantorls vantorck; do
  check "manual page $page(1)" gzip -t "$root/usr/share/man/man1/$page.1.gz"
done
# The pages keep the package's paths: the adapter is in /usr/lib/vantor.
check "vantorcf(1) names /usr/lib/vantor for UUENCODE, as the package installs it" \
  sh -c 'zcat "$1" | grep -q /usr/lib/vantor' - "$root/usr/share/man/man1/vantorcf.1.gz"
for f in copyright README.md.gz; do
  check "/usr/share/doc/vantor/$f" test -s "$root/usr/share/doc/vantor/$f"
done
# Every example of contrib/, as it is there.
examples="vantor.service vantor-failure@.service vantor.timer vantor.default crontab logrotate"
for f in $examples; do
  check "/usr/share/doc/vantor/examples/$f is contrib/$f" \
    cmp -s "contrib/$f" "$root/usr/share/doc/vantor/examples/$f"
done
check "/etc/logrotate.d/vantor is contrib/logrotate" \
  cmp -s contrib/logrotate "$root/etc/logrotate.d/vantor"
depends=$(dpkg-deb -f "$deb" Depends)
check "depends on sharutils (uuencode)" \
  sh -c 'case ", $1," in *", sharutils"[,\ ]*) exit 0 ;; esac; exit 1' - "$depends"
# Nothing is started or enabled on installation.
dpkg-deb -e "$deb" "$scratch/control"
check "no maintainer scripts" \
  sh -c '! ls "$1" | grep -Eq "^(pre|post)(inst|rm)$"' - "$scratch/control"
# A sysop's changes to the snippet survive an upgrade.
check "/etc/logrotate.d/vantor is a conffile" \
  grep -qx /etc/logrotate.d/vantor "$scratch/control/conffiles"
check "nothing else under /etc" \
  test "$(cd "$root" && find etc -type f)" = etc/logrotate.d/vantor

check "vantor --version says vantor $release" \
  test "$("$root/usr/bin/vantor" --version)" = "vantor $release"
check "vantorcf --version says vantorcf $release" \
  test "$("$root/usr/bin/vantorcf" --version)" = "vantorcf $release"
check "vantorck --version says vantorck $release" \
  test "$("$root/usr/bin/vantorck" --version)" = "vantorck $release"

# A small export from the unpacked programs: the demo's sample, four
# outbound messages of twelve, one of them with an attached file.
messages=12
outbound=4
drive=$scratch/c
work=$scratch/work
mkdir -p "$drive/NETMAIL" "$work"
"$build/mkbbs" "$drive" --messages $messages --outbound $outbound --seed 27 --drive C >/dev/null
# The exported message's attached file goes with it; this copy is what the
# netmail must decode to.
cp -R "$drive/FILES/ATTACH" "$scratch/attached"
VANTOR_DRIVE_C=$drive
NO_COLOR=1
export VANTOR_DRIVE_C NO_COLOR
cd "$work"
# BBS directory, netmail directory, domain, own zone/net/node, gateway
# zone/net/node, attachments on, the directory of the packaged UUENCODE.
printf '%s\n' 'C:\' 'C:\NETMAIL' @bbs.example.org 1 100 7 1 1 31 1 \
  "$root/usr/lib/vantor" '' | "$root/usr/bin/vantorcf" >"$scratch/vantorcf.out" 2>&1 ||
  fail "vantorcf from the package: exit status $?"
status=0
"$root/usr/bin/vantor" >"$scratch/vantor.out" 2>"$scratch/vantor.err" || status=$?
check "vantor from the package ends with status 0" test "$status" -eq 0
check "it reports $outbound exported messages" \
  grep -q "Processed $outbound Messages\." "$scratch/vantor.out"
check "it names no message left in the base" \
  sh -c '! grep -q "left in the base" "$1"' - "$scratch/vantor.out"
written=$(ls "$drive/NETMAIL" | grep -c '^[0-9][0-9]*\.msg$' || true)
check "$outbound netmail messages were written" test "$written" -eq $outbound
# Netmail lines end in CR; the uuencoded block runs from "begin" to "end".
carrier=$(cd "$drive/NETMAIL" && grep -a -l 'begin [0-7][0-7]* ' -- *.msg | head -n 1 || true)
decoded_ok() {
  [ -n "$carrier" ] || return 1
  tr '\r' '\n' <"$drive/NETMAIL/$carrier" | sed -n '/^begin [0-7]/,/^end$/p' >"$scratch/block"
  name=$(sed -n '1s/^begin [0-7]* //p' "$scratch/block")
  original=$(ls "$scratch/attached" | grep -i -x -F -- "$name" | head -n 1)
  [ -n "$original" ] && uudecode -o "$scratch/decoded" "$scratch/block" &&
    cmp -s "$scratch/decoded" "$scratch/attached/$original"
}
check "a netmail carries an attached file, encoded by the packaged UUENCODE, that decodes to the original" \
  decoded_ok
check "no VANTOR.TMP is left" sh -c '! ls "$1" | grep -qi "^vantor\.tmp$"' - "$work"
listed=$("$root/usr/bin/vantorls" 'C:\NETMAIL' | wc -l)
check "the packaged vantorls lists the $outbound messages" test "$listed" -eq $outbound
# The packaged checker, as a sysop runs it: in the exporter's directory,
# where VANTOR.CFG names the BBS.
checks_clean() {
  "$root/usr/bin/vantorck" --expect "$1" >"$scratch/check.out" 2>&1 &&
    tail -n 1 "$scratch/check.out" | grep -qx consistent
}
check "vantorck finds the BBS clean, $((messages - outbound)) messages left" \
  checks_clean $((messages - outbound))

# The scheduled runs start "vantor --quiet": with nothing left to export it
# prints nothing, so cron and the journal stay silent.
if "$root/usr/bin/vantor" --help | grep -q -- --quiet; then
  status=0
  "$root/usr/bin/vantor" --quiet >"$scratch/quiet.out" 2>&1 || status=$?
  check "vantor --quiet with nothing to do: status 0" test "$status" -eq 0
  check "vantor --quiet with nothing to do prints nothing" test ! -s "$scratch/quiet.out"
fi
cd "$top"

# The example units, pointed at the unpacked files, as systemd reads them.
if command -v systemd-analyze >/dev/null 2>&1; then
  units=$scratch/units
  mkdir -p "$units"
  sed -e "s|/usr/bin/vantor|$root/usr/bin/vantor|" \
      -e "s|/etc/default/vantor|$root/usr/share/doc/vantor/examples/vantor.default|" \
      -e "s|/srv/bbs/vantor|$work|" \
      "$root/usr/share/doc/vantor/examples/vantor.service" >"$units/vantor.service"
  cp "$root/usr/share/doc/vantor/examples/vantor.timer" \
    "$root/usr/share/doc/vantor/examples/vantor-failure@.service" "$units/"
  # The instance that a failure of vantor.service starts.
  check "vantor.service names vantor-failure@%n.service with OnFailure=" \
    grep -qx 'OnFailure=vantor-failure@%n.service' "$units/vantor.service"
  # Warnings (an unknown escape, a bad setting) name the unit's file.
  verified() {
    (cd "$units" && systemd-analyze verify --man=no ./vantor.service ./vantor.timer \
      ./vantor-failure@vantor.service.service) >"$scratch/verify.out" 2>&1 &&
      ! grep -q "$units/" "$scratch/verify.out"
  }
  check "systemd-analyze verify accepts the example service, timer and failure unit" \
    verified
fi

# make install into a scratch DESTDIR: the same files under PREFIX, with
# the paths of PREFIX in the pages and the examples.
inst=$scratch/inst
prefix=/usr/local
if make install BUILD="$build_arg" DESTDIR="$inst" PREFIX=$prefix >"$scratch/install.out" 2>&1; then
  for f in bin/vantor bin/vantorcf bin/vantorls bin/vantorck lib/vantor/UUENCODE; do
    check "make install: $prefix/$f is an executable file" test -x "$inst$prefix/$f"
  done
  for page in vantor vantorcf vantorls vantorck; do
    check "make install: manual page $page(1)" test -s "$inst$prefix/share/man/man1/$page.1"
  done
  check "make install: vantorcf(1) names $prefix/lib/vantor for UUENCODE, and no /usr/lib/vantor" \
    sh -c 'grep -q "$2/lib/vantor" "$1" && ! grep -q /usr/lib/vantor "$1"' \
    - "$inst$prefix/share/man/man1/vantorcf.1" "$prefix"
  check "make install: the manual pages still pass mandoc -Tlint" \
    sh tools/man_lint.sh "$inst$prefix"/share/man/man1/*.1
  for f in $examples; do
    check "make install: $prefix/share/doc/vantor/examples/$f" \
      test -s "$inst$prefix/share/doc/vantor/examples/$f"
  done
  check "make install: vantor.service runs $prefix/bin/vantor" \
    grep -qx "ExecStart=$prefix/bin/vantor --quiet" "$inst$prefix/share/doc/vantor/examples/vantor.service"
  check "make install: the crontab line runs $prefix/bin/vantor" \
    grep -q " $prefix/bin/vantor --quiet" "$inst$prefix/share/doc/vantor/examples/crontab"
else
  fail "make install DESTDIR=... PREFIX=$prefix: exit status $?"
fi

if [ "$fails" -ne 0 ]; then
  echo "deb_test: $fails checks failed; the runs' output:" >&2
  for f in "$scratch"/*.out "$scratch"/*.err; do
    [ -s "$f" ] && { echo "--- ${f##*/}"; cat "$f"; } >&2
  done
  exit 1
fi
echo "deb_test: $(basename "$deb") passed"
