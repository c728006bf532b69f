#pragma once

#include "Platform/Base/WallClock.hpp"
#include "RecorderProtocol/Vocabulary.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace wexi {

// Why "session.json" could not be read or written. The store passes it on unchanged.
class SessionManifestError : public std::exception {
public:
    enum class Kind {
        malformedJSON,   // not one JSON object
        missingKey,      // a required key is absent or null
        wrongType,       // a value of another JSON type than its field needs
        unknownPhase,    // "phase" is not one of the six raw strings
        invalidDate,     // a date string not in the whole-second UTC form
        unencodableValue // a value that has no form in the file (a non-finite number, bad UTF-8)
    };

    SessionManifestError(Kind kind, std::string key, std::string detail = {});

    Kind kind() const noexcept { return kind_; }
    // The JSON key the failure concerns; empty for malformed JSON.
    const std::string& key() const noexcept { return key_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    Kind kind_;
    std::string key_;
    std::string message_;
};

// The record of one session, kept as "session.json" in its folder: the only hand-off from a
// capture to finalisation and what recovery reads after a crash.
class SessionManifest {
public:
    enum class Phase {
        preparing,
        capturing,
        artifactsReady,
        finalizing,
        recoverableFailure,
        completed
    };

    static constexpr std::int64_t currentSchemaVersion = 1;

    SessionManifest(std::int64_t schemaVersion, std::string sessionId, Phase phase,
                    WallTime createdAt, WallTime updatedAt,
                    std::optional<std::string> rawVideoPath = std::nullopt,
                    std::optional<std::string> systemAudioPath = std::nullopt,
                    std::optional<std::string> microphoneAudioPath = std::nullopt,
                    std::optional<std::string> finalRecordingPath = std::nullopt,
                    std::optional<double> videoStartTimeSeconds = std::nullopt,
                    std::optional<double> systemAudioStartTimeSeconds = std::nullopt,
                    std::optional<double> microphoneAudioStartTimeSeconds = std::nullopt,
                    std::optional<std::int64_t> durationMilliseconds = std::nullopt,
                    std::optional<std::int64_t> fileSizeBytes = std::nullopt,
                    std::optional<bool> embeddedAudio = std::nullopt);

    std::int64_t schemaVersion() const { return schemaVersion_; }
    const std::string& sessionId() const { return sessionId_; }
    WallTime createdAt() const { return createdAt_; }

    Phase phase;
    WallTime updatedAt;
    std::optional<std::string> rawVideoPath;
    std::optional<std::string> systemAudioPath;
    std::optional<std::string> microphoneAudioPath;
    std::optional<std::string> finalRecordingPath;
    std::optional<double> videoStartTimeSeconds;
    std::optional<double> systemAudioStartTimeSeconds;
    std::optional<double> microphoneAudioStartTimeSeconds;
    std::optional<std::int64_t> durationMilliseconds;
    std::optional<std::int64_t> fileSizeBytes;
    std::optional<bool> embeddedAudio;

    bool operator==(const SessionManifest&) const = default;

    // The file's bytes: one line, no whitespace, keys in ascending byte order, "/" escaped,
    // dates in whole UTC seconds, absent fields left out. Throws SessionManifestError for a
    // value the file cannot hold.
    std::string encoded() const;
    // Reads the file's bytes; keys in any order, unknown keys ignored, null optionals absent.
    // Throws SessionManifestError.
    static SessionManifest decode(std::string_view bytes);

private:
    std::int64_t schemaVersion_;
    std::string sessionId_;
    WallTime createdAt_;
};

template <>
struct VocabularyTraits<SessionManifest::Phase> {
    static constexpr std::string_view typeName = "Phase";
    static constexpr std::array<std::string_view, 6> rawValues = {
        "preparing",  "capturing",          "artifactsReady",
        "finalizing", "recoverableFailure", "completed"};
};

} // namespace wexi
