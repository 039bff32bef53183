// Bodies of the works and project commands.
#include "app/command_bodies.hpp"
#include "app/run.hpp"
#include "platform/log.hpp"
#include "works/current_project.hpp"
#include "works/export.hpp"
#include "works/gallery.hpp"
#include "works/kv_shim.hpp"
#include "works/project_files.hpp"

namespace pebblix::app::bodies {
namespace {

Result null_or(AppResult<void> r) {
  if (!r)
    return std::unexpected(r.error());
  return Json(nullptr);
}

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

Result new_project(Ctx& c) {
  c.state.current_project.with([](std::optional<works::CurrentProject>& cp) {
    cp.reset();
    platform::log_line("→ current_project 已清空, 下次 ask 建新项目\n");
  });
  return Json(nullptr);
}

Result reset_dw_session(Ctx& c) {
  c.state.current_project.with([](std::optional<works::CurrentProject>& cp) {
    if (!cp) {
      platform::log_line("→ reset_dw_session: current_project 本来就是 None, 跳过\n");
      return;
    }
    cp->session_id.reset();
    platform::log_line("→ reset_dw_session: 砍 session_id, cwd 保留 (" + cp->cwd.string() + ")\n");
  });
  return Json(nullptr);
}

Result clear_all_works(Ctx& c) {
  auto removed = works::clear_works_root();
  if (!removed)
    return std::unexpected(removed.error());
  if (!*removed)
    return Json(0);
  uint32_t n = **removed;
  c.state.current_project.with([n](std::optional<works::CurrentProject>& cp) {
    cp.reset();
    platform::logf("→ 清空所有作品: {} 个子目录被删, current_project 重置\n", n);
  });
  return Json(n);
}

Result create_instant_project(Ctx&, std::string name, std::string html) {
  auto r = works::create_instant_project(name, html);
  if (!r)
    return std::unexpected(r.error());
  return works::to_json(*r);
}

Result cleanup_workspace_junk(Ctx&) {
  auto r = works::cleanup_workspace_junk();
  if (!r)
    return std::unexpected(r.error());
  return Json(*r);
}

Result save_image_attachment(Ctx&, std::string data_base64, std::string filename) {
  auto r = works::save_image_attachment(data_base64, filename);
  if (!r)
    return std::unexpected(r.error());
  return Json(*r);
}

Result load_works(Ctx&) {
  Json list = Json::array();
  for (const auto& w : works::load_works())
    list.push_back(works::to_json(w));
  return list;
}

Result set_work_title(Ctx&, std::string path, std::string title) {
  return null_or(works::set_work_title(path, title));
}

Result toggle_pin(Ctx&, int64_t id) {
  auto r = works::toggle_pin(id);
  if (!r)
    return std::unexpected(r.error());
  return Json(*r);
}

Result delete_work(Ctx& c, int64_t work_id, OptText path) {
  if (work_id < 0)
    return null_or(works::delete_work_folder(work_id, path));
  auto chain = list_main(c);
  if (!chain)
    return std::unexpected(chain.error());
  // The relinking runs on a connection of its own, outside the store lock.
  return null_or(works::delete_work_reply(work_id, *chain, [] { return state_db_path(); }));
}

Result save_to_desktop(Ctx& c, int64_t work_id, std::string title) {
  auto chain = list_main(c);
  if (!chain)
    return std::unexpected(chain.error());
  auto r = works::save_to_desktop(work_id, title, *chain);
  if (!r)
    return std::unexpected(r.error());
  return Json(*r);
}

Result make_share_card(Ctx&, std::string project_dir, std::string title, OptText kid_name,
                       OptText locale) {
  auto r = works::make_share_card(project_dir, title, kid_name, locale);
  if (!r)
    return std::unexpected(r.error());
  return Json(*r);
}

Result read_project_index(Ctx&, std::string project_dir) {
  auto r = works::read_project_index(project_dir);
  if (!r)
    return std::unexpected(r.error());
  return Json(*r);
}

Result read_project_index_clean(Ctx&, std::string project_dir) {
  auto r = works::read_project_index_clean(project_dir);
  if (!r)
    return std::unexpected(r.error());
  return Json(*r);
}

Result reveal_in_folder(Ctx&, std::string path) {
  return null_or(works::reveal_in_folder(path));
}

Result project_has_recent_index(Ctx&, std::string project_dir, int64_t since_ms) {
  auto r = works::project_has_recent_index(project_dir, since_ms);
  if (!r)
    return std::unexpected(r.error());
  return Json(*r);
}

Result kid_kv_set(Ctx&, std::string project_dir, std::string key, std::string value) {
  return null_or(works::kid_kv_set(project_dir, key, value));
}

Result kid_kv_del(Ctx&, std::string project_dir, std::string key) {
  return null_or(works::kid_kv_del(project_dir, key));
}

Result kid_kv_clear(Ctx&, std::string project_dir) {
  return null_or(works::kid_kv_clear(project_dir));
}

} // namespace pebblix::app::bodies
