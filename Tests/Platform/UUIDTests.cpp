/*
 * Checks both text forms of a UUID against fixed bytes, then draws a thousand random ones and
 * checks their marker bits, their layout and that no two are equal.
 */
#include "Platform/Base/UUID.hpp"

#include <set>

#include <gtest/gtest.h>

namespace wexi {
namespace {

TEST(UUID, WritesBothUpperCaseForms) {
    const UUID uuid({0xe6, 0x21, 0xe1, 0xf8, 0xc3, 0x6c, 0x49, 0x5a, 0x93, 0xfc, 0x0c, 0x24, 0x7a,
                     0x3e, 0x6e, 0x5f});
    EXPECT_EQ(uuid.uuidString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(uuid.hexDigits(), "E621E1F8C36C495A93FC0C247A3E6E5F");
}

TEST(UUID, RandomValuesAreVersionFourAndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const UUID uuid = UUID::random();
        // The high half of byte 6 holds the version; the top two bits of byte 8 hold the variant,
        // binary 10, so 0x93 >> 6 gives 2.
        EXPECT_EQ(uuid.bytes()[6] >> 4, 4);
        EXPECT_EQ(uuid.bytes()[8] >> 6, 2);
        const std::string text = uuid.uuidString();
        ASSERT_EQ(text.size(), 36u);
        EXPECT_EQ(text.find_first_not_of("0123456789ABCDEF-"), std::string::npos);
        EXPECT_EQ(text[8], '-');
        EXPECT_EQ(text[23], '-');
        EXPECT_EQ(uuid.hexDigits().size(), 32u);
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

} // namespace
} // namespace wexi
