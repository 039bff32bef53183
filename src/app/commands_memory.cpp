// Bodies of the memory, vault and password commands.
#include "app/command_bodies.hpp"
#include "memory/keyring.hpp"
#include "memory/memory_file.hpp"
#include "memory/parent_pin.hpp"
#include "memory/services.hpp"
#include "memory/vault.hpp"

namespace pebblix::app::bodies {
namespace {

platform::CredentialStore& creds() {
  return platform::secret_service_store();
}

} // namespace

Result remember(Ctx&, std::string text) {
  auto r = memory::remember_entry(memory::default_services(), text);
  if (!r)
    return std::unexpected(AppError::db_op("写记忆失败: " + r.error()));
  return Json(r->path.string());
}

Result read_memory(Ctx&) {
  auto path = memory::memory_path();
  if (!path)
    return std::unexpected(AppError::db_op("获取 memory 路径失败: " + path.error()));
  if (auto text = memory::read_nonempty_text(*path))
    return Json(std::move(*text));
  return Json(nullptr);
}

Result recall_secure(Ctx&) {
  if (auto u = memory::parent_gate().require_unlock(); !u)
    return std::unexpected(u.error());
  auto plain = memory::decrypt_vault(creds());
  if (!plain)
    return std::unexpected(AppError::db_op("secure 读失败: " + plain.error()));
  if (!*plain)
    return Json(nullptr);
  return Json(std::move(**plain));
}

Result recall_password(Ctx&, std::string service, std::string account) {
  if (auto u = memory::parent_gate().require_unlock(); !u)
    return std::unexpected(u.error());
  auto pw = memory::recall_password(creds(), service, account);
  if (!pw)
    return std::unexpected(pw.error());
  if (!*pw)
    return Json(nullptr);
  return Json(std::move(**pw));
}

Result forget_password(Ctx&, std::string service, std::string account) {
  if (auto u = memory::parent_gate().require_unlock(); !u)
    return std::unexpected(u.error());
  if (auto r = memory::forget_password(creds(), service, account); !r)
    return std::unexpected(r.error());
  return Json(nullptr);
}

Result list_keyring_entries(Ctx&) {
  Json out = Json::array();
  for (const auto& e : memory::load_keyring_index())
    out.push_back(memory::to_json(e));
  return out;
}

Result set_parent_pin(Ctx&, std::string pin) {
  if (auto r = memory::parent_gate().set_pin(creds(), pin); !r)
    return std::unexpected(r.error());
  return Json(nullptr);
}

Result verify_parent_pin(Ctx&, std::string pin) {
  auto ok = memory::parent_gate().verify_pin(creds(), pin);
  if (!ok)
    return std::unexpected(ok.error());
  return Json(*ok);
}

Result has_parent_pin(Ctx&) {
  return Json(memory::parent_gate().has_pin(creds()));
}

} // namespace pebblix::app::bodies
