/*
 * Lists the works that live as folders under the works root and carries out what the gallery does
 * to a work: retitle, pin, delete. Listing joins three sources, the folders themselves, the pin
 * list in pins.json and the marks of stuck works, and keeps no copy between calls. Changes that
 * take a path first go through work_folder_of, which confines them to the works root. Works that
 * live as chat replies are deleted from the SQLite database instead. Both deletions touch the pin
 * list last or after the main removal, so a failed deletion leaves the pin alone.
 */
#include "works/gallery.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/folders.hpp"
#include "platform/fs.hpp"
#include "platform/json_strict.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "store/sqlite.hpp"
#include "works/prompt_blocks.hpp"
#include "works/stuck_works.hpp"
#include "works/works_root.hpp"

namespace pebblix::works {
namespace {

// A time before 1970 counts as 0, so the id load_works makes by negating this value is never
// positive.
int64_t unix_seconds_of(fs::file_time_type t) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(to_system_time(t).time_since_epoch())
               .count();
  return s < 0 ? 0 : s;
}

// Runs of white space become one blank; the ends are dropped.
std::string collapse_white_space(std::string_view s) {
  // A blank is only noted when met and written when the next visible character arrives. Leading
  // white space is dropped because `out` is still empty then, trailing because nothing follows it:
  // " a \n b " gives "a b".
  std::string out;
  size_t i = 0;
  bool pending = false;
  while (i < s.size()) {
    size_t start = i;
    char32_t c = platform::next_scalar(s, i);
    if (platform::is_white_space(c)) {
      pending = !out.empty();
      continue;
    }
    if (pending)
      out += ' ';
    pending = false;
    // Copies the character's original bytes, from where it began to where next_scalar left `i`.
    out.append(s.substr(start, i - start));
  }
  return out;
}

// Far more than 200 characters with any white space around them.
constexpr size_t kMaxTitleFileBytes = 64u << 10;

std::string title_of(const fs::path& folder, const platform::Paths& at) {
  // A title file that can't be read, exceeds the bound or isn't valid UTF-8 is passed over, and
  // the folder's name supplies the title below.
  if (auto t = read_work_file(folder / ".title", kMaxTitleFileBytes, at);
      t && platform::is_valid_utf8(*t)) {
    std::string collapsed = collapse_white_space(*t);
    std::string_view cut = platform::take_scalars(collapsed, 200);
    // A file holding only white space collapses to nothing and counts as no custom title.
    if (!cut.empty())
      return short_title(cut);
  }
  return short_title(work_display_name(platform::lossy_utf8(folder.filename().string())));
}

} // namespace

Json to_json(const Work& w) {
  Json j = Json::object();
  j["id"] = w.id;
  j["title"] = w.title;
  j["created_at"] = w.created_at;
  j["html"] = w.html;
  if (w.path)
    j["path"] = *w.path;
  j["pinned"] = w.pinned;
  j["stuck"] = w.stuck;
  return j;
}

AppResult<fs::path> pins_path(const platform::Paths& at) {
  auto p = platform::data_file_at(at.data_dir, "pins.json",
                                  {"找不到用户主目录", "创建 ~/.pebblix/ 失败", false});
  if (!p)
    return std::unexpected(AppError::db_op(p.error()));
  return *p;
}

namespace {

// The pins, or why they must not be rewritten from what was read: a file past its size or depth
// bound (kept as it is). Anything else unreadable is no pins.
std::expected<PinsFile, std::string> read_pins(const platform::Paths& at) {
  // The error value is kept for files a caller must not overwrite. The other failures return the
  // empty list, from which toggle_pin may write a new file.
  PinsFile pins;
  auto p = pins_path(at);
  if (!p)
    return pins;
  auto text = platform::read_file_bounded(*p, kMaxPinsFileBytes);
  if (!text && text.error() == std::errc::file_too_large)
    return std::unexpected(fmt::format("pins.json 超过 {} bytes 的上限", kMaxPinsFileBytes));
  if (!text)
    return pins;
  auto parsed = platform::parse_json_bounded(*text);
  if (!parsed && parsed.error() == platform::json_too_deep_text()) {
    platform::logf("⚠️ {} {}, 没有读, 文件原样保留", p->string(), parsed.error());
    return std::unexpected("pins.json " + parsed.error());
  }
  if (!parsed || !parsed->is_object())
    return pins;
  const Json& v = *parsed;
  auto it = v.find("pinned_ids");
  if (it == v.end() || !it->is_array())
    return pins;
  for (const auto& id : *it) {
    // An unsigned number above INT64_MAX would turn negative in the conversion and could equal a
    // folder work's id: 9223372036854775808 would become INT64_MIN.
    if (id.is_number_integer() &&
        (!id.is_number_unsigned() || id.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)))
      pins.pinned_ids.push_back(id.get<int64_t>());
    else
      return PinsFile{}; // a list that isn't all ids reads as no pins, like an unreadable file
  }
  return pins;
}

} // namespace

