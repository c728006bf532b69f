/*
 * Inspects media files and makes test input. runCommand starts a child process and gathers its
 * output; the probe functions parse that output as JSON, and decodeWithFFmpeg hands it back as it
 * is. decodeAudio works in this process instead, through the FFmpeg libraries, and
 * wholeFragmentsSize reads the file's bytes itself. The picture and audio generators depend on
 * their arguments alone, so equal arguments give equal content.
 */
#include "Support/MediaTestSupport.hpp"

#include "Platform/Media/FFmpegHandles.hpp"

#include <array>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <sys/wait.h>
#include <unistd.h>

namespace wexi::testing {

// Returns the child's exit code, 127 when the program cannot be started, or -1 when a signal ended
// it. Blocks without a time limit until the child has finished.
CommandResult runCommand(const std::vector<std::string>& argv) {
    int fds[2];
    if (::pipe(fds) != 0)
        throw std::runtime_error("pipe failed");
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(fds[1], 1);
        ::dup2(fds[1], 2);
        ::close(fds[0]);
        ::close(fds[1]);
        // execvp takes a null-terminated array of char*. The pointers borrow from argv, which the
        // child has in its own copy of the memory.
        std::vector<char*> args;
        for (const auto& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    CommandResult result;
    std::array<char, 4096> chunk{};
    ssize_t count = 0;
    // Read to the end before waiting: a child with more output than the pipe holds would block in
    // its write and never exit. The end comes only when no write end is open, hence the parent's
    // close above.
    while ((count = ::read(fds[0], chunk.data(), chunk.size())) > 0) {
        result.output.append(chunk.data(), static_cast<std::size_t>(count));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

namespace {

// Throws when ffprobe does not exit with 0 and when its output is not valid JSON.
nlohmann::json runProbe(std::vector<std::string> argv) {
    const CommandResult result = runCommand(argv);
    if (result.status != 0)
        throw std::runtime_error("ffprobe failed: " + result.output);
    // Quiet: nothing but the JSON shares the pipe.
    return nlohmann::json::parse(result.output);
}

} // namespace

nlohmann::json probe(const std::filesystem::path& file) {
    return runProbe(
        {"ffprobe", "-v", "quiet", "-show_streams", "-show_format", "-of", "json", file.string()});
}

nlohmann::json probePackets(const std::filesystem::path& file, const std::string& stream) {
    return runProbe({"ffprobe", "-v", "quiet", "-select_streams", stream, "-show_packets", "-of",
                     "json", file.string()})["packets"];
}

// Walks the top-level boxes, each starting with a 4-byte big-endian size and a 4-byte type. With
// an ftyp of 24 bytes, a moov of 1000, a moof of 200 and an mdat cut short, the result is 1024:
// the moof moves offset but not whole. Without a complete moov, mdat or mfra it is 0.
std::uintmax_t wholeFragmentsSize(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    const auto fileSize = std::filesystem::file_size(file);
    std::uintmax_t offset = 0;
    std::uintmax_t whole = 0;
    unsigned char header[16];
    while (offset + 8 <= fileSize && in.seekg(static_cast<std::streamoff>(offset)) &&
           in.read(reinterpret_cast<char*>(header), 8)) {
        std::uint64_t size = 0;
        for (int i = 0; i < 4; ++i)
            size = (size << 8) | header[i];
        // Size 1 means that the real size follows the type as 64 bits. The next seek is absolute,
        // so these extra 8 bytes do not disturb the walk.
        if (size == 1 && in.read(reinterpret_cast<char*>(header + 8), 8)) {
            size = 0;
            for (int i = 8; i < 16; ++i)
                size = (size << 8) | header[i];
        }
        // A size below 8 cannot cover the box's own header, and 0 would keep the loop in place; a
        // box reaching past the end of the file is incomplete.
        if (size < 8 || offset + size > fileSize)
            break;
        offset += size;
        const std::string type(reinterpret_cast<char*>(header + 4), 4);
        // A fragment is whole once its mdat is; the header once the moov is.
        if (type == "mdat" || type == "moov" || type == "mfra")
            whole = offset;
    }
    return whole;
}

// Look at the output as well as the status: ffmpeg can report decoding errors and still exit with
// 0.
CommandResult decodeWithFFmpeg(const std::filesystem::path& file) {
    return runCommand(
        // Times kept in the file's own time base, as decodeErrors in the finalisation checks.
        {"ffmpeg", "-v", "error", "-nostdin", "-i", file.string(), "-fps_mode", "passthrough",
         "-enc_time_base", "-1", "-f", "null", "-"});
}

DecodedAudio decodeAudio(const std::filesystem::path& file) {
    AVFormatContext* raw = nullptr;
    checkFFmpeg(avformat_open_input(&raw, file.c_str(), nullptr, nullptr), "open for decoding");
    InputFormatContextHandle input(raw);
    checkFFmpeg(avformat_find_stream_info(input.get(), nullptr), "find stream info");
    const AVCodec* codec = nullptr;
    const int stream = checkFFmpeg(
        av_find_best_stream(input.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0), "audio");
    CodecContextHandle decoder(avcodec_alloc_context3(codec));
    checkFFmpeg(avcodec_parameters_to_context(decoder.get(), input->streams[stream]->codecpar),
                "decoder parameters");
    checkFFmpeg(avcodec_open2(decoder.get(), codec, nullptr), "open decoder");

    DecodedAudio audio;
    audio.sampleRate = decoder->sample_rate;
    audio.channels.resize(static_cast<std::size_t>(decoder->ch_layout.nb_channels));
    bool first = true;
    PacketHandle packet = makePacket();
    FrameHandle frame = makeFrame();
    // A packet may yield no frame or several, so this takes frames until the decoder has none
    // ready.
    auto receive = [&] {
        while (avcodec_receive_frame(decoder.get(), frame.get()) == 0) {
            if (first && frame->pts != AV_NOPTS_VALUE) {
                // A pts of 1024 in a time base of 1/48000 gives about 0.0213 s. Stays 0 if no
                // frame has a pts.
                audio.firstTime =
                    static_cast<double>(frame->pts) * av_q2d(input->streams[stream]->time_base);
                first = false;
            }
            for (std::size_t c = 0; c < audio.channels.size(); ++c) {
                // Each channel is read from a plane of its own as 32-bit floats, so the decoder
                // has to put out planar float.
                const auto* samples = reinterpret_cast<const float*>(frame->extended_data[c]);
                audio.channels[c].insert(audio.channels[c].end(), samples,
                                         samples + frame->nb_samples);
            }
        }
    };
    while (av_read_frame(input.get(), packet.get()) >= 0) {
        if (packet->stream_index == stream) {
            checkFFmpeg(avcodec_send_packet(decoder.get(), packet.get()), "decode audio");
            receive();
        }
        av_packet_unref(packet.get());
    }
    // A null packet starts draining; without it the frames still held in the decoder would be lost
    // from the end.
    avcodec_send_packet(decoder.get(), nullptr);
    receive();
    return audio;
}

std::shared_ptr<PixelBuffer> testPicture(int width, int height, int seed) {
    auto picture = PixelBuffer::make(PixelFormat::bgra, width, height);
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = picture->plane(0) + static_cast<std::ptrdiff_t>(y) * picture->stride(0);
        for (int x = 0; x < width; ++x) {
            // Bars are 16 pixels wide and move 4 pixels left per seed: with seed 0 the first
            // covers x 0 to 15, with seed 1 x 0 to 11. They repeat after 8 seeds, but the red
            // value below still tells those pictures apart.
            const bool bar = ((x + seed * 4) / 16) % 2 == 0;
            row[4 * x + 0] = static_cast<std::uint8_t>(bar ? 220 : x * 255 / width);
            row[4 * x + 1] = static_cast<std::uint8_t>(y * 255 / height);
            row[4 * x + 2] = static_cast<std::uint8_t>((seed * 7) & 0xff);
            row[4 * x + 3] = 255;
        }
    }
    return picture;
}

AudioSampleBuffer testAudio(int sampleRate, int channels, int frames, MediaTime time,
                            double frequency, double amplitude) {
    AudioSampleBuffer buffer = AudioSampleBuffer::make(AudioSampleFormat::float32Interleaved,
                                                       sampleRate, channels, frames, time);
    // The phase follows the buffer's time so that consecutive buffers join without clicks.
    const double start = time.toSeconds();
    float* samples = buffer.floatPlane(0);
    for (int i = 0; i < frames; ++i) {
        const double t = start + static_cast<double>(i) / sampleRate;
        const auto value = static_cast<float>(amplitude * std::sin(2 * M_PI * frequency * t));
        // Every channel gets the same value; in stereo, frame 3 fills samples 6 and 7.
        for (int c = 0; c < channels; ++c)
            samples[i * channels + c] = frequency > 0 ? value : 0.0f;
    }
    return buffer;
}

} // namespace wexi::testing
