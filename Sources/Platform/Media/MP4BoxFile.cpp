/*
 * Inspects MP4 files at the level of their boxes and replaces the edit list of the audio track in
 * place. The two checks walk top-level headers through a buffered reader and judge from box types,
 * sizes and order whether a file is complete or at least holds one usable fragment. The edit reads
 * the movie box into a tree, changes the audio track and the durations that depend on it, and
 * writes the tree back at the same offset. That requires the movie box to be the last box of the
 * file, so that it can grow or shrink without moving media data.
 */
#include "Platform/Media/MP4BoxFile.hpp"

#include "Platform/Base/PosixFiles.hpp"
#include "Platform/Media/MediaInputFile.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wexi {

namespace {

using Bytes = std::vector<std::uint8_t>;

// MP4 stores its numbers most significant byte first; count is at most 8. The bytes 00 00 01 02
// give 258.
std::uint64_t readBig(const std::uint8_t* bytes, int count) {
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i)
        value = (value << 8) | bytes[i];
    return value;
}

// Fills from the last byte backwards and drops bits that do not fit in count bytes, so callers
// choose the width first.
void writeBig(std::uint8_t* bytes, std::uint64_t value, int count) {
    for (int i = count - 1; i >= 0; --i, value >>= 8)
        bytes[i] = static_cast<std::uint8_t>(value & 0xff);
}

void appendBig(Bytes& bytes, std::uint64_t value, int count) {
    bytes.resize(bytes.size() + static_cast<std::size_t>(count));
    writeBig(bytes.data() + bytes.size() - static_cast<std::size_t>(count), value, count);
}

[[noreturn]] void malformed(const std::string& what) {
    throw std::runtime_error("MP4 movie box: " + what);
}

// One box of the movie box's tree. Only the boxes on the way to what is changed are opened up;
// every other box keeps its bytes as they are.
struct Box {
    std::string type;
    Bytes payload;
    std::vector<Box> children;
    // Tells which member holds the content: children when true, payload when false. The other one
    // stays empty.
    bool container = false;

    // Returns the first match, or null. The pointer refers into children, so inserting or erasing
    // there makes it invalid.
    Box* child(std::string_view name) {
        for (Box& box : children) {
            if (box.type == name)
                return &box;
        }
        return nullptr;
    }
};

// An edts or minf box is therefore carried as plain bytes. A type added here must hold nothing but
// child boxes, since parseBoxes reads its whole body as such.
bool opensUp(std::string_view type) {
    return type == "moov" || type == "trak" || type == "mdia";
}

// Splits bytes into consecutive boxes and recurses into those that open up. The boxes have to fill
// the range exactly: leftover bytes too few for a header are an error.
std::vector<Box> parseBoxes(std::span<const std::uint8_t> bytes) {
    std::vector<Box> boxes;
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        if (bytes.size() - offset < 8)
            malformed("a box header is cut short");
        std::uint64_t size = readBig(bytes.data() + offset, 4);
        std::size_t header = 8;
        // A size of 1 announces a 64-bit size after the type, and 0 means that the box reaches to
        // the end of the range.
        if (size == 1) {
            if (bytes.size() - offset < 16)
                malformed("a box header is cut short");
            size = readBig(bytes.data() + offset + 8, 8);
            header = 16;
        } else if (size == 0) {
            size = bytes.size() - offset;
        }
        // Refusing a size below the header guarantees that offset advances, and comparing with the
        // remaining bytes avoids an overflowing sum.
        if (size < header || size > bytes.size() - offset)
            malformed("a box runs past its parent");
        Box box;
        box.type.assign(reinterpret_cast<const char*>(bytes.data() + offset + 4), 4);
        const auto body = bytes.subspan(offset + header, static_cast<std::size_t>(size) - header);
        if (opensUp(box.type)) {
            box.container = true;
            box.children = parseBoxes(body);
        } else {
            box.payload.assign(body.begin(), body.end());
        }
        boxes.push_back(std::move(box));
        offset += static_cast<std::size_t>(size);
    }
    return boxes;
}

