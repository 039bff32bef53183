#include "turn/reply_stream.hpp"

#include <algorithm>

#include "memory/tag_strip.hpp"
#include "platform/text.hpp"

namespace pebblix::turn {

void ReplyStream::feed(std::string_view bytes, const Emit& emit) {
  pending_.append(bytes);
  for (;;) {
    size_t lf = pending_.find('\n', searched_);
    if (lf == std::string::npos) {
      searched_ = pending_.size();
      break;
    }
    take_line(std::string_view(pending_).substr(line_start_, lf - line_start_), emit);
    line_start_ = searched_ = lf + 1;
  }
  // Drop the consumed lines once they outweigh the unfinished one, so a long
  // reply costs no quadratic copying.
  if (line_start_ > 0 && line_start_ >= pending_.size() - line_start_) {
    pending_.erase(0, line_start_);
    searched_ -= line_start_;
    line_start_ = 0;
  }
}

void ReplyStream::take_line(std::string_view bytes, const Emit& emit) {
  if (bytes.empty())
    return;
  std::string line = platform::lossy_utf8(bytes);
  if (line.front() == ':')
    return;
  auto value = parse_data_line(line);
  if (!value)
    return;
  if (auto piece = stream_delta_of(*value)) {
    raw_.append(*piece);
    show_safe_part(emit);
  }
  if (auto usage = usage_of(*value))
    tokens_ = *usage;
}

void ReplyStream::show_safe_part(const Emit& emit) {
  // What is shown already ends outside every directive, so the scan can start
  // there instead of at byte 0: the same slices, without a cost that grows with
  // the reply.
  std::string_view rest = std::string_view(raw_).substr(shown_len_);
  size_t safe = shown_len_ + memory::safe_prefix_len(rest);
  if (safe <= shown_len_)
    return;
  std::string visible = memory::strip_tags(rest.substr(0, safe - shown_len_));
  shown_len_ = safe;
  if (visible.empty())
    return;
  shown_chars_ += platform::scalar_count(visible);
  emit(StreamChunk{shown_chars_, std::move(visible)});
}

} // namespace pebblix::turn
