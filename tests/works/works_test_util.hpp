#pragma once
// Shared fixtures of the works tests: the works root of the temporary home and small file helpers.
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/temp_home.hpp"
#include "works/kv_stores.hpp"
#include "works/works_root.hpp"

namespace pebblix::works::test {
namespace fs = std::filesystem;

// The start-up folders of the temporary home, handed to everything that reaches them.
inline platform::Paths paths() {
  return pebblix::test::current_home().paths();
}
inline fs::path root() {
  return pebblix::test::current_home().home() / "Pebblix";
}
inline fs::path canon(const fs::path& p) {
  return fs::canonical(p);
}

// A project folder under the root holding index.html.
inline fs::path make_work(const std::string& name, const std::string& html = "<html></html>") {
  fs::path dir = root() / name;
  pebblix::test::write_text(dir / "index.html", html);
  return dir;
}

// Writes every work's saves held in memory, as the way out does.
inline void write_held() {
  held_kv_stores().write_all();
}

// Sets a file's (or a link's own) modification time without sleeping.
inline void set_mtime(const fs::path& p, int64_t unix_seconds, long nanos = 0) {
  timespec ts[2];
  ts[0].tv_sec = unix_seconds;
  ts[0].tv_nsec = nanos;
  ts[1] = ts[0];
  ::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

} // namespace pebblix::works::test
