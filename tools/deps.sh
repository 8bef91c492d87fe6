#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
set -euo pipefail
# tools/run-agent.sh and tools/test.sh started together run this twice: the
# second waits, then finds nothing missing, where its apt-get would fail on
# the first one's lock. The lock stays with this shell, out of the services
# a package may start.
exec {lock}<"$0"
flock "$lock"
packages=(cmake g++ make pkg-config qtbase5-dev qttools5-dev qttools5-dev-tools libssl-dev openssl
          zlib1g-dev libminizip-dev libevent-dev zip unzip p7zip-full python3 xvfb xauth dbus-daemon
          iproute2 util-linux clang libclang-rt-14-dev llvm chromium fonts-dejavu-core desktop-file-utils
          libglib2.0-bin libnss3-tools)
missing=()
# Node.js may come from elsewhere than Debian (its npm is then built in).
command -v npm >/dev/null || missing+=(nodejs npm)
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq {lock}<&-
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" {lock}<&-
fi
