#include "RecorderProtocol/JSONLine.hpp"
#include "RecorderProtocol/RecorderMessage.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace wexi {
namespace {

// The fuzzer's seeds are real lines of every message kind: each must read as a message and
// survive writing and reading again, or the fuzzer starts from noise.
TEST(SeedCorpus, EverySeedIsAMessageThatRoundTrips) {
    const std::filesystem::path folder =
        std::filesystem::path(WEXI_TEST_DATA_DIR) / ".." / "Fuzz" / "corpus";
    std::size_t seeds = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        SCOPED_TRACE(entry.path().filename().string());
        std::ifstream file(entry.path(), std::ios::binary);
        std::stringstream bytes;
        bytes << file.rdbuf();
        const RecorderMessage message = RecorderMessage::decodeLine(bytes.str());
        const std::string line = encodeJSONLine(message.encode());
        EXPECT_EQ(RecorderMessage::decodeLine(std::string_view(line).substr(0, line.size() - 1)),
                  message);
        ++seeds;
    }
    EXPECT_GE(seeds, 10u);
}

} // namespace
} // namespace wexi
