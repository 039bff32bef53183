#include "platform/one_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <gio/gio.h>

#include "platform/folders.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"

namespace pebblix::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAnswer = "ok\n";

std::function<void(const fs::path&)> g_lock_race;

bool fits_socket_name(const fs::path& p) {
  return p.native().size() < sizeof(sockaddr_un{}.sun_path);
}

} // namespace

InstanceLock take_instance_lock(const fs::path& data_dir) {
  InstanceLock out;
  // Made as every other user of the folder makes it; where it cannot be, the open says why.
  (void)data_dir_at(data_dir);
  const fs::path path = data_dir / kInstanceLockName;
  constexpr int kFlags = O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW;
  // Starts look at the name and set aside what they found one at a time: a start that looked
  // earlier would otherwise set aside the file another has just locked. A start stopped in here
  // keeps the others waiting a moment only.
  UniqueFd folder(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int i = 0; folder && i < 100 && ::flock(folder.get(), LOCK_EX | LOCK_NB) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // A try that meets a name changed under it goes round again; a name that never stays is taken
  // as one where no lock can be made.
  for (int tries = 0; tries < 20; ++tries) {
    struct stat at {};
    if (::lstat(path.c_str(), &at) == 0 && !S_ISREG(at.st_mode)) {
      auto kept = set_aside_file(path);
      if (!kept) {
        if (kept.error() == std::errc::no_such_file_or_directory)
          continue; // gone meanwhile
        out.reason = fmt::format("{}: not a regular file, and setting it aside failed: {}",
                                 path.string(), io_error_text(kept.error()));
        return out;
      }
      log_line(fmt::format("⚠️ {} 不是普通文件, 已移到 {}\n", path.string(),
                           kept->string()));
    }
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | kFlags, 0600));
    // A read-only home keeps the lock file an earlier start made; a lock needs no writing.
    const int made = fd ? 0 : errno;
    if (made == EROFS || made == EACCES)
      fd = UniqueFd(::open(path.c_str(), O_RDONLY | kFlags));
    if (!fd) {
      if (errno == ELOOP || errno == EISDIR || errno == ENXIO)
        continue; // something odd came to the name since the look
      out.reason = fmt::format("{}: {}", path.string(), errno_text(made));
      return out;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
      out.reason = fmt::format("{}: {}", path.string(), errno_text(errno));
      return out;
    }
    if (!S_ISREG(st.st_mode))
      continue;
    if (g_lock_race)
      g_lock_race(path);
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) {
        out.state = InstanceLock::State::Busy;
        return out;
      }
      out.reason = fmt::format("{}: {}", path.string(), errno_text(errno));
      return out;
    }
    // A lock on a file the name no longer names (deleted, or set aside by a start that found
    // something odd there) keeps nobody out.
    struct stat now {};
    if (::lstat(path.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino)
      continue;
    out.state = InstanceLock::State::Held;
    out.fd = std::move(fd);
    return out;
  }
  out.reason = fmt::format("{}: changed on every try", path.string());
  return out;
}

ComeForward ask_first_to_come_forward(const fs::path& data_dir, std::chrono::milliseconds bound) {
  const fs::path path = data_dir / kInstanceSocketName;
  if (!fits_socket_name(path))
    return ComeForward::NoListener;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd)
    return ComeForward::NoListener;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  // A listener's backlog takes the connection even while it is hung; a full one refuses at once.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return errno == EAGAIN ? ComeForward::NoAnswer : ComeForward::NoListener;
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::getuid())
    return ComeForward::NoAnswer;
  std::string got;
  while (got.size() < kAnswer.size()) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return ComeForward::NoAnswer;
    pollfd p{fd.get(), POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR)
      continue;
    if (r <= 0)
      return ComeForward::NoAnswer;
    char buf[8];
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
      continue;
    if (n <= 0)
      return ComeForward::NoAnswer;
    got.append(buf, static_cast<size_t>(n));
  }
  return got.starts_with(kAnswer) ? ComeForward::Came : ComeForward::NoAnswer;
}

void set_instance_lock_race(std::function<void(const fs::path&)> between) {
  g_lock_race = std::move(between);
}

