#include "works/kv_shim.hpp"

#include <optional>
#include <utility>

#include "platform/fs.hpp"
#include "platform/json_strict.hpp"
#include "platform/text.hpp"
#include "works/works_root.hpp"

namespace pebblix::works {

// The shim of kv_shim.html (embedded at build time, without its final line break). The page
// keeps using localStorage; every change is posted to the front end, which stores it through the
// kid_kv_* commands. Both storages share one store.
std::string_view kv_shim_template();

namespace {

constexpr std::string_view kPlaceholder = "__KV_JSON__";
constexpr std::string_view kScriptEnd = "</script>";

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

} // namespace

std::string content_policy_tag(std::string_view policy) {
  return "<meta http-equiv=\"Content-Security-Policy\" content=\"" + std::string(policy) + "\">";
}

std::string escape_kv_seed(std::string_view store_json) {
  std::string s(store_json);
  replace_all(s, "</", "<\\/");
  replace_all(s, "<!--", "<\\!--");
  replace_all(s, "<script", "<\\script");
  return s;
}

std::string kv_shim(std::string_view store_json) {
  // A plain splice: no "$&"-style patterns of a regex replacement can reach the seed.
  std::string shim(kv_shim_template());
  size_t at = shim.find(kPlaceholder);
  shim.replace(at, kPlaceholder.size(), escape_kv_seed(store_json));
  return shim;
}

std::string inject_csp_and_kv_shim(std::string_view html, std::string_view store_json) {
  const std::string block = content_policy_tag() + "\n" + kv_shim(store_json);
  if (size_t head = html.find("<head>"); head != std::string_view::npos) {
    size_t end = head + 6;
    return std::string(html.substr(0, end)) + "\n" + block + std::string(html.substr(end));
  }
  if (size_t tag = html.find("<html"); tag != std::string_view::npos) {
    if (size_t gt = html.find('>', tag); gt != std::string_view::npos) {
      return std::string(html.substr(0, gt + 1)) + "\n<head>" + block + "</head>" +
             std::string(html.substr(gt + 1));
    }
  }
  return block + "\n" + std::string(html);
}

std::string kv_store_text(const KvStore& kv) {
  try {
    if (!kv.is_object())
      return "{}";
    return kv.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (...) {
    return "{}";
  }
}

// A full store with every byte written as \uXXXX still fits.
constexpr size_t kMaxKvFileBytes = 6 * kKvMaxKeys * (kKvMaxKeyBytes + kKvMaxValueBytes + 8);

KvStore read_kv_store(const fs::path& project_dir, const platform::Paths& at) {
  auto text = read_work_file(project_dir / ".pebblix-kv.json", kMaxKvFileBytes, at);
  if (!text || !platform::is_valid_utf8(*text))
    return KvStore::object();
  auto v = platform::parse_json_bounded<KvStore>(*text);
  if (!v || !v->is_object())
    return KvStore::object();
  return std::move(*v);
}

std::expected<void, std::error_code> write_kv_store(const fs::path& project_dir,
                                                    const KvStore& kv) {
  return platform::write_file_atomic(project_dir / ".pebblix-kv.json", kv_store_text(kv));
}

void inject_kv_shim(const fs::path& project_dir, const platform::Paths& at) {
  const fs::path index = project_dir / "index.html";
  auto page = read_work_file(index, kMaxWorkPageBytes, at);
  if (!page || !platform::is_valid_utf8(*page))
    return;
  if (page->find(kShimMarker) != std::string::npos)
    return;
  std::string out = inject_csp_and_kv_shim(*page, kv_store_text(read_kv_store(project_dir, at)));
  (void)platform::write_file_atomic(index, out);
}

namespace {

// The first policy tag of either text, as [position, length].
std::optional<std::pair<size_t, size_t>> find_policy_tag(std::string_view html) {
  std::optional<std::pair<size_t, size_t>> first;
  for (std::string_view policy : {kContentPolicy, kEarlierContentPolicy}) {
    const std::string tag = content_policy_tag(policy);
    if (size_t at = html.find(tag); at != std::string_view::npos && (!first || at < first->first))
      first.emplace(at, tag.size());
  }
  return first;
}

} // namespace

std::string serve_work_page(const fs::path& index_html, std::string html,
                            const platform::Paths& at) {
  try {
    const std::string seed = kv_store_text(read_kv_store(index_html.parent_path(), at));
    const std::string earlier = content_policy_tag(kEarlierContentPolicy);
    if (size_t pos = html.find(earlier); pos != std::string::npos)
      html.replace(pos, earlier.size(), content_policy_tag());
    size_t mark = html.find(kShimMarker);
    if (mark == std::string::npos) {
      if (auto tag = find_policy_tag(html)) // one tag, the one injected
        html.erase(tag->first, tag->second);
      return inject_csp_and_kv_shim(html, seed);
    }
    size_t end = html.find(kScriptEnd, mark);
    if (end == std::string::npos)
      return html;
    return html.substr(0, mark) + kv_shim(seed) + html.substr(end + kScriptEnd.size());
  } catch (...) {
    return html;
  }
}

std::string strip_shim_and_policy(std::string html) {
  if (size_t mark = html.find(kShimMarker); mark != std::string::npos) {
    if (size_t end = html.find(kScriptEnd, mark); end != std::string::npos)
      html.erase(mark, end + kScriptEnd.size() - mark);
  }
  if (auto tag = find_policy_tag(html))
    html.erase(tag->first, tag->second);
  return html;
}

std::vector<AppResult<void>> apply_kv_ops(std::string_view project_dir,
                                          const std::vector<KvOp>& ops, const platform::Paths& at) {
  auto dir = validate_project_dir(project_dir, at);
  if (!dir)
    return std::vector<AppResult<void>>(ops.size(), std::unexpected(dir.error()));
  std::vector<AppResult<void>> out(ops.size());
  std::optional<KvStore> kv; // read when an op first needs it
  auto store = [&]() -> KvStore& {
    if (!kv)
      kv = read_kv_store(*dir, at);
    return *kv;
  };
  std::vector<size_t> taken;
  for (size_t i = 0; i < ops.size(); ++i) {
    const KvOp& op = ops[i];
    switch (op.kind) {
    case KvOp::Kind::Set:
      if (op.key.size() > kKvMaxKeyBytes || op.value.size() > kKvMaxValueBytes) {
        out[i] = std::unexpected(AppError::db_op("kv key/value 过大"));
        continue;
      }
      if (store().size() >= kKvMaxKeys) {
        out[i] = std::unexpected(AppError::db_op("kv 条数超 1024"));
        continue;
      }
      store()[op.key] = op.value;
      break;
    case KvOp::Kind::Del:
      store().erase(op.key);
      break;
    case KvOp::Kind::Clear:
      kv = KvStore::object();
      break;
    }
    taken.push_back(i);
  }
  if (taken.empty())
    return out;
  if (auto w = write_kv_store(*dir, *kv); !w) {
    const AppError failed = AppError::db_op(platform::io_error_text(w.error()));
    for (size_t i : taken)
      out[i] = std::unexpected(failed);
  }
  return out;
}

AppResult<void> kid_kv_set(std::string_view project_dir, const std::string& key,
                           const std::string& value, const platform::Paths& at) {
  return apply_kv_ops(project_dir, {{KvOp::Kind::Set, key, value}}, at).front();
}

AppResult<void> kid_kv_del(std::string_view project_dir, const std::string& key,
                           const platform::Paths& at) {
  return apply_kv_ops(project_dir, {{KvOp::Kind::Del, key}}, at).front();
}

AppResult<void> kid_kv_clear(std::string_view project_dir, const platform::Paths& at) {
  return apply_kv_ops(project_dir, {{KvOp::Kind::Clear}}, at).front();
}

} // namespace pebblix::works
