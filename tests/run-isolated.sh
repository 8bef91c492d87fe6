#!/bin/sh
# Runs one test with a HOME, XDG folders and TMPDIR of its own and none of the
# agent's environment overrides, so no test touches the real user's settings,
# logs or caches, none sees another's, and none takes the shell's settings;
# and in a network namespace of its own with only loopback, so the API ports
# are free whatever other users' agents hold on this machine. In a mount
# namespace of its own, the account database names that HOME too, for the
# programs that ask it rather than the environment.
set -eu
if [ -z "${VEL_TEST_NETNS:-}" ]; then
  export VEL_TEST_NETNS=1
  if [ "$(id -u)" -eq 0 ]; then
    exec unshare --net --mount "$0" "$@"
  fi
  exec unshare --user --map-root-user --net --mount "$0" "$@"
fi
ip link set lo up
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
# The agent's environment overrides and the display it would reach come from
# the shell the suite runs in: a test sets those it means, no other. Variable
# names hold no blanks.
# shellcheck disable=SC2013
for name in $(awk 'BEGIN { for (name in ENVIRON) if (name ~ /^VELMARION_HELPER_/) print name }'); do
  unset "$name"
done
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$TMPDIR"
chmod 700 "$root" "$XDG_RUNTIME_DIR" "$TMPDIR"
awk -F: -v OFS=: -v uid="$(id -u)" -v home="$HOME" '$3 == uid { $6 = home } 1' /etc/passwd > "$root/passwd"
chmod 644 "$root/passwd"
mount --bind "$root/passwd" /etc/passwd
cd "$root"
"$@"