// A box's size with its header: a 64-bit size takes eight bytes more.
std::uint64_t serializedSize(const Box& box) {
    std::uint64_t body = 0;
    if (box.container) {
        for (const Box& child : box.children)
            body += serializedSize(child);
    } else {
        body = box.payload.size();
    }
    const std::uint64_t size = body + 8;
    // A 100-byte payload gives 108. Once the short form exceeds 32 bits the longer header is
    // counted, and serializeInto reaches the same decision from the result.
    return size > std::numeric_limits<std::uint32_t>::max() ? size + 8 : size;
}

// Appends the box to out. The whole tree goes into one buffer: the movie box of a long recording
// is megabytes of sample tables, and a copy of them for each level of boxes would cost more the
// longer the recording.
void serializeInto(const Box& box, Bytes& out) {
    const std::uint64_t size = serializedSize(box);
    if (size > std::numeric_limits<std::uint32_t>::max()) {
        appendBig(out, 1, 4);
        out.insert(out.end(), box.type.begin(), box.type.end());
        appendBig(out, size, 8);
    } else {
        appendBig(out, size, 4);
        out.insert(out.end(), box.type.begin(), box.type.end());
    }
    if (box.container) {
        for (const Box& child : box.children)
            serializeInto(child, out);
    } else {
        out.insert(out.end(), box.payload.begin(), box.payload.end());
    }
}

// Full boxes whose version decides the width of their times: the offsets of the timescale and
// the duration after the version and flags, for version 0 and 1.
struct TimedBoxLayout {
    std::size_t timescale0, duration0, timescale1, duration1;
};
// Version 0 has 4 bytes of version and flags and two 4-byte times before the timescale, hence 12
// and 16; version 1 has two 8-byte times, hence 20 and 24.
constexpr TimedBoxLayout movieHeader{12, 16, 20, 24};
// The track header holds no timescale; its duration follows the track id and a reserved word.
constexpr TimedBoxLayout trackHeader{0, 20, 0, 28};

std::uint32_t timescaleOf(const Box& box, const TimedBoxLayout& layout) {
    const bool wide = !box.payload.empty() && box.payload[0] == 1;
    const std::size_t at = wide ? layout.timescale1 : layout.timescale0;
    if (box.payload.size() < at + 4)
        malformed(box.type + " is cut short");
    return static_cast<std::uint32_t>(readBig(box.payload.data() + at, 4));
}

std::uint64_t durationOf(const Box& box, const TimedBoxLayout& layout) {
    const bool wide = !box.payload.empty() && box.payload[0] == 1;
    const std::size_t at = wide ? layout.duration1 : layout.duration0;
    if (box.payload.size() < at + (wide ? 8 : 4))
        malformed(box.type + " is cut short");
    return readBig(box.payload.data() + at, wide ? 8 : 4);
}

// Sets the duration, widening a version 0 box to version 1 when the value needs 64 bits: the
// creation and modification times and the duration grow from 32 to 64 bits each.
void setDuration(Box& box, const TimedBoxLayout& layout, std::uint64_t duration) {
    // Called for its bounds check alone: it throws on a short box, so the fixed offsets used below
    // lie inside the payload.
    durationOf(box, layout);
    Bytes& payload = box.payload;
    if (payload[0] == 0 && duration > std::numeric_limits<std::uint32_t>::max()) {
        Bytes wide(payload.begin(), payload.begin() + 4);
        wide[0] = 1;
        appendBig(wide, readBig(payload.data() + 4, 4), 8);
        appendBig(wide, readBig(payload.data() + 8, 4), 8);
        // Copies what lies between the times and the duration: the timescale in a movie header,
        // the track id and reserved word in a track header. The new duration then lands at 24 or
        // 28, as duration1 states.
        wide.insert(wide.end(), payload.begin() + 12, payload.begin() + layout.duration0);
        // Makes room for the 64-bit duration; the value itself is written at the end, once the
        // version is settled.
        appendBig(wide, 0, 8);
        wide.insert(wide.end(), payload.begin() + layout.duration0 + 4, payload.end());
        payload = std::move(wide);
    }
    const bool wide = payload[0] == 1;
    writeBig(payload.data() + (wide ? layout.duration1 : layout.duration0), duration, wide ? 8 : 4);
}

