#!/usr/bin/env bash
# make run: starts the agent of BUILD_DIR in the foreground with the given options.
# Without root its database goes to ~/.local/share/Quillon/Vantor, unless the options
# name a data folder (--data-dir) or the configuration they name (else the system's
# /etc/vantor/agent.toml, which the agent reads when it exists) sets [storage] data_dir.
# Usage: run-agent.sh BUILD_DIR [agent options]
set -euo pipefail
BUILD=$1
shift
if [ "$(id -u)" -eq 0 ]; then
  exec "$BUILD/vtragent" "$@"
fi
config=/etc/vantor/agent.toml
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  case "${args[i]}" in
  --data-dir | --data-dir=*) exec "$BUILD/vtragent" "$@" ;;
  --config) config=${args[i + 1]:-} ;;
  --config=*) config=${args[i]#--config=} ;;
  esac
done
if [ -r "$config" ] && grep -Eq '^[[:space:]]*data_dir[[:space:]]*=' "$config"; then
  exec "$BUILD/vtragent" "$@"
fi
dir="$HOME/.local/share/Quillon/Vantor"
mkdir -p "$dir"
exec "$BUILD/vtragent" --data-dir "$dir" "$@"
