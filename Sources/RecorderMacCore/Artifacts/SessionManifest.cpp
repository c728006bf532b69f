#include "RecorderMacCore/Artifacts/SessionManifest.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

namespace wexi {
namespace {

using Json = nlohmann::json;

constexpr std::array<std::pair<SessionManifest::Phase, std::string_view>, 6> phaseNames{{
    {SessionManifest::Phase::preparing, "preparing"},
    {SessionManifest::Phase::capturing, "capturing"},
    {SessionManifest::Phase::artifactsReady, "artifactsReady"},
    {SessionManifest::Phase::finalizing, "finalizing"},
    {SessionManifest::Phase::recoverableFailure, "recoverableFailure"},
    {SessionManifest::Phase::completed, "completed"},
}};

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
        dumped = Json(value).dump();
    } catch (const Json::exception& error) {
        throw SessionManifestError(SessionManifestError::Kind::unencodableValue, key, error.what());
    }
    std::string escaped;
    escaped.reserve(dumped.size());
    for (char c : dumped) {
        if (c == '/') {
            escaped += '\\';
        }
        escaped += c;
    }
    return escaped;
}

std::string encodeDouble(const std::string& key, double value) {
    if (!std::isfinite(value)) {
        throw SessionManifestError(SessionManifestError::Kind::unencodableValue, key,
                                   "not a finite number");
    }
    // nlohmann prints the shortest digits that read back to the same double.
    return Json(value).dump();
}

std::string encodeDate(SessionDate date) {
    using namespace std::chrono;
    // The fraction is dropped, not rounded: floor also keeps dates before 1970 on their
    // calendar second.
    const auto seconds = floor<std::chrono::seconds>(date);
    const auto day = floor<days>(seconds);
    const year_month_day ymd{day};
    const hh_mm_ss<std::chrono::seconds> time{seconds - day};
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "\"%04d-%02u-%02uT%02d:%02d:%02dZ\"",
                  static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()), static_cast<int>(time.hours().count()),
                  static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return buffer;
}

// ---- Reading ----

bool isDigits(std::string_view text, std::size_t from, std::size_t count) {
    for (std::size_t i = from; i < from + count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
    }
    return true;
}

int number(std::string_view text, std::size_t from, std::size_t count) {
    int value = 0;
    for (std::size_t i = from; i < from + count; ++i) {
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// Exactly "YYYY-MM-DDTHH:MM:SSZ" naming a real calendar second.
std::optional<SessionDate> parseDate(std::string_view text) {
    using namespace std::chrono;
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
        text[13] != ':' || text[16] != ':' || text[19] != 'Z' || !isDigits(text, 0, 4) ||
        !isDigits(text, 5, 2) || !isDigits(text, 8, 2) || !isDigits(text, 11, 2) ||
        !isDigits(text, 14, 2) || !isDigits(text, 17, 2)) {
        return std::nullopt;
    }
    const year_month_day ymd{year{number(text, 0, 4)},
                             month{static_cast<unsigned>(number(text, 5, 2))},
                             day{static_cast<unsigned>(number(text, 8, 2))}};
    const int hour = number(text, 11, 2);
    const int minute = number(text, 14, 2);
    const int second = number(text, 17, 2);
    if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) {
        return std::nullopt;
    }
    const sys_seconds whole =
        sys_days{ymd} + hours{hour} + minutes{minute} + std::chrono::seconds{second};
    // SessionDate counts nanoseconds: years outside about 1678-2262 do not fit.
    using Limits = std::numeric_limits<SessionDate::rep>;
    const auto count = whole.time_since_epoch().count();
    constexpr auto perSecond = SessionDate::period::den / SessionDate::period::num;
    if (count > Limits::max() / perSecond || count < Limits::min() / perSecond) {
        return std::nullopt;
    }
    return time_point_cast<SessionDate::duration>(whole);
}

class Reader {
public:
    explicit Reader(const Json& object) : object_(object) {}

    // The value of a key, or null when the key is absent or null.
    const Json* find(const std::string& key) const {
        const auto it = object_.find(key);
        if (it == object_.end() || it->is_null()) {
            return nullptr;
        }
        return &*it;
    }

    const Json& required(const std::string& key) const {
        const Json* value = find(key);
        if (value == nullptr) {
            throw SessionManifestError(SessionManifestError::Kind::missingKey, key);
        }
        return *value;
    }

    static std::string string(const std::string& key, const Json& value) {
        if (!value.is_string()) {
            throw SessionManifestError(SessionManifestError::Kind::wrongType, key);
        }
        return value.get_ref<const Json::string_t&>();
    }

    static std::int64_t integer(const std::string& key, const Json& value) {
        if (value.is_number_integer() && !value.is_number_unsigned()) {
            return value.get_ref<const Json::number_integer_t&>();
        }
        if (value.is_number_unsigned()) {
            const auto raw = value.get_ref<const Json::number_unsigned_t&>();
            if (raw <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return static_cast<std::int64_t>(raw);
            }
        }
        throw SessionManifestError(SessionManifestError::Kind::wrongType, key);
    }