// For display only: the refusal to rewrite is lost here, so code that saves the list again has to
// start from read_pins.
PinsFile load_pins(const platform::Paths& at) {
  return read_pins(at).value_or(PinsFile{});
}

std::string pins_text(const PinsFile& pins) {
  Json v = Json::object();
  v["pinned_ids"] = pins.pinned_ids;
  return v.dump(2);
}

AppResult<void> save_pins(const PinsFile& pins, const platform::Paths& at) {
  auto p = pins_path(at);
  if (!p)
    return std::unexpected(p.error());
  // The bound given here is the one read_pins applies when it loads the file.
  if (auto w = platform::write_state_file(*p, pins_text(pins), 0644, kMaxPinsFileBytes); !w)
    return std::unexpected(
        AppError::db_op(platform::state_write_error_text(*p, w.error(), kMaxPinsFileBytes)));
  return {};
}

std::string flatten_line_breaks(std::string_view s) {
  // Each break character becomes its own blank, so the length stays the same and "\r\n" leaves two
  // blanks.
  std::string out(s);
  std::replace(out.begin(), out.end(), '\r', ' ');
  std::replace(out.begin(), out.end(), '\n', ' ');
  return out;
}

std::vector<Work> load_works(const platform::Paths& at, StuckWorks& stuck_works) {
  // Pins and marks are read once before the loop, so all works in one listing are judged by the
  // same state.
  const PinsFile pins = load_pins(at);
  std::vector<Work> works;
  auto root = works_root_dir(at);
  if (!root)
    return works;
  const StuckMarks stuck = stuck_works.marks();
  std::optional<fs::path> canon_root;
  // The root is resolved only when there are marks to compare with, since marks are matched by
  // canonical folder path.
  if (!stuck.marks.empty())
    if (auto c = canonical_path(*root))
      canon_root = *c;
  for (const auto& entry : platform::list_dir_or_empty(*root, platform::EntryKind::Directory)) {
    // No command could name such a folder again: the interface only sends UTF-8.
    if (!platform::is_valid_utf8(entry.path().filename().string()))
      continue;
    // A folder whose index.html can't be examined, for instance because it is missing, is no work
    // and is skipped.
    std::error_code e2;
    (void)fs::status(entry.path() / "index.html", e2);
    if (e2)
      continue;
    auto mtime = entry.last_write_time(e2);
    if (e2)
      continue;
    Work w;
    int64_t t = unix_seconds_of(mtime);
    // The sign tells folder works from chat replies: a folder changed at 1700000000 gets the id
    // -1700000000, and pins.json stores that same number.
    w.id = -t;
    w.created_at = t;
    w.path = platform::lossy_utf8((*root / entry.path().filename() / "index.html").string());
    w.pinned =
        std::find(pins.pinned_ids.begin(), pins.pinned_ids.end(), w.id) != pins.pinned_ids.end();
    w.title = title_of(entry.path(), at);
    // While no mark can be kept, any work might be the one that froze the window.
    w.stuck = !stuck.kept;
    if (canon_root) {
      const fs::path folder = *canon_root / entry.path().filename();
      w.stuck = w.stuck || std::any_of(stuck.marks.begin(), stuck.marks.end(),
                                       [&](const StuckMark& m) { return m.folder == folder; });
    }
    works.push_back(std::move(w));
  }
  // Two stable sorts build the order. The second only moves pinned works forward and keeps the
  // newest-first order within each group: times 9, 7, 5, 3 with 5 and 3 pinned end as 5, 3, 9, 7.
  std::stable_sort(works.begin(), works.end(),
                   [](const Work& a, const Work& b) { return a.created_at > b.created_at; });
  std::stable_sort(works.begin(), works.end(),
                   [](const Work& a, const Work& b) { return a.pinned && !b.pinned; });
  return works;
}

