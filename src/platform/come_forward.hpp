#pragma once
// The request that brings the first window forward, and its answer, over a Unix stream socket: a
// second start connects and waits; the first, on its main context, brings its window forward and
// says so. Each side believes only a peer of its own user, as the kernel names it (SO_PEERCRED),
// which no peer can feign.
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <functional>
#include <string>

#include <gio/gio.h>

#include "platform/unique_fd.hpp"

namespace pebblix::platform {

enum class ComeForward {
  Came,       // the first answered within the bound that its window came forward
  NoAnswer,   // it listens but did not answer: hung, still starting, gone meanwhile, another user's
  NoListener, // nothing listens: the first is starting or ending, or could not listen
};

// What one request met.
enum class Asked {
  Came,       // a listener of this user answered
  NoAnswer,   // a listener of this user took the request and did not answer within the bound
  NoListener, // nothing listens at the address
  Full,       // a listener whose queue is full refused at once: whose, nobody can tell
  Stranger,   // a listener of another user, or one whose user cannot be read: nothing is read
};

// One request to the listener at `address` (its first `length` bytes), waited on until it answers,
// the connection ends or `bound` has passed. `reached`, when given, is called once a listener of
// this user has taken the request, before the wait.
[[nodiscard]] Asked ask_at(const sockaddr_un& address, socklen_t length,
                           std::chrono::milliseconds bound,
                           const std::function<void()>& reached = {});

// A new stream socket bound at `address` and listening, close-on-exec, so that no child of the
// program holds it after the program; `after_bind` (when given) runs between the bind and the
// listen. None, and the errno in `error`, where it cannot be made (EADDRINUSE: something holds
// the address).
[[nodiscard]] UniqueFd listening_socket(const sockaddr_un& address, socklen_t length, int& error,
                                        const std::function<bool()>& after_bind = {});

// Serves the listening socket `fd` on the thread's default main context from now on: a request of
// this user is answered by calling `*present` and saying so; one of another user is closed
// unanswered. Takes `fd`; null, and `why`, where it cannot be served. `present` outlives the
// service.
[[nodiscard]] GSocketService* serve_come_forward(UniqueFd fd, const std::function<void()>* present,
                                                 std::string& why);
// Stops a service of serve_come_forward and closes its socket; null afterwards.
void drop_come_forward(GSocketService*& service);

} // namespace pebblix::platform
