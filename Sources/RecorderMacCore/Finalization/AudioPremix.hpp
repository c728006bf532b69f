#pragma once

#include "Platform/Base/MediaTime.hpp"
#include "Platform/Base/ThreadAnnotations.hpp"
#include "RecorderMacCore/Artifacts/SessionFolderNames.hpp"
#include "RecorderMacCore/Writers/AudioSampleTap.hpp"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wexi {

class SerialQueue;

// The mix of a recording's audio side files, made while they are written, so that the stop does
// not wait for them to be decoded, mixed and encoded again. Each side-file writer hands what it
// encodes to a source of the pre-mix (AudioSampleTap); the sources are laid on the video's
// timeline exactly as the post-processor lays their files (AudioTimeline, at 48 kHz: the part
// before the first video frame cut, a late source delayed), summed at unity gain as stereo (a
// mono source on both channels) and encoded as AAC at the mix's quality into "premixed-audio.caf"
// beside the side files.
//
// The mixing and encoding run on a queue of their own: a writer only copies its samples under
// its lock, and a source hands them to the queue in batches of a tenth of a second. What every
// source has delivered is final up to where the slowest one stands, but the encoding stays three
// seconds behind that (ten while a source has not begun), since a source that begins later (a
// microphone switched on) may deliver its first samples with a capture time well before they
// arrive. A source that would land on audio already encoded, a sample rate other than 48 kHz, a
// writer that failed or more held back than a couple of minutes leave the pre-mix unfinished.
//
// finish() publishes, after the file, a record of what the mix covers ("premixed-audio.json":
// the video start, each side file's name, first presentation time and length): finalisation
// takes the pre-mix only when the record agrees with the session's manifest and side files, and
// mixes the side files as before otherwise. The side files themselves are never touched.
class AudioPremix {
public:
    static constexpr std::string_view fileName = sessionFolderNames::premixedAudio;
    // The file while it is written: only a finished pre-mix goes by the name of an audio file.
    static constexpr std::string_view partialFileName = sessionFolderNames::partialPremixedAudio;
    static constexpr std::string_view recordFileName = sessionFolderNames::premixRecord;
    static constexpr int sampleRate = 48'000;
    static constexpr int channels = 2;
    static constexpr std::int64_t bitRate = 192'000;

    // What a finished pre-mix covers, times in seconds on the capture clock as the manifest
    // keeps them.
    struct Record {
        struct Source {
            std::string fileName;
            double startSeconds = 0;
            // Samples at 48 kHz: the side file's whole length.
            std::int64_t frames = 0;
        };
        double videoStartSeconds = 0;
        std::vector<Source> sources;
        // The pre-mix's own length in samples at 48 kHz, its first sample at the first video
        // frame.
        std::int64_t frames = 0;

        // Absent when the folder holds no record or one that cannot be read: a link, or a file
        // larger than recordByteLimit, among them.
        static std::optional<Record> read(const std::filesystem::path& directory);
        static constexpr std::size_t recordByteLimit = 64 * 1024;
    };

    // Nothing is created on disk until the first frame and a source's first samples meet.
    explicit AudioPremix(std::filesystem::path directory);
    // A pre-mix that was not finished is deleted.
    ~AudioPremix();
    AudioPremix(const AudioPremix&) = delete;
    AudioPremix& operator=(const AudioPremix&) = delete;

    // A source for one side file, before its first samples; the tap goes to its writer.
    std::shared_ptr<AudioSampleTap> addSource(const std::filesystem::path& sideFile);
    // The first video frame's presentation time on the capture clock: the mix's time zero.
    void videoStarted(MediaTime start);
    // Once every side file is closed: mixes and encodes what is left, then publishes the file
    // and its record. False, with nothing left on disk, when the pre-mix is not whole.
    bool finish();
    // Deletes what was written; never fails.
    void discard();

    // Deletes every file of a pre-mix in the folder, finished or not; never fails.
    static void remove(const std::filesystem::path& directory);

private:
    class Source;
    struct Mixer;

    const std::filesystem::path directory_;
    const std::shared_ptr<SerialQueue> queue_;
    // Lives on the queue.
    const std::shared_ptr<Mixer> mixer_;
    // finish() hands on what each source still gathers.
    Mutex sourcesMutex_;
    std::vector<std::shared_ptr<Source>> sources_ WEXI_GUARDED_BY(sourcesMutex_);
    bool done_ = false;
};

} // namespace wexi
