# Sourced by the scripts that need an X display and a PulseAudio server.
#
# wexi_start_services: the tests' servers. Always an Xvfb (1920x1080x24) and a PulseAudio daemon
# (a null sink, a 440 Hz sine source and a silent source) of the run's own, on a display number
# no other server holds and on a socket in a fresh folder, whatever DISPLAY, PULSE_SERVER and
# XDG_RUNTIME_DIR said: the desktop of whoever runs the tests is never drawn on, recorded or
# reconfigured. They are exported in DISPLAY, PULSE_SERVER and a private XDG_RUNTIME_DIR, and in
# WEXI_TEST_DISPLAY and WEXI_TEST_PULSE_SERVER, which are the only servers the test binaries use
# (Tests/Support/TestServers.hpp). A script started by one that has them already (scripts/tsan
# from scripts/test) goes on with those.
#
# wexi_use_or_start_services: the demo's. The session's own display and sound server when they
# answer, and one of its own in place of each that does not; its own sound server's default
# source is a microphone that hears a 440 Hz tone.
#
# Either stops at exit what it started, and only that.

wexi_started_pids=()
wexi_services_folder=""

wexi_stop_services() {
    local pid
    for pid in "${wexi_started_pids[@]}"; do
        kill "$pid" >/dev/null 2>&1 || true
    done
    for pid in "${wexi_started_pids[@]}"; do
        wait "$pid" >/dev/null 2>&1 || true
    done
    wexi_started_pids=()
    if [ -n "$wexi_services_folder" ]; then
        rm -rf "$wexi_services_folder"
        wexi_services_folder=""
    fi
}

wexi_services_fail() {
    echo "services: $1" >&2
    [ -f "${2:-}" ] && sed 's/^/    /' "$2" >&2
    exit 1
}

# The folder that holds what the servers started here keep: their sockets, logs and homes.
wexi_services_folder() {
    if [ -z "$wexi_services_folder" ]; then
        wexi_services_folder=$(mktemp -d "${TMPDIR:-/tmp}/wexi-services-XXXXXX")
        chmod 700 "$wexi_services_folder"
    fi
}

# Starts an Xvfb, with any further arguments given, and exports its display in DISPLAY; returns
# once it accepts connections.
wexi_start_x_server() {
    wexi_services_folder
    local number="$wexi_services_folder/display" log="$wexi_services_folder/xvfb.log"
    # -displayfd: Xvfb takes the first display number that no other server holds (its lock file
    # makes that safe against servers starting beside it) and writes it once it accepts
    # connections. -noreset: without it Xvfb resets whenever its last client leaves, and a
    # connection made during the reset waits half a second or is dropped.
    Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset "$@" 3>"$number" >"$log" 2>&1 &
    wexi_started_pids+=($!)
    for _ in $(seq 1 200); do
        [ "$(wc -l <"$number")" -ge 1 ] && break
        kill -0 "${wexi_started_pids[-1]}" 2>/dev/null || wexi_services_fail "Xvfb ended" "$log"
        sleep 0.1
    done
    [ "$(wc -l <"$number")" -ge 1 ] || wexi_services_fail "Xvfb took no display" "$log"
    export DISPLAY=":$(cat "$number")"
}

# Starts a PulseAudio daemon with the given modules besides its socket, and exports the socket
# in PULSE_SERVER and its runtime folder in XDG_RUNTIME_DIR; returns once it answers.
wexi_start_sound_server() {
    wexi_services_folder
    local runtime="$wexi_services_folder/runtime" home="$wexi_services_folder/home"
    local log="$wexi_services_folder/pulseaudio.log" arguments=() module
    mkdir -p -m 700 "$runtime/pulse" "$home"
    for module in "$@"; do
        arguments+=(-L "$module")
    done
    # A home of its own: the daemon reads and writes no configuration, cookie or device state of
    # the user's. Without a cookie to share, the socket takes any client that can open it, and
    # only this user can (the folder is 0700).
    HOME="$home" XDG_RUNTIME_DIR="$runtime" \
        pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --log-target=stderr \
        -L "module-native-protocol-unix socket=$runtime/pulse/native auth-anonymous=1" \
        "${arguments[@]}" >"$log" 2>&1 &
    wexi_started_pids+=($!)
    export PULSE_SERVER="unix:$runtime/pulse/native" XDG_RUNTIME_DIR="$runtime"
    # The session's choice of devices names devices this server does not have.
    unset PULSE_SINK PULSE_SOURCE
    for _ in $(seq 1 200); do
        pactl info >/dev/null 2>&1 && return 0
        kill -0 "${wexi_started_pids[-1]}" 2>/dev/null ||
            wexi_services_fail "PulseAudio ended" "$log"
        sleep 0.1
    done
    wexi_services_fail "PulseAudio does not answer on $PULSE_SERVER" "$log"
}

