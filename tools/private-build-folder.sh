#!/usr/bin/env bash
# Usage: tools/private-build-folder.sh FOLDER
# Makes an existing build folder, and the devkeys folder in it, this
# account's alone (mode 0700), or says in one line why it cannot and fails.
# The tree holds the development keys, and its programs the listener's
# private key: a folder another account made, or a devkeys folder it put in
# one, would give the build that account's keys, cache and compiler settings.
# tools/build.sh and tools/test-sanitized.sh run it before they write there,
# configuring before anything else (cmake/PrivateBuildTree.cmake).
set -euo pipefail
build=$1
keys=$build/devkeys
uid=$(id -u)
refuse() {
  echo "Refusing the build folder $build: $1" >&2
  exit 1
}
owned() { [ "$(stat -c %u -- "$1")" = "$uid" ]; }
closed() { (((8#$(stat -L -c %a -- "$1") & 8#077) == 0)); }

[ -d "$build" ] || refuse "not a folder"
# A link may name the folder, when the link is this account's too.
owned "$build" && [ "$(stat -L -c %u -- "$build")" = "$uid" ] || refuse "it belongs to another account"
chmod 700 -- "$build" 2>/dev/null && closed "$build" || refuse "it cannot be made private"
# Closed first: nothing can be put in its place while it is looked at.
if [ -e "$keys" ] || [ -L "$keys" ]; then
  [ -d "$keys" ] && [ ! -L "$keys" ] || refuse "devkeys is not a folder (or is a link)"
  owned "$keys" || refuse "devkeys belongs to another account"
  [ -z "$(find "$keys" -mindepth 1 ! -user "$uid" -print -quit)" ] || refuse "devkeys holds files of another account"
fi
mkdir -p -m 700 -- "$keys"
chmod 700 -- "$keys" 2>/dev/null && closed "$keys" || refuse "devkeys cannot be made private"
