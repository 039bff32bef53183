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
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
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
std::function<void(const fs::path&)> g_lock_look_race;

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
    if (g_lock_look_race)
      g_lock_look_race(path);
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

void set_instance_lock_look_race(std::function<void(const fs::path&)> between) {
  g_lock_look_race = std::move(between);
}

std::chrono::milliseconds first_start_bound() {
  const char* v = std::getenv("PEBBLIX_FIRST_START_BOUND_MS");
  if (v == nullptr || *v == '\0')
    return kFirstStartBound;
  const std::string_view s(v);
  unsigned ms = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), ms);
  if (ec != std::errc() || end != s.data() + s.size())
    return kFirstStartBound;
  return std::chrono::milliseconds(ms);
}

DialogTurn take_dialog_turn(const fs::path& data_dir) {
  DialogTurn out;
  const fs::path path = data_dir / kInstanceDialogName;
  UniqueFd fd(::open(path.c_str(),
                     O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW, 0600));
  if (!fd && (errno == EROFS || errno == EACCES))
    fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return out;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      out.state = DialogTurn::State::Shown;
    return out;
  }
  out.state = DialogTurn::State::Taken;
  out.fd = std::move(fd);
  return out;
}

InstanceStart start_instance(const fs::path& data_dir, std::chrono::milliseconds bound,
                             const std::function<void()>& found_held) {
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
      if (found_held)
        found_held();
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

namespace {

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> id_at(const fs::path& p, mode_t kind) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || (st.st_mode & S_IFMT) != kind)
    return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

} // namespace

struct ComeForwardListener::State {
  fs::path dir;
  fs::path path;
  std::function<void()> present;
  FileId lock;                       // the file the home's lock is on
  GSocketService* service = nullptr; // listening on the socket at `socket`
  FileId socket;
  GFileMonitor* watch = nullptr;
  GMainContext* context = nullptr; // where it was made, and where it serves
  bool lock_lost_said = false;
};

namespace {

using ListenerState = ComeForwardListener::State;

gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
  auto* st = static_cast<ListenerState*>(data);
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
}

void drop_service(GSocketService*& service) {
  if (service == nullptr)
    return;
  g_socket_service_stop(service);
  g_socket_listener_close(G_SOCKET_LISTENER(service));
  g_object_unref(service);
  service = nullptr;
}

// A socket listening at `next`, served on the thread's main context from now on; null and `why`
// where it cannot be made.
GSocketService* serve_at(ListenerState& st, const fs::path& next, std::string& why) {
  if (::unlink(next.c_str()) != 0 && errno != ENOENT) {
    why = fmt::format("{}: {}", next.string(), errno_text(errno));
    return nullptr;
  }
  GError* err = nullptr;
  GSocket* socket =
      g_socket_new(G_SOCKET_FAMILY_UNIX, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT, &err);
  GSocketAddress* address = g_unix_socket_address_new(next.c_str());
  GSocketService* service = nullptr;
  if (socket != nullptr && g_socket_bind(socket, address, FALSE, &err) &&
      ::chmod(next.c_str(), 0600) == 0 && g_socket_listen(socket, &err)) {
    service = g_socket_service_new();
    if (!g_socket_listener_add_socket(G_SOCKET_LISTENER(service), socket, nullptr, &err))
      g_clear_object(&service);
  }
  if (service == nullptr)
    why = err ? err->message : fmt::format("{}: {}", next.string(), errno_text(errno));
  g_clear_error(&err);
  g_object_unref(address);
  if (socket != nullptr)
    g_object_unref(socket); // the listener holds it
  if (service == nullptr) {
    ::unlink(next.c_str());
    return nullptr;
  }
  g_signal_connect(service, "incoming", G_CALLBACK(on_incoming), &st);
  g_socket_service_start(service);
  return service;
}

// Puts a new socket at the name, in place of whatever stands there: a socket is replaced in one
// step, so the name never stands empty; anything else is kept aside. The name is taken only once
// it names the socket just made, which another change meanwhile can undo: then again.
bool listen_at_name(ListenerState& st, std::string& why) {
  const fs::path next = st.dir / kInstanceSocketNextName;
  for (int tries = 0; tries < 20; ++tries) {
    GSocketService* service = serve_at(st, next, why);
    if (service == nullptr)
      return false;
    const auto give_up = [&] {
      drop_service(service);
      ::unlink(next.c_str());
    };
    const std::optional<FileId> made = id_at(next, S_IFSOCK);
    struct stat at {};
    if (made && ::lstat(st.path.c_str(), &at) == 0 && !S_ISSOCK(at.st_mode)) {
      auto kept = set_aside_file(st.path);
      if (kept)
        log_line(fmt::format("⚠️ {} 不是套接字, 已移到 {}\n", st.path.string(),
                             kept->string()));
      else if (kept.error() != std::errc::no_such_file_or_directory) {
        why = fmt::format("{}: not a socket, and setting it aside failed: {}", st.path.string(),
                          io_error_text(kept.error()));
        give_up();
        return false;
      }
    }
    if (made && ::rename(next.c_str(), st.path.c_str()) != 0) {
      const int failed = errno;
      // Something that came to the name since the look is set aside on the next try.
      if (failed != EISDIR && failed != ENOTEMPTY && failed != EEXIST && failed != ENOTDIR) {
        why = fmt::format("{}: {}", st.path.string(), errno_text(failed));
        give_up();
        return false;
      }
    } else if (made && id_at(st.path, S_IFSOCK) == made) {
      drop_service(st.service);
      st.service = service;
      st.socket = *made;
      return true;
    }
    give_up();
  }
  why = fmt::format("{}: changed on every try", st.path.string());
  return false;
}

