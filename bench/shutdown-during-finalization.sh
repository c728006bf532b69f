#!/usr/bin/env bash
# How long the recorder program takes to end when the host sends "application.shutdown" while a
# finalisation runs, beside how long that finalisation takes when it is left to finish. Writes a
# session of the given length at 1920x1080 with two side files, has the program finalise it once
# to its end ("recording.retry-finalization" to "recording.completed"), then on a fresh copy
# sends "application.shutdown" as soon as the export reports progress and times the program's
# exit from that moment.
#
#   bench/shutdown-during-finalization.sh [build-dir] [seconds]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
seconds=${2:-60}
tool=$build/Tests/Finalization/FinalizationSessionTool
program=$build/Sources/WexiRecorderMac/wexi-recorder-macos
for target in FinalizationSessionTool wexi-recorder-macos; do
    cmake --build "$build" --target "$target" >/dev/null
done

work=$(mktemp -d "${TMPDIR:-/tmp}/wexi-shutdown-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
id=session_BENCH0000000000000000000000000002
echo "writing a ${seconds}s 1920x1080 session with two side files..." >&2
"$tool" write "$work/session" "$id" "$seconds" 1920 1080 >/dev/null

now() { date +%s.%N; }
command() {
    printf '{"kind":"command","protocolVersion":2,"requestId":"%s","command":"%s"%s}\n' "$1" "$2" \
        "${3:+,$3}"
}

# Starts the program on a fresh copy of the session; its hello is read.
start() {
    rm -rf "$work/run"
    cp -a "$work/session" "$work/run"
    sync
    coproc recorder { WEXI_SESSION_ROOT=$work/run exec "$program" --stdio 2>/dev/null; }
    read -r _ <&"${recorder[0]}"
}

# Reads lines until one contains the text.
await() {
    local line
    while read -r line <&"${recorder[0]}"; do
        [[ $line == *"$1"* ]] && return 0
    done
    echo "the program ended before $1" >&2
    return 1
}

start
began=$(now)
command retry recording.retry-finalization "\"sessionId\":\"$id\"" >&"${recorder[1]}"
await '"event":"recording.completed"'
finished=$(now)
command bye application.shutdown >&"${recorder[1]}"
wait "$recorder_PID" || true

start
command retry recording.retry-finalization "\"sessionId\":\"$id\"" >&"${recorder[1]}"
# The command's own progress 0 comes before its result; the next progress is the export's, under
# way, and may come on either side of the result.
await '"event":"finalization.progress"'
await '"event":"finalization.progress"'
asked=$(now)
command bye application.shutdown >&"${recorder[1]}"
pid=$recorder_PID
wait "$pid" || true
ended=$(now)
phase=$(grep -o '"phase":"[a-zA-Z]*"' "$work/run/$id/session.json")

awk -v b="$began" -v f="$finished" -v a="$asked" -v e="$ended" -v p="$phase" 'BEGIN {
    full = f - b; stop = e - a
    printf "finalisation left to finish   %8.3f s\n", full
    printf "exit after application.shutdown %6.3f s  (%.3f of the finalisation; session %s)\n",
        stop, stop / full, p
}'
