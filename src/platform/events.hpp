#pragma once
// Where the back end sends its events to the front end. The shell implements it; tests record.
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace pebblix::platform {

// How an event may fold into the one sent just before it while neither has reached the page yet,
// so that a burst costs the page one event instead of thousands.
struct EventFold {
  enum class Kind {
    None,    // delivered as it is
    Replace, // the later event takes the earlier one's place
    Join,    // the later event's string `member` is appended to the earlier one's
  };
  Kind kind = Kind::None;
  // Only events of the same name, kind and key fold together.
  std::string key;
  std::string member;
};

class EventSink {
public:
  virtual ~EventSink() = default;
  // Delivered to every listener, in call order across all threads. Never throws.
  virtual void emit(std::string_view event, const Json& payload) = 0;
  // The same, for an event that may fold into the one before it (see EventFold). A sink that
  // does not fold delivers it as emit does.
  virtual void emit_folding(std::string_view event, Json payload, const EventFold& fold) {
    (void)fold;
    emit(event, payload);
  }
};

} // namespace pebblix::platform
