#pragma once
// The built-in configuration of the program: identity, the window, the path scope, the icons and
// the embedded front end.
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/folders.hpp"
#include "shell/shell.hpp"

namespace pebblix::app {

inline constexpr std::string_view kProductName = "Pebblix Zuva";
// Also the credential-store service of the vault and the parent PIN.
inline constexpr std::string_view kIdentifier = "ai.corvanta.pebblix-desktop";
inline constexpr std::string_view kVersion = PEBBLIX_VERSION;
inline constexpr std::string_view kWindowTitle = "Pebblix Zuva — 跟小木一起做东西";
inline constexpr std::string_view kDescription = "Pebblix Desktop — kid-friendly AI maker tool";
inline constexpr std::string_view kPackageName = "pebblix-desktop";

struct SemVer {
  unsigned major = 0, minor = 0, patch = 0;
};
// "1.3.84"; none for anything else (pre-release and build parts are not used here).
std::optional<SemVer> parse_semver(std::string_view text);

// The package record that travels beside the configuration.
struct PackageInfo {
  std::string_view name;
  SemVer version;
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
};
// Throws when the version is not a semantic version.
PackageInfo package_info();

// The folders the asset scheme may serve from: the resource folder beside the program and the
// works root.
std::vector<std::filesystem::path> asset_scope(const platform::Paths& paths);

// How the asset scheme serves a work's page: its shim seeded from its current store, its policy
// as a header. With `frame`, only the shown work's pages are seeded, each with an id of its own.
shell::AssetHook work_page_hook(const platform::Paths& paths,
                                std::shared_ptr<shell::FramePages> frame = nullptr);

// Builds the shell's configuration over a table of embedded files, the frame's pages shared with
// the commands that set the shown work and read the ids. Throws when the version is not a
// semantic version.
shell::ShellConfig build_app_context(
    std::span<const shell::EmbeddedFile> files, const platform::Paths& paths,
    std::shared_ptr<shell::FramePages> frame_pages = std::make_shared<shell::FramePages>());
// The same over the front end compiled into the program.
shell::ShellConfig build_app_context(
    const platform::Paths& paths,
    std::shared_ptr<shell::FramePages> frame_pages = std::make_shared<shell::FramePages>());

} // namespace pebblix::app
