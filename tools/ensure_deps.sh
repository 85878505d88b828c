#!/bin/sh
# Makes sure the Debian packages that building and testing need are there.
# As root it installs what is missing with apt-get; otherwise it stops with
# the exact command to run.
#   ensure_deps.sh build   compiler, cmake, GoogleTest
#   ensure_deps.sh deb     the same, plus what builds and checks the
#                          Debian package
#   ensure_deps.sh test    all of these, plus the programs the tests talk
#                          to and what builds the fuzz targets
#   ensure_deps.sh fuzz    what builds, plus clang and its libFuzzer runtime
#   ensure_deps.sh bench   what builds, plus Google Benchmark and strace if
#                          they can be had
set -u
purpose=${1:-build}

missing=""
need() {
  case " $missing " in
    *" $1 "*) ;;
    *) missing="$missing $1" ;;
  esac
}
# The package build checks its build dependencies as installed packages, so
# a cmake or g++ from elsewhere on PATH does not count there.
need_package() {
  [ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" = "install ok installed" ] ||
    need "$1"
}

command -v cmake >/dev/null 2>&1 || need cmake
command -v g++ >/dev/null 2>&1 || need g++
command -v make >/dev/null 2>&1 || need make
[ -f /usr/include/gtest/gtest.h ] || need libgtest-dev
# uuencode, which the exporter runs for attachments and the demo uses.
command -v uuencode >/dev/null 2>&1 || need sharutils

if [ "$purpose" = deb ] || [ "$purpose" = test ]; then
  for package in dpkg-dev debhelper fakeroot lintian cmake g++ libgtest-dev; do
    need_package "$package"
  done
fi
if [ "$purpose" = test ]; then
  # The checker of the manual pages.
  command -v mandoc >/dev/null 2>&1 || need mandoc
fi
if [ "$purpose" = fuzz ] || [ "$purpose" = test ]; then
  # The fuzz targets are built by clang and linked with libFuzzer.
  need_package clang
  need_package libclang-rt-dev
fi

optional=""
if [ "$purpose" = test ]; then
  # A real FidoNet tosser that the netmail tests hand our messages to.
  command -v crashmail >/dev/null 2>&1 || optional="$optional crashmail"
fi
if [ "$purpose" = bench ]; then
  # Google Benchmark, for the microbenchmarks; the end-to-end figures do
  # without it.
  [ -f /usr/include/benchmark/benchmark.h ] || optional="$optional libbenchmark-dev"
  # strace, for the end-to-end benchmark's counts of system calls and
  # flushes; without it they are reported as not measured.
  command -v strace >/dev/null 2>&1 || optional="$optional strace"
fi

[ -z "$missing$optional" ] && exit 0

if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
  export DEBIAN_FRONTEND=noninteractive
  echo "Installing:$missing$optional"
  apt-get update -qq >/dev/null 2>&1 || apt-get update
  if [ -n "$missing" ]; then
    # shellcheck disable=SC2086
    apt-get install -y -qq $missing >/dev/null || {
      echo "apt-get could not install:$missing" >&2
      exit 1
    }
  fi
  if [ -n "$optional" ]; then
    # shellcheck disable=SC2086
    apt-get install -y -qq $optional >/dev/null ||
      echo "Could not install$optional; the tests that need it will be skipped." >&2
  fi
  exit 0
fi

if [ -n "$missing" ]; then
  echo "Missing packages:$missing" >&2
  echo "Install them with:  sudo apt-get install -y$missing" >&2
  exit 1
fi
echo "Optional packages missing:$optional (tests that need them are skipped)." >&2
echo "Install them with:  sudo apt-get install -y$optional" >&2
exit 0
