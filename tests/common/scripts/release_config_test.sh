#!/usr/bin/env bash
# Configures scratch Release/MinSizeRel builds: the placeholder ".invalid" servers are refused at configure time,
# real ones are accepted.
set -uo pipefail
src=$1
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
key=$(printf '%0128d' 7)
fail=0
# configure <name> <expect: ok|refused> <text the output must hold> <cmake arguments...>
configure() {
  local name=$1 expect=$2 want=$3
  shift 3
  cmake -G Ninja -S "$src" -B "$t/$name" -DKIV_BUILD_TESTS=OFF -DKIV_BUILD_BENCH=OFF -DKIV_SIGNING_KEY_HEX="$key" "$@" \
    >"$t/$name.log" 2>&1
  local rc=$?
  if { [ "$expect" = ok ] && [ "$rc" != 0 ]; } || { [ "$expect" = refused ] && [ "$rc" = 0 ]; } ||
    ! grep -q -- "$want" "$t/$name.log"; then
    echo "FAIL $name: exit $rc, expected $expect with \"$want\""
    cat "$t/$name.log"
    fail=1
  else
    echo "ok $name"
  fi
}
real_backend=-DKIV_DEFAULT_BACKEND_URL=https://support.example.com
real_stun=-DKIV_DEFAULT_STUN_URL=stun:stun.example.com:3478
# A release also needs the updater's feed and key; any well-formed values other than the test ones do here.
real_feed=-DKIV_UPDATER_FEED=https://updates.example.com/releases/latest/download/latest.json
real_pubkey=-DKIV_UPDATER_PUBKEY=$(printf 'untrusted comment: minisign public key 6C35A6FF6FADE943\nRWRD6a1v/6Y1bIUjsskCx1mz65vAKhUiYAPvfo8lR0DS0sND6BpK0+7x\n' | base64 -w0)
configure defaults refused "KIV_DEFAULT_BACKEND_URL must name a real server for a Release build" -DCMAKE_BUILD_TYPE=Release
configure stun refused "KIV_DEFAULT_STUN_URL must name a real server" -DCMAKE_BUILD_TYPE=Release "$real_backend"
configure spelled refused "KIV_DEFAULT_BACKEND_URL must name a real server for a MinSizeRel build" \
  -DCMAKE_BUILD_TYPE=MinSizeRel -DKIV_DEFAULT_BACKEND_URL=https://user@Backend.INVALID.:8443/x "$real_stun"
configure real ok "Generating done" -DCMAKE_BUILD_TYPE=Release "$real_backend" "$real_stun" "$real_feed" "$real_pubkey"
configure updater refused "A Release build needs the real updater settings" -DCMAKE_BUILD_TYPE=Release "$real_backend" "$real_stun"
exit $fail
