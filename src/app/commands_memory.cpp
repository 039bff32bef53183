// Bodies of the memory, vault and password commands.
#include "app/command_bodies.hpp"
#include "memory/keyring.hpp"
#include "memory/memory_file.hpp"
#include "memory/parent_pin.hpp"
#include "memory/services.hpp"
#include "memory/vault.hpp"
#include "platform/try.hpp"

namespace pebblix::app::bodies {
namespace {

platform::CredentialStore& creds(Ctx& c) {
  return c.state.services.credentials;
}

} // namespace

// Outside the unnamed namespace because both assistant-turn bodies build their services through it
// too.
memory::Services memory_services(const AppState& s) {
  return {s.services.credentials, s.services.clock, s.services.paths};
}

// On success the answer is the path of the file written, not the text. A failure's plain text is
// wrapped as a db_op error behind a fixed prefix.
AppResult<std::string> remember(Ctx& c, std::string text) {
  auto r = memory::remember_entry(memory_services(c.state), text);
  if (!r)
    return std::unexpected(AppError::db_op("写记忆失败: " + r.error()));
  return r->path.string();
}

AppResult<OptText> read_memory(Ctx& c) {
  auto path = memory::memory_path(c.state.services.paths);
  if (!path)
    return std::unexpected(AppError::db_op("获取 memory 路径失败: " + path.error()));
  return memory::read_nonempty_text(*path);
}

AppResult<OptText> recall_secure(Ctx& c) {
  // The gate comes before any decryption: while it refuses, TRY returns its error and the vault is
  // not read.
  TRY(c.state.parent_gate.require_unlock());
  auto plain = memory::decrypt_vault(creds(c), c.state.services.paths);
  if (!plain)
    return std::unexpected(AppError::db_op("secure 读失败: " + plain.error()));
  // An empty optional is still a success; answer() turns it into null for the page.
  return std::move(*plain);
}

AppResult<OptText> recall_password(Ctx& c, std::string service, std::string account) {
  TRY(c.state.parent_gate.require_unlock());
  return memory::recall_password(creds(c), service, account, c.state.services.paths);
}

// Removal sits behind the same gate as recall, so a locked session can neither read nor delete a
// password.
AppResult<void> forget_password(Ctx& c, std::string service, std::string account) {
  TRY(c.state.parent_gate.require_unlock());
  return memory::forget_password(creds(c), service, account, c.state.services.paths);
}

AppResult<Json> list_keyring_entries(Ctx& c) {
  // Starting from an array keeps an empty index as [] rather than null.
  Json out = Json::array();
  for (const auto& e : memory::load_keyring_index(c.state.services.paths))
    out.push_back(memory::to_json(e));
  return out;
}

AppResult<void> set_parent_pin(Ctx& c, std::string pin) {
  return c.state.parent_gate.set_pin(creds(c), pin);
}

// Works on the same parent_gate object that the recall and forget bodies ask for an unlock.
AppResult<bool> verify_parent_pin(Ctx& c, std::string pin) {
  return c.state.parent_gate.verify_pin(creds(c), pin);
}

AppResult<bool> has_parent_pin(Ctx& c) {
  return c.state.parent_gate.has_pin(creds(c));
}

} // namespace pebblix::app::bodies
