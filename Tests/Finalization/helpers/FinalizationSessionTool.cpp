// Writes and finalises real sessions for the finalisation tests, in a process of its own so that
// the tests can kill it mid-way.
//
//   FinalizationSessionTool write <root> <sessionId> [seconds [width height]] [--side-files=N]
//       writes raw video, side files with tones (two by default: system audio and microphone;
//       one: system audio only; none) and an "artifactsReady" manifest
//   FinalizationSessionTool keep-side-files <root> <sessionId> N
//       makes a written session's manifest name only its first N side files (the others stay
//       on disk, unnamed), so that one raw video serves sessions with two, one or no side files
//   FinalizationSessionTool finalize <root> <sessionId> [--stall-at-progress] [--elapsed]
//       runs the store's finalisation; prints "progress <value>" lines, then
//       "completed <path> <ms> <bytes>" or "failed <text>"; with --elapsed also
//       "elapsed <seconds>" on standard error, the finalisation's own time; with
//       --stall-at-progress the progress callback never returns once it has printed its first
//       value, so the process stays inside the export until it is killed

#include "Finalization/helpers/RealSession.hpp"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

int main(int argc, char** argv) {
    using namespace wexi;
    av_log_set_level(AV_LOG_ERROR);
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s write|finalize <root> <sessionId> ...\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    // Flags may come anywhere after the session id; the rest are positional.
    std::vector<std::string> positional;
    int sideFiles = 2;
    bool elapsed = false;
    for (int index = 4; index < argc; ++index) {
        const std::string argument = argv[index];
        if (argument.rfind("--side-files=", 0) == 0)
            sideFiles = std::stoi(argument.substr(13));
        else if (argument == "--elapsed")
            elapsed = true;
        else
            positional.push_back(argument);
    }
    try {
        SessionArtifactStore store(argv[2]);
        const std::string sessionId = argv[3];
        if (mode == "write") {
            testmedia::RealSessionSpec spec;
            if (positional.size() > 0) {
                spec.video.seconds = std::stod(positional[0]);
                spec.system->seconds = spec.video.seconds;
                spec.microphone->seconds = spec.video.seconds - 0.5;
            }
            if (positional.size() > 2) {
                spec.video.width = std::stoi(positional[1]);
                spec.video.height = std::stoi(positional[2]);
                spec.video.bitRate =
                    static_cast<std::int64_t>(spec.video.width) * spec.video.height * 4;
                spec.video.encoderPreset = "ultrafast";
            }
            if (sideFiles < 2)
                spec.microphone.reset();
            if (sideFiles < 1)
                spec.system.reset();
            testmedia::plantRealSession(store, sessionId, spec);
            std::printf("written %s\n", store.sessionDirectory(sessionId).c_str());
            return 0;
        }
        if (mode == "keep-side-files" && !positional.empty()) {
            const int keep = std::stoi(positional[0]);
            SessionManifest manifest = store.load(sessionId);
            if (keep < 2) {
                manifest.microphoneAudioPath.reset();
                manifest.microphoneAudioStartTimeSeconds.reset();
            }
            if (keep < 1) {
                manifest.systemAudioPath.reset();
                manifest.systemAudioStartTimeSeconds.reset();
            }
            store.save(manifest);
            return 0;
        }
        if (mode == "finalize") {
            const bool stall = !positional.empty() && positional[0] == "--stall-at-progress";
            const auto started = std::chrono::steady_clock::now();
            const RecordingCompletion completion =
                store.retryFinalization(sessionId, [stall](double value) {
                    std::printf("progress %.4f\n", value);
                    std::fflush(stdout);
                    while (stall)
                        std::this_thread::sleep_for(std::chrono::seconds(1));
                });
            if (elapsed)
                std::fprintf(
                    stderr, "elapsed %.4f\n",
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - started)
                        .count());
            std::printf("completed %s %lld %lld\n", completion.fileURL.c_str(),
                        static_cast<long long>(completion.durationMilliseconds),
                        static_cast<long long>(completion.fileSizeBytes));
            return 0;
        }
    } catch (const std::exception& error) {
        std::printf("failed %s\n", error.what());
        return 1;
    }
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
}
