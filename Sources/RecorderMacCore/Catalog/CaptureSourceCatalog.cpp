/*
 * Lists displays, windows and microphones under generated tokens and turns a token back into the
 * native id that capture needs. tokenByIdentity_ keeps a source's token the same from one refresh
 * to the next, while entryByToken_ holds what was last read about it; replaceEntries changes both.
 * A listing or lookup refreshes first and then reads the tables. list, resolve and
 * resolveMicrophone take mutex_, and the helpers that touch the tables expect it to be held.
 * Cameras bypass the tables and go to cameraCatalog_.
 */
#include "RecorderMacCore/Catalog/CaptureSourceCatalog.hpp"

#include "Platform/Base/Log.hpp"
#include "Platform/Base/UUID.hpp"
#include "RecorderMacCore/Capture/NativeCaptureTarget.hpp"
#include "RecorderMacCore/Catalog/CaptureSourceCatalogError.hpp"
#include "RecorderMacCore/Geometry/Geometry.hpp"
#include "RecorderProtocol/Vocabulary.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string_view>
#include <vector>

#include <unicode/coll.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace wexi {

namespace {

// These are the positions of the alternatives in NativeSourceEntry, and they are also cast to and
// from RecorderSourceType. The variant, these constants and the enum must keep the same order.
constexpr std::size_t displayKind = 0;
constexpr std::size_t windowKind = 1;
constexpr std::size_t microphoneKind = 2;

double overlapArea(const CatalogRect& first, const CatalogRect& second) {
    // As geometry reads a rectangle: a negative width or height reaches left or up.
    const CaptureRect a(first.x, first.y, first.width, first.height);
    const CaptureRect b(second.x, second.y, second.width, second.height);
    // Negative when the rectangles lie apart and zero when they only touch; both end as no
    // overlap. A window from 1800 to 2200 on a display from 0 to 1920 overlaps it by 120.
    const double width = std::min(a.maxX(), b.maxX()) - std::max(a.minX(), b.minX());
    const double height = std::min(a.maxY(), b.maxY()) - std::max(a.minY(), b.minY());
    return width > 0 && height > 0 ? width * height : 0;
}

// Without leading and trailing white space and line breaks of any script.
std::string trimmed(const std::string& text) {
    // Works in byte offsets, as U8_NEXT moves offset past a whole character. For " a b " begin
    // becomes 1 and end 4, which leaves "a b" with its inner space.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t begin = 0;
    std::int32_t end = 0;
    bool seenContent = false;
    for (std::int32_t offset = 0; offset < length;) {
        const std::int32_t start = offset;
        UChar32 character = 0;
        U8_NEXT(bytes, offset, length, character);
        // A malformed sequence comes back negative and counts as content, so it is kept.
        if (character >= 0 && u_isUWhiteSpace(character)) {
            continue;
        }
        if (!seenContent) {
            begin = start;
            seenContent = true;
        }
        end = offset;
    }
    return seenContent
               ? text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin))
               : std::string();
}

JSONValue rectangle(const CatalogRect& frame) {
    JSONValue::Object value;
    value["x"] = frame.x;
    value["y"] = frame.y;
    value["width"] = std::fabs(frame.width);
    value["height"] = std::fabs(frame.height);
    return JSONValue(std::move(value));
}

// The value must be a JSON object, because its members are used untested. The reference points
// into the value, or to the shared empty string when the member is missing or not a string.
const std::string& stringMember(const JSONValue& value, const char* key) {
    static const std::string empty;
    const auto* members = value.object();
    const auto found = members->find(key);
    const std::string* text = found != members->end() ? found->second.string() : nullptr;
    return text ? *text : empty;
}

double numberMember(const JSONValue& value, const char* key) {
    const auto* members = value.object();
    const auto found = members->find(key);
    const double* number = found != members->end() ? found->second.number() : nullptr;
    // A missing number sorts after real ones.
    return number ? *number : std::numeric_limits<double>::max();
}

