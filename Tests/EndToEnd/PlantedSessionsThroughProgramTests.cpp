// Session folders that another program, or a damaged disk, left in the session root, driven
// through the recorder program as a host drives it: what "recovery.list" offers of them, what
// "recording.retry-finalization" makes of them and what "recovery.delete" removes. Nothing is
// reported as a recording that the completion then deletes, nothing outside the root reaches a
// final file, no planted file makes the program read without bound or wait, nothing that is not a
// regular file is offered, and no folder of the user's is deleted.

#include "Artifacts/StoreFixture.hpp"
#include "Finalization/helpers/MediaCheck.hpp"
#include "Finalization/helpers/RealSession.hpp"
#include "HeavyMarkup.hpp"
#include "Platform/Media/AudioFilePackets.hpp"
#include "Platform/Media/AudioFileReader.hpp"
#include "RecorderMacCore/Finalization/AudioPremix.hpp"
#include "RunningRecorder.hpp"

#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

extern "C" {
#include <libavutil/log.h>
}

namespace wexi::end_to_end {
namespace {

using Phase = SessionManifest::Phase;
using testing_support::entriesOf;
using testing_support::readAll;
using testing_support::writeAll;

std::string sessionArgument(const std::string& id) {
    return R"("sessionId":")" + id + "\"";
}

// The session ids in "recovery.list", each with its recovery state and output path ("" when it
// has none).
std::map<std::string, std::pair<std::string, std::string>> listed(RunningRecorder& recorder) {
    const RecorderResult result = recorder.ask("list", "recovery.list");
    EXPECT_TRUE(result.ok);
    std::map<std::string, std::pair<std::string, std::string>> sessions;
    if (!result.ok)
        return sessions;
    for (const auto& session : *result.value->object()->at("sessions").array()) {
        const auto& fields = *session.object();
        const auto output = fields.find("outputPath");
        sessions[*fields.at("sessionId").string()] = {
            *fields.at("recoveryState").string(),
            output == fields.end() ? "" : *output->second.string()};
    }
    return sessions;
}

// Retries the session and answers the event that closes its finalisation.
RecorderEvent retried(RunningRecorder& recorder, const std::string& id) {
    const HeardFinalization heard =
        recorder.finalize("retry", "recording.retry-finalization", sessionArgument(id));
    EXPECT_TRUE(heard.result.ok) << heard.result.encode().dump();
    return heard.closing.value_or(RecorderEvent{});
}

// Every entry of the folder with its content ("->" and the target for a link), to show that a
// refused session keeps every file it had.
std::map<std::string, std::string> contentsOf(const fs::path& folder) {
    std::map<std::string, std::string> contents;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = entry.path().lexically_relative(folder).string();
        if (entry.is_symlink())
            contents[name] = "-> " + fs::read_symlink(entry.path()).string();
        else if (entry.is_regular_file())
            contents[name] = readAll(entry.path());
        else
            contents[name] = "(folder)";
    }
    return contents;
}

class PlantedSessionsThroughProgram : public ::testing::Test {
protected:
    void SetUp() override { av_log_set_level(AV_LOG_ERROR); }

    SessionArtifactStore& store() {
        if (!store_)
            store_ = std::make_unique<SessionArtifactStore>(recorder_.root.root());
        return *store_;
    }
    fs::path folder(const std::string& id) { return store().sessionDirectory(id); }

    // A written session: a real raw video of a second and, unless left out, its two side files,
    // phase artifactsReady.
    SessionManifest plantWritten(const std::string& id, bool sideFiles = false) {
        testmedia::RealSessionSpec spec;
        spec.video.seconds = 1.0;
        if (!sideFiles) {
            spec.system.reset();
            spec.microphone.reset();
        }
        return testmedia::plantRealSession(store(), id, spec);
    }

    // Writes the manifest as it is, past the store's checks.
    void plantManifest(const SessionManifest& manifest) {
        writeAll(folder(manifest.sessionId()) / "session.json", manifest.encoded());
    }

