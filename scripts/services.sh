# Sourced by scripts that need an X display and a PulseAudio server. Starts Xvfb on :99
# (1920x1080x24) and a PulseAudio daemon (a null sink, a 440 Hz sine source and a silent source)
# when none is reachable, and stops at exit only what it started.

wexi_started_pids=()

wexi_stop_services() {
    if [ -n "${wexi_started_pulse:-}" ]; then
        pulseaudio --kill >/dev/null 2>&1 || true
    fi
    for pid in "${wexi_started_pids[@]}"; do
        kill "$pid" >/dev/null 2>&1 || true
    done
}

wexi_start_services() {
    trap wexi_stop_services EXIT

    if [ -z "${DISPLAY:-}" ] || ! xdpyinfo >/dev/null 2>&1; then
        export DISPLAY=:99
        if ! xdpyinfo >/dev/null 2>&1; then
            # -noreset: without it Xvfb resets whenever its last client leaves, and a connection
            # made during the reset waits half a second or is dropped.
            Xvfb :99 -screen 0 1920x1080x24 -nolisten tcp -noreset >/dev/null 2>&1 &
            wexi_started_pids+=($!)
            for _ in $(seq 1 100); do
                xdpyinfo >/dev/null 2>&1 && break
                sleep 0.1
            done
        fi
    fi

    export XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-/tmp/wexi-runtime-$(id -u)}"
    mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
    if ! pactl info >/dev/null 2>&1; then
        pulseaudio -n --daemonize=yes --exit-idle-time=-1 --disallow-exit --log-target=syslog \
            -L module-native-protocol-unix \
            -L "module-null-sink sink_name=wexi_null" \
            -L "module-sine-source source_name=wexi_sine frequency=440" \
            -L "module-null-source source_name=wexi_silent" >/dev/null 2>&1 || true
        wexi_started_pulse=1
        for _ in $(seq 1 100); do
            pactl info >/dev/null 2>&1 && break
            sleep 0.1
        done
    fi
}
