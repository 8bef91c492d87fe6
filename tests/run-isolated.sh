#!/bin/sh
# Runs one test with a HOME, XDG folders and TMPDIR of its own, so no test
# touches the real user's settings, logs or caches, and none sees another's.
set -eu
root=$(mktemp -d "${TMPDIR:-/tmp}/veltest.XXXXXX")
trap 'rm -rf "$root"' EXIT INT TERM
export HOME="$root/home"
export XDG_CONFIG_HOME="$HOME/.config"
export XDG_CACHE_HOME="$HOME/.cache"
export XDG_STATE_HOME="$HOME/.local/state"
export XDG_DATA_HOME="$HOME/.local/share"
export XDG_RUNTIME_DIR="$root/run"
export TMPDIR="$root/tmp"
export QT_QPA_PLATFORM=offscreen
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$TMPDIR"
chmod 700 "$root" "$XDG_RUNTIME_DIR" "$TMPDIR"
cd "$root"
"$@"
