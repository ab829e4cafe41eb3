#!/usr/bin/env bash
# scripts/install-deps run by a user who is not root, on a machine without sudo, with every
# package missing (a stand-in dpkg-query says so): it names the packages, says they must be
# installed as root, and ends with 1 without trying anything.
set -euo pipefail
# The script runs from a copy in a folder of /tmp that every user can enter: the user nobody
# cannot reach a checkout in a private home folder (/root is mode 0700).
work=$(mktemp -d /tmp/install-deps-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
script=$work/install-deps
cp "$(cd "$(dirname "$0")/../../scripts" && pwd)/install-deps" "$script"
chmod 0755 "$script"
bin=$work/bin
mkdir -m 0755 "$bin"
# Only what the script needs: no sudo, no apt-get.
for tool in bash id dirname; do ln -s "$(command -v "$tool")" "$bin/$tool"; done
printf '#!%s\necho not-installed\n' "$(command -v bash)" >"$bin/dpkg-query"
chmod 0755 "$bin/dpkg-query"

as_user=()
[ "$(id -u)" -ne 0 ] || as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
set +e
out=$(cd / && "${as_user[@]}" env -i PATH="$bin" "$script" 2>&1)
code=$?
set -e

fail() { echo "FAIL: $1"; echo "--- output (exit $code):"; echo "$out"; exit 1; }
[ "$code" -eq 1 ] || fail "exit code $code, expected 1"
grep -q 'missing: .*libsqlite3-dev' <<<"$out" || fail "the missing packages are not named"
grep -q 'as root (or with sudo)' <<<"$out" || fail "no word of installing as root"
! grep -q 'command not found' <<<"$out" || fail "a command was not found"
echo "ok"
