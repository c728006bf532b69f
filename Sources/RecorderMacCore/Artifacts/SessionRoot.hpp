#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace wexi {

// The folder that holds every session, as the environment names it. Apart from the store so
// that the program can check it before anything else of the recorder is loaded.

inline constexpr std::string_view sessionRootEnvironmentKey = "WEXI_SESSION_ROOT";

// The root the environment names, as given; SessionArtifactStoreError pathEscapesSessionRoot
// when it names none or an empty one, with a text that says which.
std::filesystem::path
sessionRootFromEnvironment(const std::map<std::string, std::string>& environment);

// Makes the root and its parents when missing and answers its real, absolute path; a relative
// root is taken from the working folder. std::system_error when it cannot be made or is not a
// folder; std::runtime_error, naming the root and why, when another user owns it or may write
// into it (its group may when it is the user's own private group).
std::filesystem::path prepareSessionRoot(const std::filesystem::path& root);

// Lexically normalised, without a trailing separator ("/a/b/." and "/a/b/" become "/a/b").
std::filesystem::path standardizedPath(const std::filesystem::path& path);

} // namespace wexi
