/*
 * Builds a throwaway home tree, points the process's environment into it and deletes the tree with
 * the object; the free functions write, read and list files for tests. The variables are
 * process-wide, so the newest home is the one code under test sees.
 */
#include "support/temp_home.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace pebblix::test {
namespace fs = std::filesystem;

TempHome::TempHome() {
  // The system's temporary folder as the process found it: later homes point TMPDIR into
  // themselves, and a home is never made inside another.
  static const fs::path base = fs::temp_directory_path();
  std::string tmpl = (base / "pebblix-test-XXXXXX").string();
  // mkdtemp replaces the six X's in the string's own buffer, so afterwards `tmpl` holds the name
  // of the folder made.
  if (::mkdtemp(tmpl.data()) == nullptr)
    throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  for (const char* d : {"home", "home/.config", "home/.local/share", "tmp", "run"})
    fs::create_directories(root_ / d);
  // XDG asks for a runtime folder that its owner alone can enter, whatever the umask gave.
  fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
  ::setenv("HOME", home().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home() / ".config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home() / ".local/share").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home() / ".cache").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
  ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
}

TempHome::~TempHome() {
  std::error_code ec;
  // A test may have taken the owner's rights off the root, which would block the removal. Errors
  // go to `ec`, as a destructor must not throw.
  fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(root_, ec);
}

void write_text(const fs::path& p, const std::string& text) {
  if (p.has_parent_path())
    fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

void write_oversized(const fs::path& p, const std::string& head, uintmax_t size) {
  write_text(p, head);
  // Growing the file adds no data blocks. A `size` below the head's length would cut the head.
  fs::resize_file(p, size);
}

std::string nested_json(size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir))
    names.push_back(e.path().filename());
  // directory_iterator gives no fixed order.
  std::sort(names.begin(), names.end());
  return names;
}

} // namespace pebblix::test
