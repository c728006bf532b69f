#!/usr/bin/env bash
# A 1920x1080 screen recording with system audio and a microphone through the recorder program,
# beside the ffmpeg program recording the same display and sources (x11grab and pulse, libx264
# at the recorder's bit rate and preset, no B-frames, a key frame every 60 frames, AAC). The
# screen changes all the time: another application repaints a full-screen window and moves a
# second one at 30 frames a second. Prints for each: CPU seconds (user + system) of the process
# and of the X server while it ran, peak memory, frames written of frames expected, and the time
# from the stop ("recording.stop", or ffmpeg's "q") to the final file ("recording.completed", or
# ffmpeg's exit); then the recorder's figures as ratios of ffmpeg's, the goals met or missed, and
# the machine's load while each ran (the two run one after the other: compare them on a quiet
# machine). ffmpeg writes every frame it captured with its own time, as the recorder does: left to
# its constant frame rate, it drops captured frames whose times fall near a tick's edge and repeats
# others in their place (up to two in five in some runs), and a repeat costs it next to nothing
# to encode. Each file is also decoded and its new pictures counted (frames that differ from the
# one before) beside the scene's changes during the run: what a program really captured of the
# scene, each costing the encoder far more than a repeat. ffmpeg's x11grab sometimes grabs the
# same picture again and again while the scene changes (a few hundred new pictures in a minute
# of 1,500 changes) and its CPU time falls with them; the ratio of CPU per new picture compares
# the two for the same work.
#
# On a machine that others share, the load swings within minutes and moves both programs' CPU
# time: ask for several rounds, which take turns on which program runs first, and the figures
# are the rounds' sums (peak memory and stop time: the worst round).
#
#   bench/screen-recording-vs-ffmpeg.sh [build-dir] [seconds] [rounds]
#
# Uses an X server of its own and the sound server that scripts/services.sh starts (system audio
# is the monitor of the default output, where a tone plays; the microphone is the default source).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
seconds=${2:-60}
rounds=${3:-1}
fps=30
source "$root/bench/screen-scene.sh"
bench_screen_scene

scene_changes() { echo $(($(wc -l <"$work/scene.answers") / 2)); }
pictures_of() { # frames whose decoded pixels differ from the frame before
    ffmpeg -v error -nostdin -i "$1" -map 0:v:0 -f framemd5 - | awk -F, '!/^#/ { print $6 }' |
        uniq | wc -l
}
# What a run leaves to measure, into PREFIX_{user,system,kb,expected,frames,pictures,stop} and
# the end of PREFIX_load.
measured() { # prefix time-file video started stopped completed
    local prefix=$1 load_at_start="${1}_load" user system kb
    read -r user system kb <"$2"
    printf -v "${prefix}_user" %s "$user"
    printf -v "${prefix}_system" %s "$system"
    printf -v "${prefix}_kb" %s "$kb"
    printf -v "${prefix}_expected" %s "$(awk -v a="$4" -v b="$5" -v f=$fps 'BEGIN { printf "%d", (b - a) * f }')"
    printf -v "${prefix}_frames" %s "$(frames_of "$3")"
    printf -v "${prefix}_pictures" %s "$(pictures_of "$3")"
    printf -v "${prefix}_stop" %s "$(awk -v a="$5" -v b="$6" 'BEGIN { print b - a }')"
    printf -v "${prefix}_load" %s "${!load_at_start}-$(load)"
}
frames_of() {
    ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets \
        -of csv=p=0 "$1"
}