AppResult<fs::path> work_folder_of(const std::string& path, const platform::Paths& at) {
  if (auto r = check_path_argument(path, "path"); !r)
    return std::unexpected(r.error());
  fs::path p(path);
  fs::path parent = p.parent_path();
  // Refuses a bare file name, a path ending in a slash and the file system root, none of which
  // names a file inside a folder.
  if (parent.empty() || !p.has_filename() || p == p.root_path())
    return std::unexpected(AppError::db_op("path 无父目录: " + path));
  // Only the parent is resolved, so the last component of `path` plays no part in which folder is
  // found.
  auto within = canonical_within_root(parent, false, at);
  if (within)
    return within->folder;
  return std::unexpected(
      within_root_error(within.error(), "作品目录不存在或无法解析", "作品目录越界"));
}

AppResult<void> set_work_title(const std::string& path, const std::string& title,
                               const platform::Paths& at) {
  auto folder = work_folder_of(path, at);
  if (!folder)
    return std::unexpected(folder.error());
  // Trimming comes before the cut, so blanks at the ends don't use up the 200 characters. In UTF-8
  // those take at most 800 bytes, far below the file's bound.
  std::string text = flatten_line_breaks(platform::trim_ws(title));
  text = std::string(platform::take_scalars(text, 200));
  const fs::path file = *folder / ".title";
  if (!text.empty()) {
    if (auto w = platform::write_state_file(file, text, 0644, kMaxTitleFileBytes,
                                            platform::AtLink::Replace);
        !w)
      return std::unexpected(
          AppError::db_op("写 " + file.string() + " 失败: " + platform::io_error_text(w.error())));
  } else {
    // An empty title removes the file, which makes title_of fall back to the folder's name. It is
    // no error if there was no file.
    std::error_code ec;
    fs::remove(file, ec);
  }
  platform::log_line("→ set_work_title: " + folder->string() + " = " +
                     platform::debug_quoted(text) + "\n");
  return {};
}

AppResult<bool> toggle_pin(int64_t id, const platform::Paths& at) {
  // Uses read_pins and not load_pins: an oversized or too deeply nested file would otherwise look
  // empty and be replaced by a list of one id.
  auto read = read_pins(at);
  if (!read)
    return std::unexpected(AppError::db_op("保存 pins 失败: " + read.error()));
  PinsFile pins = std::move(*read);
  auto it = std::find(pins.pinned_ids.begin(), pins.pinned_ids.end(), id);
  bool now_pinned = it == pins.pinned_ids.end();
  if (now_pinned)
    pins.pinned_ids.push_back(id);
  else
    pins.pinned_ids.erase(it);
  if (auto s = save_pins(pins, at); !s)
    return std::unexpected(AppError::db_op("保存 pins 失败: " + s.error().text()));
  // The result is the new state, true when the id was just added, and is given only once the list
  // is saved.
  return now_pinned;
}

void unpin(int64_t id, const platform::Paths& at) {
  // When the file must not be rewritten it is left as it is, and the id stays in it.
  auto pins = read_pins(at);
  if (!pins)
    return;
  std::erase(pins->pinned_ids, id);
  (void)save_pins(*pins, at);
}

AppResult<void> delete_work_folder(int64_t work_id, const std::optional<std::string>& path,
                                   const platform::Paths& at, StuckWorks& stuck) {
  if (!path)
    return std::unexpected(
        AppError::db_op(fmt::format("delete_work: 新作品 id={} 缺少 path", work_id)));
  // The canonical path is needed before the removal: afterwards the folder could no longer be
  // resolved, and the mark below is matched by this path.
  auto folder = work_folder_of(*path, at);
  if (!folder)
    return std::unexpected(folder.error());
  // remove_all deletes links, never what they point at.
  std::error_code ec;
  fs::remove_all(*folder, ec);
  // On failure the pin and the mark stay, so the work still in the gallery keeps its state.
  if (ec)
    return std::unexpected(
        AppError::db_op("删 " + folder->string() + " 失败: " + platform::io_error_text(ec)));
  platform::log_line("→ 删了作品目录 " + folder->string() + "\n");
  unpin(work_id, at);
  stuck.forget([&](const StuckMark& m) { return m.folder == *folder; });
  return {};
}

