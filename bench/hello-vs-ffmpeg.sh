#!/usr/bin/env bash
# How long a host waits for the recorder's first line: from exec of `wexi-recorder-macos --stdio`
# to its hello on standard output, beside a C program that prints one line (the least any
# program costs to start) and `ffmpeg -version` (a program that links FFmpeg's libraries; timed
# to its first line too). Each round runs the three in turn, so that a machine whose load swings
# weighs on all three alike; the figures are the medians of the rounds, in milliseconds, with
# the goal for the recorder (at most 20 ms) met or missed and the machine's load before and after.
#
#   bench/hello-vs-ffmpeg.sh [build-dir] [rounds]
#
# Needs no X server or sound server: the recorder writes its hello before it looks for either.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
rounds=${2:-30}
goal_ms=20
recorder=$build/Sources/WexiRecorderMac/wexi-recorder-macos
if [[ ! -x $recorder ]]; then
    cmake --build "$build" --target wexi-recorder-macos >/dev/null
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/wexi-hello-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

# The timer: starts the command with its standard input on a pipe held open, reads its standard
# output until the first line feed and prints the time since just before the fork, in
# milliseconds; then closes the input (the recorder ends its session on that) and waits for the
# command to exit, so that no run overlaps the next.
cat >"$work/first-line.c" <<'C'
#include <stdio.h>
#include <time.h>
#include <unistd.h>
#include <sys/wait.h>

static double now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

int main(int argc, char** argv) {
    int in[2], out[2];
    if (argc < 2 || pipe(in) != 0 || pipe(out) != 0) return 2;
    const double start = now_ms();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        close(in[0]); close(in[1]); close(out[0]); close(out[1]);
        execvp(argv[1], argv + 1);
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    char c;
    int line = 0;
    while (read(out[0], &c, 1) == 1) {
        if (c == '\n') { line = 1; break; }
    }
    const double elapsed = now_ms() - start;
    close(in[1]);
    char rest[4096];
    while (read(out[0], rest, sizeof rest) > 0) {}
    int status;
    waitpid(pid, &status, 0);
    if (!line) {
        fprintf(stderr, "%s wrote no line\n", argv[1]);
        return 1;
    }
    printf("%.2f\n", elapsed);
    return 0;
}
C
printf '#include <stdio.h>\nint main(void) { puts("hello"); return 0; }\n' >"$work/one-line.c"
cc -O2 -o "$work/first-line" "$work/first-line.c"
cc -O2 -o "$work/one-line" "$work/one-line.c"

export WEXI_SESSION_ROOT=$work/sessions
load() { cut -d' ' -f1-3 /proc/loadavg; }
load_before=$(load)
: >"$work/recorder" && : >"$work/trivial" && : >"$work/ffmpeg"
for ((round = 0; round < rounds; round++)); do
    "$work/first-line" "$recorder" --stdio >>"$work/recorder"
    "$work/first-line" "$work/one-line" >>"$work/trivial"
    "$work/first-line" ffmpeg -version >>"$work/ffmpeg"
done
load_after=$(load)

median() { sort -g "$1" | awk '{ v[NR] = $1 } END { printf "%.1f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
recorder_ms=$(median "$work/recorder")
trivial_ms=$(median "$work/trivial")
ffmpeg_ms=$(median "$work/ffmpeg")
printf 'exec -> first line, median of %d rounds (ms)\n' "$rounds"
printf '  wexi-recorder-macos --stdio (hello)  %8s\n' "$recorder_ms"
printf '  one-line C program                   %8s\n' "$trivial_ms"
printf '  ffmpeg -version                      %8s\n' "$ffmpeg_ms"
if awk -v v="$recorder_ms" -v g=$goal_ms 'BEGIN { exit !(v <= g) }'; then
    printf 'goal (hello at most %d ms): met\n' $goal_ms
else
    printf 'goal (hello at most %d ms): missed\n' $goal_ms
fi
printf 'load average before %s, after %s\n' "$load_before" "$load_after"
