#pragma once
// A fresh temporary home for a test: HOME, the XDG folders and TMPDIR all point inside it, so no
// test ever touches the real home. test_main.cpp gives the process one before any test runs and
// every case one of its own; a test may make further ones.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/folders.hpp"

namespace pebblix::test {

class TempHome {
public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path data_dir() const { return home() / ".pebblix"; }
  // The folders start-up would find in this home (no user-dirs.dirs, so ~/Desktop).
  platform::Paths paths() const { return {data_dir(), home() / "Pebblix", home() / "Desktop"}; }

private:
  std::filesystem::path root_;
};

// The home of this test process.
const TempHome& current_home();

// Writes a file, creating its folders.
void write_text(const std::filesystem::path& p, const std::string& text);
std::string read_text(const std::filesystem::path& p);
// The names in a folder, sorted.
std::vector<std::string> names_in(const std::filesystem::path& dir);

// A file of `size` bytes that begins with `head` and is a hole after it (no disk used): a reader
// past its bound must refuse it from its size alone.
void write_oversized(const std::filesystem::path& p, const std::string& head, uintmax_t size);
// `levels` nested JSON arrays, past the depth bound of every reader when above 256.
std::string nested_json(size_t levels);

} // namespace pebblix::test
