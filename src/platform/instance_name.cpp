/*
 * Turns a home folder into an abstract Unix socket name, then either listens at that name or sends
 * a request to it. Claiming and asking build the address through the same helper, so both sides
 * arrive at identical bytes.
 */
#include "platform/instance_name.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include <fmt/format.h>

#include "platform/fs.hpp"

namespace pebblix::platform {
namespace {

// The name's bytes after a NUL, exactly: an abstract address is as long as the length says.
socklen_t abstract_address(const std::string& name, sockaddr_un& addr) {
  // Zeroing leaves the first byte of sun_path as the NUL that marks an abstract name.
  addr = {};
  addr.sun_family = AF_UNIX;
  // A longer name is cut to fit, and cut alike on both sides.
  const size_t n = std::min(name.size(), sizeof addr.sun_path - 1);
  std::memcpy(addr.sun_path + 1, name.data(), n);
  // Counts no padding, since trailing zeros would become part of the name: 30 bytes give the
  // path's offset plus 31.
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

} // namespace

std::optional<std::string> instance_name_of(const std::filesystem::path& data_dir) {
  struct stat st {};
  if (data_dir.empty() || ::stat(data_dir.parent_path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::nullopt;
  // User 1000 with a home on device 2049, inode 131 gives "pebblix/instance/1000/2049-131".
  return fmt::format("pebblix/instance/{}/{}-{}", ::getuid(), st.st_dev, st.st_ino);
}

InstanceName claim_instance_name(const std::string& name) {
  InstanceName out;
  sockaddr_un addr{};
  const socklen_t len = abstract_address(name, addr);
  int error = 0;
  out.fd = listening_socket(addr, len, error);
  if (out.fd)
    out.state = InstanceName::State::Held;
  else if (error == EADDRINUSE)
    out.state = InstanceName::State::Taken;
  else
    out.reason = fmt::format("{}: {}", name, errno_text(error));
  return out;
}

Asked ask_at_name(const std::string& name, std::chrono::milliseconds bound,
                  const std::function<void()>& reached) {
  sockaddr_un addr{};
  const socklen_t len = abstract_address(name, addr);
  return ask_at(addr, len, bound, reached);
}

} // namespace pebblix::platform
