/*
 * Passes a "come forward" request between two processes of one user over a Unix stream socket. The
 * listening side takes a descriptor from listening_socket and hands it to serve_come_forward; an
 * accepted connection then reaches on_incoming on the main loop, and drop_come_forward ends the
 * service. The asking side is ask_at, which connects, checks the peer's user and polls until the
 * answer or the deadline. Both sides share kAnswer, so its bytes and the length ask_at waits for
 * change together.
 */
#include "platform/come_forward.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "platform/log.hpp"

namespace pebblix::platform {
namespace {

constexpr std::string_view kAnswer = "ok\n";

gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
  const auto* present = static_cast<const std::function<void()>*>(data);
  GSocket* socket = g_socket_connection_get_socket(connection);
  GError* e = nullptr;
  GCredentials* cred = g_socket_get_credentials(socket, &e);
  // Unreadable credentials count as another user: the peer then gets no answer, just the close
  // below. The callback runs before the answer is sent, so a peer that reads the answer knows the
  // callback has returned.
  const bool same_user =
      cred != nullptr && g_credentials_get_unix_user(cred, nullptr) == ::getuid();
  if (cred != nullptr)
    g_object_unref(cred);
  g_clear_error(&e);
  if (same_user) {
    log_line("→ 又启动了一次: 把窗口带到前面\n");
    (*present)();
    // A few bytes always fit in a new connection's buffer.
    (void)g_socket_send(socket, kAnswer.data(), kAnswer.size(), nullptr, nullptr);
  }
  g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
  return TRUE;
}

} // namespace

Asked ask_at(const sockaddr_un& address, socklen_t length, std::chrono::milliseconds bound,
             const std::function<void()>& reached) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd)
    return Asked::NoListener;
  // A listener's backlog takes the connection even while it is hung; a full one refuses at once.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0)
    return errno == EAGAIN ? Asked::Full : Asked::NoListener;
  ucred peer{};
  socklen_t len = sizeof peer;
  // Checked before `reached` and before the first read, so a stranger triggers neither.
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::getuid())
    return Asked::Stranger;
  if (reached)
    reached();
  std::string got;
  while (got.size() < kAnswer.size()) {
    // Rounded up: with 0.4 ms left a truncated wait would be 0 and give up early, while this polls
    // for 1 ms. An interrupted poll comes back here and gets only the time that remains.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return Asked::NoAnswer;
    pollfd p{fd.get(), POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR)
      continue;
    if (r <= 0)
      return Asked::NoAnswer;
    char buf[8];
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
      continue;
    // Zero is the end of the connection: the listener closed it without a full answer.
    if (n <= 0)
      return Asked::NoAnswer;
    got.append(buf, static_cast<size_t>(n));
  }
  return got.starts_with(kAnswer) ? Asked::Came : Asked::NoAnswer;
}

UniqueFd listening_socket(const sockaddr_un& address, socklen_t length, int& error,
                          const std::function<bool()>& after_bind) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Every start that waits holds a request in the queue until the first's loop takes it.
  if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
      (after_bind && !after_bind()) || ::listen(fd.get(), SOMAXCONN) != 0) {
    error = errno;
    return {};
  }
  return fd;
}

GSocketService* serve_come_forward(UniqueFd fd, const std::function<void()>* present,
                                   std::string& why) {
  GError* err = nullptr;
  // Until this succeeds the descriptor stays with `fd`; released earlier, it would leak on the
  // failure path.
  GSocket* socket = g_socket_new_from_fd(fd.get(), &err);
  if (socket == nullptr) {
    why = err != nullptr ? err->message : "no socket";
    g_clear_error(&err);
    return nullptr;
  }
  (void)fd.release(); // the socket's now
  GSocketService* service = g_socket_service_new();
  const bool added =
      g_socket_listener_add_socket(G_SOCKET_LISTENER(service), socket, nullptr, &err);
  g_object_unref(socket); // the listener holds it
  if (!added) {
    why = err != nullptr ? err->message : "no service";
    g_clear_error(&err);
    g_object_unref(service);
    return nullptr;
  }
  g_signal_connect(service, "incoming", G_CALLBACK(on_incoming),
                   const_cast<std::function<void()>*>(present));
  g_socket_service_start(service);
  return service;
}

void drop_come_forward(GSocketService*& service) {
  if (service == nullptr)
    return;
  // Stopping ends the accepting but leaves the listening socket open, hence the separate close.
  g_socket_service_stop(service);
  g_socket_listener_close(G_SOCKET_LISTENER(service));
  g_object_unref(service);
  service = nullptr;
}

} // namespace pebblix::platform
