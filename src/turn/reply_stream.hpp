#pragma once
// The streamed reply of a direct turn: event-stream bytes in, the pieces the
// child may already see out. Pure: no network, no event, no line written.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "turn/chat_records.hpp"

namespace pebblix::turn {

class ReplyStream {
public:
  using Emit = std::function<void(const StreamChunk&)>;

  // Takes the next received bytes (cut anywhere) and calls `emit` for each
  // newly visible piece.
  void feed(std::string_view bytes, const Emit& emit);

  // Every content piece so far, directives included.
  const std::string& raw_reply() const { return raw_; }
  // The last usage reported; zeros without one.
  const TokenCounts& tokens() const { return tokens_; }
  uint64_t shown_chars() const { return shown_chars_; }

private:
  void take_line(std::string_view line, const Emit& emit);
  void show_safe_part(const Emit& emit);

  std::string pending_;   // received bytes not yet cut into lines
  size_t line_start_ = 0; // where the unfinished line begins in pending_
  size_t searched_ = 0;   // pending_ holds no line feed before this
  std::string raw_;
  size_t shown_len_ = 0;
  uint64_t shown_chars_ = 0;
  TokenCounts tokens_;
};

} // namespace pebblix::turn
