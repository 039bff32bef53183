#include "app/app_context.hpp"

#include <cctype>
#include <charconv>
#include <stdexcept>
#include <system_error>

#include "app/app_icon.hpp"
#include "app/embedded_assets.hpp"
#include "app/work_saves.hpp"
#include "memory/services.hpp"
#include "platform/credentials.hpp"
#include "platform/folders.hpp"
#include "works/kv_shim.hpp"
#include "works/kv_stores.hpp"
#include "works/work_page.hpp"
#include "works/works_root.hpp"

namespace pebblix::app {
namespace fs = std::filesystem;

// The vault key and the parent PIN live under the application identifier; the memory code keeps
// its own copy of it, and the keyring's schema is named after it: neither may drift from the
// configured one.
static_assert(kIdentifier == std::string_view(memory::kAppIdentifier));
static_assert(kIdentifier == platform::kSecretSchemaName);
namespace {

fs::path works_root(const platform::Paths& paths) {
  if (auto r = works::works_root_dir(paths))
    return *r;
  return paths.works_root.empty() ? fs::path("/nonexistent/Pebblix") : paths.works_root;
}

fs::path resource_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path("/nonexistent/resources") : exe.parent_path() / "resources";
}

bool within_works_root(const fs::path& canonical, const platform::Paths& paths) {
  auto root = works::canonical_path(works_root(paths));
  return root && works::path_within(canonical, *root);
}

// A page a work links to by name: its own pages are HTML files.
bool is_page(const fs::path& p) {
  std::string ext = p.extension().string();
  for (char& c : ext)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".html" || ext == ".htm";
}

} // namespace

// A work's page is served with its policy and its shim in its head; the rest of the page streams
// from the file. Every page a work can show (a sibling page, an SVG document) carries its policy as
// a header, since a meta tag governs only what follows it; the header allows what reaches a
// work's own files from one folder only, as the page's address spells it (its relative addresses
// resolve against that spelling, whatever the folder really is): a page of the shown work, in
// whichever folder of it, its work's folder, so that a level in a folder uses the work's files;
// any other page the folder it was asked in.
// With the frame's pages: every page of the shown work (its folder or below) is seeded from that
// work's store and gets an id bound to it; an index.html of any other folder gets an empty seed
// and no id, so that no work's page can read or write another work's values. Without (the share
// cards' views, which have no bridge): an index.html is seeded from its own folder.
shell::AssetHook work_page_hook(const platform::Paths& paths,
                                std::shared_ptr<shell::FramePages> frame) {
  shell::AssetHook h;
  h.splices = [paths, frame](const fs::path& canonical, int fd, uint64_t size) {
    std::vector<shell::Splice> out;
    if (!within_works_root(canonical, paths))
      return out;
    const bool index = canonical.filename() == "index.html";
    works::ServedAs as;
    platform::UniqueFd folder; // the shown work's, open while its page is edited
    if (!frame) {
      if (!index)
        return out;
      as.store_dir = canonical.parent_path();
    } else if (auto work = frame->shown_holder(canonical, &folder); work && is_page(canonical)) {
      as.store_dir = work->folder;
      as.store_fd = folder.get();
      work->page_folder = canonical.parent_path();
      as.page_id = frame->mint(std::move(*work));
    } else if (!index) {
      return out;
    }
    bool seed_script = false;
    for (auto& e : works::work_page_edits(as, fd, size, paths, &seed_script))
      out.push_back({e.from, e.to, std::move(e.text)});
    if (seed_script && frame) // its changes are taken only once its seed script is answered
      frame->await_seed(as.page_id);
    return out;
  };
  h.headers = [paths, frame](const fs::path& canonical, const fs::path& requested,
                             std::string_view type) {
    std::vector<shell::Header> out;
    if ((type != "text/html" && type != "image/svg+xml") || !within_works_root(canonical, paths))
      return out;
    std::optional<fs::path> folder;
    if (frame)
      folder = frame->shown_folder_as_asked(canonical, requested);
    out.emplace_back("Content-Security-Policy",
                     works::page_content_policy(folder ? *folder : requested.parent_path()));
    return out;
  };
  // A page's seed script: the store its id was given for, as held now (saves not on disk yet
  // included), only where that page was served and while its work's folder still stands there.
  // Any other id, folder or page gets nothing.
  h.made_prefix = std::string(works::kSeedScriptPrefix);
  h.made = [frame](const fs::path& folder, std::string_view name) -> shell::MadeAnswer {
    auto id = works::page_id_of_seed_script(name);
    if (!frame || !id)
      return {};
    auto bound = frame->bound(*id);
    platform::UniqueFd dir;
    if (!bound || bound->page_folder != folder || !frame->folder_of(*id, &dir))
      return {};
    shell::MadeAnswer answer{
        200, works::kv_seed_script(*works::held_kv_stores().seed(dir.get(), bound->folder))};
    frame->seed_answered(*id);
    return answer;
  };
  // The frames read the shown work's own files only: no other work's, none of the works root's
  // or of the program's, whatever a page's policy lets it ask for.
  h.frames_may_read = [frame](const fs::path& canonical) {
    return frame && frame->shown_holder(canonical).has_value();
  };
  return h;
}

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  unsigned* parts[] = {&v.major, &v.minor, &v.patch};
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 3; ++i) {
    if (p == end || (*p == '0' && p + 1 != end && p[1] != '.'))
      return std::nullopt;
    auto [next, ec] = std::from_chars(p, end, *parts[i]);
    if (ec != std::errc() || next == p)
      return std::nullopt;
    p = next;
    if (i < 2) {
      if (p == end || *p != '.')
        return std::nullopt;
      ++p;
    }
  }
  if (p != end)
    return std::nullopt;
  return v;
}

std::vector<fs::path> asset_scope(const platform::Paths& paths) {
  return {resource_dir(), works_root(paths)};
}

PackageInfo package_info() {
  auto version = parse_semver(kVersion);
  if (!version)
    throw std::runtime_error("version is not a semantic version");
  return {kProductName, *version, "", kDescription, kPackageName};
}

shell::ShellConfig build_app_context(std::span<const shell::EmbeddedFile> files,
                                     const platform::Paths& paths,
                                     std::shared_ptr<shell::FramePages> frame_pages) {
  const PackageInfo package = package_info();
  shell::ShellConfig c;
  c.window.label = "main";
  c.window.title = kWindowTitle;
  c.window.width = 1280;
  c.window.height = 800;
  c.window.min_width = 960;
  c.window.min_height = 600;
  c.identifier = kIdentifier;
  c.name = package.name;
  c.version = kVersion;
  c.app_files = [files](std::string_view path) { return shell::lookup_app_file(files, path); };
  c.asset_scope = asset_scope(paths);
  c.frame_pages = std::move(frame_pages);
  c.asset_hook = work_page_hook(paths, c.frame_pages);
  c.work_change_event = std::string(works::kKvChangeEvent);
  c.work_changes = [saves = std::make_shared<WorkSaves>(c.frame_pages)](const fs::path& page,
                                                                        std::string_view change) {
    (void)saves->take(page, change); // a refused change is the page's own to lose
  };
  c.frame_scripts = {std::string(works::own_media_script())};
  for (const DrawnIcon& icon : app_icons())
    c.icons.push_back({icon.size, {icon.rgba.begin(), icon.rgba.end()}});
  return c;
}

shell::ShellConfig build_app_context(const platform::Paths& paths,
                                     std::shared_ptr<shell::FramePages> frame_pages) {
  return build_app_context(embedded_files(), paths, std::move(frame_pages));
}

} // namespace pebblix::app
