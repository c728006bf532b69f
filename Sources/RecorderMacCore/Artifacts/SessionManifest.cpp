/*
 * Turns a session manifest into JSON text and back. Writing collects each present value as
 * finished JSON text in a sorted map, then joins the entries into one compact object. Reading
 * parses the bytes, demands the identifying members and then picks up the optional ones, so an
 * absent value stays absent through a round trip. Both directions share the whole-second date form
 * and the phase's raw value, and report their failures as SessionManifestError with the key
 * concerned where there is one.
 */
#include "RecorderMacCore/Artifacts/SessionManifest.hpp"

#include "Platform/Base/Iso8601.hpp"
#include "RecorderProtocol/JSONLine.hpp"
#include "RecorderProtocol/JSONReader.hpp"

#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

namespace wexi {
namespace {

using Json = nlohmann::json;

// Puts the error's message together from a fixed prefix, the case and, when there is one, the
// detail. An infinite video start, for example, gives: session.json: cannot write key
// "videoStartTimeSeconds": not a finite number.
std::string describe(SessionManifestError::Kind kind, const std::string& key,
                     const std::string& detail) {
    std::string text = "session.json: ";
    switch (kind) {
    case SessionManifestError::Kind::malformedJSON:
        text += "not a JSON object";
        break;
    case SessionManifestError::Kind::missingKey:
        text += "missing key \"" + key + "\"";
        break;
    case SessionManifestError::Kind::wrongType:
        text += "wrong type for key \"" + key + "\"";
        break;
    case SessionManifestError::Kind::unknownPhase:
        text += "unknown phase";
        break;
    case SessionManifestError::Kind::invalidDate:
        text += "invalid date for key \"" + key + "\"";
        break;
    case SessionManifestError::Kind::unencodableValue:
        text += "cannot write key \"" + key + "\"";
        break;
    }
    if (!detail.empty()) {
        text += ": " + detail;
    }
    return text;
}

// ---- Writing ----

// nlohmann writes the standard escapes and never "\/", so every '/' left in its output is a
// literal slash inside the string and can be escaped after the fact.
std::string encodeString(const std::string& key, const std::string& value) {
    std::string dumped;
    try {
        // dump adds the surrounding quotes and throws on text that is not valid UTF-8. A file name
        // with such bytes therefore fails the whole encoding.
        dumped = Json(value).dump();
    } catch (const Json::exception& error) {
        throw SessionManifestError(SessionManifestError::Kind::unencodableValue, key, error.what());
    }
    std::string escaped;
    escaped.reserve(dumped.size());
    // The value a/b leaves dump as "a/b" and becomes "a\/b", which a JSON parser reads back as
    // a/b.
    for (char c : dumped) {
        if (c == '/') {
            escaped += '\\';
        }
        escaped += c;
    }
    return escaped;
}

std::string encodeDouble(const std::string& key, double value) {
    // nlohmann writes NaN and infinity as null, which would read back as no value, so the time
    // would be lost without an error.
    if (!std::isfinite(value)) {
        throw SessionManifestError(SessionManifestError::Kind::unencodableValue, key,
                                   "not a finite number");
    }
    // nlohmann prints the shortest digits that read back to the same double.
    return Json(value).dump();
}

// The quotes are added directly because an ISO 8601 date holds no character that JSON must escape.
// dateField parses the same form, so the two have to change together.
std::string encodeDate(WallTime date) {
    return '"' + formatIso8601(date, Iso8601Form::wholeSeconds) + '"';
}

// ---- Reading ----

// A member read with the protocol's strict readers: absent or null is no value; any other
// failure is the manifest's wrong type for that key.
template <class T>
std::optional<T> field(const JSONObjectReader& object, const std::string& key) {
    try {
        return object.optional<T>(key);
    } catch (const DecodingError& error) {
        throw SessionManifestError(SessionManifestError::Kind::wrongType, key, error.what());
    }
}

// An explicit null counts as missing here, because field returns no value for it just as for an
// absent key. A value of the wrong type has already thrown inside field.
template <class T>
T requiredField(const JSONObjectReader& object, const std::string& key) {
    std::optional<T> value = field<T>(object, key);
    if (!value) {
        throw SessionManifestError(SessionManifestError::Kind::missingKey, key);
    }
    return std::move(*value);
}

// Keeps three failures apart: no date gives missingKey, a date that is not a string gives
// wrongType, and a string that does not parse gives invalidDate.
WallTime dateField(const JSONObjectReader& object, const std::string& key) {
    const auto date =
        parseIso8601(requiredField<std::string>(object, key), Iso8601Form::wholeSeconds);
    if (!date) {
        throw SessionManifestError(SessionManifestError::Kind::invalidDate, key);
    }
    return *date;
}

} // namespace

// The message is built from the members because key has been moved from by then. This relies on
// kind_ and key_ being declared before message_, since members are initialised in declaration
// order.
SessionManifestError::SessionManifestError(Kind kind, std::string key, std::string detail)
    : kind_(kind), key_(std::move(key)), message_(describe(kind_, key_, detail)) {}

// Checks nothing: a non-finite start time is accepted here and makes encoded() throw later.
// Neighbouring parameters share types, so arguments passed in the wrong order would still compile.
SessionManifest::SessionManifest(
    std::int64_t schemaVersion, std::string sessionId, Phase phase_, WallTime createdAt,
    WallTime updatedAt_, std::optional<std::string> rawVideoPath_,
    std::optional<std::string> systemAudioPath_, std::optional<std::string> microphoneAudioPath_,
    std::optional<std::string> finalRecordingPath_, std::optional<double> videoStartTimeSeconds_,
    std::optional<double> systemAudioStartTimeSeconds_,
    std::optional<double> microphoneAudioStartTimeSeconds_,
    std::optional<std::int64_t> durationMilliseconds_, std::optional<std::int64_t> fileSizeBytes_,
    std::optional<bool> embeddedAudio_)
    : phase(phase_), updatedAt(updatedAt_), rawVideoPath(std::move(rawVideoPath_)),
      systemAudioPath(std::move(systemAudioPath_)),
      microphoneAudioPath(std::move(microphoneAudioPath_)),
      finalRecordingPath(std::move(finalRecordingPath_)),
      videoStartTimeSeconds(videoStartTimeSeconds_),
      systemAudioStartTimeSeconds(systemAudioStartTimeSeconds_),
      microphoneAudioStartTimeSeconds(microphoneAudioStartTimeSeconds_),
      durationMilliseconds(durationMilliseconds_), fileSizeBytes(fileSizeBytes_),
      embeddedAudio(embeddedAudio_), schemaVersion_(schemaVersion),
      sessionId_(std::move(sessionId)), createdAt_(createdAt) {}

std::string SessionManifest::encoded() const {
    // std::map orders std::string keys by their bytes, which is the order the file promises.
    std::map<std::string, std::string> fields;
    // The three helpers skip an empty optional, so its key is left out and not written as null.
    const auto putString = [&](const std::string& key, const std::optional<std::string>& value) {
        if (value) {
            fields[key] = encodeString(key, *value);
        }
    };
    const auto putDouble = [&](const std::string& key, const std::optional<double>& value) {
        if (value) {
            fields[key] = encodeDouble(key, *value);
        }
    };
    const auto putInteger = [&](const std::string& key, const std::optional<std::int64_t>& value) {
        if (value) {
            fields[key] = std::to_string(*value);
        }
    };

    // These first five entries are written for every manifest, as decode refuses one that lacks
    // any of them.
    putInteger("schemaVersion", schemaVersion_);
    putString("sessionId", sessionId_);
    putString("phase", std::string(wexi::rawValue(phase)));
    fields["createdAt"] = encodeDate(createdAt_);
    fields["updatedAt"] = encodeDate(updatedAt);
    putString("rawVideoPath", rawVideoPath);
    putString("systemAudioPath", systemAudioPath);
    putString("microphoneAudioPath", microphoneAudioPath);
    putString("finalRecordingPath", finalRecordingPath);
    putDouble("videoStartTimeSeconds", videoStartTimeSeconds);
    putDouble("systemAudioStartTimeSeconds", systemAudioStartTimeSeconds);
    putDouble("microphoneAudioStartTimeSeconds", microphoneAudioStartTimeSeconds);
    putInteger("durationMilliseconds", durationMilliseconds);
    putInteger("fileSizeBytes", fileSizeBytes);
    // A stored false is written too, so it stays distinct from no value after reading back.
    if (embeddedAudio) {
        fields["embeddedAudio"] = *embeddedAudio ? "true" : "false";
    }

    std::string out = "{";
    for (const auto& [key, value] : fields) {
        // A length of 1 means that only the opening brace is there, so the first entry gets no
        // comma. With no optional values the order is createdAt, phase, schemaVersion, sessionId,
        // updatedAt.
        if (out.size() > 1) {
            out += ',';
        }
        out += '"';
        // Keys go out unescaped, which holds as long as they are plain literals like the ones
        // above.
        out += key;
        out += "\":";
        out += value;
    }
    out += '}';
    return out;
}

// Stops at the first failure and returns no partial manifest. Members not asked for here are not
// carried over, so encoding the result again drops them.
SessionManifest SessionManifest::decode(std::string_view bytes) {
    Json root;
    try {
        root = parseJSONLine(bytes);
    } catch (const DecodingError& error) {
        throw SessionManifestError(SessionManifestError::Kind::malformedJSON, "", error.what());
    }
    // Valid JSON such as [] or 5 gets this far and is refused under the same kind as a syntax
    // error.
    if (!root.is_object()) {
        throw SessionManifestError(SessionManifestError::Kind::malformedJSON, "");
    }
    const JSONObjectReader object(root, {});

    // The version and the session id are only read here; their values are not compared with any
    // expected ones.
    const auto schemaVersion = requiredField<std::int64_t>(object, "schemaVersion");
    std::string sessionId = requiredField<std::string>(object, "sessionId");
    const auto phase = fromRawValue<Phase>(requiredField<std::string>(object, "phase"));
    if (!phase) {
        throw SessionManifestError(SessionManifestError::Kind::unknownPhase, "phase");
    }
    const WallTime createdAt = dateField(object, "createdAt");
    const WallTime updatedAt = dateField(object, "updatedAt");

    // C++ leaves the order of evaluating these arguments open, so with two optional members of the
    // wrong type either may be the one reported.
    return SessionManifest(
        schemaVersion, std::move(sessionId), *phase, createdAt, updatedAt,
        field<std::string>(object, "rawVideoPath"), field<std::string>(object, "systemAudioPath"),
        field<std::string>(object, "microphoneAudioPath"),
        field<std::string>(object, "finalRecordingPath"),
        field<double>(object, "videoStartTimeSeconds"),
        field<double>(object, "systemAudioStartTimeSeconds"),
        field<double>(object, "microphoneAudioStartTimeSeconds"),
        field<std::int64_t>(object, "durationMilliseconds"),
        field<std::int64_t>(object, "fileSizeBytes"), field<bool>(object, "embeddedAudio"));
}

} // namespace wexi