    RunningRecorder recorder_;
    std::unique_ptr<SessionArtifactStore> store_;
};

// A manifest whose names meet the store's own files, the final file's or each other, by name, by
// "." or by a NUL that the check saw past and the file system does not: the store refuses it, so
// it is neither listed nor finalised and keeps every file. Names that meet only through a link on
// disk are not refused, but the completion then keeps what it reported: the file named in
// "recording.completed" is there afterwards and listed as completed.
struct PlantedNames {
    const char* name;
    std::function<void(SessionManifest&, const fs::path& folder)> plant;
    bool refused;
};

TEST_F(PlantedSessionsThroughProgram, ACompletionNeverDeletesWhatItReported) {
    const auto finalCopy = [](const fs::path& folder, const std::string& name) {
        fs::create_directories((folder / name).parent_path());
        fs::copy_file(folder / "raw-video.mp4", folder / name);
    };
    const PlantedNames cases[] = {
        {"the raw video under the final file's name",
         [](SessionManifest& m, const fs::path& folder) {
             fs::rename(folder / "raw-video.mp4", folder / "recording-final.mp4");
             m.rawVideoPath = "recording-final.mp4";
         },
         true},
        {"a side file named as the manifest",
         [&](SessionManifest& m, const fs::path& folder) {
             finalCopy(folder, "recording-final.mp4");
             m.finalRecordingPath = "recording-final.mp4";
             m.systemAudioPath = "session.json";
             m.systemAudioStartTimeSeconds = 100.0;
         },
         true},
        {"a side file named as the final file",
         [&](SessionManifest& m, const fs::path& folder) {
             finalCopy(folder, "recording-final.mp4");
             m.finalRecordingPath = "recording-final.mp4";
             m.microphoneAudioPath = "recording-final.mp4";
             m.microphoneAudioStartTimeSeconds = 100.0;
         },
         true},
        {"a side file named as the manifest behind a NUL",
         [&](SessionManifest& m, const fs::path& folder) {
             finalCopy(folder, "recording-final.mp4");
             m.finalRecordingPath = "recording-final.mp4";
             m.systemAudioPath = std::string("session.json\0.caf", 17);
             m.systemAudioStartTimeSeconds = 100.0;
         },
         true},
        {"the raw video under the final file's name behind a NUL",
         [](SessionManifest& m, const fs::path& folder) {
             fs::rename(folder / "raw-video.mp4", folder / "recording-final.mp4");
             m.rawVideoPath = std::string("recording-final.mp4\0x", 21);
         },
         true},
        {"the final file named through \".\" as the raw video",
         [](SessionManifest& m, const fs::path&) { m.finalRecordingPath = "./raw-video.mp4"; },
         true},
        {"the final file named as the raw video's journal",
         [&](SessionManifest& m, const fs::path& folder) {
             finalCopy(folder, "raw-video.mp4.packets");
             m.finalRecordingPath = "raw-video.mp4.packets";
         },
         true},
        {"the final file a link to the raw video",
         [](SessionManifest& m, const fs::path& folder) {
             fs::create_symlink("raw-video.mp4", folder / "link.mp4");
             m.finalRecordingPath = "link.mp4";
         },
         false},
        {"the raw video named through a link to its own folder, as the final file",
         [](SessionManifest& m, const fs::path& folder) {
             fs::create_directory_symlink(".", folder / "same");
             m.rawVideoPath = "same/raw-video.mp4";
             m.finalRecordingPath = "raw-video.mp4";
         },
         false},
        {"the final file in a folder of its own",
         [&](SessionManifest& m, const fs::path& folder) {
             finalCopy(folder, "kept/recording.mp4");
             m.finalRecordingPath = "kept/recording.mp4";
         },
         false},
    };
    std::vector<std::string> ids;
    std::map<std::string, std::map<std::string, std::string>> planted;
    for (const PlantedNames& c : cases) {
        const std::string id = "session_PLANTED" + std::to_string(ids.size());
        SessionManifest manifest = plantWritten(id);
        c.plant(manifest, folder(id));
        plantManifest(manifest);
        ids.push_back(id);
        planted[id] = contentsOf(folder(id));
    }

    const auto before = listed(recorder_);
    for (std::size_t index = 0; index < ids.size(); ++index) {
        const PlantedNames& c = cases[index];
        const std::string& id = ids[index];
        SCOPED_TRACE(c.name);
        if (c.refused) {
            EXPECT_FALSE(before.count(id)) << before.at(id).first;
        }

        const RecorderEvent closing = retried(recorder_, id);
        const auto after = listed(recorder_);
        if (c.refused) {
            EXPECT_EQ(closing.event, RecorderEventName::recordingFailed);
            EXPECT_EQ(contentsOf(folder(id)), planted[id]);
            EXPECT_FALSE(after.count(id));
            continue;
        }
        EXPECT_EQ(closing.event, RecorderEventName::recordingCompleted)
            << (closing.error ? closing.error->diagnostic.value_or("") : "");
        const std::string output = closing.outputPath.value_or("");
        EXPECT_TRUE(fs::is_regular_file(output)) << output;
        EXPECT_TRUE(fs::exists(folder(id) / "session.json"));
        const auto entry = after.find(id);
        const std::pair<std::string, std::string> expected("completed", output);
        EXPECT_TRUE(entry != after.end() && entry->second == expected)
            << "listed as " << (entry == after.end() ? "nothing" : entry->second.first);
    }
}

