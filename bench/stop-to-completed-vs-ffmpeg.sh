#!/usr/bin/env bash
# The wait a user feels at the end of a recording, by the recording's length: a 1920x1080 screen
# recording with system audio and a microphone through the recorder program (a changing screen,
# a tone on the default output), then the time from "recording.stop" to "recording.completed".
# Beside it, in the same run, the time to copy the raw video file once (`cp`, taken from a hard
# link made just before the stop, since completion deletes the raw files), and the ffmpeg
# program recording the same display and sources, from its "q" to its exit.
#
# The recorder mixes its two audio side files while it records, so that the stop only copies
# that mix; WEXI_AUDIO_PREMIX=off leaves the mixing to the finalisation, as it was done before.
# Each length is recorded with the mix made while recording and without it: the stop times of
# the two, and the recorder's CPU time during the recording (user + system, as a share of the
# recording's length and the one's over the other's).
#
#   bench/stop-to-completed-vs-ffmpeg.sh [build-dir] [seconds...]
#
# The lengths default to 15 60 240 1200 (each length takes about three times itself). Set
# WITHOUT_PREMIX=0 or FFMPEG=0 to leave out those runs. Uses an X server of its own and the sound
# server that scripts/services.sh starts.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
shift || true
lengths=("$@")
((${#lengths[@]})) || lengths=(15 60 240 1200)
without_premix=${WITHOUT_PREMIX:-1}
with_ffmpeg=${FFMPEG:-1}
source "$root/bench/screen-scene.sh"
bench_screen_scene

less() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a - b }'; }

export WEXI_SESSION_ROOT=$work/sessions
mkdir -p "$WEXI_SESSION_ROOT"

# One recording of `seconds` through the program; sets rec_stop, rec_cpu, rec_cp, rec_bytes.
run_recorder() { # seconds premix(on|off)
    local seconds=$1 cpu_before copy_started
    echo "recording ${seconds}s with the recorder (mix while recording: $2)..." >&2
    bench_recording_start "$2"
    cpu_before=$(cpu_of "$RECORDER_PID")
    sleep "$seconds"
    # The raw video stays reachable through the link when the completion deletes its name.
    ln "$WEXI_SESSION_ROOT/$session/raw-video.mp4" "$work/raw-video.mp4"
    rec_cpu=$(less "$(cpu_of "$RECORDER_PID")" "$cpu_before")
    bench_recording_stop
    rec_stop=$(less "$completed" "$stopped")
    rec_cpu=$(awk -v c="$rec_cpu" -v s="$(less "$stopped" "$started")" 'BEGIN { printf "%.1f", 100 * c / s }')
    rec_bytes=$(stat -c %s "$work/raw-video.mp4")
    copy_started=$(now)
    cp "$work/raw-video.mp4" "$work/raw-video-copy.mp4"
    rec_cp=$(less "$(now)" "$copy_started")
    rm -f "$work/raw-video.mp4" "$work/raw-video-copy.mp4"
    rm -rf "${WEXI_SESSION_ROOT:?}"/*
}

# The ffmpeg program recording the same display and sources; sets ff_stop.
run_ffmpeg() { # seconds
    local seconds=$1 stopped
    echo "recording ${seconds}s with ffmpeg..." >&2
    coproc FFMPEG {
        ffmpeg "${ffmpeg_recording_args[@]}" "$work/ffmpeg.mp4"
    }
    sleep "$seconds"
    stopped=$(now)
    echo q >&"${FFMPEG[1]}"
    wait "$FFMPEG_PID" || true
    ff_stop=$(less "$(now)" "$stopped")
    rm -f "$work/ffmpeg.mp4"
}

results=()
for seconds in "${lengths[@]}"; do
    loads=$(load)
    run_recorder "$seconds" on
    on_stop=$rec_stop on_cpu=$rec_cpu on_cp=$rec_cp on_bytes=$rec_bytes
    off_stop=- off_cpu=- off_cp=-
    if ((without_premix)); then
        loads="$loads $(load)"
        run_recorder "$seconds" off
        off_stop=$rec_stop off_cpu=$rec_cpu off_cp=$rec_cp
    fi
    ff=-
    if ((with_ffmpeg)); then
        loads="$loads $(load)"
        run_ffmpeg "$seconds"
        ff=$ff_stop
    fi
    results+=("$(awk -v s="$seconds" -v on="$on_stop" -v cp="$on_cp" -v mb="$on_bytes" \
        -v off="$off_stop" -v ff="$ff" -v con="$on_cpu" -v coff="$off_cpu" -v l="$loads" 'BEGIN {
        goal = on <= 1 + cp && (s != 240 || on < 1)
        up = (coff == "-") ? "-" : sprintf("%+.1f %%", 100 * (con / coff - 1))
        printf "%5d s  stop->completed %6.2f s (without the mix while recording %6s s)   cp of the raw video (%6.1f MiB) %5.2f s   ffmpeg stop->exit %5s s   recorder CPU %5s %% of a core (without %5s %%: %s)   goal %s   load %s\n",
            s, on, off, mb / 1048576, cp, ff, con, coff, up, goal ? "met" : "MISSED", l }')")
    echo "${results[-1]}"
done
echo
echo "summary ($(nproc) cores; goal: stop->completed <= 1 s + one cp of the raw video, < 1 s at 240 s):"
printf '%s\n' "${results[@]}"
