/*
 * Looks up HTML character references by name for the decoder, first as written, then with ASCII
 * letters lowered. The tables are built on the first call and kept for the life of the program.
 */
#include "works/prompt_decoding.hpp"

#include <algorithm>
#include <span>
#include <unordered_map>

namespace pebblix::works::prompt_text {
namespace {

constexpr Entity kEntities[] = {
#include "works/html_entities.inc"
};

void to_lower(std::span<char> s) {
  for (char& c : s)
    c = static_cast<char>(lower(static_cast<char32_t>(c)));
}

} // namespace

const Entity* find_entity(std::string_view name) {
  struct Tables {
    std::unordered_map<std::string_view, const Entity*> exact, folded;
    std::vector<std::string> folded_names;
  };
  static const Tables tables = [] {
    Tables t;
    // The keys of folded point into these strings; without the reserve a reallocation could move
    // them and leave the keys dangling.
    t.folded_names.reserve(std::size(kEntities));
    for (const Entity& e : kEntities) {
      t.exact.emplace(e.name, &e);
      std::string& low = t.folded_names.emplace_back(e.name);
      to_lower(low);
      // The first entry holds a folded name until one spelled wholly in small letters replaces it:
      // "&lT;" finds "lt", not "Lt".
      auto [it, added] = t.folded.emplace(low, &e);
      if (!added && low == e.name)
        it->second = &e;
    }
    return t;
  }();
  if (auto it = tables.exact.find(name); it != tables.exact.end())
    return it->second;
  std::array<char, kMaxReference> buf{};
  const size_t n = std::min(name.size(), buf.size());
  std::copy_n(name.begin(), n, buf.begin());
  to_lower(std::span(buf.data(), n));
  auto it = tables.folded.find(std::string_view(buf.data(), n));
  return it == tables.folded.end() ? nullptr : it->second;
}

} // namespace pebblix::works::prompt_text
