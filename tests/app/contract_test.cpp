#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/commands.hpp"

namespace pebblix::app {
namespace {

using Entry = std::pair<std::string, std::string>;

std::string read_contract() {
  std::ifstream in(PEBBLIX_SOURCE_DIR "/frontend/src/bridge/contract.ts");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The members of `interface Commands`, each `name: Async<…>` or `name: AtOnce<…>`.
std::vector<Entry> contract_commands(const std::string& text) {
  const std::string open = "export interface Commands {";
  auto begin = text.find(open);
  if (begin == std::string::npos)
    return {};
  auto end = text.find("\n}", begin);
  std::string block = text.substr(begin + open.size(), end - begin - open.size());
  std::vector<Entry> out;
  std::regex member(R"(\n\s*([A-Za-z0-9_]+):\s*(Async|AtOnce)<)");
  for (std::sregex_iterator it(block.begin(), block.end(), member), stop; it != stop; ++it)
    out.emplace_back((*it)[1].str(), (*it)[2].str());
  return out;
}

TEST(Contract, NamesEveryCommandOfTheTableWithItsKind) {
  std::vector<Entry> page = contract_commands(read_contract());
  std::vector<Entry> table;
  for (const Command& c : command_table())
    table.emplace_back(std::string(c.name), c.kind == CommandKind::Async ? "Async" : "AtOnce");
  std::sort(page.begin(), page.end());
  std::sort(table.begin(), table.end());
  ASSERT_EQ(table.size(), 38u);
  EXPECT_EQ(page, table);
}

std::string without_comments(const std::string& text) {
  std::string out = std::regex_replace(text, std::regex(R"(/\*[\s\S]*?\*/)"), " ");
  return std::regex_replace(out, std::regex(R"(//[^\n]*)"), " ");
}

bool opens(char c) {
  return c == '{' || c == '<' || c == '(' || c == '[';
}
bool closes(char c) {
  return c == '}' || c == '>' || c == ')' || c == ']';
}

// The names of the members of an object type's text `{ … }`, nested types skipped.
std::set<std::string> member_names(std::string_view type) {
  std::string flat;
  int depth = 0;
  for (char c : type) {
    if (closes(c))
      --depth;
    if (depth == 1)
      flat += c;
    if (opens(c))
      ++depth;
  }
  std::set<std::string> out;
  std::regex member(R"((?:^|[;,\n])\s*([A-Za-z0-9_]+)\??\s*:)");
  for (std::sregex_iterator it(flat.begin(), flat.end(), member), stop; it != stop; ++it)
    out.insert((*it)[1].str());
  return out;
}

// The text from `at` (an opening bracket) to its closing one.
std::string_view bracketed(std::string_view text, size_t at) {
  int depth = 0;
  for (size_t i = at; i < text.size(); ++i) {
    if (opens(text[i]))
      ++depth;
    else if (closes(text[i]) && --depth == 0)
      return text.substr(at, i - at + 1);
  }
  return text.substr(at);
}

// The argument names of every command of the contract: its inline object, the interface it
// names, or none (NoArgs).
std::map<std::string, std::set<std::string>> contract_arguments(const std::string& raw) {
  const std::string text = without_comments(raw);
  std::map<std::string, std::set<std::string>> out;
  const size_t begin = text.find("export interface Commands {");
  if (begin == std::string::npos)
    return out;
  std::string_view block = bracketed(text, text.find('{', begin));
  std::regex member(R"(\n\s*([A-Za-z0-9_]+):\s*(?:Async|AtOnce)<\s*)");
  const std::string owned(block);
  for (std::sregex_iterator it(owned.begin(), owned.end(), member), stop; it != stop; ++it) {
    const size_t at = it->position(0) + it->length(0);
    std::string_view args = std::string_view(owned).substr(at);
    if (args.starts_with('{')) {
      out[(*it)[1].str()] = member_names(bracketed(args, 0));
      continue;
    }
    std::string name(args.substr(0, args.find_first_of(", \n>")));
    if (name == "NoArgs") {
      out[(*it)[1].str()] = {};
      continue;
    }
    const size_t decl = text.find("export interface " + name + " {");
    out[(*it)[1].str()] = decl == std::string::npos
                              ? std::set<std::string>{"<" + name + " not found>"}
                              : member_names(bracketed(text, text.find('{', decl)));
  }
  return out;
}

// Each command's arguments in the contract are those its body reads, by name: a key the page
// sends that the table does not read is dropped without a word, and one the table reads that the
// page never sends is never set.
TEST(Contract, NamesTheArgumentsEachCommandReads) {
  auto page = contract_arguments(read_contract());
  std::map<std::string, std::set<std::string>> table;
  for (const Command& c : command_table()) {
    auto& keys = table[std::string(c.name)];
    for (std::string_view k : c.keys)
      keys.insert(std::string(k));
  }
  ASSERT_EQ(page.size(), table.size());
  for (const auto& [name, keys] : table) {
    SCOPED_TRACE(name);
    EXPECT_EQ(page[name], keys);
  }
}

TEST(Contract, ReaderSeesWrappedMembersAndStopsAtTheBlock) {
  std::string text = "type X = Async<A, B>;\nexport interface Commands {\n  one: Async<A, B>;\n"
                     "  two:\n    AtOnce<\n      A,\n      B\n    >;\n}\nother: Async<A, B>;\n";
  EXPECT_EQ(contract_commands(text), (std::vector<Entry>{{"one", "Async"}, {"two", "AtOnce"}}));
}

} // namespace
} // namespace pebblix::app