// The mix made while recording, its files links to files outside the root: a host's other files
// never reach the final file, which carries the mix of the side files instead. The planted mix is
// a tone the side files do not hold, with a record that agrees with the session in every field.
TEST_F(PlantedSessionsThroughProgram, APremixOutsideTheRootIsNotTaken) {
    constexpr double plantedFrequency = 3000;
    const testing_support::TemporaryFolder outside("outside");
    const testmedia::RealSessionSpec spec;
    const fs::path premix = outside.path() / "other.caf";
    testmedia::writeToneSideFile(
        premix, {.seconds = 4.0, .frequency = plantedFrequency, .amplitude = 0.25, .channels = 2});
    const auto lengthOf = [](const fs::path& file) {
        return AudioFileReader(file, 48'000).lengthFrames().value_or(0);
    };
    const auto copyable = AudioFilePackets::copyableAAC(premix);
    ASSERT_TRUE(copyable);

    const struct {
        const char* name;
        bool audioOutside;
    } cases[] = {{"both files", true}, {"the record alone", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = std::string("session_PREMIX") + (c.audioOutside ? "A" : "R");
        plantWritten(id, true);
        const fs::path folder = this->folder(id);
        nlohmann::json record = {{"videoStartSeconds", spec.videoStart},
                                 {"frames", copyable->validFrames},
                                 {"sources",
                                  {{{"file", "system.caf"},
                                    {"startSeconds", spec.systemStart},
                                    {"frames", lengthOf(folder / "system.caf")}},
                                   {{"file", "microphone.caf"},
                                    {"startSeconds", spec.microphoneStart},
                                    {"frames", lengthOf(folder / "microphone.caf")}}}}};
        const fs::path recordFile = outside.path() / (id + ".json");
        writeAll(recordFile, record.dump());
        fs::create_symlink(recordFile, folder / AudioPremix::recordFileName);
        if (c.audioOutside)
            fs::create_symlink(premix, folder / AudioPremix::fileName);
        else
            fs::copy_file(premix, folder / AudioPremix::fileName);

        const RecorderEvent closing = retried(recorder_, id);
        ASSERT_EQ(closing.event, RecorderEventName::recordingCompleted)
            << (closing.error ? closing.error->diagnostic.value_or("") : "");
        const std::vector<float> audio = mediacheck::firstChannel(*closing.outputPath);
        EXPECT_FALSE(mediacheck::toneOnsetSeconds(audio, plantedFrequency, 0.25));
        for (const double frequency : {spec.system->frequency, spec.microphone->frequency})
            EXPECT_TRUE(mediacheck::toneOnsetSeconds(audio, frequency, 0.25)) << frequency;
        // The files outside are the host's: they stay as they were.
        EXPECT_EQ(readAll(recordFile), record.dump());
        EXPECT_TRUE(fs::is_regular_file(premix));
    }
}

// A "session.json" of 500 MB (sparse, so the disk holds none of it) is refused unread: the listing
// skips it without the program's memory growing by the file, and a retry fails at once.
TEST_F(PlantedSessionsThroughProgram, AHugeManifestIsRefusedUnread) {
    plantWritten("session_WRITTEN");
    const std::string huge = "session_HUGE";
    writeAll(folder(huge) / "session.json", "");
    fs::resize_file(folder(huge) / "session.json", 500'000'000);

    const auto sessions = listed(recorder_);
    EXPECT_EQ(sessions.size(), 1u);
    EXPECT_TRUE(sessions.count("session_WRITTEN"));
    const RecorderEvent closing = retried(recorder_, huge);
    EXPECT_EQ(closing.event, RecorderEventName::recordingFailed);

    const std::optional<std::int64_t> peak = residentBytes(recorder_.process.pid(), "VmHWM:");
    ASSERT_TRUE(peak);
    EXPECT_LT(*peak, 100'000'000);
    EXPECT_EQ(fs::file_size(folder(huge) / "session.json"), 500'000'000u);
}

// A raw video that is a FIFO, a socket, a folder or a device is not offered as finalizable, and a
// final file that is a FIFO is not offered as a completed recording: the host would open it and
// wait for ever. Listing them opens none of them.
TEST_F(PlantedSessionsThroughProgram, OnlyRegularFilesAreOffered) {
    const auto replaceRaw = [&](const std::string& id,
                                const std::function<bool(const char*)>& make) {
        plantWritten(id);
        const fs::path raw = folder(id) / "raw-video.mp4";
        fs::remove(raw);
        return make(raw.c_str());
    };
    plantWritten("session_WRITTEN");
    ASSERT_TRUE(
        replaceRaw("session_FIFO", [](const char* path) { return ::mkfifo(path, 0600) == 0; }));
    ASSERT_TRUE(
        replaceRaw("session_FOLDER", [](const char* path) { return ::mkdir(path, 0700) == 0; }));
    ASSERT_TRUE(replaceRaw("session_SOCKET", [](const char* path) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
        const bool bound =
            fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return bound;
    }));
    // A device node needs the privilege to make one; without it the other kinds still show.
    replaceRaw("session_DEVICE",
               [](const char* path) { return ::mknod(path, S_IFCHR | 0600, makedev(1, 3)) == 0; });

    SessionManifest completed = store().createSession("session_FINALFIFO");
    completed.phase = Phase::completed;
    completed.finalRecordingPath = "recording-final.mp4";
    completed.durationMilliseconds = 1000;
    completed.fileSizeBytes = 1000;
    store().save(completed);
    ASSERT_EQ(::mkfifo((folder("session_FINALFIFO") / "recording-final.mp4").c_str(), 0600), 0);

    const auto sessions = listed(recorder_);
    EXPECT_EQ(sessions.size(), 1u);
    EXPECT_TRUE(sessions.count("session_WRITTEN"));
    for (const auto& [id, state] : sessions)
        EXPECT_EQ(id, "session_WRITTEN") << state.first;
}

// A FIFO in the place of a side file's journal, which a finalisation reads to make a side file
// whole: it is passed over, and the finalisation completes with the side files as they are.
TEST_F(PlantedSessionsThroughProgram, AFIFOForASideFilesJournalDoesNotHoldUpTheFinalisation) {
    const std::string id = "session_JOURNALFIFO";
    plantWritten(id, true);
    ASSERT_EQ(::mkfifo((folder(id) / "system.caf.packets").c_str(), 0600), 0);
    const RecorderEvent closing = retried(recorder_, id);
    ASSERT_EQ(closing.event, RecorderEventName::recordingCompleted)
        << (closing.error ? closing.error->diagnostic.value_or("") : "");
    EXPECT_EQ(mediacheck::streams(*closing.outputPath),
              (std::vector<std::string>{"video:h264", "audio:aac"}));
}

// The session root may hold the user's own things beside the recorder's sessions. "recovery.delete"
// removes the recorder's sessions whole or damaged, but anything else it is asked to delete, a
// folder named like a session among them, is answered as a session that is not there and keeps
// every file it holds: the lock a delete takes would leave a "session.lock" behind in it.
TEST_F(PlantedSessionsThroughProgram, ADeleteRemovesOnlyWhatBearsASessionsMark) {
    const struct {
        const char* name;
        std::string id;
        std::function<void(const fs::path&)> plant;
        bool deleted;
    } cases[] = {
        {"a folder of the user's", "Documents",
         [](const fs::path& entry) { writeAll(entry / "thesis.txt", "thesis"); }, false},
        {"notes in a folder whose id has lower-case digits",
         "session_0123456789abcdef0123456789abcdef",
         [](const fs::path& entry) { writeAll(entry / "notes.txt", "notes"); }, false},
        {"an empty folder of the user's", "Empty",
         [](const fs::path& entry) { fs::create_directory(entry); }, false},
        {"a file named as the recorder names its sessions",
         "session_00112233445566778899AABBCCDDEEFF",
         [](const fs::path& entry) { writeAll(entry, "not a folder"); }, false},
        {"a torn manifest", "torn",
         [](const fs::path& entry) { writeAll(entry / "session.json", "{\"schemaVers"); }, true},
        {"a lock alone", "locked",
         [](const fs::path& entry) { writeAll(entry / "session.lock", ""); }, true},
        {"the recorder's form of id without a manifest", "session_FEDCBA9876543210FEDCBA9876543210",
         [](const fs::path& entry) { writeAll(entry / "raw-video.mp4", "partial"); }, true},
        {"a whole session", "session_WHOLE",
         [&](const fs::path&) { plantWritten("session_WHOLE", true); }, true},
    };
    const fs::path root = recorder_.root.root();
    const RecorderResult missing = recorder_.ask(
        "missing", "recovery.delete", sessionArgument("session_0123456789ABCDEF0123456789ABCDEF"));
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.error,
              RecorderStableError(RecorderStableErrorCode::internalError, "missingManifest"));

    // A file's content stands under the name "".
    const auto contents = [](const fs::path& entry) {
        return fs::is_directory(fs::symlink_status(entry))
                   ? contentsOf(entry)
                   : std::map<std::string, std::string>{{"", readAll(entry)}};
    };
    std::map<std::string, std::map<std::string, std::string>> planted;
    for (const auto& c : cases) {
        c.plant(root / c.id);
        planted[c.id] = contents(root / c.id);
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path entry = root / c.id;
        const RecorderResult result =
            recorder_.ask("delete", "recovery.delete", sessionArgument(c.id));
        if (c.deleted) {
            EXPECT_TRUE(result.ok) << (result.error ? result.error->diagnostic.value_or("") : "");
            EXPECT_FALSE(fs::exists(fs::symlink_status(entry)));
            continue;
        }
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error, missing.error);
        const bool kept = fs::exists(fs::symlink_status(entry));
        EXPECT_TRUE(kept);
        if (kept) {
            EXPECT_EQ(contents(entry), planted[c.id]);
        }
    }
}

} // namespace
} // namespace wexi::end_to_end
