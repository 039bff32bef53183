#include "platform/one_instance.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "platform/log.hpp"

namespace pebblix::platform {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The name for a start that goes on as the first. A holder of ours that came meanwhile is asked,
// and its answer returned; any other (another user's, one whose queue is full, one that never
// listens) is passed over, and the start goes on without the name.
std::optional<Asked> claim_name(const std::string& name, InstanceName& out,
                                const std::function<std::chrono::milliseconds()>& left,
                                const std::function<void()>& reached) {
  for (int tries = 0; tries < 5; ++tries) {
    out = claim_instance_name(name);
    if (out.state != InstanceName::State::Taken)
      return std::nullopt;
    const Asked asked = ask_at_name(name, left(), reached);
    if (asked == Asked::Came || asked == Asked::NoAnswer)
      return asked;
    if (asked != Asked::NoListener)
      break;
    // Bound and not listening yet, or gone since the bind: once more, in a moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  out.reason = "held by a process of another user, or by one that does not listen";
  return std::nullopt;
}

} // namespace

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

InstanceStart start_instance(const fs::path& data_dir, std::chrono::milliseconds bound,
                             const std::function<void()>& found_held) {
  const auto deadline = Clock::now() + bound;
  InstanceStart out;
  const std::function<std::chrono::milliseconds()> left = [&] {
    return std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()),
                    std::chrono::milliseconds(0));
  };
  const std::function<void()> held = [&] {
    if (out.found_held)
      return;
    out.found_held = true;
    log_line(fmt::format("→ Pebblix 已经开着了或正在启动: 请它把窗口带到前面 (最多等 {} s)\n",
                         std::chrono::duration_cast<std::chrono::seconds>(bound).count()));
    if (found_held)
      found_held();
  };
  const auto came = [&] {
    out.outcome = InstanceStart::Outcome::CameForward;
    out.lock = {};
    out.name = {};
    return std::move(out);
  };
  for (;;) {
    // A first of ours at the name is asked there, and nothing is looked for in a data folder that
    // may not be its own any more.
    std::optional<std::string> name = instance_name_of(data_dir);
    const Asked at_name = name ? ask_at_name(*name, left(), held) : Asked::NoListener;
    if (at_name == Asked::Came)
      return came();
    if (at_name != Asked::NoAnswer) {
      out.lock = take_instance_lock(data_dir);
      const bool busy = out.lock.state == InstanceLock::State::Busy;
      if (busy)
        held();
      const ComeForward answer = ask_first_to_come_forward(data_dir, left());
      if (answer == ComeForward::Came)
        return came();
      if (!busy && answer == ComeForward::NoListener) {
        // The home may have been made just now, with the data folder.
        if (!name)
          name = instance_name_of(data_dir);
        if (!name)
          return out;
        const std::optional<Asked> holder = claim_name(*name, out.name, left, held);
        if (holder == Asked::Came)
          return came();
        if (!holder) {
          if (out.name.state != InstanceName::State::Held)
            log_line(fmt::format(
                "⚠️ 没能占用名字 {} ({}): 数据文件夹被改名或删掉时, "
                "第二次启动找不到这个窗口\n",
                *name, out.name.reason));
          return out;
        }
      }
    }
    if (Clock::now() >= deadline) {
      out.outcome = InstanceStart::Outcome::NoAnswer;
      out.lock = {};
      out.name = {};
      return out;
    }
    // A lock taken beside a first that listens is not this start's to keep while it waits.
    out.lock = {};
    out.name = {};
    std::this_thread::sleep_for(kAskAgainEvery);
  }
}

struct ComeForwardListener::State {
  std::function<void()> present;
  GSocketService* named = nullptr; // listening at the home's name
  std::unique_ptr<InstanceSocket> socket;
};

ComeForwardListener::ComeForwardListener(std::unique_ptr<State> s) : state_(std::move(s)) {}

ComeForwardListener::~ComeForwardListener() {
  state_->socket.reset();
  drop_come_forward(state_->named);
}

std::unique_ptr<ComeForwardListener>
ComeForwardListener::listen(const fs::path& data_dir, const InstanceLock& lock, InstanceName name,
                            std::function<void()> present, std::string& why) {
  auto s = std::make_unique<State>();
  s->present = std::move(present);
  std::string named_why = "the home's name is not held";
  if (name.state == InstanceName::State::Held)
    s->named = serve_come_forward(std::move(name.fd), &s->present, named_why);
  std::string socket_why = "the home's lock is not held";
  if (lock.state == InstanceLock::State::Held)
    s->socket = InstanceSocket::listen(data_dir, lock, &s->present, socket_why);
  if (name.state == InstanceName::State::Held && s->named == nullptr)
    log_line(fmt::format("⚠️ 没法在这个家的名字上监听: {}\n", named_why));
  if (s->named == nullptr && s->socket == nullptr) {
    why = lock.state == InstanceLock::State::Held ? socket_why : named_why;
    return nullptr;
  }
  if (s->socket == nullptr && lock.state == InstanceLock::State::Held)
    log_line(fmt::format(
        "⚠️ {} 没法监听 ({}): 第二次启动只能按名字找到这个窗口\n",
        (data_dir / kInstanceSocketName).string(), socket_why));
  return std::unique_ptr<ComeForwardListener>(new ComeForwardListener(std::move(s)));
}

} // namespace pebblix::platform
