/*
 * Copies a line into one buffer with its newline and writes it to standard error, going on after a
 * partial write or an interrupting signal.
 */
#include "platform/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace pebblix::platform {

void log_line(std::string_view line) {
  std::string buf(line);
  if (buf.empty() || buf.back() != '\n')
    buf.push_back('\n');
  std::string_view rest = buf;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

} // namespace pebblix::platform