InstanceStart start_instance(const fs::path& data_dir, std::chrono::milliseconds bound) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + bound;
  InstanceStart out;
  for (;;) {
    out.lock = take_instance_lock(data_dir);
    const bool held = out.lock.state == InstanceLock::State::Busy;
    if (held && !out.found_held) {
      out.found_held = true;
      log_line(fmt::format("→ Pebblix 已经开着了或正在启动: 请它把窗口带到前面 (最多等 {} s)\n",
                           std::chrono::duration_cast<std::chrono::seconds>(bound).count()));
    }
    const auto left =
        std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()),
                 std::chrono::milliseconds(0));
    const ComeForward answer = ask_first_to_come_forward(data_dir, left);
    if (answer == ComeForward::Came) {
      out.outcome = InstanceStart::Outcome::CameForward;
      out.lock = {};
      return out;
    }
    if (!held && answer == ComeForward::NoListener)
      return out;
    if (Clock::now() >= deadline) {
      out.outcome = InstanceStart::Outcome::NoAnswer;
      out.lock = {};
      return out;
    }
    // A lock taken beside a first that listens is not this start's to keep while it waits.
    out.lock = {};
    std::this_thread::sleep_for(kAskAgainEvery);
  }
}

struct ComeForwardListener::State {
  GSocketService* service = nullptr;
  std::function<void()> present;
  fs::path path;
};

ComeForwardListener::ComeForwardListener(std::unique_ptr<State> s) : state_(std::move(s)) {}

ComeForwardListener::~ComeForwardListener() {
  g_socket_service_stop(state_->service);
  g_socket_listener_close(G_SOCKET_LISTENER(state_->service));
  g_object_unref(state_->service);
  ::unlink(state_->path.c_str());
}

std::unique_ptr<ComeForwardListener> ComeForwardListener::listen(const fs::path& data_dir,
                                                                 std::function<void()> present,
                                                                 std::string& why) {
  auto s = std::make_unique<State>();
  s->path = data_dir / kInstanceSocketName;
  s->present = std::move(present);
  if (!fits_socket_name(s->path)) {
    why = "the data folder's path is too long for a socket";
    return nullptr;
  }
  // What is there is a dead instance's socket (the lock is ours) or something in its way.
  if (::unlink(s->path.c_str()) != 0 && errno != ENOENT) {
    why = fmt::format("{}: {}", s->path.string(), errno_text(errno));
    return nullptr;
  }
  s->service = g_socket_service_new();
  GSocketAddress* address = g_unix_socket_address_new(s->path.c_str());
  GError* err = nullptr;
  const gboolean added =
      g_socket_listener_add_address(G_SOCKET_LISTENER(s->service), address, G_SOCKET_TYPE_STREAM,
                                    G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &err);
  g_object_unref(address);
  if (!added) {
    why = err ? err->message : "cannot listen";
    g_clear_error(&err);
    g_object_unref(s->service);
    return nullptr;
  }
  ::chmod(s->path.c_str(), 0600);
  auto on_incoming =
      +[](GSocketService*, GSocketConnection* connection, GObject*, gpointer data) -> gboolean {
    auto* st = static_cast<State*>(data);
    GSocket* socket = g_socket_connection_get_socket(connection);
    GError* e = nullptr;
    GCredentials* cred = g_socket_get_credentials(socket, &e);
    const bool same_user =
        cred != nullptr && g_credentials_get_unix_user(cred, nullptr) == ::getuid();
    if (cred != nullptr)
      g_object_unref(cred);
    g_clear_error(&e);
    if (same_user) {
      log_line("→ 又启动了一次: 把窗口带到前面\n");
      st->present();
      // A few bytes always fit in a new connection's buffer.
      (void)g_socket_send(socket, kAnswer.data(), kAnswer.size(), nullptr, nullptr);
    }
    g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
    return TRUE;
  };
  g_signal_connect(s->service, "incoming", G_CALLBACK(on_incoming), s.get());
  g_socket_service_start(s->service);
  return std::unique_ptr<ComeForwardListener>(new ComeForwardListener(std::move(s)));
}

} // namespace pebblix::platform
