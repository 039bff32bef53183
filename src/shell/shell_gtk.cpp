#include <gtk/gtk.h>

#include "shell/shell.hpp"

namespace pebblix::shell {
namespace {

// Minimal shell until the real window lands: it proves a display is there and nothing more.
class GtkShell final : public Shell {
 public:
  void set_invoke_handler(InvokeHandler h) override { handler_ = std::move(h); }
  void set_setup_hook(std::function<void()> h) override { setup_ = std::move(h); }
  void set_close_hook(std::function<bool()> h) override { close_ = std::move(h); }
  std::expected<void, std::string> run(const ShellConfig&) override {
    return std::unexpected("the window is not built yet");
  }
  void request_destroy() override {}
  void emit(std::string_view, const Json&) override {}

 private:
  InvokeHandler handler_;
  std::function<void()> setup_;
  std::function<bool()> close_;
};

}  // namespace

std::expected<std::unique_ptr<Shell>, std::string> Shell::create(int& argc, char**& argv) {
  if (!gtk_init_check(&argc, &argv)) return std::unexpected("cannot open display");
  return std::make_unique<GtkShell>();
}

}  // namespace pebblix::shell