// Names in the order a person of the process's locale expects, ignoring case.
class NameOrder {
public:
    NameOrder() {
        // The C locale's collation is byte order, which ranks every capital before every small
        // letter; names then follow the language-neutral order instead.
        icu::Locale locale = icu::Locale::getDefault();
        if (std::string_view(locale.getVariant()) == "POSIX") {
            locale = icu::Locale::getRoot();
        }
        UErrorCode status = U_ZERO_ERROR;
        // A failure here is no error for the caller: the collator stays empty and precedes uses
        // its own byte comparison.
        collator_.reset(icu::Collator::createInstance(locale, status));
        if (U_FAILURE(status)) {
            collator_.reset();
        }
        if (collator_) {
            // Secondary strength ignores case but still tells accents apart: "USB" equals "usb",
            // while "resume" and "résumé" differ.
            collator_->setStrength(icu::Collator::SECONDARY);
        }
    }

    bool precedes(const std::string& first, const std::string& second) const {
        if (collator_) {
            UErrorCode status = U_ZERO_ERROR;
            const auto order = collator_->compareUTF8(first, second, status);
            if (U_SUCCESS(status)) {
                // Names that are equal under collation precede each other in neither direction, so
                // a stable sort leaves them in their incoming order.
                return order == UCOL_LESS;
            }
        }
        // Without collation data: ASCII letters folded, everything else by code point.
        return std::lexicographical_compare(
            first.begin(), first.end(), second.begin(), second.end(), [](char a, char b) {
                // The unsigned cast matters: where char is signed, the bytes of non-ASCII letters
                // would be negative and sort before "a". Comparing UTF-8 bytes as unsigned gives
                // code-point order.
                const auto fold = [](char c) {
                    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a')
                                                : static_cast<unsigned char>(c);
                };
                return fold(a) < fold(b);
            });
    }

private:
    std::unique_ptr<icu::Collator> collator_;
};

[[noreturn]] void notFound() {
    throw CaptureSourceCatalogError();
}

} // namespace

// Only the loader is required. An empty token generator is replaced by defaultToken, and without a
// camera catalog cameras list as none and resolve as not found.
CaptureSourceCatalog::CaptureSourceCatalog(std::int32_t excludedOwnerProcessId,
                                           std::shared_ptr<CaptureSourceLoading> loader,
                                           TokenGenerator tokenGenerator,
                                           std::shared_ptr<const CameraDeviceCatalog> cameraCatalog)
    : excludedOwnerProcessId_(excludedOwnerProcessId), loader_(std::move(loader)),
      tokenGenerator_(tokenGenerator ? std::move(tokenGenerator) : &defaultToken),
      cameraCatalog_(std::move(cameraCatalog)) {
    if (!loader_) {
        throw std::invalid_argument("CaptureSourceCatalog needs a source loader");
    }
}

std::string CaptureSourceCatalog::defaultToken(RecorderSourceType kind) {
    return generatedIdentifier("source_" + std::string(rawValue(kind)) + "_");
}

