#!/bin/sh
# scripts/apt-source.sh, which system-test.sh uses to find the Debian mirror
# for debootstrap, on the classic one-line form and on a deb822-only source
# (Debian's /etc/apt/sources.list.d/debian.sources), run with mawk, Debian's
# default awk, and with gawk too when it is installed.
#
#   tests/apt_source_test.sh [SCRIPT]
set -u
script=${1:-$(dirname "$0")/../scripts/apt-source.sh}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

cat >"$dir/sources.list" <<'X'
# deb http://commented.example/debian sid main
deb-src http://deb.debian.org/debian bookworm main
deb [arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main # mirror
deb http://deb.debian.org/debian-security bookworm-security main
X
cat >"$dir/spaced.list" <<'X'
  deb [ arch=amd64 trusted=yes ] http://mirror.example/debian trixie main contrib
X
cat >"$dir/comments-only.list" <<'X'
# Debian moved to /etc/apt/sources.list.d/debian.sources
X
# As Debian 12 writes it, with comments inside the paragraph.
cat >"$dir/debian.sources" <<'X'
Types: deb
# http://snapshot.debian.org/archive/debian/20250520T000000Z
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
X
# Source packages only, a disabled paragraph, then the fields in another
# order and case, "deb" not first among the types, a multi-line field.
cat >"$dir/other.sources" <<'X'
Types: deb-src
URIs: http://src.example/debian
Suites: bookworm
Components: main

Types: deb
URIs: http://disabled.example/debian
Suites: bookworm
Enabled: no

uris: http://mirror.example/debian
Components: main
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 -----END PGP PUBLIC KEY BLOCK-----
suites: trixie
types: deb-src deb
X
cat >"$dir/none.sources" <<'X'
Types: deb-src
URIs: http://src.example/debian
Suites: bookworm
X

passed=0
failed=0
expect() {  # AWK EXPECTED FILE...
  use_awk=$1 expected=$2
  shift 2
  got=$(AWK=$use_awk "$script" "$@" 2>&1)
  status=$?
  if [ -z "$expected" ]; then
    [ $status -ne 0 ] && [ -z "$got" ] && ok=1 || ok=0
  else
    [ $status -eq 0 ] && [ "$got" = "$expected" ] && ok=1 || ok=0
  fi
  names=$(for f in "$@"; do basename "$f"; done | tr '\n' ' ')
  if [ $ok = 1 ]; then
    passed=$((passed + 1))
    echo "ok   - $use_awk: ${names}-> '${expected:-none}'"
  else
    failed=$((failed + 1))
    echo "FAIL - $use_awk: ${names}-> '$got' (status $status), expected '${expected:-none}'"
  fi
}

awks=mawk
command -v gawk >/dev/null 2>&1 && awks="$awks gawk"
if ! command -v mawk >/dev/null 2>&1; then
  echo "FAIL - mawk is not installed (scripts/install-deps.sh installs it)"
  echo "0 passed, 1 failed"
  exit 1
fi
for a in $awks; do
  expect "$a" "http://deb.debian.org/debian bookworm" "$dir/sources.list"
  expect "$a" "http://mirror.example/debian trixie" "$dir/spaced.list"
  expect "$a" "http://deb.debian.org/debian bookworm" "$dir/debian.sources"
  expect "$a" "http://mirror.example/debian trixie" "$dir/other.sources"
  expect "$a" "" "$dir/none.sources"
  expect "$a" "" "$dir/comments-only.list" "$dir/missing.list"
  # A deb822-only machine: the one-line files hold nothing.
  expect "$a" "http://deb.debian.org/debian bookworm" "$dir/comments-only.list" "$dir/debian.sources"
  # Both forms: the first file with a source wins.
  expect "$a" "http://deb.debian.org/debian bookworm" "$dir/sources.list" "$dir/other.sources"
done
echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
