/*
 * Turns received bytes into text the child can see: feed cuts lines, take_line parses each and
 * appends its content to raw_, and show_safe_part emits what has become showable. line_start_ and
 * searched_ index pending_, and shown_len_ indexes raw_, so shortening a buffer means moving its
 * offsets too. A failure is final for the object.
 */
#include "turn/reply_stream.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "memory/tag_strip.hpp"
#include "platform/text.hpp"

namespace pebblix::turn {
namespace {

std::string line_too_long() {
  return fmt::format("reply line longer than {} MiB", kMaxStreamLineBytes >> 20);
}

} // namespace

std::expected<void, std::string> ReplyStream::feed(std::string_view bytes, const Emit& emit) {
  if (failed_)
    return std::unexpected("reply already refused");
  pending_.append(bytes);
  for (;;) {
    size_t lf = pending_.find('\n', searched_);
    if (lf == std::string::npos) {
      searched_ = pending_.size();
      break;
    }
    if (lf - line_start_ > kMaxStreamLineBytes)
      return fail(line_too_long());
    if (auto taken =
            take_line(std::string_view(pending_).substr(line_start_, lf - line_start_), emit);
        !taken)
      return fail(std::move(taken.error()));
    line_start_ = searched_ = lf + 1;
  }
  if (pending_.size() - line_start_ > kMaxStreamLineBytes)
    return fail(line_too_long());
  // Drop the consumed lines once they outweigh the unfinished one, so a long
  // reply costs no quadratic copying.
  if (line_start_ > 0 && line_start_ >= pending_.size() - line_start_) {
    // With 10 consumed and 6 unfinished bytes, 6 remain and searched_ moves from 16 to 6.
    pending_.erase(0, line_start_);
    searched_ -= line_start_;
    line_start_ = 0;
  }
  return {};
}

std::unexpected<std::string> ReplyStream::fail(std::string text) {
  failed_ = true;
  std::string().swap(pending_);
  std::string().swap(raw_);
  // Token counts and shown_chars_ keep their values after a failure.
  line_start_ = searched_ = shown_len_ = 0;
  return std::unexpected(std::move(text));
}

std::expected<void, std::string> ReplyStream::take_line(std::string_view bytes, const Emit& emit) {
  if (bytes.empty())
    return {};
  // Decoding waits for a complete line, so a character split between two feeds is whole again
  // here.
  std::string line = platform::lossy_utf8(bytes);
  if (line.front() == ':')
    return {};
  auto value = parse_data_line(line);
  if (!value)
    return {};
  if (auto piece = stream_delta_of(*value)) {
    // raw_ never passes the limit, so the subtraction cannot wrap.
    if (piece->size() > kMaxReplyTextBytes - raw_.size())
      return std::unexpected(
          fmt::format("reply text longer than {} MiB", kMaxReplyTextBytes >> 20));
    raw_.append(*piece);
    show_safe_part(emit);
  }
  if (auto usage = usage_of(*value))
    tokens_ = *usage;
  return {};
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
  // Advances even when stripping leaves nothing, so a finished directive is not scanned again.
  shown_len_ = safe;
  if (visible.empty())
    return;
  shown_chars_ += platform::scalar_count(visible);
  emit(StreamChunk{shown_chars_, std::move(visible)});
}

} // namespace pebblix::turn
