#pragma once

// The largest markup a host may send, as command text: scenes of four freehand strokes of 2048
// points each that jump about an area of the screen (the most a scene may hold, and the costliest
// to draw), and batches that replace the scene with such a drawing again and again. Also the
// program's resident memory, read as the system counts it.

#include <cstdint>
#include <fstream>
#include <optional>
#include <random>
#include <string>

#include <sys/types.h>

namespace wexi::end_to_end {

// Markup coordinates (0...65535) of the area the strokes keep to.
struct MarkupArea {
    int left = 0;
    int top = 0;
    int right = 65535;
    int bottom = 65535;
};

struct HeavyStroke {
    int red = 0, green = 160, blue = 255;
    std::string width = "thick";
};

// The actions of one full scene as a JSON array, without its brackets: 4 strokes of
// `pointsPerStroke` points (2048, the most a stroke may have, makes a full scene) at random places
// of `area`, the same for the same seed; ids are `prefix` and the stroke's number.
inline std::string heavyStrokes(std::uint32_t seed, const MarkupArea& area,
                                int pointsPerStroke = 2048, const std::string& prefix = "heavy",
                                const HeavyStroke& stroke = {}) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> x(area.left, area.right);
    std::uniform_int_distribution<int> y(area.top, area.bottom);
    std::string actions;
    for (int action = 0; action < 4; ++action) {
        if (action > 0)
            actions += ",";
        actions += R"({"id":")" + prefix + std::to_string(action) +
                   R"(","tool":"freehand","style":{"color":{"red":)" + std::to_string(stroke.red) +
                   R"(,"green":)" + std::to_string(stroke.green) + R"(,"blue":)" +
                   std::to_string(stroke.blue) + R"(,"alpha":255},"width":")" + stroke.width +
                   R"("},"points":[)";
        for (int point = 0; point < pointsPerStroke; ++point) {
            if (point > 0)
                actions += ",";
            actions += R"({"x":)" + std::to_string(x(random)) + R"(,"y":)" +
                       std::to_string(y(random)) + "}";
        }
        actions += "]}";
    }
    return actions;
}

// A full scene of heavy strokes as a JSON array of actions.
inline std::string heavySceneActions(std::uint32_t seed, const MarkupArea& area) {
    return "[" + heavyStrokes(seed, area) + "]";
}

// The fields of a "recording.markup.apply" command after its session id.
inline std::string markupBatchFields(const std::string& batchId, std::int64_t baseRevision,
                                     std::int64_t nextRevision, const std::string& operations) {
    return R"("batchId":")" + batchId + R"(","baseRevision":)" + std::to_string(baseRevision) +
           R"(,"nextRevision":)" + std::to_string(nextRevision) + R"(,"operations":)" + operations;
}

inline std::string replaceSceneOperation(const std::string& actions) {
    return R"({"type":"replaceScene","actions":)" + actions + "}";
}

// `count` scene replacements in one list, each a different full scene: a command line of about
// 54 MB for 256 of them.
inline std::string fullSceneReplacements(int count, std::uint32_t seed) {
    std::string operations = "[";
    for (int index = 0; index < count; ++index) {
        if (index > 0)
            operations += ",";
        operations += replaceSceneOperation(heavySceneActions(seed + index, MarkupArea{}));
    }
    return operations + "]";
}

// The resident memory of a process in bytes, now ("VmRSS:") or at its peak ("VmHWM:"); none
// when it cannot be read.
inline std::optional<std::int64_t> residentBytes(pid_t pid, const std::string& field = "VmRSS:") {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        if (key == field) {
            std::int64_t kilobytes = 0;
            if (status >> kilobytes)
                return kilobytes * 1024;
            return std::nullopt;
        }
        std::getline(status, key);
    }
    return std::nullopt;
}

} // namespace wexi::end_to_end
