#include "platform/instance_socket.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>
#include <gio/gio.h>

#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"

namespace pebblix::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNextLetters = "000000";

bool fits_socket_name(const fs::path& p) {
  return p.native().size() < sizeof(sockaddr_un{}.sun_path);
}

sockaddr_un address_of(const fs::path& p) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, p.c_str(), p.native().size());
  return addr;
}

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

// A name for the next socket; one that something holds is passed over by the bind.
fs::path next_name(const fs::path& dir) {
  static std::atomic<unsigned> counter{0};
  const auto bytes = random_bytes(kNextLetters.size() / 2);
  const std::string letters =
      bytes ? hex(*bytes)
            : fmt::format("{:06x}",
                          (static_cast<unsigned>(::getpid()) * 7919u + counter++) & 0xffffffu);
  return dir / (std::string(kInstanceSocketNextPrefix) + letters);
}

} // namespace

ComeForward ask_first_to_come_forward(const fs::path& data_dir, std::chrono::milliseconds bound) {
  const fs::path path = data_dir / kInstanceSocketName;
  if (!fits_socket_name(path))
    return ComeForward::NoListener;
  const sockaddr_un addr = address_of(path);
  switch (ask_at(addr, sizeof addr, bound)) {
  case Asked::Came:
    return ComeForward::Came;
  case Asked::NoListener:
    return ComeForward::NoListener;
  case Asked::NoAnswer:
  case Asked::Full:
  case Asked::Stranger:
    break;
  }
  return ComeForward::NoAnswer;
}

struct InstanceSocket::State {
  fs::path dir;
  fs::path path;
  const std::function<void()>* present = nullptr;
  FileId lock;                       // the file the home's lock is on
  GSocketService* service = nullptr; // listening on the socket at `socket`
  FileId socket;
  GFileMonitor* watch = nullptr;
  GMainContext* context = nullptr; // where it was made, and where it serves
  bool lock_lost_said = false;
};

namespace {

using SocketState = InstanceSocket::State;

// Puts a new socket at the name, in place of whatever stands there: a socket is replaced in one
// step, so the name never stands empty; anything else is kept aside. The name is taken only once
// it names the socket just made, which another change meanwhile can undo: then again.
bool listen_at_name(SocketState& st, std::string& why) {
  for (int tries = 0; tries < 20; ++tries) {
    const fs::path next = next_name(st.dir);
    const sockaddr_un addr = address_of(next);
    int error = 0;
    bool bound = false;
    UniqueFd fd = listening_socket(addr, sizeof addr, error, [&] {
      bound = true;
      return ::chmod(next.c_str(), 0600) == 0;
    });
    if (!fd) {
      if (bound)
        ::unlink(next.c_str());
      if (error == EADDRINUSE)
        continue; // something a dead instance or anyone else left there: another name
      why = fmt::format("{}: {}", next.string(), errno_text(error));
      return false;
    }
    const std::optional<FileId> made = id_at(next, S_IFSOCK);
    GSocketService* service = serve_come_forward(std::move(fd), st.present, why);
    if (service == nullptr) {
      ::unlink(next.c_str());
      return false;
    }
    const auto give_up = [&] {
      drop_come_forward(service);
      ::unlink(next.c_str());
    };
    struct stat at {};
    if (made && ::lstat(st.path.c_str(), &at) == 0 && !S_ISSOCK(at.st_mode)) {
      auto kept = set_aside_file(st.path);
      if (kept) {
        log_line(fmt::format("⚠️ {} 不是套接字, 已移到 {}\n", st.path.string(),
                             kept->string()));
        keep_latest_set_aside(st.path, kInstanceSetAsideKept, *kept);
      } else if (kept.error() != std::errc::no_such_file_or_directory) {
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
      drop_come_forward(st.service);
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
void keep_name(SocketState& st) {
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
  auto* st = static_cast<SocketState*>(data);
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

InstanceSocket::InstanceSocket(std::unique_ptr<State> s) : state_(std::move(s)) {}

InstanceSocket::~InstanceSocket() {
  if (state_->watch != nullptr) {
    g_file_monitor_cancel(state_->watch);
    g_object_unref(state_->watch);
  }
  drop_come_forward(state_->service);
  g_main_context_unref(state_->context);
  // Only its own: the name may be another first's by now.
  if (id_at(state_->path, S_IFSOCK) == state_->socket)
    ::unlink(state_->path.c_str());
}

std::unique_ptr<InstanceSocket> InstanceSocket::listen(const fs::path& data_dir,
                                                       const InstanceLock& lock,
                                                       const std::function<void()>* present,
                                                       std::string& why) {
  auto s = std::make_unique<State>();
  s->dir = data_dir;
  s->path = data_dir / kInstanceSocketName;
  s->present = present;
  if (!fits_socket_name(s->path) ||
      !fits_socket_name(data_dir /
                        (std::string(kInstanceSocketNextPrefix) + kNextLetters.data()))) {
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
  return std::unique_ptr<InstanceSocket>(new InstanceSocket(std::move(s)));
}

} // namespace pebblix::platform
