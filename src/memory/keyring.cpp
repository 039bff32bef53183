/*
 * Keeps a JSON list of the service and account pairs whose passwords were stored, and reads a
 * password back only for a listed pair. Public functions take the index lock and work through the
 * unlocked helpers; the mutex is not recursive, so code that holds it must call the helpers and
 * not the public functions. Calls to the credential store are made without the lock. Reading tells
 * a damaged index, which counts as empty and may be replaced, from one past its bounds, which must
 * stay as it is.
 */
#include "memory/keyring.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "platform/folders.hpp"
#include "platform/fs.hpp"
#include "platform/json_strict.hpp"
#include "platform/log.hpp"

namespace pebblix::memory {
namespace fs = std::filesystem;
namespace {

// Every read-change-write of the index holds it, so two stores cannot drop each other's entry.
std::mutex& index_lock() {
  // A function-local static is built on first use, and the language makes that safe between
  // threads.
  static std::mutex m;
  return m;
}

// The entries, or why the index must not be rewritten from what was read: a file past its size
// or depth bound (kept as it is). A missing or damaged index is empty.
std::expected<std::vector<KeyringIndexEntry>, std::string>
read_unlocked(const platform::Paths& at) {
  std::vector<KeyringIndexEntry> out;
  auto path = keyring_index_path(at);
  if (!path)
    return out;
  auto text = platform::read_file_bounded(*path, kMaxKeyringIndexBytes);
  // Must be an error and not an empty list: a store would otherwise replace the large file with
  // its single new entry.
  if (!text && text.error() == std::errc::file_too_large)
    return std::unexpected(
        fmt::format("keyring-index.json 超过 {} bytes 的上限", kMaxKeyringIndexBytes));
  if (!text)
    return out;
  auto parsed = platform::parse_json_bounded(*text);
  // The parser reports errors as text, so the depth case is recognised by comparing with that
  // exact text. Any other parse error falls through to the empty list.
  if (!parsed && parsed.error() == platform::json_too_deep_text()) {
    platform::logf("⚠️ {} {}, 没有读, 文件原样保留", path->string(), parsed.error());
    return std::unexpected("keyring-index.json " + parsed.error());
  }
  if (!parsed || !parsed->is_array())
    return out;
  const Json& j = *parsed;
  for (const auto& e : j) {
    // One bad element voids the whole list: if the third of five entries lacks created_at, the
    // result is empty, not the first two.
    if (!e.is_object())
      return std::vector<KeyringIndexEntry>{};
    auto s = e.find("service"), a = e.find("account"), c = e.find("created_at");
    if (s == e.end() || a == e.end() || c == e.end() || !s->is_string() || !a->is_string() ||
        !c->is_string())
      return std::vector<KeyringIndexEntry>{};
    out.push_back({s->get<std::string>(), a->get<std::string>(), c->get<std::string>()});
  }
  return out;
}

// For callers that only look things up. A refused index becomes an empty one here, so no pair
// counts as listed; a caller that means to write must use read_unlocked and respect its error.
std::vector<KeyringIndexEntry> load_unlocked(const platform::Paths& at) {
  return read_unlocked(at).value_or(std::vector<KeyringIndexEntry>{});
}

// The caller must hold the index lock.
AppResult<void> save_unlocked(const std::vector<KeyringIndexEntry>& entries,
                              const platform::Paths& at) {
  auto path = keyring_index_path(at);
  if (!path)
    return std::unexpected(path.error());
  Json j = Json::array();
  for (const auto& e : entries)
    j.push_back(to_json(e));
  std::string text;
  try {
    // dump throws on text that is not valid UTF-8. It runs before the write, so the file on disk
    // is untouched in that case.
    text = j.dump(2);
  } catch (const std::exception& e) {
    return std::unexpected(AppError::db_op(std::string("serialize: ") + e.what()));
  }
  // The same size bound as in read_unlocked, so that a save does not produce an index the next
  // read refuses.
  if (auto w = platform::write_state_file(*path, text, 0600, kMaxKeyringIndexBytes); !w)
    return std::unexpected(AppError::db_op(
        "write tmp: " + platform::state_write_error_text(*path, w.error(), kMaxKeyringIndexBytes)));
  return {};
}

} // namespace

Json to_json(const KeyringIndexEntry& e) {
  // read_unlocked demands exactly these three keys as strings, so a renamed key must change in
  // both places.
  return Json{{"service", e.service}, {"account", e.account}, {"created_at", e.created_at}};
}

AppResult<fs::path> keyring_index_path(const platform::Paths& at) {
  auto p = platform::data_file_at(at.data_dir, "keyring-index.json",
                                  {"找不到 home 目录", "create_dir_all: "});
  if (!p)
    return std::unexpected(AppError::db_op(p.error()));
  return *p;
}

std::vector<KeyringIndexEntry> load_keyring_index(const platform::Paths& at) {
  std::lock_guard lock(index_lock());
  return load_unlocked(at);
}

// Replaces the whole list. The lock is free between a load_keyring_index and this call, so an
// entry recorded meanwhile would be lost; use record_keyring_store to add one.
AppResult<void> save_keyring_index(const std::vector<KeyringIndexEntry>& entries,
                                   const platform::Paths& at) {
  std::lock_guard lock(index_lock());
  return save_unlocked(entries, at);
}

void retain_other_keyring_entries(std::vector<KeyringIndexEntry>& entries, std::string_view service,
                                  std::string_view account) {
  // Both fields must match exactly, case included. Repeated entries of the pair all go, and the
  // others keep their order.
  std::erase_if(entries, [&](const KeyringIndexEntry& e) {
    return e.service == service && e.account == account;
  });
}

AppResult<void> validate_keyring_ids(std::string_view service, std::string_view account) {
  if (service.empty() || account.empty())
    return std::unexpected(AppError::db_op("service/account 不能为空"));
  // Applies to the service alone: "a.b" is refused as a service and accepted as an account.
  if (service.find_first_of("./\\") != std::string_view::npos)
    return std::unexpected(AppError::db_op("service 含非法字符 (./\\\\)"));
  auto control = [](std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) {
      // Where char is signed, bytes from 0x80 up are negative and would pass as below 0x20, so a
      // CJK name would be refused without the cast.
      auto u = static_cast<unsigned char>(c);
      return u < 0x20 || u == 0x7F;
    });
  };
  if (control(service) || control(account))
    return std::unexpected(AppError::db_op("service/account 含控制字符"));
  return {};
}

