// Bodies of the works and project commands.
#include "app/app_state.hpp"
#include "app/command_bodies.hpp"
#include "platform/log.hpp"
#include "platform/try.hpp"
#include "works/current_project.hpp"
#include "works/export.hpp"
#include "works/gallery.hpp"
#include "works/works_root.hpp"

namespace pebblix::app::bodies {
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

AppResult<uint32_t> clear_all_works(Ctx& c) {
  auto removed = TRY(works::clear_works_root(c.state.services.paths));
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
    return works::delete_work_folder(work_id, path, c.state.services.paths);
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

// Only the app page says which work its frame shows; the navigation lock and the asset scheme
// keep to it. Nothing is shown while a folder is being checked, nor after a refused one.
AppResult<void> set_shown_work(Ctx& c, OptText folder) {
  shell::FramePages& pages = *c.state.services.frame_pages;
  pages.show(std::nullopt);
  if (!folder)
    return {};
  const Paths& paths = c.state.services.paths;
  auto dir = TRY(works::validate_project_dir(*folder, paths));
  // The root holds every work: showing it would open them all to one another.
  if (!works::canonical_within_root(dir, false, paths))
    return std::unexpected(AppError::db_op("shown work 不能是 pebblix 根"));
  pages.show(shell::ShownWork{std::filesystem::path(*folder).lexically_normal(), std::move(dir)});
  return {};
}

AppResult<OptText> work_page_folder(Ctx& c, std::string page) {
  if (auto folder = c.state.services.frame_pages->folder_of(page))
    return OptText(folder->string());
  return OptText();
}

} // namespace pebblix::app::bodies
