/*
 * Checks how RecorderHello turns into JSON and back, and which inputs its decoder refuses. Each
 * negative case starts from the JSON of a valid hello and changes one thing in a copy, so the
 * outcome can be put down to that change. testing::outcomeOf turns the end of a decode into an
 * Outcome value, which lets success and the kinds of failure be compared alike.
 */
#include "ProtocolTestSupport.hpp"
#include "RecorderProtocol/RecorderHello.hpp"

#include <gtest/gtest.h>

namespace wexi {
namespace {

using testing::json;
using testing::Outcome;

// Fields not set here keep the defaults of RecorderHello, platform and architecture among them.
RecorderHello sampleHello() {
    RecorderHello hello;
    hello.helperVersion = "0.1.9";
    hello.capabilities.displayCapture = true;
    hello.capabilities.overlayExclusion = OverlayExclusionCapability::sourceFilter;
    hello.capabilities.systemAudioScope = SystemAudioScope::systemFallback;
    hello.capabilities.liveMarkupEmbedding = {LiveMarkupEmbedding::capturedOverlay,
                                              LiveMarkupEmbedding::nativeComposition};
    return hello;
}

TEST(RecorderHello, WritesEveryKeyEvenWhenFlagsAreFalse) {
    const Json written = RecorderHello{}.encode();
    // The sizes are exact, so a key that encode() gains or loses fails here. The six are the
    // top-level keys that the next test removes one by one.
    EXPECT_EQ(written.size(), 6u);
    EXPECT_EQ(written.at("kind"), "hello");
    EXPECT_EQ(written.at("protocolVersion"), 2);
    EXPECT_EQ(written.at("capabilities").size(), 17u);
    EXPECT_EQ(written.at("capabilities").at("liveMarkupEmbedding").size(), 2u);
    for (const auto& [key, flag] : written.at("capabilities").items()) {
        SCOPED_TRACE(key);
        EXPECT_TRUE(flag.is_boolean() || flag.is_string() || flag.is_object());
    }
}

TEST(RecorderHello, RoundTripsAndRequiresEveryCapability) {
    const RecorderHello hello = sampleHello();
    EXPECT_EQ(RecorderHello::decode(hello.encode()), hello);

    const Json written = hello.encode();
    // The keys come from the encoded object, so a new capability is covered without a change here.
    // The erasing is done on a copy, which keeps this iteration valid.
    for (const auto& [key, unused] : written.at("capabilities").items()) {
        SCOPED_TRACE(key);
        Json lacking = written;
        lacking["capabilities"].erase(key);
        EXPECT_EQ(testing::outcomeOf([&] { RecorderHello::decode(lacking); }),
                  Outcome::keyNotFound);
    }
    for (const char* key :
         {"kind", "protocolVersion", "helperVersion", "platform", "architecture", "capabilities"}) {
        SCOPED_TRACE(key);
        Json lacking = written;
        lacking.erase(key);
        EXPECT_EQ(testing::outcomeOf([&] { RecorderHello::decode(lacking); }),
                  Outcome::keyNotFound);
    }
    // The loop above removes liveMarkupEmbedding whole; this removes one of its two inner keys,
    // which must fail in the same way.
    Json embeddingLacking = written;
    embeddingLacking["capabilities"]["liveMarkupEmbedding"].erase("region");
    EXPECT_EQ(testing::outcomeOf([&] { RecorderHello::decode(embeddingLacking); }),
              Outcome::keyNotFound);
}

TEST(RecorderHello, ReadsLenientlyAboutExtraKeysButNotAboutVocabularies) {
    const Json written = sampleHello().encode();
    struct Row {
        const char* name;
        std::function<void(Json&)> change;
        Outcome expected;
    };
    // The decoder leaves kind and protocolVersion unjudged: "event" and 3 both decode. A string
    // outside its vocabulary, compared with case, is dataCorrupted, while a value of the wrong
    // JSON type, such as 1 for a flag, is typeMismatch.
    const std::vector<Row> rows = {
        {"extra capability", [](Json& v) { v["capabilities"]["hdr"] = true; }, Outcome::decodes},
        {"extra top-level key", [](Json& v) { v["extra"] = nullptr; }, Outcome::decodes},
        {"kind other than hello", [](Json& v) { v["kind"] = "event"; }, Outcome::decodes},
        {"version 3", [](Json& v) { v["protocolVersion"] = 3; }, Outcome::decodes},
        {"platform in capitals", [](Json& v) { v["platform"] = "MacOS"; }, Outcome::dataCorrupted},
        {"architecture in capitals", [](Json& v) { v["architecture"] = "X64"; },
         Outcome::dataCorrupted},
        {"linux platform", [](Json& v) { v["platform"] = "linux"; }, Outcome::dataCorrupted},
        {"flag as number", [](Json& v) { v["capabilities"]["recovery"] = 1; },
         Outcome::typeMismatch},
        {"unknown scope", [](Json& v) { v["capabilities"]["systemAudioScope"] = "all"; },
         Outcome::dataCorrupted},
        {"unknown embedding",
         [](Json& v) { v["capabilities"]["liveMarkupEmbedding"]["display"] = "burnt"; },
         Outcome::dataCorrupted},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh copy for each row keeps one row's change out of the next.
        Json changed = written;
        row.change(changed);
        EXPECT_STREQ(testing::describe(testing::outcomeOf([&] { RecorderHello::decode(changed); })),
                     testing::describe(row.expected));
    }
}

} // namespace
} // namespace wexi
