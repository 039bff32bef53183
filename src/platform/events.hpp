#pragma once
// Where the back end sends its events to the front end. The shell implements it; tests record.
#include <string_view>

#include "platform/json.hpp"

namespace pebblix::platform {

class EventSink {
public:
  virtual ~EventSink() = default;
  // Delivered to every listener, in call order across all threads. Never throws.
  virtual void emit(std::string_view event, const Json& payload) = 0;
};

} // namespace pebblix::platform