std::uint64_t inTimescale(const MediaTime& time, std::uint32_t timescale) {
    // Times that are not numeric, zero or negative count as 0, which also keeps a negative value
    // from wrapping to a huge unsigned one. Half a second at a timescale of 48000 becomes 24000.
    if (!time.isNumeric() || time <= MediaTime::zero())
        return 0;
    return static_cast<std::uint64_t>(
        time.convertScale(static_cast<std::int32_t>(timescale)).value);
}

// Builds the edts box with one entry that plays the media from mediaTime, preceded by an empty
// entry when the track starts late. The two durations are in the movie's timescale, whereas
// mediaTime is in the track's own media timescale and is stored as given.
Box editListBox(std::uint64_t emptyDuration, std::int64_t mediaTime, std::uint64_t duration) {
    // One value that is too large widens the times of all entries, because the version applies to
    // the whole box. The media time is signed, so its limit is the smaller one.
    const bool wide =
        std::max(emptyDuration, duration) > std::numeric_limits<std::uint32_t>::max() ||
        mediaTime > std::numeric_limits<std::int32_t>::max();
    const int width = wide ? 8 : 4;
    Box list{"elst", {}, {}, false};
    Bytes& out = list.payload;
    appendBig(out, wide ? 1u << 24 : 0, 4); // version, flags
    appendBig(out, emptyDuration > 0 ? 2 : 1, 4);
    constexpr std::uint32_t normalRate = 0x00010000;
    if (emptyDuration > 0) {
        appendBig(out, emptyDuration, width);
        // All bits set reads as -1 in either width, since writeBig keeps the low bytes.
        appendBig(out, ~std::uint64_t{0}, width); // media time -1: an empty edit
        appendBig(out, normalRate, 4);
    }
    appendBig(out, duration, width);
    appendBig(out, static_cast<std::uint64_t>(mediaTime), width);
    appendBig(out, normalRate, 4);
    Box edits{"edts", {}, {}, true};
    edits.children.push_back(std::move(list));
    return edits;
}

std::string handlerOf(Box& track) {
    Box* media = track.child("mdia");
    Box* handler = media ? media->child("hdlr") : nullptr;
    // The four-character handler type follows the version and flags and another 4-byte field, so
    // it occupies bytes 8 to 11. A track without a readable handler yields an empty string and
    // matches no kind.
    if (!handler || handler->payload.size() < 12)
        return {};
    return std::string(reinterpret_cast<const char*>(handler->payload.data() + 8), 4);
}

struct TopLevelBox {
    std::string type;
    std::int64_t offset = 0;
    std::int64_t size = 0;
};

// A raw video's box headers, read through a window of the file: a fragmented recording holds two
// small boxes for every fragment, thousands in a long one, and a read of the file system for each
// header is what made walking them cost more the longer the recording. The window is read again
// only when a header lies outside it.
class HeaderReader {
public:
    explicit HeaderReader(int fd) : fd_(fd) {}

    // Copies count bytes at offset; false when the file ends before them.
    bool read(std::int64_t offset, std::uint8_t* out, std::size_t count) {
        // A header that straddles the window's end also triggers a reload: 8 bytes at 65532 do not
        // fit in a window covering 0 to 65535, so the next window starts at 65532. Nothing is held
        // at first, so the first call loads it.
        if (offset < start_ ||
            offset + static_cast<std::int64_t>(count) > start_ + static_cast<std::int64_t>(held_)) {
            start_ = offset;
            held_ = readAt(fd_, offset, window_.data(), window_.size());
            if (held_ < count)
                return false;
        }
        std::memcpy(out, window_.data() + (offset - start_), count);
        return true;
    }

private:
    const int fd_;
    std::array<std::uint8_t, 64 * 1024> window_{};
    std::int64_t start_ = 0;
    std::size_t held_ = 0;
};

