#!/usr/bin/env bash
# How far a recording's sound slides away from its pictures as it runs, through the recorder
# program, beside the ffmpeg program's x11grab and pulse recording of the same scene at the same
# time. Every 5 s a beep plays on the default output (system audio, the null sink's monitor) while
# a window on the display flashes white; 2.5 s later a beep sounds in the microphone while the
# window flashes grey. The microphone is a module-pipe-source whose clock runs a set amount fast or
# slow: a writer paced on the monotonic clock feeds it 48,000 frames a second plus or minus that
# many parts a million, and puts each beep at the frame that falls at its instant, as a sound card
# with that clock error would hear it. One run for each error (default +500 and -500 ppm).
#
# In each final file the flashes are found again (the first bright frame of the window) and the
# beeps (the first loud sample near each flash), and for system audio and the microphone apart the
# beep-minus-flash offset is fitted against the recording's time (the median of the slopes between
# every two events, robust against a flash that lands a frame late): printed are the offset at the
# start (median of the first three events), at the end, and its slope in ms an hour. Goal: a slope
# within +-10 ms an hour for both sources whatever the microphone's clock does. Beside it, the
# beeps alone against their schedule: the slope of the sound against the monotonic clock, to the
# sample. The flashes are seen only at the frame rate (33 ms), so short runs give the slope to a
# few ms an hour: the longer the run, the finer the figure, and the first minute holds the
# recorder's learning of each clock. The system beeps are a track played into the default output
# through the sound server's simple client library, kept half a second or more ahead of what the
# output plays: the output plays it on its own clock (a null sink's, on the system's timer), and
# each beep lies at the track's frame that the stream's reported latency puts at its instant, as
# measured once when the track begins to play. So the beeps keep to their schedule however late a
# write comes, as for a program that plays a sound; what the measurement of that latency is off
# by (some ms) is in the system audio's offset, the same for both programs: compare its start
# with ffmpeg's.
#
# The scene must keep time on a busy machine: a flash drawn late, or a track whose buffer runs
# dry, puts an event late, and a run whose load grows then shows a slide that no recorder made.
# Where the system allows it (root, or an rtprio limit), the writer and player, the window helper,
# the X server and the monitor's reader run at the real-time priority the sound server's own
# threads have. The
# monitor's reader hears the beeps as the output delivers them: printed also is the slope of each
# program's system beeps against those.
#
#   bench/av-sync-drift.sh [build-dir] [minutes] [ppm...]
#
# Uses an X server of its own (BENCH_DISPLAY names a running 1920x1080 display to use instead)
# and the sound server that scripts/services.sh starts; it loads the pipe source there, makes it
# the default source for the runs, and restores the default when done. Needs python3, parec and
# libpulse-simple.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
minutes=${2:-15}
shift $(($# > 2 ? 2 : $#))
skews=("$@")
((${#skews[@]})) || skews=(500 -500)
source "$root/bench/screen-scene.sh"
realtime=(chrt --rr 5)
if ! "${realtime[@]}" true 2>/dev/null; then
    echo "the scene runs at normal priority here (chrt --rr 5 is refused): under load its beeps may slide" >&2
    realtime=()
fi

bench_display wexi-av-drift
# The flashes too are drawn when they are due: the X server of the benchmark's own at the same
# priority (a display named by BENCH_DISPLAY is left as it is).
[[ -n ${BENCH_DISPLAY:-} || ${#realtime[@]} -eq 0 ]] || chrt --rr -p 5 "$xvfb" >/dev/null
default_source=$(pactl info | sed -n 's/^Default Source: //p')
modules=()
restore() {
    for ((index = ${#modules[@]} - 1; index >= 0; index--)); do
        pactl unload-module "${modules[index]}" 2>/dev/null || true
    done
    [[ -z $default_source ]] || pactl set-default-source "$default_source" 2>/dev/null || true
    bench_cleanup
}
trap restore EXIT
export WEXI_SESSION_ROOT=$work/sessions
mkdir -p "$WEXI_SESSION_ROOT"
sink=$(pactl info | sed -n 's/^Default Sink: //p')
monitor=$sink.monitor

# The scene: a black backdrop and the window that flashes, made by the X helper; the driver below
# sends it the flashes.
mkfifo "$work/scene.in" "$work/scene.out"
"${realtime[@]}" "$helper" <"$work/scene.in" >"$work/scene.out" &
pids+=("$!")
exec {scene_in}>"$work/scene.in" {scene_out}<"$work/scene.out"
read -r -u "$scene_out" _ # ready
echo "create 0 0 1920 1080 000000 0 1 Bench Backdrop" >&"$scene_in"
read -r -u "$scene_out" _ _
echo "create 100 100 200 200 000000 0 1 Bench Flash" >&"$scene_in"
read -r -u "$scene_out" _ flash
cat <&"$scene_out" >/dev/null &
pids+=("$!")

# Paces the skewed microphone into its pipe on the monotonic clock, keeps the system beeps' track
# ahead of the output, and flashes the window at each beep's instant.
cat >"$work/driver.py" <<'EOF'
import ctypes, math, os, statistics, sys, threading, time
pipe, ppm, flash, scene, sink = sys.argv[1], float(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
rate = 48000
mic_rate = rate * (1 + ppm * 1e-6)
scene_out = open(scene, "w", buffering=1)
# A source that nobody records may stop reading its pipe: what does not fit is left out rather
# than holding up the beeps and flashes.
mic = os.open(pipe, os.O_WRONLY | os.O_NONBLOCK)
def send(descriptor, data):
    try:
        os.write(descriptor, data)
    except BlockingIOError:
        pass
beep = [int(16000 * math.cos(2 * math.pi * 1000 * n / rate)) for n in range(int(0.06 * rate))]
def frames(first, count, beeps):
    block = bytearray(2 * count)
    for at in beeps:
        for n in range(max(first, at), min(first + count, at + len(beep))):
            block[2 * (n - first):2 * (n - first) + 2] = beep[n - at].to_bytes(2, "little", signed=True)
    return bytes(block)
start = time.monotonic()
first_event = 4.0

# The output's player: a playback stream of the simple client library, s16le mono at 48 kHz,
# asking for two seconds of buffer (the server grants what it will) and written 100 ms at a time.
class Spec(ctypes.Structure):
    _fields_ = [("format", ctypes.c_int), ("rate", ctypes.c_uint32), ("channels", ctypes.c_uint8)]
class Attr(ctypes.Structure):
    _fields_ = [(name, ctypes.c_uint32) for name in ("maxlength", "tlength", "prebuf", "minreq", "fragsize")]
simple = ctypes.CDLL("libpulse-simple.so.0")
simple.pa_simple_new.restype = ctypes.c_void_p
simple.pa_simple_new.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p,
                                 ctypes.POINTER(Spec), ctypes.c_void_p, ctypes.POINTER(Attr), ctypes.POINTER(ctypes.c_int)]
simple.pa_simple_write.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t, ctypes.POINTER(ctypes.c_int)]
simple.pa_simple_get_latency.restype = ctypes.c_uint64
simple.pa_simple_get_latency.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int)]
error = ctypes.c_int(0)
block = rate // 10
player = simple.pa_simple_new(None, b"wexi-bench-beeps", 1, sink.encode(), b"beeps", ctypes.byref(Spec(3, rate, 1)),
                              None, ctypes.byref(Attr(0xFFFFFFFF, 2 * rate, 0xFFFFFFFF, block * 2, 0xFFFFFFFF)),
                              ctypes.byref(error))
if not player:
    sys.exit("the output's player could not connect (error %d)" % error.value)
written = 0
def write(data):
    global written
    if simple.pa_simple_write(player, data, len(data), ctypes.byref(error)) != 0:
        print("the output's player failed (error %d)" % error.value, file=sys.stderr)
        os._exit(1)
    written += len(data) // 2

# The system beeps: a second and a half of silence starts the stream playing and fills its buffer;
# then, over the next second of writes (each returns once the output has taken a block), the
# frame the output plays at each moment is the frames written less the stream's latency, and the
# median of those gives the monotonic time of the track's first frame. Each beep then lies at the
# frame that time puts at its instant.
def play_system_beeps():
    while written < int(1.5 * rate):
        write(bytes(2 * block))
    origins = []
    while written < int(2.5 * rate):
        write(bytes(2 * block))
        now = time.monotonic()
        latency = simple.pa_simple_get_latency(player, ctypes.byref(error))
        origins.append(now - (written - latency * rate / 1e6) / rate)
    origin = statistics.median(origins)
    while True:
        near = int((origin + written / rate - start - first_event) // 5.0)
        beeps = [int((start + first_event + 5.0 * k - origin) * rate) for k in (near, near + 1) if k >= 0]
        write(frames(written, block, beeps))
threading.Thread(target=play_system_beeps, daemon=True).start()
mic_fed = 0
flashes = []  # (when, colour) to send
events = 0
while True:
    now = time.monotonic() - start
    # Events every 2.5 s from first_event on: even ones system audio, odd ones the microphone.
    while first_event + 2.5 * events <= now + 0.5:
        at = first_event + 2.5 * events
        flashes.append((at, "FFFFFF" if events % 2 == 0 else "808080"))
        flashes.append((at + 0.15, "000000"))
        events += 1
    while flashes and flashes[0][0] <= now:
        scene_out.write("fill %s %s\n" % (flash, flashes.pop(0)[1]))
    events_at = [first_event + 2.5 * k for k in range(max(0, events - 4), events)]
    mic_due = int(now * mic_rate)
    if mic_due > mic_fed:
        beeps = [int(t * mic_rate) for k, t in zip(range(max(0, events - 4), events), events_at) if k % 2 == 1]
        send(mic, frames(mic_fed, mic_due - mic_fed, beeps))
        mic_fed = mic_due
    time.sleep(0.005)
EOF

# Finds the flashes and beeps of a final file and prints, for system audio and the microphone,
# the offset at the start and its slope.
cat >"$work/analyse.py" <<'EOF'
import statistics, subprocess, sys
path, name = sys.argv[1], sys.argv[2]
# The monitor's line, when there is one: its last figure is the slope of the beeps as the output
# sounded them against their schedule.
heard = float(sys.argv[3].split()[-2]) if len(sys.argv) > 3 and sys.argv[3].endswith("ms/hour") else None
def probe(*args):
    return subprocess.run(["ffprobe", "-v", "error", *args], check=True, capture_output=True, text=True).stdout
levels = []
for line in probe("-f", "lavfi", "-i", "movie=%s,crop=100:100:150:150,signalstats" % path,
                  "-show_entries", "frame=pts_time:frame_tags=lavfi.signalstats.YAVG", "-of", "csv=p=0").split():
    t, y = line.split(",")[:2]
    levels.append((float(t), float(y)))
flashes = []
for (t0, y0), (t1, y1) in zip(levels, levels[1:]):
    if y0 < 40 and y1 > 80:
        flashes.append((t1, "system" if y1 > 180 else "microphone"))
audio_start = float(probe("-select_streams", "a:0", "-show_entries", "stream=start_time", "-of", "csv=p=0", path).strip() or 0)
pcm = subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-i", path, "-map", "0:a:0", "-ac", "1", "-ar", "48000",
                      "-f", "s16le", "-"], check=True, capture_output=True).stdout
samples = memoryview(pcm).cast("h")
# The first beep of each kind is looked for within 1.2 s of its flash (the other kind's beeps lie
# 2.5 s away), each later one within 0.3 s of where the last one lay against its flash: a program
# whose sound stands far off its pictures, or slides away from them, is followed. A search that
# begins inside a beep has not found its start and is left out.
offsets = {"system": [], "microphone": []}
for t, kind in flashes:
    centre, reach = (t + offsets[kind][-1][1] / 1000, 0.3) if offsets[kind] else (t, 1.2)
    first = max(0, int((centre - reach - audio_start) * 48000))
    last = min(len(samples), int((centre + reach - audio_start) * 48000))
    for n in range(first, last):
        if abs(samples[n]) > 4000:
            if n > first:
                offsets[kind].append((t, (audio_start + n / 48000 - t) * 1000, audio_start + n / 48000))
            break
for kind in ("system", "microphone"):
    points = offsets[kind]
    if len(points) < 4:
        print("%-8s %-10s  too few events found (%d)" % (name, kind, len(points)))
        continue
    slopes = [(b[1] - a[1]) / (b[0] - a[0]) for i, a in enumerate(points) for b in points[i + 1:] if b[0] > a[0]]
    slope = statistics.median(slopes) * 3600
    # The beeps alone against their schedule (one every 5 s of the monotonic clock), to the
    # sample: how the sound's length follows that clock, free of the frames' 33 ms steps.
    xs = [p[2] for p in points]
    ys = [(p[2] - points[0][2] - 5 * round((p[2] - points[0][2]) / 5)) * 1000 for p in points]
    mx, my = sum(xs) / len(xs), sum(ys) / len(ys)
    sound = sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sum((x - mx) ** 2 for x in xs) * 3600
    start = statistics.median(p[1] for p in points[:3])
    end = statistics.median(p[1] for p in points[-3:])
    against = ""
    if kind == "system" and heard is not None:
        against = ", against the output's own sound %+7.1f ms/hour" % (sound - heard)
    print("%-8s %-10s  %3d events  offset at start %+7.1f ms, at end %+7.1f ms   slope %+7.1f ms/hour  %-6s  (beeps against their schedule %+7.1f ms/hour%s)"
          % (name, kind, len(points), start, end, slope, "met" if abs(slope) <= 10 else "MISSED", sound, against))
EOF

# The system audio as a program reading the output's monitor gets it, each read stamped on the
# monotonic clock: where the beeps really sound, free of any program's handling of the clock.
cat >"$work/monitor-log.py" <<'EOF'
import os, sys, time
raw, log = open(sys.argv[1], "wb"), open(sys.argv[2], "w")
frames = 0
while True:
    data = os.read(0, 65536)
    if not data:
        break
    now = time.monotonic()
    raw.write(data)
    frames += len(data) // 2
    log.write("%d %.6f\n" % (frames, now))
EOF

# Prints the output's own clock against the monotonic clock and the slope of the system beeps in
# the monitor, placed on the monotonic clock by the reads: each read's (end frame, time) gives
# the time of its first frame at the latest, so the earliest such origin in each 20 s is taken
# as the line from frames to time (a read that came late only lies above it).
cat >"$work/analyse-monitor.py" <<'EOF'
import array, bisect, sys
raw, log = sys.argv[1], sys.argv[2]
rows = [tuple(map(float, line.split())) for line in open(log)]
t0 = rows[0][1]
windows = {}
for frames, t in rows:
    origin = t - frames / 48000
    k = int((t - t0) // 20)
    if k not in windows or origin < windows[k][1]:
        windows[k] = (t, origin)
line = sorted(windows.values())[1:-1]
xs = [p[0] for p in line]
def origin_at(t):
    i = min(max(bisect.bisect(xs, t), 1), len(line) - 1)
    (xa, ya), (xb, yb) = line[i - 1], line[i]
    return ya + (yb - ya) * (t - xa) / (xb - xa)
mx = sum(p[0] for p in line) / len(line)
my = sum(p[1] for p in line) / len(line)
drift = sum((p[0] - mx) * (p[1] - my) for p in line) / sum((p[0] - mx) ** 2 for p in line)
samples = array.array("h")
with open(raw, "rb") as f:
    data = f.read()
samples.frombytes(data[:len(data) // 2 * 2])
onsets, n = [], 0
while n < len(samples):
    if abs(samples[n]) > 4000:
        onsets.append(n / 48000)
        n += 48000
    else:
        n += 1
times = []
for x in onsets:
    t = x + line[0][1]
    for _ in range(3):
        t = x + origin_at(t)
    if xs[0] <= t <= xs[-1]:
        times.append(t)
first = times[0]
ys = [(t - first - 5 * round((t - first) / 5)) * 1000 for t in times]
mx, my = sum(times) / len(times), sum(ys) / len(ys)
slope = sum((x - mx) * (y - my) for x, y in zip(times, ys)) / sum((x - mx) ** 2 for x in times) * 3600
print("monitor  system      %3d beeps   the output's clock %+6.0f ppm against the monotonic clock; beeps against their schedule %+7.1f ms/hour"
      % (len(times), -drift * 1e6, slope))
EOF

for ppm in "${skews[@]}"; do
    echo "run: microphone clock ${ppm} ppm, ${minutes} min (load $(load))" >&2
    rm -f "$work/mic.fifo"
    modules=("$(pactl load-module module-pipe-source source_name=wexi_bench_skewed \
        file="$work/mic.fifo" format=s16le rate=48000 channels=1)")
    pactl set-default-source wexi_bench_skewed
    "${realtime[@]}" python3 "$work/driver.py" "$work/mic.fifo" "$ppm" "$flash" "$work/scene.in" "$sink" &
    driver=$!
    pids+=("$driver")
    "${realtime[@]}" parec --raw --format=s16le --rate=48000 --channels=1 --latency-msec=20 \
        --device="$monitor" --client-name=wexi-bench-monitor |
        "${realtime[@]}" python3 "$work/monitor-log.py" "$work/monitor.raw" "$work/monitor.log" &
    listener=$!
    pids+=("$listener")
    sleep 1
    bench_recording_start on
    ffmpeg -v error -y -f x11grab -framerate 30 -video_size 1920x1080 -i "$display" \
        -thread_queue_size 512 -f pulse -i "$monitor" -thread_queue_size 512 -f pulse -i wexi_bench_skewed \
        -filter_complex "[1:a][2:a]amix=inputs=2:normalize=0[a]" -map 0:v -map "[a]" \
        -c:v libx264 -preset veryfast -pix_fmt yuv420p -bf 0 -g 60 -c:a aac -b:a 128k \
        "$work/ffmpeg.mp4" </dev/null &
    peer=$!
    sleep $((minutes * 60))
    kill -INT "$peer"
    wait "$peer" || true
    bench_recording_stop
    ours=$(sed -n 's/.*"outputPath":"\([^"]*\)".*/\1/p' <<<"$line" | sed 's|\\/|/|g')
    kill "$driver" 2>/dev/null || true
    wait "$driver" 2>/dev/null || true
    pkill -f "client-name=wexi-bench-monitor" 2>/dev/null || true
    wait "$listener" 2>/dev/null || true
    for ((index = ${#modules[@]} - 1; index >= 0; index--)); do
        pactl unload-module "${modules[index]}" 2>/dev/null || true
    done
    modules=()
    echo "microphone clock ${ppm} ppm, ${minutes} min, load at the end $(load):"
    heard=$(python3 "$work/analyse-monitor.py" "$work/monitor.raw" "$work/monitor.log") ||
        heard="monitor  system      the output's monitor could not be read"
    python3 "$work/analyse.py" "$ours" recorder "$heard"
    python3 "$work/analyse.py" "$work/ffmpeg.mp4" ffmpeg "$heard"
    echo "$heard"
    rm -rf "${WEXI_SESSION_ROOT:?}"/* "$work/ffmpeg.mp4" "$work/monitor.raw" "$work/monitor.log"
done
echo "$(nproc) cores"