void CaptureSourceCatalog::refresh() {
    // Everything is read before the table changes, so that a failure leaves it as it was.
    const std::vector<CatalogDisplay> listedDisplays = loader_->displays();
    const std::vector<CatalogWindow> windows = loader_->windows();
    EntriesByIdentity entries;
    // The kinds whose old entries replaceEntries throws away; a kind taken out of this set keeps
    // its entries and tokens.
    std::set<std::size_t> kinds = {displayKind, windowKind, microphoneKind};
    try {
        entries = microphoneEntries();
    } catch (const std::exception& error) {
        // Displays and windows do not wait for the audio system: the microphones keep their
        // tokens until it answers again.
        logLine(LogPrefix::recorder,
                std::string("microphones could not be listed: ") + error.what());
        kinds.erase(microphoneKind);
    }

    std::vector<DisplayEntry> displays;
    // Counted before any renaming. Two screens named "Desk" become "Desk 1" and "Desk 2" in
    // listing order, a lone "Desk" keeps its name, and a nameless screen with id 7 becomes
    // "Display 7".
    std::map<std::string, int> nameCounts;
    for (const CatalogDisplay& display : listedDisplays) {
        // Left out here, a mirror is neither listed nor chosen as the display of a window.
        if (display.mirrorsAnotherDisplay) {
            continue;
        }
        displays.push_back(
            {display.id, display.name, display.frame, display.scaleFactor, display.isPrimary});
        if (!display.name.empty()) {
            ++nameCounts[display.name];
        }
    }
    // Screens that share a name are told apart by their place among those of that name.
    std::map<std::string, int> namePositions;
    for (DisplayEntry& display : displays) {
        if (display.name.empty()) {
            display.name = "Display " + std::to_string(display.nativeId);
        } else if (nameCounts[display.name] > 1) {
            const int position = ++namePositions[display.name];
            display.name += " " + std::to_string(position);
        }
    }
    // The entries are copies, so they are made after the names are final. The vector stays in use
    // for placing the windows below.
    for (const DisplayEntry& display : displays) {
        entries.insert_or_assign(NativeSourceIdentity(display.nativeId), display);
    }

    // The index counts skipped windows too, so z-orders can have gaps, such as 0, 3, 4, while
    // their order still holds.
    for (std::size_t index = 0; index < windows.size(); ++index) {
        const CatalogWindow& window = windows[index];
        // The negated comparisons drop zero and NaN sizes alike, and fabs lets a frame with
        // negative sides through, as overlapArea can read it.
        if (!window.isOnScreen || window.layer != 0 || !(std::fabs(window.frame.width) > 0) ||
            !(std::fabs(window.frame.height) > 0) || window.ownerProcessId < 1 ||
            window.ownerProcessId == excludedOwnerProcessId_ || window.ownerName.empty() ||
            window.bundleIdentifier.empty()) {
            continue;
        }
        // The window belongs to the display that shows most of it: with 300 columns on one and 700
        // on another at equal height, the second wins. On a tie the display listed first stays.
        // The pointer requires that displays is not changed in this loop.
        const DisplayEntry* containing = nullptr;
        double largest = 0;
        for (const DisplayEntry& display : displays) {
            const double area = overlapArea(window.frame, display.frame);
            if (area > largest) {
                largest = area;
                containing = &display;
            }
        }
        // A window that lies on no listed display has no display token or scale to report.
        if (!containing) {
            continue;
        }
        // A title of nothing but white space counts as none, and the application's name is shown
        // instead.
        std::string name = window.title ? trimmed(*window.title) : std::string();
        if (name.empty()) {
            name = window.ownerName;
        }
        // The listing is in stacking order, front-most first, so its position is the z-order.
        entries.insert_or_assign(
            NativeSourceIdentity(
                std::tuple(window.id, window.ownerProcessId, window.bundleIdentifier)),
            WindowEntry{std::move(name), window.ownerName, window.ownerProcessId,
                        window.bundleIdentifier, containing->nativeId, window.frame,
                        containing->scaleFactor, static_cast<std::int64_t>(index)});
    }
    replaceEntries(std::move(entries), kinds);
}

CaptureSourceCatalog::EntriesByIdentity CaptureSourceCatalog::microphoneEntries() {
    EntriesByIdentity entries;
    for (CatalogMicrophone& microphone : loader_->microphones()) {
        // The identity takes its copy first, because uniqueID is moved into the entry below. If an
        // id is listed twice, the later microphone replaces the earlier.
        NativeSourceIdentity identity(microphone.uniqueID);
        entries.insert_or_assign(std::move(identity),
                                 MicrophoneEntry{std::move(microphone.uniqueID),
                                                 std::move(microphone.name), microphone.isDefault});
    }
    return entries;
}

// When the loader throws, replaceEntries is not reached and the tables keep the last listing.
void CaptureSourceCatalog::refreshMicrophones() {
    replaceEntries(microphoneEntries(), {microphoneKind});
}