    static double real(const std::string& key, const Json& value) {
        if (value.is_number_float()) {
            return value.get_ref<const Json::number_float_t&>();
        }
        if (value.is_number_unsigned()) {
            return static_cast<double>(value.get_ref<const Json::number_unsigned_t&>());
        }
        if (value.is_number_integer()) {
            return static_cast<double>(value.get_ref<const Json::number_integer_t&>());
        }
        throw SessionManifestError(SessionManifestError::Kind::wrongType, key);
    }

    static bool boolean(const std::string& key, const Json& value) {
        if (!value.is_boolean()) {
            throw SessionManifestError(SessionManifestError::Kind::wrongType, key);
        }
        return value.get_ref<const Json::boolean_t&>();
    }

    static SessionDate date(const std::string& key, const Json& value) {
        const auto parsed = parseDate(string(key, value));
        if (!parsed) {
            throw SessionManifestError(SessionManifestError::Kind::invalidDate, key);
        }
        return *parsed;
    }

    std::optional<std::string> optionalString(const std::string& key) const {
        const Json* value = find(key);
        return value ? std::optional(string(key, *value)) : std::nullopt;
    }
    std::optional<std::int64_t> optionalInteger(const std::string& key) const {
        const Json* value = find(key);
        return value ? std::optional(integer(key, *value)) : std::nullopt;
    }
    std::optional<double> optionalReal(const std::string& key) const {
        const Json* value = find(key);
        return value ? std::optional(real(key, *value)) : std::nullopt;
    }
    std::optional<bool> optionalBoolean(const std::string& key) const {
        const Json* value = find(key);
        return value ? std::optional(boolean(key, *value)) : std::nullopt;
    }

private:
    const Json& object_;
};

} // namespace

SessionManifestError::SessionManifestError(Kind kind, std::string key, std::string detail)
    : kind_(kind), key_(std::move(key)), message_(describe(kind_, key_, detail)) {}

std::optional<SessionManifest::Phase> SessionManifest::phaseFromRawValue(std::string_view raw) {
    for (const auto& [phase, name] : phaseNames) {
        if (name == raw) {
            return phase;
        }
    }
    return std::nullopt;
}

std::string_view SessionManifest::rawValue(Phase phase) {
    for (const auto& [candidate, name] : phaseNames) {
        if (candidate == phase) {
            return name;
        }
    }
    return {};
}

SessionManifest::SessionManifest(
    std::int64_t schemaVersion, std::string sessionId, Phase phase_, SessionDate createdAt,
    SessionDate updatedAt_, std::optional<std::string> rawVideoPath_,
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

    putInteger("schemaVersion", schemaVersion_);
    putString("sessionId", sessionId_);
    putString("phase", std::string(rawValue(phase)));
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
    if (embeddedAudio) {
        fields["embeddedAudio"] = *embeddedAudio ? "true" : "false";
    }

    std::string out = "{";
    for (const auto& [key, value] : fields) {
        if (out.size() > 1) {
            out += ',';
        }
        out += '"';
        out += key;
        out += "\":";
        out += value;
    }
    out += '}';
    return out;
}

SessionManifest SessionManifest::decode(std::string_view bytes) {
    Json root;
    try {
        root = Json::parse(bytes.begin(), bytes.end());
    } catch (const Json::exception& error) {
        throw SessionManifestError(SessionManifestError::Kind::malformedJSON, "", error.what());
    }
    if (!root.is_object()) {
        throw SessionManifestError(SessionManifestError::Kind::malformedJSON, "");
    }
    const Reader reader(root);

    const std::int64_t schemaVersion =
        Reader::integer("schemaVersion", reader.required("schemaVersion"));
    std::string sessionId = Reader::string("sessionId", reader.required("sessionId"));
    const auto phase = phaseFromRawValue(Reader::string("phase", reader.required("phase")));
    if (!phase) {
        throw SessionManifestError(SessionManifestError::Kind::unknownPhase, "phase");
    }
    const SessionDate createdAt = Reader::date("createdAt", reader.required("createdAt"));
    const SessionDate updatedAt = Reader::date("updatedAt", reader.required("updatedAt"));

    return SessionManifest(
        schemaVersion, std::move(sessionId), *phase, createdAt, updatedAt,
        reader.optionalString("rawVideoPath"), reader.optionalString("systemAudioPath"),
        reader.optionalString("microphoneAudioPath"), reader.optionalString("finalRecordingPath"),
        reader.optionalReal("videoStartTimeSeconds"),
        reader.optionalReal("systemAudioStartTimeSeconds"),
        reader.optionalReal("microphoneAudioStartTimeSeconds"),
        reader.optionalInteger("durationMilliseconds"), reader.optionalInteger("fileSizeBytes"),
        reader.optionalBoolean("embeddedAudio"));
}

} // namespace wexi
