#!/usr/bin/env bash
# What mixing the two audio side files while recording costs the recorder: a 1920x1080 screen
# recording with system audio and a microphone (the changing screen and the tone of
# screen-scene.sh) through the recorder program, made with the mix (WEXI_AUDIO_PREMIX=on) and
# without it (off), in turns, for several rounds. The figures are CPU time (user + system, from
# /proc), which holds on a busy machine where wall-clock figures do not: for each recording the
# recorder's CPU over the recording as a share of a core and, with the mix, the mixing thread's
# own share; for each round the recorder's CPU with the mix over its CPU without it, and the same
# for the recorder's CPU without its mixing thread (what the mix costs the other threads: the
# side-file writers hand it their samples; a figure near zero, give or take the noise of a busy
# machine, says the thread's own share is the whole cost). Every other
# round starts with the recording without the mix, so that a load that grows or falls during the
# run favours neither side.
#
#   bench/premix-cpu.sh [build-dir] [seconds] [rounds]      (defaults: build 60 4)
#
# PERF=1 also samples the mixing thread with `perf record` over the recordings with the mix and
# prints where its time goes.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
seconds=${2:-60}
rounds=${3:-4}
with_perf=${PERF:-0}
source "$root/bench/screen-scene.sh"
bench_screen_scene

export WEXI_SESSION_ROOT=$work/sessions
mkdir -p "$WEXI_SESSION_ROOT"

# The mixing queue's thread, by the name its queue gives it (Linux keeps 15 characters).
premix_thread() { # pid
    local task
    for task in /proc/"$1"/task/*; do
        [[ $(cat "$task/comm" 2>/dev/null) == recorder.audio- ]] && { basename "$task"; return; }
    done
    return 0
}

share() { awk -v c="$1" -v s="$2" 'BEGIN { printf "%.2f", 100 * c / s }'; }

# One recording; sets cpu_share (the recorder's, % of a core) and thread_share (the mixing
# thread's over its whole life, which the recording spans; "-" without the mix).
record() { # premix(on|off)
    local cpu_before cpu_after thread elapsed perf_pid=
    echo "recording ${seconds}s (mix while recording: $1)..." >&2
    bench_recording_start "$1"
    cpu_before=$(cpu_of "$RECORDER_PID")
    thread=$(premix_thread "$RECORDER_PID")
    if [[ $1 == on && -z $thread ]]; then
        echo "bench: the recorder runs no mixing thread" >&2
        exit 1
    fi
    if [[ $1 == on && $with_perf == 1 ]]; then
        perf record -q -F 499 -t "$thread" -o "$work/premix.perf.$RANDOM" -- sleep "$seconds" \
            >/dev/null 2>&1 &
        perf_pid=$!
    fi
    sleep "$seconds"
    cpu_after=$(cpu_of "$RECORDER_PID")
    elapsed=$(awk -v a="$(now)" -v b="$started" 'BEGIN { print a - b }')
    thread_share=-
    if [[ -n $thread ]]; then
        thread_share=$(share "$(cpu_of "$RECORDER_PID/task/$thread")" "$elapsed")
    fi
    if [[ -n $perf_pid ]]; then wait "$perf_pid"; fi
    cpu_share=$(share "$(awk -v a="$cpu_after" -v b="$cpu_before" 'BEGIN { print a - b }')" \
        "$elapsed")
    bench_recording_stop
    rm -rf "${WEXI_SESSION_ROOT:?}"/*
}

rows=()
for round in $(seq 1 "$rounds"); do
    loads=$(load)
    order=(on off)
    ((round % 2)) || order=(off on)
    for premix in "${order[@]}"; do
        record "$premix"
        if [[ $premix == on ]]; then on=$cpu_share thread=$thread_share; else off=$cpu_share; fi
        loads="$loads $(load)"
    done
    rows+=("$round $on $off $thread $loads")
    awk -v r="$round" -v on="$on" -v off="$off" -v t="$thread" -v l="$loads" 'BEGIN {
        printf "round %d  recorder CPU %6.2f %% of a core with the mix, %6.2f %% without: %+.1f %%   mixing thread %5.2f %% of a core (%.1f %% of the recorder; the rest %+.1f %% against without)   load %s\n",
            r, on, off, 100 * (on / off - 1), t, 100 * t / on, 100 * ((on - t) / off - 1), l }'
done

echo
echo "summary: ${rounds} rounds of ${seconds} s, 1920x1080, system audio + microphone, $(nproc) cores"
ups=$(printf '%s\n' "${rows[@]}" | awk '{ printf "%.2f\n", 100 * ($2 / $3 - 1) }' | sort -g)
printf '%s\n' "${rows[@]}" | awk -v ups="$ups" '{
    n++; on += $2; off += $3; t += $4
} END {
    split(ups, up, "\n")
    median = (n % 2) ? up[(n + 1) / 2] : (up[n / 2] + up[n / 2 + 1]) / 2
    printf "recorder CPU with the mix %.2f %% of a core, without %.2f %% (means): %+.1f %%; per round median %+.1f %%, from %+.1f %% to %+.1f %%\n",
        on / n, off / n, 100 * (on / off - 1), median, up[1], up[n]
    printf "mixing thread %.2f %% of a core (mean), %.1f %% of the recorder with the mix; the rest of the recorder %+.1f %% against the recorder without the mix\n",
        t / n, 100 * t / on, 100 * ((on - t) / off - 1)
}'

if [[ $with_perf == 1 ]]; then
    echo
    echo "where the mixing thread's time goes (perf, recordings with the mix):"
    for data in "$work"/premix.perf.*; do
        perf report -i "$data" --no-children --sort dso,symbol --stdio 2>/dev/null |
            grep -v '^#' | grep '%' | head -25
    done
fi