// The name changed: it is the first's again, unless the home has another first by now.
void keep_name(ListenerState& st) {
  if (id_at(st.path, S_IFSOCK) == st.socket)
    return;
  if (id_at(st.dir / kInstanceLockName, S_IFREG) != st.lock) {
    if (!st.lock_lost_said)
      log_line(fmt::format("⚠️ {} 变了, 但锁文件已不是这次启动锁住的那个: "
                           "名字留给现在的锁主\n",
                           st.path.string()));
    st.lock_lost_said = true;
    return;
  }
  std::string why;
  // Served where the first socket was, whichever thread runs that context's loop.
  g_main_context_push_thread_default(st.context);
  const bool made = listen_at_name(st, why);
  g_main_context_pop_thread_default(st.context);
  if (made)
    log_line(fmt::format("⚠️ {} 被删掉或换掉了: 已重新监听\n", st.path.string()));
  else
    log_line(fmt::format("⚠️ {} 被删掉或换掉了, 重新监听失败: {}\n",
                         st.path.string(), why));
}

void on_folder_changed(GFileMonitor*, GFile* file, GFile* other, GFileMonitorEvent, gpointer data) {
  auto* st = static_cast<ListenerState*>(data);
  const auto names_socket = [](GFile* f) {
    if (f == nullptr)
      return false;
    char* base = g_file_get_basename(f);
    const bool is = base != nullptr && std::string_view(base) == kInstanceSocketName;
    g_free(base);
    return is;
  };
  if (names_socket(file) || names_socket(other))
    keep_name(*st);
}

} // namespace

ComeForwardListener::ComeForwardListener(std::unique_ptr<State> s) : state_(std::move(s)) {}

ComeForwardListener::~ComeForwardListener() {
  if (state_->watch != nullptr) {
    g_file_monitor_cancel(state_->watch);
    g_object_unref(state_->watch);
  }
  drop_service(state_->service);
  g_main_context_unref(state_->context);
  // Only its own: the name may be another first's by now.
  if (id_at(state_->path, S_IFSOCK) == state_->socket)
    ::unlink(state_->path.c_str());
}

std::unique_ptr<ComeForwardListener> ComeForwardListener::listen(const fs::path& data_dir,
                                                                 const InstanceLock& lock,
                                                                 std::function<void()> present,
                                                                 std::string& why) {
  auto s = std::make_unique<State>();
  s->dir = data_dir;
  s->path = data_dir / kInstanceSocketName;
  s->present = std::move(present);
  if (!fits_socket_name(s->path)) {
    why = "the data folder's path is too long for a socket";
    return nullptr;
  }
  struct stat locked {};
  if (lock.state != InstanceLock::State::Held || ::fstat(lock.fd.get(), &locked) != 0) {
    why = "the home's lock is not held";
    return nullptr;
  }
  s->lock = {locked.st_dev, locked.st_ino};
  s->context = g_main_context_ref_thread_default();
  // Watched first, so that no change after the socket is made goes unseen.
  GError* err = nullptr;
  GFile* folder = g_file_new_for_path(data_dir.c_str());
  s->watch = g_file_monitor_directory(folder, G_FILE_MONITOR_WATCH_MOVES, nullptr, &err);
  g_object_unref(folder);
  if (s->watch == nullptr) {
    log_line(
        fmt::format("⚠️ 没法盯住 {}: {}; 它被删掉时第二次启动找不到窗口\n",
                    s->path.string(), err ? err->message : "?"));
    g_clear_error(&err);
  } else {
    g_signal_connect(s->watch, "changed", G_CALLBACK(on_folder_changed), s.get());
  }
  // What is at the name is a dead instance's socket (the lock is ours) or something in its way.
  if (!listen_at_name(*s, why)) {
    if (s->watch != nullptr) {
      g_file_monitor_cancel(s->watch);
      g_object_unref(s->watch);
    }
    g_main_context_unref(s->context);
    return nullptr;
  }
  return std::unique_ptr<ComeForwardListener>(new ComeForwardListener(std::move(s)));
}

} // namespace pebblix::platform