// Drops the old entries of the given kinds, forgets the tokens of sources that are gone, then
// stores the new entries under kept or fresh tokens. A microphone that is still listed keeps its
// token; one unplugged during a refresh and plugged in again later gets a new one. The entries
// passed in should be of the given kinds only.
void CaptureSourceCatalog::replaceEntries(EntriesByIdentity entries,
                                          const std::set<std::size_t>& kinds) {
    std::set<std::string> stale;
    for (auto it = entryByToken_.begin(); it != entryByToken_.end();) {
        if (kinds.contains(it->second.index())) {
            stale.insert(it->first);
            it = entryByToken_.erase(it);
        } else {
            ++it;
        }
    }
    // Both conditions are needed: the first spares kinds that were not refreshed, the second
    // spares sources that are still there.
    std::erase_if(tokenByIdentity_, [&](const auto& pair) {
        return stale.contains(pair.second) && !entries.contains(pair.first);
    });
    for (auto& [identity, entry] : entries) {
        auto found = tokenByIdentity_.find(identity);
        if (found == tokenByIdentity_.end()) {
            const auto kind = static_cast<RecorderSourceType>(entry.index());
            // The generator must not repeat a token, or the insertion below would overwrite
            // another source's entry.
            found = tokenByIdentity_.emplace(identity, tokenGenerator_(kind)).first;
        }
        entryByToken_.insert_or_assign(found->second, std::move(entry));
    }
}

JSONValue CaptureSourceCatalog::sourceValue(const std::string& token,
                                            const NativeSourceEntry& entry) const {
    JSONValue::Object value;
    value["sourceId"] = token;
    if (const auto* display = std::get_if<DisplayEntry>(&entry)) {
        value["type"] = "display";
        value["name"] = display->name;
        value["frameDip"] = rectangle(display->frame);
        value["scaleFactor"] = display->scaleFactor;
        value["isPrimary"] = display->isPrimary;
    } else if (const auto* window = std::get_if<WindowEntry>(&entry)) {
        value["type"] = "window";
        value["name"] = window->name;
        value["ownerName"] = window->ownerName;
        value["ownerProcessId"] = window->ownerProcessID;
        value["bundleId"] = window->bundleIdentifier;
        // refresh replaces displays and windows together, so the window's display normally has a
        // token by now; an empty string is the fallback.
        const auto displayToken =
            tokenByIdentity_.find(NativeSourceIdentity(window->displayNativeId));
        value["displaySourceId"] =
            displayToken != tokenByIdentity_.end() ? displayToken->second : std::string();
        value["frameDip"] = rectangle(window->frame);
        value["scaleFactor"] = window->scaleFactor;
        value["zOrder"] = window->zOrder;
    } else {
        // Relies on the variant having just these three alternatives; with a fourth, std::get
        // would throw here.
        const auto& microphone = std::get<MicrophoneEntry>(entry);
        value["type"] = "microphone";
        value["name"] = microphone.name;
        value["isDefault"] = microphone.isDefault;
    }
    return JSONValue(std::move(value));
}

JSONValue CaptureSourceCatalog::list(RecorderSourceType sourceType) {
    if (sourceType == RecorderSourceType::camera) {
        // Neither camera path touches the tables, so no lock is taken.
        if (cameraCatalog_) {
            return cameraCatalog_->listValue();
        }
        JSONValue::Object value;
        value["sourceType"] = std::string(rawValue(sourceType));
        value["sources"] = JSONValue::Array{};
        return JSONValue(std::move(value));
    }
    JSONValue::Array sources;
    {
        MutexLock lock(mutex_);
        if (sourceType == RecorderSourceType::microphone) {
            // Here a failing audio system reaches the caller as an exception, whereas refresh logs
            // it and goes on with displays and windows.
            refreshMicrophones();
        } else {
            refresh();
        }
        for (const auto& [token, entry] : entryByToken_) {
            if (entry.index() == static_cast<std::size_t>(sourceType)) {
                sources.push_back(sourceValue(token, entry));
            }
        }
    }
    // The values in sources are complete by now, so sorting runs outside the lock and does not
    // hold up other calls.
    const NameOrder names;
    const auto byName = [&](const JSONValue& a, const JSONValue& b) {
        return names.precedes(stringMember(a, "name"), stringMember(b, "name"));
    };
    if (sourceType == RecorderSourceType::window) {
        std::stable_sort(sources.begin(), sources.end(),
                         [&](const JSONValue& a, const JSONValue& b) {
                             // Windows are listed front-most first, and the name decides only
                             // between equal z-orders.
                             const double za = numberMember(a, "zOrder");
                             const double zb = numberMember(b, "zOrder");
                             return za != zb ? za < zb : byName(a, b);
                         });
    } else {
        std::stable_sort(sources.begin(), sources.end(), byName);
    }
    JSONValue::Object value;
    value["sourceType"] = std::string(rawValue(sourceType));
    value["sources"] = JSONValue(std::move(sources));
    return JSONValue(std::move(value));
}

