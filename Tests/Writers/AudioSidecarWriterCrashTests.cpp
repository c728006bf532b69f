// What a side file keeps when its process ends before the file is closed: the packets handed to
// the file system, and a journal of their sizes from which the file is made whole again.

#include "Platform/Media/CAFFileLayout.hpp"
#include "Platform/Media/CAFWriter.hpp"
#include "RecorderMacCore/Writers/AudioSidecarWriter.hpp"
#include "Support/MediaTestSupport.hpp"
#include "Support/TemporaryFolder.hpp"

#include <cmath>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

namespace wexi {
namespace {

namespace fs = std::filesystem;
using testing::testAudio;

constexpr int rate = 48'000;

std::string bytesOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void appendBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}

double rms(const std::vector<float>& samples, std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t i = from; i < to; ++i)
        sum += double(samples[i]) * samples[i];
    return std::sqrt(sum / double(to - from));
}

class SideFileCrashTest : public ::testing::Test {
protected:
    fs::path url() const { return folder / "system.caf"; }
    fs::path left() const { return folder / "left" / "system.caf"; }

    // Writes `seconds` of a tone (then hands the file off, when asked) and copies what the file
    // system holds of the file and its journal at that moment, which is what a killed process
    // leaves; then drops the writer.
    void recordAndKill(double seconds, bool handOff = false) {
        AudioSidecarWriter writer(
            url(), AudioSource::system, ChannelPolicy::preserve,
            [this](const CapturedAudioTrack& track) { started.push_back(track); });
        const int buffers = static_cast<int>(seconds * rate / 1024);
        for (int index = 0; index < buffers; ++index)
            writer.append(testAudio(rate, 2, 1024, MediaTime::make(5 * rate + index * 1024, rate)),
                          false);
        if (handOff)
            writer.handOff();
        fs::create_directories(left().parent_path());
        fs::copy_file(url(), left());
        fs::copy_file(CAFWriter::journalPath(url()), CAFWriter::journalPath(left()));
        writer.discard();
    }

    testing_support::TemporaryFolder folder{"sidefile-crash"};
    std::vector<CapturedAudioTrack> started;
};

// The file a kill leaves reads as unfinished; recovered, it is whole, decodes without an error
// and holds the tone to within the last second written.
TEST_F(SideFileCrashTest, AKilledWritersFileIsMadeWholeFromItsJournal) {
    recordAndKill(3.5);
    // The start time was told with the first buffer, long before any close.
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].firstPresentationTime, MediaTime::make(5 * rate, rate));
    EXPECT_FALSE(fs::exists(CAFWriter::journalPath(url()))) << "discard leaves the journal";

    // The packet being written when the process died is only partly there.
    appendBytes(left(), std::string(37, '\x5a'));
    ASSERT_FALSE(CAFFileLayout::read(left())->isWhole());

    ASSERT_TRUE(CAFWriter::recoverUnfinished(left()));
    EXPECT_FALSE(fs::exists(CAFWriter::journalPath(left())));
    const auto layout = CAFFileLayout::read(left());
    ASSERT_TRUE(layout && layout->isWhole());
    const auto table = *layout->packetTable;
    EXPECT_EQ(table.primingFrames, 1024);
    EXPECT_EQ(table.validFrames, table.packetCount * 1024 - 1024);
    const double kept = double(table.validFrames) / rate;
    EXPECT_GE(kept, 2.0);
    EXPECT_LE(kept, 3.5);

    const auto decoded = testing::decodeWithFFmpeg(left());
    EXPECT_EQ(decoded.status, 0) << decoded.output;
    EXPECT_EQ(decoded.output, "");
    const testing::DecodedAudio audio = testing::decodeAudio(left());
    ASSERT_EQ(audio.channels.size(), 2u);
    const std::size_t end = audio.frames();
    ASSERT_GT(end, std::size_t(rate));
    // The tone (amplitude 0.5) runs to the end of what was kept.
    EXPECT_NEAR(rms(audio.channels[0], end - rate / 2, end - rate / 4), 0.5 / std::sqrt(2.0), 0.05);

    // Done once: a second run changes nothing.
    const std::string recovered = bytesOf(left());
    EXPECT_FALSE(CAFWriter::recoverUnfinished(left()));
    EXPECT_EQ(bytesOf(left()), recovered);
}