// The top-level boxes as far as their headers can be read; the last may run past the end.
std::vector<TopLevelBox> topLevelBoxes(int fd, std::int64_t fileSize) {
    std::vector<TopLevelBox> boxes;
    std::int64_t offset = 0;
    std::uint8_t header[16];
    // Allocated on the heap because the reader contains its 64 KiB window.
    const auto reader = std::make_unique<HeaderReader>(fd);
    while (offset < fileSize) {
        if (!reader->read(offset, header, 8))
            break;
        std::int64_t size = static_cast<std::int64_t>(readBig(header, 4));
        if (size == 1) {
            if (!reader->read(offset + 8, header + 8, 8))
                break;
            size = static_cast<std::int64_t>(readBig(header + 8, 8));
        } else if (size == 0) {
            size = fileSize - offset;
        }
        // Added before its size is checked, so callers can see a last box that is broken or cut:
        // at offset 900 of a 1000-byte file, a box of size 200 is listed and the walk stops there.
        boxes.push_back({std::string(reinterpret_cast<const char*>(header + 4), 4), offset, size});
        if (size < 8 || size > fileSize - offset)
            break;
        offset += size;
    }
    return boxes;
}

} // namespace

bool MP4BoxFile::isWhole(const std::filesystem::path& path) {
    const RegularFileForReading file = openRegularFileForReading(path);
    const std::vector<TopLevelBox> boxes = topLevelBoxes(file.descriptor.get(), file.size);
    if (boxes.empty())
        return false;
    const TopLevelBox& last = boxes.back();
    // Bytes after the last box, such as a header cut short, also fail this test, because its end
    // then differs from the file size.
    if (last.size < 8 || last.offset + last.size != file.size)
        return false;
    const auto has = [&](std::string_view type) {
        return std::any_of(boxes.begin(), boxes.end(),
                           [&](const TopLevelBox& box) { return box.type == type; });
    };
    // A fragmented file may be cut exactly between two boxes and pass the test above, so it must
    // also end with its mfra index. A file without fragments just needs its moov.
    return has("moov") && (!has("moof") || last.type == "mfra");
}

// Looks for a movie box followed later by a moof with its mdat directly behind it, both entirely
// inside the file. A recording cut within its first mdat gives false; one cut in a later fragment
// gives true, as the search stops at the first complete pair.
bool MP4BoxFile::holdsWholeFragment(const std::filesystem::path& path) {
    const RegularFileForReading file = openRegularFileForReading(path);
    const std::vector<TopLevelBox> boxes = topLevelBoxes(file.descriptor.get(), file.size);
    const auto inside = [&](const TopLevelBox& box) {
        return box.size >= 8 && box.offset + box.size <= file.size;
    };
    bool movie = false;
    for (std::size_t index = 0; index < boxes.size(); ++index) {
        const TopLevelBox& box = boxes[index];
        if (!inside(box))
            return false;
        if (box.type == "moov")
            movie = true;
        if (box.type == "moof" && movie && index + 1 < boxes.size() &&
            boxes[index + 1].type == "mdat" && inside(boxes[index + 1]))
            return true;
    }
    return false;
}