std::string keyring_credential_service(std::string_view service) {
  return "pebblix." + std::string(service);
}

AppResult<void> record_keyring_store(const platform::Clock& clock, std::string_view service,
                                     std::string_view account, const platform::Paths& at) {
  // Held from the read to the save, so a store on another thread waits and then sees this entry.
  std::lock_guard lock(index_lock());
  auto read = read_unlocked(at);
  if (!read)
    return std::unexpected(AppError::db_op("write tmp: " + read.error()));
  auto entries = std::move(*read);
  // Removing before appending keeps the pair listed once, with a fresh time, also when its
  // password is replaced.
  retain_other_keyring_entries(entries, service, account);
  entries.push_back({std::string(service), std::string(account), platform::rfc3339(clock.now())});
  return save_unlocked(entries, at);
}

AppResult<std::optional<std::string>> recall_password(platform::CredentialStore& creds,
                                                      std::string_view service,
                                                      std::string_view account,
                                                      const platform::Paths& at) {
  if (auto v = validate_keyring_ids(service, account); !v)
    return std::unexpected(v.error());
  auto entries = load_keyring_index(at);
  // The gate: the credential store is asked only for a listed pair.
  bool listed = std::any_of(entries.begin(), entries.end(), [&](const KeyringIndexEntry& e) {
    return e.service == service && e.account == account;
  });
  if (!listed)
    return std::nullopt;
  auto entry = creds.entry(keyring_credential_service(service), account);
  if (!entry)
    return std::nullopt;
  auto pw = entry->get_password();
  if (pw)
    return std::optional<std::string>(std::move(*pw));
  // A listed password that is no longer in the store gives none; other store failures reach the
  // caller as errors.
  if (pw.error().not_found)
    return std::nullopt;
  return std::unexpected(AppError::db_op("keyring get_password: " + pw.error().text));
}

AppResult<void> forget_password(platform::CredentialStore& creds, std::string_view service,
                                std::string_view account, const platform::Paths& at) {
  if (auto v = validate_keyring_ids(service, account); !v)
    return std::unexpected(v.error());
  auto entry = creds.entry(keyring_credential_service(service), account);
  if (!entry)
    return std::unexpected(AppError::db_op("keyring entry: " + entry.error()));
  AppResult<void> outcome;
  // The failure is kept, not returned at once, so the index entry below is still removed and
  // recall_password stops handing the password out. A credential that is already gone counts as
  // deleted.
  if (auto d = entry->delete_credential(); !d && !d.error().not_found)
    outcome = std::unexpected(AppError::db_op("keyring delete: " + d.error().text));
  {
    std::lock_guard lock(index_lock());
    // An index past its bounds gives an error here and is left alone.
    if (auto entries = read_unlocked(at)) {
      size_t before = entries->size();
      retain_other_keyring_entries(*entries, service, account);
      // Rewrites the file only when an entry was removed.
      if (entries->size() != before)
        (void)save_unlocked(*entries, at);
    }
  }
  return outcome;
}

} // namespace pebblix::memory
