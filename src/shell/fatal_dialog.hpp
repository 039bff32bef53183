#pragma once
// The last word of a start that did not come up, for a child who never sees standard error.
#include <string_view>

namespace pebblix::shell {

// Where GTK can open a display: a message dialog titled `title` whose first line is one sentence
// in the system's language (chosen as the page chooses its first locale), with the failed step
// and its cause below it for a parent, until it is closed. Without a display it does nothing
// (the line on standard error is all there is).
void show_start_failure(std::string_view title, std::string_view step, std::string_view cause);

// The same dialog, saying that the program is already open, and below it what a parent can do
// about a first program that does not answer.
void show_already_open(std::string_view title);

} // namespace pebblix::shell