// Chooses the requested microphone, else the default one, else the first by name. A stale token,
// or one that names a display or window, is not an error and falls through to the default. None is
// returned when the microphone is off or none is listed.
std::optional<std::string>
CaptureSourceCatalog::resolvedMicrophoneId(const std::optional<std::string>& requestedToken,
                                           bool enabled) const {
    if (!enabled) {
        return std::nullopt;
    }
    if (requestedToken) {
        const auto found = entryByToken_.find(*requestedToken);
        if (found != entryByToken_.end()) {
            if (const auto* microphone = std::get_if<MicrophoneEntry>(&found->second)) {
                return microphone->nativeId;
            }
        }
    }
    const MicrophoneEntry* first = nullptr;
    for (const auto& [token, entry] : entryByToken_) {
        if (const auto* microphone = std::get_if<MicrophoneEntry>(&entry)) {
            // Returning at once lets the default win over a candidate already kept in first. With
            // no default, "Beta" and "Alpha" give "Alpha".
            if (microphone->isDefault) {
                return microphone->nativeId;
            }
            // Plain code-point order: the same choice whatever the locale.
            if (!first || microphone->name < first->name) {
                first = microphone;
            }
        }
    }
    return first ? std::optional(first->nativeId) : std::nullopt;
}

RecordingConfig CaptureSourceCatalog::resolve(const RecordingConfig& config) {
    MutexLock lock(mutex_);
    std::optional<CaptureTarget> target;
    if (config.target.kind() == CaptureTarget::Kind::camera) {
        // The recording can go on from the microphones last listed when the audio system
        // cannot be asked; capture reports it if the microphone it needs is gone.
        try {
            refreshMicrophones();
        } catch (const std::exception& error) {
            logLine(LogPrefix::recorder,
                    std::string("microphones could not be listed: ") + error.what());
        }
        target = config.target;
    } else {
        // Refreshing first means that a display unplugged since the last listing is reported as
        // not found, while a connected one still answers to its token.
        refresh();
        // A target that is neither camera nor display must be a region, since region() is used
        // here without a test.
        const std::string& token = config.target.display()
                                       ? config.target.display()->sourceId
                                       : config.target.region()->displaySourceId;
        const auto found = entryByToken_.find(token);
        const auto* display =
            found != entryByToken_.end() ? std::get_if<DisplayEntry>(&found->second) : nullptr;
        // A token that belongs to a window or a microphone fails here as well.
        if (!display) {
            notFound();
        }
        // Capture takes displays by native identifier and knows nothing of tokens, so the token is
        // swapped here. A region keeps its rectangle unchanged.
        const std::string native = NativeCaptureTarget::nativeDisplayIdentifier(display->nativeId);
        if (const auto* region = config.target.region()) {
            target = CaptureTarget(CaptureTarget::Region{native, region->regionDip});
        } else {
            target = CaptureTarget(CaptureTarget::Display{native});
        }
    }
    // target is set on both paths, as an unknown display has already left through notFound.
    return config.retargeted(
        *target, resolvedMicrophoneId(config.microphoneDeviceId, config.includeMicrophone));
}

// Stricter than resolvedMicrophoneId: an unknown token throws instead of giving the default
// microphone, and so does a failure to list the microphones.
std::string CaptureSourceCatalog::resolveMicrophone(const std::string& sourceId) {
    MutexLock lock(mutex_);
    refreshMicrophones();
    const auto found = entryByToken_.find(sourceId);
    if (found != entryByToken_.end()) {
        if (const auto* microphone = std::get_if<MicrophoneEntry>(&found->second)) {
            return microphone->nativeId;
        }
    }
    notFound();
}

std::string CaptureSourceCatalog::resolveCamera(const std::string& sourceId) {
    // Asks the camera catalog directly, without mutex_, which guards only the token tables. A
    // missing catalog and an unknown camera end in the same error.
    if (cameraCatalog_) {
        if (const auto device = cameraCatalog_->device(sourceId)) {
            return device->uniqueID;
        }
    }
    notFound();
}

} // namespace wexi
