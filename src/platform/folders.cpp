/*
 * Finds the user's folders from environment variables, the password database and the XDG desktop
 * setting, and creates the two the program owns. home_dir is the base on which the other lookups
 * fall back. Lookups return an empty optional when there is no home to build on, while data_dir_at
 * and private_temp_dir touch the disk and return an error. data_file_at adds a file name to
 * data_dir_at and has worded turn its error into the caller's text.
 */
#include "platform/folders.hpp"

#include "platform/fs.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <vector>

#include <fmt/format.h>

namespace pebblix::platform {
namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0')
    return std::nullopt;
  return std::string(v);
}

// A relative value is ignored, as the XDG rules ask: XDG_CONFIG_HOME=conf leads to ~/.config. An
// absolute one works even without a home.
std::optional<fs::path> env_dir_or_home(const char* var, const char* rel) {
  if (auto v = env(var); v && fs::path(*v).is_absolute())
    return fs::path(*v);
  auto home = home_dir();
  if (!home)
    return std::nullopt;
  return *home / rel;
}

} // namespace

std::optional<fs::path> home_dir() {
  if (auto h = env("HOME"))
    return fs::path(*h);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it knows no limit; 16 KiB is used then.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* out = nullptr;
  // A return of 0 with a null `out` means the user has no entry, so both are tested.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &out) != 0 || out == nullptr ||
      out->pw_dir == nullptr || *out->pw_dir == '\0')
    return std::nullopt;
  return fs::path(out->pw_dir);
}

Paths home_paths() {
  Paths p;
  if (auto home = home_dir()) {
    p.data_dir = *home / ".pebblix";
    p.works_root = *home / "Pebblix";
  }
  if (auto desk = desktop_dir())
    p.desktop = *desk;
  return p;
}

std::expected<fs::path, DataDirError> data_dir_at(const fs::path& dir) {
  if (dir.empty())
    return std::unexpected(DataDirError{DataDirError::Kind::NoHome, {}});
  std::error_code ec;
  bool created = fs::create_directories(dir, ec);
  if (ec)
    return std::unexpected(DataDirError{DataDirError::Kind::Create, ec});
  if (!fs::is_directory(dir, ec))
    return std::unexpected(
        DataDirError{DataDirError::Kind::Create, std::make_error_code(std::errc::not_a_directory)});
  // True only when this call made the folder, so a mode the user has set on an existing one is
  // kept. Parents made along the way keep their default mode.
  if (created)
    ::chmod(dir.c_str(), 0700);
  return dir;
}

namespace {

std::expected<fs::path, std::string> worded(std::expected<fs::path, DataDirError> p,
                                            const DataFileTexts& texts) {
  if (p)
    return *p;
  if (p.error().kind == DataDirError::Kind::NoHome)
    return std::unexpected(std::string(texts.no_home));
  std::string text(texts.create_prefix);
  if (texts.with_cause)
    text += io_error_text(p.error().ec);
  return std::unexpected(std::move(text));
}

} // namespace

std::expected<fs::path, std::string> data_file_at(const fs::path& dir, std::string_view name,
                                                  const DataFileTexts& texts) {
  // Creates the folder but not the file: the name is merely appended to the path.
  auto d = data_dir_at(dir);
  if (d)
    *d /= name;
  return worded(std::move(d), texts);
}

std::optional<fs::path> roaming_app_data_dir() {
  return env_dir_or_home("XDG_CONFIG_HOME", ".config");
}

std::optional<fs::path> user_data_dir() {
  return env_dir_or_home("XDG_DATA_HOME", ".local/share");
}

std::optional<fs::path> desktop_dir() {
  auto home = home_dir();
  if (!home)
    return std::nullopt;
  if (auto cfg = roaming_app_data_dir()) {
    std::ifstream in(*cfg / "user-dirs.dirs");
    std::string line;
    while (std::getline(in, line)) {
      // XDG_DESKTOP_DIR="$HOME/Desktop" — the only forms xdg-user-dirs writes.
      constexpr std::string_view key = "XDG_DESKTOP_DIR=";
      if (!line.starts_with(key))
        continue;
      std::string v = line.substr(key.size());
      // The size test also rejects a lone quote, which would be both front and back.
      if (v.size() < 2 || v.front() != '"' || v.back() != '"')
        continue;
      v = v.substr(1, v.size() - 2);
      if (v.starts_with("$HOME")) {
        std::string rest = v.substr(5);
        // Refuses a longer variable name such as $HOMEDIR, which merely begins the same way.
        if (!rest.empty() && rest.front() != '/')
          continue;
        // The leading slash is dropped because appending an absolute path would replace the home:
        // "/Desktop" becomes home / "Desktop".
        fs::path p = rest.empty() ? *home : *home / rest.substr(1);
        // "$HOME/" alone means the desktop is disabled: xdg uses the home folder then.
        return p;
      }
      if (!v.empty() && v.front() == '/')
        return fs::path(v);
    }
  }
  return *home / "Desktop";
}

std::expected<fs::path, std::string> private_temp_dir() {
  fs::path dir;
  if (auto rt = env("XDG_RUNTIME_DIR"); rt && fs::path(*rt).is_absolute())
    dir = fs::path(*rt) / "pebblix";
  else
    dir = fs::path(fmt::format("/tmp/pebblix-{}", getuid()));
  // An existing folder is accepted here and judged by the checks below. Only the last component is
  // made, so a missing parent is an error.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(fmt::format("创建 {} 失败: {}", dir.string(),
                                       std::error_code(errno, std::system_category()).message()));
  struct stat st {};
  // lstat does not follow links, so a link fails the directory test even when it points to a
  // folder. Any group or other bit refuses it: 0700 passes, 0750 does not.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() ||
      (st.st_mode & 0077) != 0)
    return std::unexpected(
        fmt::format("临时目录 {} 不安全 (不是本用户 0700 的目录)", dir.string()));
  return dir;
}

} // namespace pebblix::platform
