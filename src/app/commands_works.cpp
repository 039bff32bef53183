// Bodies of the works and project commands.
#include "app/app_state.hpp"
#include "app/command_bodies.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/try.hpp"
#include "works/current_project.hpp"
#include "works/export.hpp"
#include "works/gallery.hpp"
#include "works/works_root.hpp"

namespace pebblix::app::bodies {
namespace fs = std::filesystem;
namespace {

// The thread main as the store lists it (its newest 500), taken under the store lock.
AppResult<std::vector<works::ListedMessage>> list_main(Ctx& c) {
  auto lock = c.state.store.lock();
  if (!lock)
    return std::unexpected(AppError::db_op(lock.error()));
  store::StateStore& store = ***lock;
  auto listed = store.list_messages("main", std::nullopt);
  if (!listed)
    return std::unexpected(AppError::db_op(listed.error().outermost()));
  std::vector<works::ListedMessage> chain;
  chain.reserve(listed->size());
  for (auto& m : *listed)
    chain.push_back({m.id, std::move(m.role), m.parent_entry_id, std::move(m.content)});
  return chain;
}

} // namespace

AppResult<void> new_project(Ctx& c) {
  c.state.current_project.with([](std::optional<works::CurrentProject>& cp) {
    cp.reset();
    platform::log_line("→ current_project 已清空, 下次 ask 建新项目\n");
  });
  return {};
}

AppResult<void> reset_dw_session(Ctx& c) {
  c.state.current_project.with([](std::optional<works::CurrentProject>& cp) {
    if (!cp) {
      platform::log_line("→ reset_dw_session: current_project 本来就是 None, 跳过\n");
      return;
    }
    cp->session_id.reset();
    platform::log_line("→ reset_dw_session: 砍 session_id, cwd 保留 (" + cp->cwd.string() + ")\n");
  });
  return {};
}

std::vector<works::Work> load_works(Ctx& c) {
  return works::load_works(c.state.services.paths, c.state.stuck_works);
}

AppResult<uint32_t> clear_all_works(Ctx& c) {
  auto removed = TRY(works::clear_works_root(c.state.services.paths, c.state.stuck_works));
  if (!removed)
    return 0;
  uint32_t n = *removed;
  c.state.current_project.with([n](std::optional<works::CurrentProject>& cp) {
    cp.reset();
    platform::logf("→ 清空所有作品: {} 个子目录被删, current_project 重置\n", n);
  });
  return n;
}

AppResult<void> delete_work(Ctx& c, int64_t work_id, OptText path) {
  if (work_id < 0)
    return works::delete_work_folder(work_id, path, c.state.services.paths, c.state.stuck_works);
  auto chain = TRY(list_main(c));
  // Held as the store's own writes are, until every page has been read.
  {
    auto lock = c.state.store.lock();
    if (!lock)
      return std::unexpected(AppError::db_op(lock.error()));
    if (auto w = (***lock).wait_for_writes(); !w)
      return std::unexpected(AppError::db_op(w.error().full()));
  }
  // The relinking runs on a connection of its own, outside the store lock.
  const Paths& paths = c.state.services.paths;
  return works::delete_work_reply(
      work_id, chain, [&paths] { return state_db_path(paths); }, paths);
}

AppResult<std::string> save_to_desktop(Ctx& c, int64_t work_id, std::string title) {
  auto chain = TRY(list_main(c));
  return works::save_to_desktop(work_id, title, chain, c.state.services.paths);
}

namespace {

// Where no window can take screenshots.
class NoCardRenderer final : public works::CardRenderer {
public:
  std::expected<std::string, std::string> work_shot(const std::filesystem::path&, int, int,
                                                    std::chrono::milliseconds,
                                                    std::stop_token) override {
    return std::unexpected(std::string("没有窗口"));
  }
  std::expected<std::string, std::string>
  card_shot(const std::string&, int, int, std::chrono::milliseconds, std::stop_token) override {
    return std::unexpected(std::string("没有窗口"));
  }
};

} // namespace

// On a lane of its own; closing the program stops it.
AppResult<std::string> make_share_card(Ctx& c, std::string project_dir, std::string title,
                                       OptText kid_name, OptText locale) {
  static NoCardRenderer none;
  works::CardRenderer* renderer = c.state.services.share_cards;
  works::ShareCardOptions options;
  options.stop = c.stop;
  return works::make_share_card(project_dir, title, kid_name, locale,
                                renderer != nullptr ? *renderer : none, options,
                                c.state.services.clock, c.state.services.paths);
}

namespace {

// The folder's spelling checked as it stands, for a folder that need not exist yet: absolute,
// no "..", below the works root as configured or as it really is, never the root itself.
AppResult<shell::ShownWork> shown_work_of(const std::string& folder, const Paths& paths) {
  TRY(works::check_name_argument(folder, "shown work"));
  if (platform::has_parent_component(folder))
    return std::unexpected(AppError::db_op("shown work 含 .."));
  fs::path spelled = fs::path(folder).lexically_normal();
  if (!spelled.is_absolute() || folder.starts_with("//"))
    return std::unexpected(AppError::db_op("shown work 不是绝对路径"));
  const fs::path root = TRY(works::works_root_dir(paths)).lexically_normal();
  auto root_canon = works::canonical_path(root);
  if (!root_canon)
    return std::unexpected(AppError::db_op("pebblix root canonicalize: " +
                                           platform::io_error_text(root_canon.error())));
  fs::path bare = spelled.has_filename() ? spelled : spelled.parent_path();
  fs::path below;
  for (const fs::path& r : {root, *root_canon})
    if (below.empty() && works::path_within(bare, r))
      below = bare.lexically_relative(r);
  // The root holds every work: showing it would open them all to one another.
  if (below.empty() || below == ".")
    return std::unexpected(
        AppError::db_op(works::path_within(bare, root) || works::path_within(bare, *root_canon)
                            ? "shown work 不能是 pebblix 根"
                            : "shown work 不在 pebblix 根下"));
  return shell::ShownWork{std::move(spelled), *root_canon / below, *root_canon};
}

} // namespace

// Only the app page says which work its frame shows; the navigation lock and the asset scheme
// keep to it. The folder is held by its spelling, so one the agent has announced but not made
// yet is held too, and looked up afresh for every page of it. Answers "shown" (the folder is
// there), "pending" (not made yet) or "refused" (something else stands at its name: no page of
// it loads while it does); nothing is shown while a folder is being checked, nor after one
// whose spelling is refused. `written` is the address of the page the frame loads next when a
// turn wrote it: the child's stop of the work's dialogs ends once that page comes.
AppResult<OptText> set_shown_work(Ctx& c, OptText folder, OptText written) {
  shell::FramePages& pages = *c.state.services.frame_pages;
  pages.show(std::nullopt);
  if (!folder)
    return OptText();
  auto work = TRY(shown_work_of(*folder, c.state.services.paths));
  const shell::FolderState state = shell::folder_state(work);
  pages.show(std::move(work), std::move(written));
  switch (state) {
  case shell::FolderState::Real:
    return OptText("shown");
  case shell::FolderState::Pending:
    return OptText("pending");
  case shell::FolderState::Refused:
    break;
  }
  return OptText("refused");
}

} // namespace pebblix::app::bodies
