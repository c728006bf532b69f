// Writes and finalises real sessions for the finalisation tests, in a process of its own so that
// the tests can kill it mid-way.
//
//   FinalizationSessionTool write <root> <sessionId> [seconds [width height]]
//       writes raw video, two side files with tones and an "artifactsReady" manifest
//   FinalizationSessionTool finalize <root> <sessionId> [--stall-at-progress]
//       runs the finalisation; prints "progress <value>" lines, then
//       "completed <path> <ms> <bytes>" or "failed <text>"; with --stall-at-progress the
//       progress callback never returns once it has printed its first value, so the process
//       stays inside the export until it is killed

#include "Finalization/helpers/RealSession.hpp"
#include "RecorderMacCore/Finalization/SessionFinalizer.hpp"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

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
    try {
        const auto store = std::make_shared<SessionArtifactStore>(argv[2]);
        const std::string sessionId = argv[3];
        if (mode == "write") {
            testmedia::RealSessionSpec spec;
            if (argc > 4) {
                spec.video.seconds = std::stod(argv[4]);
                spec.system->seconds = spec.video.seconds;
                spec.microphone->seconds = spec.video.seconds - 0.5;
            }
            if (argc > 6) {
                spec.video.width = std::stoi(argv[5]);
                spec.video.height = std::stoi(argv[6]);
                spec.video.bitRate =
                    static_cast<std::int64_t>(spec.video.width) * spec.video.height * 4;
                spec.video.encoderPreset = "ultrafast";
            }
            testmedia::plantRealSession(*store, sessionId, spec);
            std::printf("written %s\n", store->sessionDirectory(sessionId).c_str());
            return 0;
        }
        if (mode == "finalize") {
            const bool stall = argc > 4 && std::string(argv[4]) == "--stall-at-progress";
            const RecordingCompletion completion =
                SessionFinalizer(store).retryFinalization(sessionId, [stall](double value) {
                    std::printf("progress %.4f\n", value);
                    std::fflush(stdout);
                    while (stall)
                        std::this_thread::sleep_for(std::chrono::seconds(1));
                });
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
