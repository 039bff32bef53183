#pragma once
// The last word of a start that did not come up, for a child who never sees standard error.
#include <memory>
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

// Whether GTK can open a display, initialising it as the shell does (with the program's
// arguments), so that a start that goes on to the shell has it initialised alike.
bool can_show_windows(int& argc, char**& argv);

// A small window, titled `title`, that says in the system's language that the program is
// starting, for a start waiting for the first program of its home. Needs can_show_windows; shown
// from its making until it is destroyed.
class StartingNotice {
public:
  explicit StartingNotice(std::string_view title);
  ~StartingNotice();
  StartingNotice(const StartingNotice&) = delete;
  StartingNotice& operator=(const StartingNotice&) = delete;
  // Runs the window's events, on the thread that made it, until end().
  void run();
  // From any thread, before or during run().
  void end();

private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

} // namespace pebblix::shell
