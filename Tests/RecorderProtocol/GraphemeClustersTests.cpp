/*
 * Cuts texts to a limit of user-perceived characters and feeds the expected prefix to the counting
 * check with the same limit, so both functions are held to one idea of a character.
 */
#include "RecorderProtocol/GraphemeClusters.hpp"

#include <gtest/gtest.h>

namespace wexi {
namespace {

TEST(GraphemeClustersTests, PrefixCutsBetweenCharactersNeverInsideOne) {
    const std::string decomposed = "e\xCC\x81";                  // e and a combining acute accent
    const std::string flag = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA"; // two regional indicators
    const struct {
        std::string text;
        std::size_t limit;
        std::string prefix;
    } cases[] = {
        {"", 3, ""},
        {"abc", 0, ""},
        {"abc", 2, "ab"},
        {"abc", 5, "abc"},
        {decomposed + decomposed + "x", 1, decomposed},
        {decomposed + decomposed + "x", 2, decomposed + decomposed},
        {flag + "a", 1, flag},
        {"\r\n"
         "a",
         1, "\r\n"},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(graphemeClusterPrefix(test.text, test.limit), test.prefix)
            << test.text << " / " << test.limit;
        EXPECT_TRUE(hasAtMostGraphemeClusters(test.prefix, test.limit));
    }
    // The text is six bytes and four code points but two clusters, so counting bytes or code
    // points would make the limit of 2 fail.
    EXPECT_FALSE(hasAtMostGraphemeClusters(decomposed + decomposed, 1));
    EXPECT_TRUE(hasAtMostGraphemeClusters(decomposed + decomposed, 2));
}

} // namespace
} // namespace wexi
