#!/usr/bin/env bash
# Finalises a 60-second 1080p session with the recorder's own finalisation, and beside it has the
# ffmpeg program do the same work, in three cases that share one raw video:
#   two side files  system audio from 0.3 s before the first frame and the microphone from 0.5 s
#                   after it: ffmpeg places both, sums them at unity gain, encodes AAC, copies
#                   the video
#   one side file   system audio alone: ffmpeg copies its AAC packets and the video
#   no side files   ffmpeg copies the video into a new file (the recorder links it)
# Prints the median wall and CPU time (user + system) of each process, the ratio of ours to
# ffmpeg's, and, from the finalisation's own time inside the process (without the loading of the
# libraries, the same fixed cost in every case), the one-side-file time as a share of the
# two-side-file time and the no-side-file time for a 2-second session beside the 60-second one
# (a hard link costs the same for both).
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
"$tool" write "$work/long" "$id" "$seconds" 1920 1080 >/dev/null
echo "writing a 2s 1920x1080 session..." >&2
"$tool" write "$work/short" "$id" 2 1920 1080 >/dev/null
raw_bytes=$(stat -c %s "$work/long/$id/raw-video.mp4")

# Runs a command with its output kept; prints "wall user system" in seconds, and the "elapsed"
# time the command reports itself when it does.
measure() {
    local out=$work/time.$RANDOM
    /usr/bin/env time -f "%e %U %S" -o "$out" "$@" >/dev/null 2>"$work/stderr" || {
        cat "$work/stderr" >&2
        return 1
    }
    printf '%s %s\n' "$(cat "$out")" "$(sed -n 's/^elapsed //p' "$work/stderr")"
}

# A fresh copy of a written session under $work/run, naming only its first N side files.
fresh() { # source-root side-files
    rm -rf "$work/run"
    mkdir -p "$work/run"
    cp -a "$1/$id" "$work/run/"
    "$tool" keep-side-files "$work/run" "$id" "$2"
    sync
}

# ffmpeg's version of each case, on the copy in $work/run.
ffmpeg_case() { # side-files
    local s=$work/run/$id
    case $1 in
    2) ffmpeg -v error -y -i "$s/raw-video.mp4" -i "$s/system.caf" -i "$s/microphone.caf" \
        -filter_complex "[1:a]atrim=start=0.3,asetpts=PTS-STARTPTS[s];[2:a]adelay=500:all=1[m];[s][m]amix=inputs=2:normalize=0:duration=longest[a]" \
        -map 0:v:0 -map "[a]" -c:v copy -c:a aac -t "$seconds" "$s/ffmpeg-final.mp4" ;;
    1) ffmpeg -v error -y -i "$s/raw-video.mp4" -ss 0.3 -i "$s/system.caf" \
        -map 0:v:0 -map 1:a:0 -c copy -t "$seconds" "$s/ffmpeg-final.mp4" ;;
    0) ffmpeg -v error -y -i "$s/raw-video.mp4" -map 0:v:0 -c copy "$s/ffmpeg-final.mp4" ;;
    esac
}

export -f ffmpeg_case
export work id seconds

runs=3
median() { printf '%s\n' "$@" | sort -n -k1,1 | sed -n "$(((runs + 1) / 2))p"; }
cpu() { awk -v u="$1" -v s="$2" 'BEGIN { printf "%.2f", u + s }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f", a / b; else printf "n/a" }'; }

declare -A ours_wall ours_cpu ours_inside theirs_wall theirs_cpu
# Each side runs three times on a fresh copy of the session, alternating; the median wall time
# is reported with the CPU time of that run.
for sides in 2 1 0; do
    ours=()
    theirs=()
    for _ in $(seq "$runs"); do
        fresh "$work/long" "$sides"
        ours+=("$(measure "$tool" finalize "$work/run" "$id" --elapsed)")
        fresh "$work/long" "$sides"
        theirs+=("$(measure bash -c 'ffmpeg_case "$1"' _ "$sides")")
    done
    read -r wall user sys inside <<<"$(median "${ours[@]}")"
    ours_wall[$sides]=$wall
    ours_cpu[$sides]=$(cpu "$user" "$sys")
    ours_inside[$sides]=$inside
    read -r wall user sys <<<"$(median "${theirs[@]}")"
    theirs_wall[$sides]=$wall
    theirs_cpu[$sides]=$(cpu "$user" "$sys")
done
short=()
for _ in $(seq "$runs"); do
    fresh "$work/short" 0
    short+=("$(measure "$tool" finalize "$work/run" "$id" --elapsed)")
done
read -r short_wall _ _ short_inside <<<"$(median "${short[@]}")"

printf 'raw video: %s bytes, %ss 1920x1080\n' "$raw_bytes" "$seconds"
printf '%-16s %12s %12s %12s %12s %12s %12s\n' "" "ours wall s" "ours cpu s" "ours inside s" \
    "ffmpeg wall s" "ffmpeg cpu s" "ours/ffmpeg"
label=("no side files" "one side file" "two side files")
for sides in 2 1 0; do
    printf '%-16s %12.2f %12s %12.3f %12.2f %12s %12s\n' "${label[$sides]}" \
        "${ours_wall[$sides]}" "${ours_cpu[$sides]}" "${ours_inside[$sides]}" \
        "${theirs_wall[$sides]}" "${theirs_cpu[$sides]}" \
        "$(ratio "${ours_wall[$sides]}" "${theirs_wall[$sides]}")"
done
printf 'one side file / two side files (ours, inside the process): %s\n' \
    "$(ratio "${ours_inside[1]}" "${ours_inside[2]}")"
printf 'one side file / two side files (ours, process wall): %s\n' \
    "$(ratio "${ours_wall[1]}" "${ours_wall[2]}")"
printf 'no side files, %ss / 2s session (ours, inside the process): %.3f s / %.3f s\n' \
    "$seconds" "${ours_inside[0]}" "$short_inside"
