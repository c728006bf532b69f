#include "RecorderMacCore/Catalog/CaptureSourceCatalog.hpp"

#include "Platform/Base/UUID.hpp"
#include "RecorderMacCore/Catalog/CaptureSourceCatalogError.hpp"
#include "RecorderProtocol/Vocabulary.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <set>
#include <vector>

namespace wexi {

namespace {

constexpr std::size_t displayKind = 0;
constexpr std::size_t windowKind = 1;
constexpr std::size_t microphoneKind = 2;

std::string trimmed(const std::string& text) {
    const auto isSpace = [](unsigned char c) { return std::isspace(c) != 0; };
    auto begin = std::find_if_not(text.begin(), text.end(), isSpace);
    auto end =
        std::find_if_not(text.rbegin(), std::string::const_reverse_iterator(begin), isSpace).base();
    return std::string(begin, end);
}

double overlapArea(const CatalogRect& a, const CatalogRect& b) {
    const double width = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
    const double height = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
    return width > 0 && height > 0 ? width * height : 0;
}

JSONValue rectangle(const CatalogRect& frame) {
    JSONValue::Object value;
    value["x"] = frame.x;
    value["y"] = frame.y;
    value["width"] = std::abs(frame.width);
    value["height"] = std::abs(frame.height);
    return JSONValue(std::move(value));
}

std::string folded(const std::string& text) {
    std::string result = text;
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

std::string stringMember(const JSONValue& value, const char* key) {
    const auto* members = value.object();
    const auto found = members->find(key);
    const std::string* text = found != members->end() ? found->second.string() : nullptr;
    return text ? *text : std::string();
}

double numberMember(const JSONValue& value, const char* key) {
    const auto* members = value.object();
    const auto found = members->find(key);
    const double* number = found != members->end() ? found->second.number() : nullptr;
    return number ? *number : std::numeric_limits<double>::max();
}

[[noreturn]] void notFound() {
    throw CaptureSourceCatalogError();
}

} // namespace

CaptureSourceCatalog::CaptureSourceCatalog(std::int32_t excludedOwnerProcessId,
                                           std::shared_ptr<CaptureSourceLoading> loader,
                                           TokenGenerator tokenGenerator)
    : excludedOwnerProcessId_(excludedOwnerProcessId), loader_(std::move(loader)),
      tokenGenerator_(tokenGenerator ? std::move(tokenGenerator) : &defaultToken) {}

std::string CaptureSourceCatalog::defaultToken(RecorderSourceType kind) {
    return "source_" + std::string(rawValue(kind)) + "_" + UUID::random().hexDigits();
}

void CaptureSourceCatalog::refreshAll() {
    const std::vector<CatalogDisplay> displays = loader_->displays();
    const std::vector<CatalogWindow> windows = loader_->windows();
    std::map<Identity, Entry> entries;
    for (const CatalogDisplay& display : displays) {
        entries.emplace(Identity(display.id), DisplayEntry{display});
    }
    for (std::size_t index = 0; index < windows.size(); ++index) {
        const CatalogWindow& window = windows[index];
        if (!window.isOnScreen || window.layer != 0 || !(window.frame.width > 0) ||
            !(window.frame.height > 0) || window.ownerProcessId < 1 ||
            window.ownerProcessId == excludedOwnerProcessId_ || window.ownerName.empty() ||
            window.bundleIdentifier.empty()) {
            continue;
        }
        const CatalogDisplay* containing = nullptr;
        double largest = 0;
        for (const CatalogDisplay& display : displays) {
            const double area = overlapArea(window.frame, display.frame);
            if (area > largest) {
                largest = area;
                containing = &display;
            }
        }
        if (!containing) {
            continue;
        }
        std::string name = window.title ? trimmed(*window.title) : std::string();
        if (name.empty()) {
            name = window.ownerName;
        }
        entries.insert_or_assign(
            Identity(std::tuple(window.id, window.ownerProcessId, window.bundleIdentifier)),
            WindowEntry{window, std::move(name), containing->id, containing->scaleFactor,
                        static_cast<std::int64_t>(index)});
    }
    entries.merge(microphoneEntries());
    replaceEntries(std::move(entries), true);
}

std::map<CaptureSourceCatalog::Identity, CaptureSourceCatalog::Entry>
CaptureSourceCatalog::microphoneEntries() {
    std::map<Identity, Entry> entries;
    for (const CatalogMicrophone& microphone : loader_->microphones()) {
        entries.emplace(Identity(microphone.uniqueID), MicrophoneEntry{microphone});
    }
    return entries;
}

void CaptureSourceCatalog::refreshMicrophones() {
    replaceEntries(microphoneEntries(), false);
}

void CaptureSourceCatalog::replaceEntries(std::map<Identity, Entry> entries, bool screen) {
    const auto replaced = [screen](std::size_t kind) { return screen || kind == microphoneKind; };
    std::set<std::string> stale;
    for (auto it = entryByToken_.begin(); it != entryByToken_.end();) {
        if (replaced(it->second.index())) {
            stale.insert(it->first);
            it = entryByToken_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = tokenByIdentity_.begin(); it != tokenByIdentity_.end();) {
        if (stale.count(it->second) != 0 && entries.count(it->first) == 0) {
            it = tokenByIdentity_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& [identity, entry] : entries) {
        auto found = tokenByIdentity_.find(identity);
        if (found == tokenByIdentity_.end()) {
            const auto kind = static_cast<RecorderSourceType>(entry.index());
            found = tokenByIdentity_.emplace(identity, tokenGenerator_(kind)).first;
        }
        entryByToken_.insert_or_assign(found->second, std::move(entry));
    }
}

JSONValue CaptureSourceCatalog::sourceValue(const std::string& token, const Entry& entry) const {
    JSONValue::Object value;
    value["sourceId"] = token;
    if (const auto* display = std::get_if<DisplayEntry>(&entry)) {
        value["type"] = "display";
        value["name"] = display->display.name;
        value["frameDip"] = rectangle(display->display.frame);
        value["scaleFactor"] = display->display.scaleFactor;
        value["isPrimary"] = display->display.isPrimary;
    } else if (const auto* window = std::get_if<WindowEntry>(&entry)) {
        value["type"] = "window";
        value["name"] = window->name;
        value["ownerName"] = window->window.ownerName;
        value["ownerProcessId"] = window->window.ownerProcessId;
        value["bundleId"] = window->window.bundleIdentifier;
        const auto displayToken = tokenByIdentity_.find(Identity(window->displayNativeId));
        value["displaySourceId"] =
            displayToken != tokenByIdentity_.end() ? displayToken->second : std::string();
        value["frameDip"] = rectangle(window->window.frame);
        value["scaleFactor"] = window->scaleFactor;
        value["zOrder"] = window->zOrder;
    } else {
        const auto& microphone = std::get<MicrophoneEntry>(entry).microphone;
        value["type"] = "microphone";
        value["name"] = microphone.name;
        value["isDefault"] = microphone.isDefault;
    }
    return JSONValue(std::move(value));
}

JSONValue CaptureSourceCatalog::list(RecorderSourceType sourceType) {
    JSONValue::Array sources;
    if (sourceType != RecorderSourceType::camera) {
        std::lock_guard lock(mutex_);
        if (sourceType == RecorderSourceType::microphone) {
            refreshMicrophones();
        } else {
            refreshAll();
        }
        for (const auto& [token, entry] : entryByToken_) {
            if (entry.index() == static_cast<std::size_t>(sourceType)) {
                sources.push_back(sourceValue(token, entry));
            }
        }
    }
    const auto byName = [](const JSONValue& a, const JSONValue& b) {
        return folded(stringMember(a, "name")) < folded(stringMember(b, "name"));
    };
    if (sourceType == RecorderSourceType::window) {
        std::stable_sort(sources.begin(), sources.end(),
                         [&](const JSONValue& a, const JSONValue& b) {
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

std::optional<std::string>
CaptureSourceCatalog::resolvedMicrophoneId(const std::optional<std::string>& token,
                                           bool enabled) const {
    if (!enabled) {
        return std::nullopt;
    }
    if (token) {
        const auto found = entryByToken_.find(*token);
        if (found != entryByToken_.end()) {
            if (const auto* microphone = std::get_if<MicrophoneEntry>(&found->second)) {
                return microphone->microphone.uniqueID;
            }
        }
    }
    const CatalogMicrophone* first = nullptr;
    for (const auto& [ignored, entry] : entryByToken_) {
        if (const auto* microphone = std::get_if<MicrophoneEntry>(&entry)) {
            if (microphone->microphone.isDefault) {
                return microphone->microphone.uniqueID;
            }
            if (!first || microphone->microphone.name < first->name) {
                first = &microphone->microphone;
            }
        }
    }
    return first ? std::optional(first->uniqueID) : std::nullopt;
}

RecordingConfig CaptureSourceCatalog::resolve(const RecordingConfig& config) {
    std::lock_guard lock(mutex_);
    std::optional<CaptureTarget> target;
    if (config.target.kind() == CaptureTarget::Kind::camera) {
        refreshMicrophones();
        target = config.target;
    } else {
        refreshAll();
        const std::string& token = config.target.display()
                                       ? config.target.display()->sourceId
                                       : config.target.region()->displaySourceId;
        const auto found = entryByToken_.find(token);
        const auto* display =
            found != entryByToken_.end() ? std::get_if<DisplayEntry>(&found->second) : nullptr;
        if (!display) {
            notFound();
        }
        const std::string native = "native-display-" + std::to_string(display->display.id);
        if (const auto* region = config.target.region()) {
            target = CaptureTarget(CaptureTarget::Region{native, region->regionDip});
        } else {
            target = CaptureTarget(CaptureTarget::Display{native});
        }
    }
    return config.retargeted(
        *target, resolvedMicrophoneId(config.microphoneDeviceId, config.includeMicrophone));
}

std::string CaptureSourceCatalog::resolveMicrophone(const std::string& sourceId) {
    std::lock_guard lock(mutex_);
    refreshMicrophones();
    const auto found = entryByToken_.find(sourceId);
    if (found != entryByToken_.end()) {
        if (const auto* microphone = std::get_if<MicrophoneEntry>(&found->second)) {
            return microphone->microphone.uniqueID;
        }
    }
    notFound();
}

std::string CaptureSourceCatalog::resolveCamera(const std::string&) {
    notFound();
}

} // namespace wexi
