#!/usr/bin/env bash
# Sets up the machine, builds the client and starts it.
# Without a display it runs under a virtual X server (Xvfb).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/setup.sh
cmake -S . -B build -G Ninja > /dev/null
cmake --build build --target kestravon-client
client="$root/build/bin/kestravon-client"
# Say what runs and where it writes.
log="${XDG_CONFIG_HOME:-$HOME/.config}/Zelto/logs/Kestravon Client.log"
echo "run.sh: starting $client $*" >&2
echo "run.sh: the client opens its main window and runs until ended (Ctrl+C); its log: $log" >&2
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
    exec "$client" "$@"
fi
echo "run.sh: no display; starting the client under Xvfb" >&2
exec xvfb-run -a "$client" "$@"
