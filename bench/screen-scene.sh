# Sourced by the screen recording benchmarks, with `root` (the checkout) and `build` set.
# bench_display does the first part of bench_screen_scene, up to the X server, for a benchmark
# that makes a scene of its own. bench_screen_scene builds the recorder program and the X window helper when they are missing
# (in `recorder` and `helper`), starts the sound server of scripts/services.sh, makes a scratch
# folder `work` and the array `pids` (both cleared at the exit), and starts an X server of the
# benchmark's own at 1920x1080 on the first free display number from 150 (in `display` and
# DISPLAY, its process in `xvfb`; BENCH_DISPLAY names a running 1920x1080 display to use
# instead), a screen that changes all the time (a full-screen window
# repainted and a second one moved 30 times a second; the helper's answers, two for each change,
# go to $work/scene.answers) and a 1 kHz tone on the default output, whose monitor source it names
# in `monitor`. Also gives the timing helpers now, load and cpu_of, the recorder's protocol
# (command, and until_line reading from the descriptor in `from`), and ffmpeg_recording_args: the
# ffmpeg program's arguments for the same recording (x11grab and pulse, libx264 at the recorder's
# bit rate and preset, no B-frames, a key frame every 60 frames, AAC), the output file to follow.
# bench_recording_start and bench_recording_stop drive one recording through the recorder program.

source "$root/scripts/services.sh"

bench_cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    rm -rf "$work"
    wexi_stop_services
}

# The recorder, the helper, the services, `work`, `pids` and the display, without a scene.
bench_display() { # name of the scratch folder
    recorder=$build/Sources/WexiRecorderMac/wexi-recorder-macos
    helper=$build/Tests/Support/x11-window-helper
    if [[ ! -x $recorder || ! -x $helper ]]; then
        cmake --build "$build" -j3 --target wexi-recorder-macos x11-window-helper >/dev/null
    fi
    wexi_start_services
    work=$(mktemp -d "${TMPDIR:-/tmp}/$1-XXXXXX")
    pids=()
    trap bench_cleanup EXIT

    if [[ -n ${BENCH_DISPLAY:-} ]]; then
        display=$BENCH_DISPLAY
        xvfb=$(tr -dc 0-9 <"/tmp/.X${display#:}-lock")
    else
        local number=150
        while [[ -e /tmp/.X11-unix/X$number || -e /tmp/.X$number-lock ]]; do number=$((number + 1)); done
        display=:$number
        Xvfb "$display" -screen 0 1920x1080x24 -nolisten tcp -noreset >/dev/null 2>&1 &
        xvfb=$!
        pids+=("$xvfb")
        for _ in $(seq 1 100); do DISPLAY=$display xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
    fi
    export DISPLAY=$display
}

bench_screen_scene() {
    bench_display wexi-screen-bench
    mkfifo "$work/scene.in" "$work/scene.out"
    "$helper" <"$work/scene.in" >"$work/scene.out" &
    pids+=("$!")
    exec {scene_in}>"$work/scene.in" {scene_out}<"$work/scene.out"
    local backdrop mover
    read -r -u "$scene_out" _ # ready
    echo "create 0 0 1920 1080 202020 0 1 Bench Backdrop" >&"$scene_in"
    read -r -u "$scene_out" _ backdrop
    echo "create 0 0 480 360 FFFFFF 0 1 Bench Mover" >&"$scene_in"
    read -r -u "$scene_out" _ mover
    (
        step=0
        while :; do
            printf 'fill %s %02X%02X%02X\nmove %s %d %d\n' "$backdrop" $((step * 7 % 256)) \
                $((step * 3 % 256)) $((255 - step % 256)) "$mover" $((step * 16 % 1440)) \
                $((step * 9 % 720))
            step=$((step + 1))
            sleep 0.033
        done >&"$scene_in"
    ) &
    pids+=("$!")
    # Read so that the helper never blocks on a full pipe.
    cat <&"$scene_out" >"$work/scene.answers" &
    pids+=("$!")

    ffmpeg -v error -nostdin -re -f lavfi -i sine=frequency=1000 -f s16le -ar 48000 -ac 2 - 2>/dev/null |
        pacat --format=s16le --rate=48000 --channels=2 --client-name=wexi-bench 2>/dev/null &
    pids+=("$!")
    monitor="$(pactl info | sed -n 's/^Default Sink: //p').monitor"
    ffmpeg_recording_args
}

now() { date +%s.%N; }
load() { cut -d' ' -f1 /proc/loadavg; }
cpu_of() { # user + system seconds of a running process
    awk '{ sub(/.*\) /, ""); print ($12 + $13) / '"$(getconf CLK_TCK)"' }' "/proc/$1/stat"
}

command() {
    printf '{"kind":"command","protocolVersion":2,"requestId":"%s","command":"%s"%s}\n' "$1" "$2" "${3:-}"
}
until_line() {
    while read -r -u "$from" line; do
        case "$line" in *"$1"*) return 0 ;; esac
    done
    echo "bench: the recorder ended early" >&2
    exit 1
}

# Starts the recorder program (WEXI_AUDIO_PREMIX=$1: on or off) and a recording of the display
# with system audio and the microphone. Sets RECORDER and RECORDER_PID (the program), to and from
# (its input and output), session (the recording's) and started (when it answered).
bench_recording_start() { # premix(on|off)
    local source_id
    coproc RECORDER { WEXI_AUDIO_PREMIX=$1 exec "$recorder" --stdio; }
    exec {to}>&"${RECORDER[1]}" {from}<&"${RECORDER[0]}"
    until_line '"kind":"hello"'
    command b1 sources.list ',"sourceType":"display"' >&"$to"
    until_line '"requestId":"b1"'
    source_id=$(grep -o '"sourceId":"[^"]*"' <<<"$line" | head -1 | cut -d'"' -f4)
    command b2 recording.start ",\"config\":{\"target\":{\"type\":\"display\",\"sourceId\":\"$source_id\"},\"includeMicrophone\":true,\"includeSystemAudio\":true}" >&"$to"
    until_line '"requestId":"b2"'
    started=$(now)
    session=$(sed -n 's/.*"sessionId":"\([^"]*\)".*/\1/p' <<<"$line")
    [[ -n $session ]] || { echo "bench: the recording did not start: $line" >&2; exit 1; }
}

# Stops the recording, waits for its completion and shuts the program down. Sets stopped (just
# before the stop) and completed (when the completion came).
bench_recording_stop() {
    stopped=$(now)
    command b3 recording.stop ",\"sessionId\":\"$session\"" >&"$to"
    until_line '"event":"recording.completed"'
    completed=$(now)
    command b4 application.shutdown >&"$to"
    exec {to}>&-
    wait "$RECORDER_PID" || true
    exec {from}<&-
}

bench_fps=30
bench_bitrate=8000000 # the recorder's bit rate at 1920x1080 and 30 frames a second
ffmpeg_recording_args() {
    ffmpeg_recording_args=(-v error -y
        -f x11grab -framerate $bench_fps -video_size 1920x1080 -i "$display"
        -thread_queue_size 512 -f pulse -i "$monitor"
        -thread_queue_size 512 -f pulse -i default
        -filter_complex "[1:a][2:a]amix=inputs=2:normalize=0[a]" -map 0:v -map "[a]"
        -fps_mode:v passthrough
        -c:v libx264 -preset veryfast -profile:v high -pix_fmt yuv420p -b:v $bench_bitrate
        -maxrate $bench_bitrate -bufsize $((bench_bitrate * 2)) -bf 0 -g 60
        -c:a aac -b:a 128k)
}
