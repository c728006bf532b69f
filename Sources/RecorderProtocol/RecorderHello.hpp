#pragma once

#include "RecorderProtocol/JSONReader.hpp"
#include "RecorderProtocol/RecorderCapabilities.hpp"
#include "RecorderProtocol/RecorderProtocolVersion.hpp"
#include "RecorderProtocol/Vocabulary.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace wexi {

enum class RecorderPlatform { macos, windows };

template <>
struct VocabularyTraits<RecorderPlatform> {
    static constexpr std::string_view typeName = "RecorderPlatform";
    static constexpr std::array<std::string_view, 2> rawValues = {"macos", "windows"};
};

enum class RecorderArchitecture { arm64, x64 };

template <>
struct VocabularyTraits<RecorderArchitecture> {
    static constexpr std::string_view typeName = "RecorderArchitecture";
    static constexpr std::array<std::string_view, 2> rawValues = {"arm64", "x64"};
};

/// The first line the recorder writes: versions, platform, architecture and capabilities.
/// Every key is written and required; reading keeps "kind" and "protocolVersion" as read (the
/// envelope checks them).
struct RecorderHello {
    std::string kind = "hello";
    std::int64_t protocolVersion = recorderProtocolVersion;
    std::string helperVersion;
    RecorderPlatform platform = RecorderPlatform::macos;
    RecorderArchitecture architecture = RecorderArchitecture::x64;
    RecorderCapabilities capabilities;

    static RecorderHello decode(const Json& value, const CodingPath& path = {});
    Json encode(const CodingPath& path = {}) const;

    friend bool operator==(const RecorderHello&, const RecorderHello&) = default;
};

} // namespace wexi
