// What the top-level boxes of an MP4 file say about it: whole, or playable up to a fragment.
// The files are laid out box by box, so that headers fall where a reader's buffer ends: a long
// fragmented recording holds thousands of small boxes, some far larger than any buffer.

#include "Platform/Media/MP4BoxFile.hpp"
#include "Support/TemporaryFolder.hpp"

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace wexi {
namespace {

using Bytes = std::vector<std::uint8_t>;

void appendBig(Bytes& bytes, std::uint64_t value, int count) {
    for (int i = count - 1; i >= 0; --i)
        bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// A box of `size` bytes in all, its header included; `wide` writes the size in 64 bits.
void appendBox(Bytes& file, const std::string& type, std::uint64_t size, bool wide = false) {
    const std::size_t header = wide ? 16 : 8;
    appendBig(file, wide ? 1 : size, 4);
    file.insert(file.end(), type.begin(), type.end());
    if (wide)
        appendBig(file, size, 8);
    file.resize(file.size() + (size - header), 0xAB);
}

// A fragmented recording of `fragments` small fragments whose sizes vary, so that box headers
// land across the end of a reader's buffer, however large; every 997th media data box is larger
// than 64 KiB, and every 89th is written with a 64-bit size.
Bytes fragmentedFile(int fragments) {
    Bytes file;
    appendBox(file, "ftyp", 28);
    appendBox(file, "moov", 775);
    for (int index = 0; index < fragments; ++index) {
        appendBox(file, "moof", 16 + static_cast<std::uint64_t>(index % 61));
        const std::uint64_t media =
            index % 997 == 0 ? 70'000 + static_cast<std::uint64_t>(index) : 9 + index * 37 % 211;
        appendBox(file, "mdat", media + (index % 89 == 0 ? 8 : 0), index % 89 == 0);
    }
    return file;
}

struct Case {
    const char* name;
    Bytes bytes;
    bool whole;
    bool holdsWholeFragment;
};

std::vector<Case> cases() {
    std::vector<Case> all;
    Bytes plain;
    appendBox(plain, "ftyp", 28);
    appendBox(plain, "mdat", 200'000);
    appendBox(plain, "moov", 3000);
    all.push_back({"a finished plain file", plain, true, false});

    Bytes closed = fragmentedFile(20'000);
    appendBox(closed, "mfra", 16 + 20'000 * 19);
    all.push_back({"a closed fragmented file", closed, true, true});

    all.push_back({"a fragmented file whose writer stopped", fragmentedFile(20'000), false, true});

    Bytes cutInBox = closed;
    cutInBox.resize(cutInBox.size() - 5);
    all.push_back({"a closed fragmented file cut in its last box", cutInBox, false, true});

    // The last header itself cut short: seven bytes of it are left.
    Bytes cutInHeader = fragmentedFile(20'000);
    appendBox(cutInHeader, "mfra", 64);
    cutInHeader.resize(cutInHeader.size() - 64 + 7);
    all.push_back({"a fragmented file cut in its index's header", cutInHeader, false, true});

    Bytes toEnd = fragmentedFile(500);
    appendBig(toEnd, 0, 4); // size 0: the box runs to the end of the file
    toEnd.insert(toEnd.end(), {'m', 'f', 'r', 'a'});
    toEnd.resize(toEnd.size() + 40, 0);
    all.push_back({"a fragment index that runs to the end", toEnd, true, true});

    Bytes movieOnly;
    appendBox(movieOnly, "ftyp", 28);
    appendBox(movieOnly, "moov", 775);
    all.push_back({"a fragmented file with no fragment yet", movieOnly, true, false});

    Bytes noMovie;
    appendBox(noMovie, "ftyp", 28);
    appendBox(noMovie, "mdat", 90'000);
    all.push_back({"a file without a movie box", noMovie, false, false});

    // A zero size inside the file makes every later box unreadable: the walk stops there.
    Bytes broken = fragmentedFile(40);
    appendBig(broken, 4, 4);
    broken.insert(broken.end(), {'m', 'o', 'o', 'f'});
    appendBox(broken, "mfra", 64);
    all.push_back({"a box too small to hold its header", broken, false, true});
    return all;
}

TEST(MP4BoxFile, TellsWholeAndPlayableFilesByTheirTopLevelBoxes) {
    const testing_support::TemporaryFolder folder("mp4-boxes");
    for (const Case& test : cases()) {
        SCOPED_TRACE(test.name);
        const auto path = folder.path() / "file.mp4";
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(test.bytes.data()),
                   static_cast<std::streamsize>(test.bytes.size()));
        EXPECT_EQ(MP4BoxFile::isWhole(path), test.whole);
        EXPECT_EQ(MP4BoxFile::holdsWholeFragment(path), test.holdsWholeFragment);
    }
}

} // namespace
} // namespace wexi
