#pragma once

// Reads finished files back through the ffmpeg and ffprobe programs, a decoder path independent
// of the code under test.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wexi::mediacheck {

inline std::string quoted(const std::filesystem::path& path) {
    std::string text = "'";
    for (char c : path.string()) {
        if (c == '\'')
            text += "'\\''";
        else
            text += c;
    }
    return text + "'";
}

inline std::string runCapture(const std::string& command) {
    struct Closer {
        void operator()(std::FILE* file) const { pclose(file); }
    };
    std::unique_ptr<std::FILE, Closer> pipe(popen(command.c_str(), "r"));
    std::string output;
    if (!pipe)
        return output;
    std::array<char, 65536> buffer{};
    std::size_t got = 0;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0)
        output.append(buffer.data(), got);
    return output;
}

// "video:h264", "audio:aac", one entry a stream, in stream order.
inline std::vector<std::string> streams(const std::filesystem::path& path) {
    const std::string text =
        runCapture("ffprobe -v error -show_entries stream=codec_type,codec_name"
                   " -of csv=p=0 " +
                   quoted(path) + " 2>/dev/null");
    std::vector<std::string> result;
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t end = text.find('\n', begin);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(begin, end - begin);
        if (!line.empty()) {
            // csv gives codec_name,codec_type
            const std::size_t comma = line.find(',');
            if (comma != std::string::npos)
                line = line.substr(comma + 1) + ":" + line.substr(0, comma);
            result.push_back(line);
        }
        begin = end + 1;
    }
    return result;
}

inline double durationSeconds(const std::filesystem::path& path) {
    const std::string text =
        runCapture("ffprobe -v error -show_entries format=duration -of csv=p=0 " + quoted(path) +
                   " 2>/dev/null");
    return text.empty() ? -1.0 : std::stod(text);
}

// One entry of one stream as ffprobe shows it ("a:0", "bit_rate"); empty when absent.
inline std::string streamEntry(const std::filesystem::path& path, const std::string& stream,
                               const std::string& entry) {
    std::string text =
        runCapture("ffprobe -v error -select_streams " + stream + " -show_entries stream=" + entry +
                   " -of csv=p=0 " + quoted(path) + " 2>/dev/null");
    while (!text.empty() && (text.back() == '\n' || text.back() == ','))
        text.pop_back();
    return text == "N/A" ? std::string() : text;
}

inline double streamNumber(const std::filesystem::path& path, const std::string& stream,
                           const std::string& entry) {
    const std::string text = streamEntry(path, stream, entry);
    return text.empty() ? -1.0 : std::stod(text);
}

// The sizes of a stream's packets in order, as ffprobe reads them.
inline std::vector<long> packetSizes(const std::filesystem::path& path, const std::string& stream) {
    const std::string text =
        runCapture("ffprobe -v error -select_streams " + stream +
                   " -show_entries packet=size -of csv=p=0 " + quoted(path) + " 2>/dev/null");
    std::vector<long> sizes;
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t end = text.find('\n', begin);
        if (end == std::string::npos)
            end = text.size();
        if (end > begin)
            sizes.push_back(std::stol(text.substr(begin, end - begin)));
        begin = end + 1;
    }
    return sizes;
}

// The audio's bit rate from its packets: every byte of them over the stream's duration.
inline double packetBitRate(const std::filesystem::path& path) {
    const std::vector<long> sizes = packetSizes(path, "a:0");
    double bytes = 0;
    for (const long size : sizes)
        bytes += static_cast<double>(size);
    return bytes * 8 / streamNumber(path, "a:0", "duration");
}

// What the ffmpeg program reports while decoding every stream; empty for a file that decodes
// without an error. Each stream's times stay in the file's own time base: by default ffmpeg
// re-times video to one tick a frame at the stream's guessed rate, so two frames that a loaded
// camera delivered less than a frame interval apart collide in its output and the null muxer
// reports "non monotonically increasing dts" for a file whose times strictly increase.
inline std::string decodeErrors(const std::filesystem::path& path) {
    return runCapture("ffmpeg -v error -nostdin -i " + quoted(path) +
                      " -fps_mode passthrough -enc_time_base -1 -f null - 2>&1");
}

// The first audio stream's first channel at 48 kHz from the file's time 0, as ffmpeg decodes
// it: edit lists applied, and a stream that starts late (an empty edit) preceded by silence.
inline std::vector<float> firstChannel(const std::filesystem::path& path) {
    const std::string bytes =
        runCapture("ffmpeg -v error -i " + quoted(path) +
                   " -map 0:a:0 -af 'aresample=async=1:first_pts=0:min_hard_comp=0.001,"
                   "pan=mono|c0=c0' -ar 48000 -f f32le - 2>/dev/null");
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

// The first sample louder than threshold, as seconds from the start.
inline std::optional<double> onsetSeconds(const std::vector<float>& samples,
                                          float threshold = 0.05f) {
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (std::fabs(samples[i]) > threshold)
            return static_cast<double>(i) / 48'000.0;
    }
    return std::nullopt;
}

inline double rms(const std::vector<float>& samples, double fromSeconds, double toSeconds) {
    const auto from = static_cast<std::size_t>(std::max(0.0, fromSeconds) * 48'000);
    const auto to = std::min(samples.size(), static_cast<std::size_t>(toSeconds * 48'000));
    double sum = 0;
    for (std::size_t i = from; i < to; ++i)
        sum += static_cast<double>(samples[i]) * samples[i];
    return to > from ? std::sqrt(sum / static_cast<double>(to - from)) : 0.0;
}

// The amplitude of one frequency in samples[from, from + length), by the Goertzel filter.
inline double toneAmplitude(const std::vector<float>& samples, std::size_t from, std::size_t length,
                            double frequency) {
    const double coefficient = 2.0 * std::cos(2.0 * 3.141592653589793 * frequency / 48'000.0);
    double previous = 0, beforePrevious = 0;
    for (std::size_t i = from; i < from + length && i < samples.size(); ++i) {
        const double current = samples[i] + coefficient * previous - beforePrevious;
        beforePrevious = previous;
        previous = current;
    }
    const double power = previous * previous + beforePrevious * beforePrevious -
                         coefficient * previous * beforePrevious;
    return 2.0 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(length);
}

// Where a tone of that frequency begins: the middle of the first 10 ms window (sliding by 1 ms)
// in which it reaches half of the amplitude expected.
inline std::optional<double> toneOnsetSeconds(const std::vector<float>& samples, double frequency,
                                              double amplitude) {
    constexpr std::size_t window = 480;
    for (std::size_t from = 0; from + window <= samples.size(); from += 48) {
        if (toneAmplitude(samples, from, window, frequency) >= amplitude / 2)
            return static_cast<double>(from + window / 2) / 48'000.0;
    }
    return std::nullopt;
}

} // namespace wexi::mediacheck
