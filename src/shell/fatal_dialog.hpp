#pragma once
// The last word of a start that failed, for a child who never sees standard error.
#include <string_view>

namespace pebblix::shell {

// Where GTK can open a display: a message dialog titled `title`, with the failed step and its
// cause, until it is closed. Without a display it does nothing (the line on standard error is
// all there is).
void show_start_failure(std::string_view title, std::string_view step, std::string_view cause);

} // namespace pebblix::shell