void MP4BoxFile::setAudioEditList(const std::filesystem::path& path, const AudioEdit& edit) {
    // O_NOFOLLOW makes the open fail when the path's last component is a symbolic link, so the
    // rewrite does not go through one.
    const posix::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (!fd)
        throw std::system_error(errno, std::generic_category(), "open " + path.string());
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        throw std::system_error(errno ? errno : EINVAL, std::generic_category(),
                                "stat " + path.string());
    const std::vector<TopLevelBox> boxes = topLevelBoxes(fd.get(), info.st_size);
    // With media data behind the movie box, a change of its size would overwrite that data or
    // shift it away from the offsets in the sample tables.
    if (boxes.empty() || boxes.back().type != "moov" ||
        boxes.back().offset + boxes.back().size != info.st_size)
        malformed("the movie box is not the file's last box");
    const TopLevelBox& movieBox = boxes.back();

    Bytes bytes(static_cast<std::size_t>(movieBox.size));
    if (readAt(fd.get(), movieBox.offset, bytes.data(), bytes.size()) != bytes.size())
        malformed("the movie box cannot be read");
    std::vector<Box> parsed = parseBoxes(bytes);
    // The buffer is exactly one box, whose size was checked against the file's end, so the parsed
    // list has this box as its single element.
    Box& movie = parsed.front();
    Box* movieHeaderBox = movie.child("mvhd");
    if (!movieHeaderBox)
        malformed("no movie header");
    const std::uint32_t movieTimescale = timescaleOf(*movieHeaderBox, movieHeader);

    Box* audio = nullptr;
    for (Box& track : movie.children) {
        if (track.type == "trak" && handlerOf(track) == "soun") {
            audio = &track;
            break;
        }
    }
    if (!audio)
        malformed("no audio track");
    Box* header = audio->child("tkhd");
    // The mdia box is known to exist, because the handler type that selected this track was read
    // from it.
    if (!header || !audio->child("mdia")->child("mdhd"))
        malformed("the audio track has no track or media header");

    const std::uint64_t empty = inTimescale(edit.emptyDuration, movieTimescale);
    const std::uint64_t duration = inTimescale(edit.duration, movieTimescale);
    // Earlier edit lists are removed first, so calling this again replaces the edit instead of
    // adding another.
    std::erase_if(audio->children, [](const Box& box) { return box.type == "edts"; });
    const auto afterHeader = std::find_if(audio->children.begin(), audio->children.end(),
                                          [](const Box& box) { return box.type == "tkhd"; });
    audio->children.insert(afterHeader + 1, editListBox(empty, edit.mediaTime, duration));
    // The erase and insert may have moved the track's children, so the earlier pointer can no
    // longer be used. The movie header pointer stays valid, as the movie's own list of children is
    // unchanged.
    header = audio->child("tkhd");
    // The track lasts as long as its edits together: half a second empty plus 10 s of sound at
    // 48000 is 24000 + 480000 = 504000.
    setDuration(*header, trackHeader, empty + duration);

    // The movie lasts as long as its longest track. It is worked out anew from all track headers,
    // so it can become shorter as well as longer.
    std::uint64_t longest = 0;
    for (Box& track : movie.children) {
        if (track.type == "trak")
            if (Box* trackHeaderBox = track.child("tkhd"))
                longest = std::max(longest, durationOf(*trackHeaderBox, trackHeader));
    }
    setDuration(*movieHeaderBox, movieHeader, longest);

    // Parsing and every structural check are done by now, so a malformed movie box throws before
    // the file is touched.
    Bytes rewritten;
    rewritten.reserve(static_cast<std::size_t>(serializedSize(movie)));
    serializeInto(movie, rewritten);
    std::size_t written = 0;
    // pwrite may write less than asked or be interrupted by a signal; the loop carries on from
    // what has been written.
    while (written < rewritten.size()) {
        const ssize_t result =
            ::pwrite(fd.get(), rewritten.data() + written, rewritten.size() - written,
                     movieBox.offset + static_cast<std::int64_t>(written));
        if (result < 0) {
            if (errno == EINTR)
                continue;
            throw std::system_error(errno, std::generic_category(), "write " + path.string());
        }
        written += static_cast<std::size_t>(result);
    }
    // Sets the file's end to the new box's end. If the box became shorter, old bytes would
    // otherwise remain behind it and it would no longer end the file.
    if (::ftruncate(fd.get(), movieBox.offset + static_cast<std::int64_t>(rewritten.size())) != 0)
        throw std::system_error(errno, std::generic_category(), "truncate " + path.string());
}

} // namespace wexi