AppResult<void> delete_work_reply(int64_t work_id, const std::vector<ListedMessage>& chain,
                                  const fs::path& db_path, const platform::Paths& at) {
  // Wraps a path already known in a function that can't fail, so both overloads share one
  // deletion.
  return delete_work_reply(
      work_id, chain, [&] { return std::expected<fs::path, std::string>(db_path); }, at);
}

AppResult<void>
delete_work_reply(int64_t work_id, const std::vector<ListedMessage>& chain,
                  const std::function<std::expected<fs::path, std::string>()>& db_path_of,
                  const platform::Paths& at) {
  // The role is checked as well as the id, so the id of a user message is not accepted as a work.
  auto found = std::find_if(chain.begin(), chain.end(), [&](const ListedMessage& m) {
    return m.id == work_id && m.role == "assistant";
  });
  if (found == chain.end())
    return std::unexpected(AppError::db_op(fmt::format("work {} 不在历史里", work_id)));
  std::vector<const ListedMessage*> block;
  // The request is taken only if it directly precedes the reply in the chain. The block is
  // therefore one or two messages, the older first, and its front's parent is where the rest is
  // attached.
  if (found != chain.begin() && std::prev(found)->role == "user")
    block.push_back(&*std::prev(found));
  block.push_back(&*found);
  // With request 10 (parent 9), reply 11 and a follow-up 12 under 11, this is 9, and 12 ends up
  // under 9. If the block starts the conversation there is no parent, and the links become null.
  const std::optional<int64_t> new_parent = block.front()->parent_entry_id;

  auto fail = [](std::string what, const store::StoreError& e) {
    return std::unexpected(AppError::db_op(what + e.full()));
  };
  auto db_path = db_path_of();
  if (!db_path)
    return std::unexpected(AppError::db_op("db path 失败: " + db_path.error()));
  auto db = store::Connection::open(*db_path);
  if (!db)
    return fail("sqlite open 失败: ", db.error());
  // BEGIN IMMEDIATE takes SQLite's write lock at once, so another writer is met here and not
  // halfway through the changes.
  auto tx = store::Transaction::begin_immediate(*db);
  if (!tx)
    return fail("tx start: ", tx.error());
  // Runs one statement for each message of the block, with the new parent as ?1 and the message as
  // ?2. The statement is prepared once, and a failure to prepare is reported inside the loop so
  // that the error names a message.
  auto each = [&](const char* sql, const char* what) -> AppResult<void> {
    auto st = db->prepare(sql);
    for (const ListedMessage* m : block) {
      const std::string label = fmt::format("{} {}: ", what, m->id);
      if (!st)
        return fail(label, st.error());
      // SQLite refuses new bindings on a statement that has been run and not reset, which matters
      // for the second message.
      st->reset();
      if (auto r = st->bind(1, new_parent); !r)
        return fail(label, r.error());
      if (auto r = st->bind(2, m->id); !r)
        return fail(label, r.error());
      if (auto r = st->run(); !r)
        return fail(label, r.error());
    }
    return {};
  };
  // Children and thread leaves are moved before the rows are deleted, so no step leaves a link to
  // a missing message. The reply itself is a child of the request and may be relinked too, which
  // is harmless as it is deleted next.
  if (auto r = each("UPDATE messages SET parent_entry_id = ?1 WHERE parent_entry_id = ?2",
                    "relink children of");
      !r)
    return r;
  if (auto r = each("UPDATE threads SET current_leaf_id = ?1 WHERE current_leaf_id = ?2",
                    "relink current_leaf of");
      !r)
    return r;
  {
    // Separate from `each` because the deletion takes the message id as its only parameter.
    auto st = db->prepare("DELETE FROM messages WHERE id = ?1");
    for (const ListedMessage* m : block) {
      const std::string label = fmt::format("delete {}: ", m->id);
      if (!st)
        return fail(label, st.error());
      st->reset();
      if (auto r = st->bind(1, m->id); !r)
        return fail(label, r.error());
      if (auto r = st->run(); !r)
        return fail(label, r.error());
    }
  }
  if (auto r = tx->commit(); !r)
    return fail("commit: ", r.error());
  // Runs after the commit, since pins.json is outside the transaction: a failed deletion returns
  // earlier and keeps the pin.
  unpin(work_id, at);
  return {};
}

} // namespace pebblix::works
