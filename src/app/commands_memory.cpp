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

platform::CredentialStore& creds() {
  return platform::secret_service_store();
}

} // namespace

AppResult<std::string> remember(std::string text) {
  auto r = memory::remember_entry(memory::default_services(), text);
  if (!r)
    return std::unexpected(AppError::db_op("写记忆失败: " + r.error()));
  return r->path.string();
}

AppResult<OptText> read_memory() {
  auto path = memory::memory_path();
  if (!path)
    return std::unexpected(AppError::db_op("获取 memory 路径失败: " + path.error()));
  return memory::read_nonempty_text(*path);
}

AppResult<OptText> recall_secure() {
  TRY(memory::parent_gate().require_unlock());
  auto plain = memory::decrypt_vault(creds());
  if (!plain)
    return std::unexpected(AppError::db_op("secure 读失败: " + plain.error()));
  return std::move(*plain);
}

AppResult<OptText> recall_password(std::string service, std::string account) {
  TRY(memory::parent_gate().require_unlock());
  return memory::recall_password(creds(), service, account);
}

AppResult<void> forget_password(std::string service, std::string account) {
  TRY(memory::parent_gate().require_unlock());
  return memory::forget_password(creds(), service, account);
}

AppResult<Json> list_keyring_entries() {
  Json out = Json::array();
  for (const auto& e : memory::load_keyring_index())
    out.push_back(memory::to_json(e));
  return out;
}

AppResult<void> set_parent_pin(std::string pin) {
  return memory::parent_gate().set_pin(creds(), pin);
}

AppResult<bool> verify_parent_pin(std::string pin) {
  return memory::parent_gate().verify_pin(creds(), pin);
}

AppResult<bool> has_parent_pin() {
  return memory::parent_gate().has_pin(creds());
}

} // namespace pebblix::app::bodies
