#!/usr/bin/env bash
# Finalises a 60-second 1080p session with two side files (system audio from 0.3 s before the
# first frame, the microphone from 0.5 s after it) with the recorder's own finalisation, and
# beside it has the ffmpeg program do the same: place both side files, sum them at unity gain,
# encode AAC and copy the video. Prints wall and CPU time (user + system) of each.
#
#   bench/finalization-vs-ffmpeg.sh [build-dir] [seconds]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
seconds=${2:-60}
tool=$build/Tests/Finalization/FinalizationSessionTool
if [[ ! -x $tool ]]; then
    cmake --build "$build" --target FinalizationSessionTool >/dev/null
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/wexi-finalization-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
id=session_BENCH0000000000000000000000000001
echo "writing a ${seconds}s 1920x1080 session with two side files..." >&2
"$tool" write "$work/ours" "$id" "$seconds" 1920 1080 >/dev/null
mkdir -p "$work/theirs"
cp -a "$work/ours/$id/." "$work/theirs/"
session=$work/ours/$id
raw_bytes=$(stat -c %s "$session/raw-video.mp4")

# Runs a command with its output kept; prints "wall user system" in seconds.
measure() {
    local out=$work/time.$RANDOM
    /usr/bin/env time -f "%e %U %S" -o "$out" "$@" >/dev/null 2>"$work/stderr" || {
        cat "$work/stderr" >&2
        return 1
    }
    cat "$out"
}

# Each side runs three times on a fresh copy of the session, alternating; the median wall time
# is reported with the CPU time of that run.
runs=3
ours=()
theirs=()
for run in $(seq "$runs"); do
    rm -rf "$work/ours-run" "$work/theirs-run"
    mkdir -p "$work/ours-run"
    cp -a "$session" "$work/ours-run/"
    sync
    ours+=("$(measure "$tool" finalize "$work/ours-run" "$id")")
    mkdir -p "$work/theirs-run"
    cp -a "$work/theirs/." "$work/theirs-run/"
    sync
    theirs+=("$(measure ffmpeg -v error -y \
        -i "$work/theirs-run/raw-video.mp4" -i "$work/theirs-run/system.caf" \
        -i "$work/theirs-run/microphone.caf" \
        -filter_complex "[1:a]atrim=start=0.3,asetpts=PTS-STARTPTS[s];[2:a]adelay=500:all=1[m];[s][m]amix=inputs=2:normalize=0:duration=longest[a]" \
        -map 0:v:0 -map "[a]" -c:v copy -c:a aac -t "$seconds" "$work/theirs-run/ffmpeg-final.mp4")")
done
median() { printf '%s\n' "$@" | sort -n -k1,1 | sed -n "$(((runs + 1) / 2))p"; }
read -r ours_wall ours_user ours_sys <<<"$(median "${ours[@]}")"
read -r ffmpeg_wall ffmpeg_user ffmpeg_sys <<<"$(median "${theirs[@]}")"

cpu() { awk -v u="$1" -v s="$2" 'BEGIN { printf "%.2f", u + s }'; }
printf 'raw video: %s bytes, %ss 1920x1080, two side files\n' "$raw_bytes" "$seconds"
printf '%-22s %8s %8s\n' "" "wall s" "cpu s"
printf '%-22s %8.2f %8s\n' "recorder finalisation" "$ours_wall" "$(cpu "$ours_user" "$ours_sys")"
printf '%-22s %8.2f %8s\n' "ffmpeg program" "$ffmpeg_wall" "$(cpu "$ffmpeg_user" "$ffmpeg_sys")"
