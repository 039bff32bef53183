#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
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
  ASSERT_EQ(table.size(), 39u);
  EXPECT_EQ(page, table);
}

TEST(Contract, ReaderSeesWrappedMembersAndStopsAtTheBlock) {
  std::string text = "type X = Async<A, B>;\nexport interface Commands {\n  one: Async<A, B>;\n"
                     "  two:\n    AtOnce<\n      A,\n      B\n    >;\n}\nother: Async<A, B>;\n";
  EXPECT_EQ(contract_commands(text), (std::vector<Entry>{{"one", "Async"}, {"two", "AtOnce"}}));
}

} // namespace
} // namespace pebblix::app