# The recorder.
export WEXI_SESSION_ROOT=$work/sessions
mkdir -p "$WEXI_SESSION_ROOT"
run_recorder() { # sets ours_{user,system,kb,x,frames,expected,stop,load}
    echo "recording ${seconds}s with the recorder..." >&2
    ours_load=$(load)
    coproc RECORDER { /usr/bin/time -f "%U %S %M" -o "$work/ours.time" "$recorder" --stdio; }
    exec {to}>&"${RECORDER[1]}" {from}<&"${RECORDER[0]}"
    until_line '"kind":"hello"'
    command b1 sources.list ',"sourceType":"display"' >&"$to"
    until_line '"requestId":"b1"'
    local source_id session started stopped completed x_before scene_before ours_file
    source_id=$(grep -o '"sourceId":"[^"]*"' <<<"$line" | head -1 | cut -d'"' -f4)
    x_before=$(cpu_of "$xvfb") scene_before=$(scene_changes)
    command b2 recording.start ",\"config\":{\"target\":{\"type\":\"display\",\"sourceId\":\"$source_id\"},\"includeMicrophone\":true,\"includeSystemAudio\":true}" >&"$to"
    until_line '"requestId":"b2"'
    started=$(now)
    session=$(sed -n 's/.*"sessionId":"\([^"]*\)".*/\1/p' <<<"$line")
    [[ -n $session ]] || { echo "bench: the recording did not start: $line" >&2; exit 1; }
    sleep "$seconds"
    stopped=$(now)
    command b3 recording.stop ",\"sessionId\":\"$session\"" >&"$to"
    until_line '"event":"recording.completed"'
    completed=$(now)
    ours_x=$(awk -v a="$x_before" -v b="$(cpu_of "$xvfb")" 'BEGIN { print b - a }')
    ours_scene=$(($(scene_changes) - scene_before))
    ours_file=$(sed -n 's/.*"outputPath":"\([^"]*\)".*/\1/p' <<<"$line" | sed 's|\\/|/|g')
    command b4 application.shutdown >&"$to"
    exec {to}>&-
    wait "$RECORDER_PID" || true
    exec {from}<&-
    measured ours "$work/ours.time" "$ours_file" "$started" "$stopped" "$completed"
    rm -rf "${WEXI_SESSION_ROOT:?}"/*
}

# The ffmpeg program, recording the same display and sources into one file.
run_ffmpeg() { # sets theirs_{user,system,kb,x,frames,expected,stop,load}
    echo "recording ${seconds}s with ffmpeg..." >&2
    theirs_load=$(load)
    local started stopped completed x_before scene_before
    x_before=$(cpu_of "$xvfb") scene_before=$(scene_changes)
    coproc FFMPEG {
        /usr/bin/time -f "%U %S %M" -o "$work/theirs.time" ffmpeg "${ffmpeg_recording_args[@]}" "$work/ffmpeg.mp4"
    }
    started=$(now)
    sleep "$seconds"
    stopped=$(now)
    echo q >&"${FFMPEG[1]}"
    wait "$FFMPEG_PID" || true
    completed=$(now)
    theirs_x=$(awk -v a="$x_before" -v b="$(cpu_of "$xvfb")" 'BEGIN { print b - a }')
    theirs_scene=$(($(scene_changes) - scene_before))
    measured theirs "$work/theirs.time" "$work/ffmpeg.mp4" "$started" "$stopped" "$completed"
}

report() { # name cpu kb frames expected stop xcpu pictures scene-changes
    awk -v n="$1" -v c="$2" -v k="$3" -v f="$4" -v e="$5" -v t="$6" -v x="$7" -v p="$8" -v s="$9" 'BEGIN {
        printf "%-9s cpu %7.2f s   X server cpu %6.2f s   peak memory %6.1f MiB   frames %d of %d (%.1f %%), %d new pictures of %d scene changes   stop to final file %.2f s\n",
            n, c, x, k / 1024, f, e, 100 * f / e, p, s, t }'
}
add() { awk -v a="$1" -v b="$2" 'BEGIN { print a + b }'; }
most() { awk -v a="$1" -v b="$2" 'BEGIN { print (a > b) ? a : b }'; }

ours_cpu=0 ours_new=0 ours_changes=0 ours_xs=0 ours_peak=0 ours_all=0 ours_due=0 ours_worst=0 ours_loads=""
theirs_cpu=0 theirs_new=0 theirs_changes=0 theirs_xs=0 theirs_peak=0 theirs_all=0 theirs_due=0 theirs_worst=0 theirs_loads=""
for round in $(seq 1 "$rounds"); do
    if ((round % 2 == 1)); then run_recorder; run_ffmpeg; else run_ffmpeg; run_recorder; fi
    ((rounds == 1)) || echo "round $round:"
    report recorder "$(add "$ours_user" "$ours_system")" "$ours_kb" "$ours_frames" "$ours_expected" "$ours_stop" "$ours_x" "$ours_pictures" "$ours_scene"
    report ffmpeg "$(add "$theirs_user" "$theirs_system")" "$theirs_kb" "$theirs_frames" "$theirs_expected" "$theirs_stop" "$theirs_x" "$theirs_pictures" "$theirs_scene"
    ours_cpu=$(add "$ours_cpu" "$(add "$ours_user" "$ours_system")") ours_xs=$(add "$ours_xs" "$ours_x")
    ours_peak=$(most "$ours_peak" "$ours_kb") ours_worst=$(most "$ours_worst" "$ours_stop")
    ours_all=$((ours_all + ours_frames)) ours_due=$((ours_due + ours_expected))
    ours_new=$((ours_new + ours_pictures)) ours_changes=$((ours_changes + ours_scene))
    ours_loads="$ours_loads $ours_load"
    theirs_cpu=$(add "$theirs_cpu" "$(add "$theirs_user" "$theirs_system")") theirs_xs=$(add "$theirs_xs" "$theirs_x")
    theirs_peak=$(most "$theirs_peak" "$theirs_kb") theirs_worst=$(most "$theirs_worst" "$theirs_stop")
    theirs_all=$((theirs_all + theirs_frames)) theirs_due=$((theirs_due + theirs_expected))
    theirs_new=$((theirs_new + theirs_pictures)) theirs_changes=$((theirs_changes + theirs_scene))
    theirs_loads="$theirs_loads $theirs_load"
done
if ((rounds > 1)); then
    echo "all $rounds rounds:"
    report recorder "$ours_cpu" "$ours_peak" "$ours_all" "$ours_due" "$ours_worst" "$ours_xs" "$ours_new" "$ours_changes"
    report ffmpeg "$theirs_cpu" "$theirs_peak" "$theirs_all" "$theirs_due" "$theirs_worst" "$theirs_xs" "$theirs_new" "$theirs_changes"
fi
awk -v oc="$ours_cpu" -v tc="$theirs_cpu" -v ok="$ours_peak" -v tk="$theirs_peak" \
    -v ox="$ours_xs" -v tx="$theirs_xs" -v of="$ours_all" -v oe="$ours_due" -v tf="$theirs_all" \
    -v te="$theirs_due" -v ot="$ours_worst" -v tt="$theirs_worst" -v on="$ours_new" \
    -v tn="$theirs_new" 'BEGIN {
    printf "ratios (recorder / ffmpeg): cpu %.2f   cpu with the X server %.2f   cpu per new picture %.2f   new pictures %.2f   peak memory %.2f   frames %.3f   stop to final file %.2f\n",
        oc / tc, (oc + ox) / (tc + tx), (oc / on) / (tc / tn), on / tn, ok / tk, (of / oe) / (tf / te), ot / tt
    cpu = oc / tc; each = (oc / on) / (tc / tn); memory = ok / tk; frames = 100 * of / oe
    printf "goals: cpu %.2f <= 0.80 %s (per new picture %.2f %s)   peak memory %.2f <= 1.00 %s   frames %.1f %% >= 99 %% %s   stop to final file %.2f s < 2 s %s\n",
        cpu, ((cpu <= 0.8) ? "met" : "MISSED"), each, ((each <= 0.8) ? "met" : "MISSED"),
        memory, ((memory <= 1) ? "met" : "MISSED"),
        frames, ((frames >= 99) ? "met" : "MISSED"), ot, ((ot < 2) ? "met" : "MISSED") }'
echo "load average (1 min) during the recorder's runs:$ours_loads, during ffmpeg's:$theirs_loads; $(nproc) cores"
