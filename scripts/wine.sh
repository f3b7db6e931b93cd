#!/usr/bin/env bash
# Keeps one Wine prefix's server and background processes up while the Windows tests
# run; without them every test program waits about 3.5 s for Wine to start them.
#
#   wine.sh start PREFIX              create the prefix if missing, start its server
#   wine.sh stop PREFIX               stop that prefix's server and its processes
#   wine.sh with PREFIX COMMAND...    start, run COMMAND, stop (also when COMMAND fails)
#
# Only the 64-bit loader is used: 32-bit Windows programs cannot run on these machines.
set -euo pipefail

wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver

use_prefix() {
    mkdir -p "$1"
    WINEPREFIX=$(cd "$1" && pwd)
    export WINEPREFIX WINEDEBUG=-all
    # A new prefix would otherwise offer to download Mono and Gecko.
    export WINEDLLOVERRIDES="mscoree,mshtml="
}

start() {
    use_prefix "$1"
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        echo "wine: creating the prefix $WINEPREFIX"
    fi
    # Output detached: Wine's background processes would keep a pipe (and make) open.
    "$wineserver" -p </dev/null >/dev/null 2>&1
    if ! timeout 300 "$wine" cmd /c exit </dev/null >/dev/null 2>&1; then
        echo "wine: cannot start Wine in $WINEPREFIX" >&2
        stop "$1"
        return 1
    fi
}

stop() {
    use_prefix "$1"
    "$wineserver" -k </dev/null >/dev/null 2>&1 || true
    timeout 30 "$wineserver" -w </dev/null >/dev/null 2>&1 || true
}

case "${1:-}" in
    start)
        start "$2"
        ;;
    stop)
        stop "$2"
        ;;
    with)
        prefix=$2
        shift 2
        start "$prefix"
        trap 'stop "$prefix"' EXIT
        "$@"
        ;;
    *)
        echo "usage: $0 start|stop PREFIX | with PREFIX COMMAND..." >&2
        exit 2
        ;;
esac