# Returns once a source delivers what is played now, or after 10 seconds. A null sink renders as
# far ahead as its streams let it, 2 seconds with none, and its monitor hears a stream started
# meanwhile only when it renders next: a recording begun before then would start silent. A stream
# played in short blocks (pacat --latency-msec) keeps it rendering in short blocks from then on.
wexi_wait_until_rendered() {
    timeout 10 parec --latency-msec=50 --device="$1" --client-name=wexi-wait 2>/dev/null |
        head -c 1 >/dev/null || true
}

wexi_start_services() {
    trap wexi_stop_services EXIT
    if [ -n "${WEXI_TEST_DISPLAY:-}" ] && [ -n "${WEXI_TEST_PULSE_SERVER:-}" ] &&
        DISPLAY="$WEXI_TEST_DISPLAY" xdpyinfo >/dev/null 2>&1 &&
        pactl -s "$WEXI_TEST_PULSE_SERVER" info >/dev/null 2>&1; then
        export DISPLAY="$WEXI_TEST_DISPLAY" PULSE_SERVER="$WEXI_TEST_PULSE_SERVER"
        unset PULSE_SINK PULSE_SOURCE
        return 0
    fi
    wexi_start_x_server
    wexi_start_sound_server \
        "module-null-sink sink_name=wexi_null" \
        "module-sine-source source_name=wexi_sine frequency=440" \
        "module-null-source source_name=wexi_silent"
    export WEXI_TEST_DISPLAY="$DISPLAY" WEXI_TEST_PULSE_SERVER="$PULSE_SERVER"
}

wexi_use_or_start_services() {
    trap wexi_stop_services EXIT
    if [ -z "${DISPLAY:-}" ] || ! xdpyinfo >/dev/null 2>&1; then
        wexi_start_x_server
    fi
    # Asked with a client configuration that starts no daemon when none answers: libpulse would
    # otherwise start one with the user's configuration, which is not the session's server.
    wexi_services_folder
    printf 'autospawn = no\n' >"$wexi_services_folder/client.conf"
    if ! PULSE_CLIENTCONFIG="$wexi_services_folder/client.conf" pactl info >/dev/null 2>&1; then
        # The microphone is a source of its own that records a sink which a 440 Hz tone plays
        # into in short blocks, so that a recording hears the tone to its last moment: the sine
        # source delivers in 2-second blocks whatever its readers ask for, and its last block
        # would come after the stop.
        local microphone="module-remap-source source_name=wexi_microphone"
        microphone+=" master=wexi_microphone_line.monitor"
        microphone+=" source_properties=device.description=Microphone"
        wexi_start_sound_server \
            "module-null-sink sink_name=wexi_null" \
            "module-null-sink sink_name=wexi_microphone_line" \
            "$microphone"
        pactl set-default-sink wexi_null
        pactl set-default-source wexi_microphone
        ffmpeg -v error -nostdin -f lavfi -i "sine=frequency=440" -f s16le -ar 48000 -ac 1 - \
            2>/dev/null |
            pacat --latency-msec=50 --device=wexi_microphone_line --format=s16le --rate=48000 \
                --channels=1 --client-name=wexi-microphone 2>/dev/null &
        wexi_started_pids+=($!)
        wexi_wait_until_rendered wexi_microphone
    fi
}
