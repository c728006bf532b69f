#pragma once

#include "Platform/Base/MediaBuffers.hpp"
#include "Support/TemporaryFolder.hpp"

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace wexi::testing {

struct CommandResult {
    int status = -1;
    std::string output; // standard output and standard error together
};

// Runs argv without a shell.
CommandResult runCommand(const std::vector<std::string>& argv);

// ffprobe's JSON for the streams and the format of a file.
nlohmann::json probe(const std::filesystem::path& file);
// ffprobe's JSON packets of one stream ("v:0", "a:0").
nlohmann::json probePackets(const std::filesystem::path& file, const std::string& stream);

// Bytes at the start of a fragmented MP4 that hold the header and whole fragments only.
std::uintmax_t wholeFragmentsSize(const std::filesystem::path& file);

// Decodes every stream of a file with the ffmpeg program; what it reports on errors is the
// output, empty for a file that decodes cleanly.
CommandResult decodeWithFFmpeg(const std::filesystem::path& file);

struct DecodedAudio {
    int sampleRate = 0;
    std::vector<std::vector<float>> channels;
    // Time of the first decoded sample, seconds.
    double firstTime = 0;
    std::size_t frames() const { return channels.empty() ? 0 : channels[0].size(); }
};

// Decodes the first audio stream of a file with FFmpeg, every decoded sample kept.
DecodedAudio decodeAudio(const std::filesystem::path& file);

// A BGRA picture whose content depends on seed (moving bars over a gradient).
std::shared_ptr<PixelBuffer> testPicture(int width, int height, int seed);

// Float interleaved audio: a sine of the given frequency, or zeros with frequency 0.
AudioSampleBuffer testAudio(int sampleRate, int channels, int frames, MediaTime time,
                            double frequency = 440, double amplitude = 0.5);

} // namespace wexi::testing
