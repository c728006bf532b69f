#pragma once

// A started recorder program with its own session root, and the command lines the tests send.

#include "RecorderProcess.hpp"
#include "RecorderProtocol/JSONLine.hpp"
#include "RecorderProtocol/RecorderEvent.hpp"
#include "RecorderProtocol/RecorderHello.hpp"
#include "RecorderProtocol/RecorderResult.hpp"
#include "Support/TemporaryFolder.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace wexi::end_to_end {

namespace fs = std::filesystem;

inline std::string command(std::string_view requestId, std::string_view name,
                           std::string_view extra = {}) {
    std::string line = R"({"kind":"command","protocolVersion":2,"requestId":")" +
                       std::string(requestId) + R"(","command":")" + std::string(name) + "\"";
    if (!extra.empty()) {
        line += "," + std::string(extra);
    }
    return line + "}";
}

// A session root of its own for one started program, in a folder that is not there yet.
class SessionRoot {
public:
    fs::path root() const { return folder_ / "nested" / "sessions"; }
    std::map<std::string, std::optional<std::string>> environment() const {
        return {{"WEXI_SESSION_ROOT", root().string()}};
    }

private:
    testing_support::TemporaryFolder folder_{"e2e"};
};

// What the host hears of a finalisation that one command sets going ("recording.stop" or
// "recording.retry-finalization"). The command writes the first progress before its result;
// the rest runs in the background, so any later event, the closing one too, may come on either
// side of the result.
struct HeardFinalization {
    RecorderResult result;
    std::vector<RecorderEvent> progress;
    std::size_t progressBeforeResult = 0;
    // The first event that is not progress. None when the command was refused: it set nothing
    // going that could close.
    std::optional<RecorderEvent> closing;
};

// Reads what `next` gives (null: nothing more, which `next` reports) until both the command's
// result and the closing event have come.
inline HeardFinalization hearFinalization(const std::function<Json()>& next) {
    HeardFinalization heard;
    bool answered = false;
    while (!answered || (heard.result.ok && !heard.closing)) {
        const Json message = next();
        if (message.is_null())
            break;
        if (message.at("kind") == "result") {
            heard.result = RecorderResult::decode(message);
            answered = true;
            continue;
        }
        RecorderEvent event = RecorderEvent::decode(message);
        if (heard.closing) {
            ADD_FAILURE() << "heard after the finalisation closed: " << message.dump();
        } else if (event.event == RecorderEventName::finalizationProgress) {
            heard.progress.push_back(std::move(event));
            if (!answered)
                ++heard.progressBeforeResult;
        } else {
            heard.closing = std::move(event);
        }
    }
    return heard;
}

// A started program (the product, unless another build of it is named) whose hello has been
// read.
class RunningRecorder {
public:
    explicit RunningRecorder(std::vector<std::string> arguments = {"--stdio"},
                             const std::string& program = recorderPath())
        : process(program, std::move(arguments), root.environment()) {
        const auto line = process.readLine();
        if (!line) {
            ADD_FAILURE() << "no hello";
            return;
        }
        hello = RecorderHello::decode(parseJSONLine(*line));
    }

    // The next line of standard output as JSON (null when none came). "devices.changed" is left
    // out: it comes whenever any test on the machine plugs a sound source in or out.
    Json nextMessage();

    static bool isDeviceChange(const Json& message) {
        return message.is_object() && message.value("kind", "") == "event" &&
               message.value("event", "") == "devices.changed";
    }

    // The next result. The events before it are dropped: a finalisation's closing event may be
    // among them, so a command that sets one going is heard out with finalize.
    RecorderResult nextResult(std::chrono::milliseconds patience = std::chrono::seconds(20)) {
        for (;;) {
            const auto line = process.readLine(patience);
            if (!line) {
                ADD_FAILURE() << "no result";
                return {};
            }
            const Json json = parseJSONLine(*line);
            if (json.at("kind") == "result") {
                return RecorderResult::decode(json);
            }
        }
    }
    RecorderResult ask(std::string_view requestId, std::string_view name,
                       std::string_view extra = {}) {
        EXPECT_TRUE(process.writeLine(command(requestId, name, extra)));
        return nextResult();
    }
    // Sends a command that sets a finalisation going and hears the finalisation out.
    HeardFinalization finalize(std::string_view requestId, std::string_view name,
                               std::string_view extra = {}) {
        EXPECT_TRUE(process.writeLine(command(requestId, name, extra)));
        return hearFinalization([this] { return nextMessage(); });
    }

    SessionRoot root;
    RecorderProcess process;
    RecorderHello hello;
};

// The next line of standard output that is not a "devices.changed" event.
inline std::optional<std::string> nextLineBesidesDeviceChanges(RecorderProcess& process,
                                                               std::chrono::milliseconds patience) {
    for (;;) {
        std::optional<std::string> line = process.readLine(patience);
        if (!line || !RunningRecorder::isDeviceChange(parseJSONLine(*line)))
            return line;
    }
}

inline Json RunningRecorder::nextMessage() {
    const auto line = nextLineBesidesDeviceChanges(process, std::chrono::seconds(20));
    if (!line) {
        ADD_FAILURE() << "no message";
        return Json();
    }
    return parseJSONLine(*line);
}

// Everything still to come on standard output, up to its end, without the "devices.changed"
// events that any test on the machine sets off by plugging a sound source in or out.
inline std::string remainingOutputBesidesDeviceChanges(RecorderProcess& process) {
    const std::string output = process.remainingOutput();
    std::string kept;
    std::size_t from = 0;
    while (from < output.size()) {
        const std::size_t feed = output.find('\n', from);
        const std::size_t end = feed == std::string::npos ? output.size() : feed + 1;
        const std::string_view line(output.data() + from, end - from);
        bool deviceChange = false;
        try {
            deviceChange = RunningRecorder::isDeviceChange(parseJSONLine(line));
        } catch (const std::exception&) {
            // Not a message: it stays, for the test to show.
        }
        if (!deviceChange)
            kept += line;
        from = end;
    }
    return kept;
}

} // namespace wexi::end_to_end
