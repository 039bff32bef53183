#pragma once
// The user's folders on Linux. Every function resolves the environment afresh on each call, so a
// test that points HOME elsewhere is honoured at once.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace pebblix::platform {
namespace fs = std::filesystem;

// $HOME, or the password database when HOME is unset or empty.
std::optional<fs::path> home_dir();

// Where the program keeps things, as start-up found them (app::Services holds them); nothing is
// created here. Empty paths: there was no home.
struct Paths {
  fs::path data_dir;   // ~/.pebblix
  fs::path works_root; // ~/Pebblix
  fs::path desktop;
};
// The paths under the current HOME.
Paths home_paths();

struct DataDirError {
  enum class Kind { NoHome, Create } kind;
  std::error_code ec; // set for Create
};
// The data folder (Paths::data_dir), created (mode 0700) with any missing parents; empty: there is
// no home.
[[nodiscard]] std::expected<fs::path, DataDirError> data_dir_at(const fs::path& dir);

// How one caller words the two failures of data_file_at.
struct DataFileTexts {
  std::string_view no_home;       // the whole text when there is no home folder
  std::string_view create_prefix; // put before the OS error when the folder cannot be made
  bool with_cause = true;         // false: create_prefix alone
};
// A file in the data folder, created as data_dir_at does, with the failure already worded.
[[nodiscard]] std::expected<fs::path, std::string>
data_file_at(const fs::path& dir, std::string_view name, const DataFileTexts& texts);

// $XDG_CONFIG_HOME, or ~/.config (the counterpart of roaming application data).
std::optional<fs::path> roaming_app_data_dir();
// $XDG_DATA_HOME, or ~/.local/share.
std::optional<fs::path> user_data_dir();
// XDG_DESKTOP_DIR from $XDG_CONFIG_HOME/user-dirs.dirs, else ~/Desktop.
std::optional<fs::path> desktop_dir();

// A per-user temporary folder that no other user can plant files in: $XDG_RUNTIME_DIR/pebblix or
// /tmp/pebblix-<uid>, mode 0700, owned by us and not a link. Created when missing.
[[nodiscard]] std::expected<fs::path, std::string> private_temp_dir();

} // namespace pebblix::platform