// Killed within its first quarter second, a file still holds sound from its start: its first
// packet with sound went at once. Handed off, it holds everything but the few milliseconds the
// encoder keeps.
TEST_F(SideFileCrashTest, TheFirstSoundAndAHandOffReachTheFileAtOnce) {
    struct Case {
        double seconds;
        bool handOff;
        double keptAtLeast;
    };
    for (const Case c : {Case{0.1, false, 1024.0 / rate}, Case{0.6, true, 0.55}}) {
        SCOPED_TRACE(std::to_string(c.seconds) + " s" + (c.handOff ? ", handed off" : ""));
        recordAndKill(c.seconds, c.handOff);
        ASSERT_TRUE(CAFWriter::recoverUnfinished(left()));
        const auto layout = CAFFileLayout::read(left());
        ASSERT_TRUE(layout && layout->isWhole() && layout->packetTable);
        EXPECT_GE(double(layout->packetTable->validFrames) / rate, c.keptAtLeast);
        const testing::DecodedAudio audio = testing::decodeAudio(left());
        ASSERT_EQ(audio.channels.size(), 2u);
        EXPECT_GE(double(audio.frames()) / rate, c.keptAtLeast);
        fs::remove_all(left().parent_path());
    }
}

// The journal may hold sizes whose packets never reached the disk (a power cut keeps them in no
// order); only packets whose every byte is in the file are kept. A recovery that stopped before
// its last step is run again to the same file.
TEST_F(SideFileCrashTest, OnlyPacketsWholeInTheFileAreKeptAndAnInterruptedRecoveryRunsAgain) {
    recordAndKill(2.5);
    const auto before = CAFFileLayout::read(left());
    ASSERT_TRUE(before && before->hasData());
    // Cut into the last packets the journal names.
    fs::resize_file(left(), fs::file_size(left()) - 700);
    const fs::path copy = folder / "copy.caf";
    fs::copy_file(left(), copy);
    fs::copy_file(CAFWriter::journalPath(left()), CAFWriter::journalPath(copy));

    ASSERT_TRUE(CAFWriter::recoverUnfinished(left()));
    const auto table = *CAFFileLayout::read(left())->packetTable;
    EXPECT_GT(table.packetCount, 30);
    const auto decoded = testing::decodeWithFFmpeg(left());
    EXPECT_EQ(decoded.status, 0) << decoded.output;

    // Interrupted after the table was written but before the data size: the file still reads as
    // unfinished with the table inside its data, and the journal is there.
    const std::string whole = bytesOf(left());
    std::string interrupted = whole;
    const auto layout = CAFFileLayout::read(left());
    interrupted.replace(static_cast<std::size_t>(layout->dataSizeOffset), 8,
                        std::string(8, '\xff'));
    std::ofstream(copy, std::ios::binary | std::ios::trunc) << interrupted;
    ASSERT_TRUE(CAFWriter::recoverUnfinished(copy));
    EXPECT_EQ(bytesOf(copy), whole);
}

// Nothing to recover: a file without a journal is left alone, and a file that was closed loses
// only the journal a crash left beside it.
TEST_F(SideFileCrashTest, FilesWithoutJournalOrAlreadyWholeAreLeftAsTheyAre) {
    {
        AudioSidecarWriter writer(url(), AudioSource::system, ChannelPolicy::preserve);
        writer.append(testAudio(rate, 2, 4800, MediaTime::zero()), false);
        ASSERT_TRUE(writer.close());
    }
    EXPECT_FALSE(fs::exists(CAFWriter::journalPath(url()))) << "close leaves the journal";
    const std::string closed = bytesOf(url());
    EXPECT_FALSE(CAFWriter::recoverUnfinished(url()));
    EXPECT_EQ(bytesOf(url()), closed);

    std::ofstream(CAFWriter::journalPath(url()), std::ios::binary) << "CAFJ\0\0\4\0";
    EXPECT_FALSE(CAFWriter::recoverUnfinished(url()));
    EXPECT_EQ(bytesOf(url()), closed);
    EXPECT_FALSE(fs::exists(CAFWriter::journalPath(url())));
}

} // namespace
} // namespace wexi
