#pragma once

// The one temporary folder of the tests and benchmarks: a fresh folder under the system's
// temporary folder, removed with everything in it when the helper goes.

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <stdlib.h>

namespace wexi::testing_support {

class TemporaryFolder {
public:
    // "<temporary folder>/wexi-<label>-XXXXXX"; throws std::system_error when it cannot be made.
    explicit TemporaryFolder(std::string_view label = "test") {
        std::string pattern =
            (std::filesystem::temp_directory_path() / ("wexi-" + std::string(label) + "-XXXXXX"))
                .native();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
        }
        path_ = pattern;
    }

    // Folders that a test made unwritable or unreadable for their owner are opened up first, so
    // that nothing is left behind; links are not followed.
    ~TemporaryFolder() {
        namespace fs = std::filesystem;
        std::error_code ignored;
        for (auto it = fs::recursive_directory_iterator(path_, ignored);
             it != fs::recursive_directory_iterator(); it.increment(ignored)) {
            if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
            }
        }
        fs::remove_all(path_, ignored);
    }

    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& name) const {
        return path_ / name;
    }

private:
    std::filesystem::path path_;
};

} // namespace wexi::testing_support
