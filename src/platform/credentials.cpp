/*
 * Stores secrets under a service and user pair, behind one interface with two back ends: libsecret
 * and a mutex-guarded map. A caller gets a CredentialEntry from CredentialStore::entry, which
 * checks the name lengths, and the entry then forwards to the protected store, lookup and remove
 * of the store it came from. The secret's own length is checked in set_password, so neither back
 * end has to repeat a limit. Lookup and remove report a missing entry with not_found true and
 * other failures with false.
 */
#include "platform/credentials.hpp"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>

#include <fmt/format.h>

namespace pebblix::platform {
namespace {

// The limits of the Windows Credential Manager, kept so the same entries are valid everywhere.
constexpr size_t kMaxUserBytes = 513;
// Applies to user, dot and service together: with a 513-byte user, 32,253 bytes remain for the
// service.
constexpr size_t kMaxTargetBytes = 32767;
// Counted in UTF-16 although secrets arrive as UTF-8: 1,280 ASCII characters fill it, as do 640
// characters outside the basic plane.
constexpr size_t kMaxSecretUtf16Bytes = 2560;

// Counts lead bytes and skips continuation bytes, so nothing is converted. "a€😀" is 1 + 3 + 4
// bytes of UTF-8 and gives 1 + 1 + 2 units, that is 8 bytes. The input is not validated as UTF-8.
size_t utf16_bytes(std::string_view s) {
  size_t units = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if ((c & 0xC0) == 0x80)
      continue;
    units += c >= 0xF0 ? 2 : 1; // four-byte sequences become surrogate pairs
  }
  return units * 2;
}

// The attribute names here must match those passed in the store, lookup and clear calls below; the
// entry with a null name ends the list.
const SecretSchema* schema() {
  static const SecretSchema s = {kSecretSchemaName.data(), // a literal: NUL-terminated
                                 SECRET_SCHEMA_NONE,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// Without a session bus GDBus would autolaunch a private dbus-daemon that outlives the call and
// still finds no Secret Service; refuse at once instead.
std::optional<std::string> no_session_bus() {
  // An empty variable counts as unset. Otherwise the default socket is looked for, such as
  // /run/user/1000/bus when XDG_RUNTIME_DIR is /run/user/1000. Nothing connects here, so a stale
  // address passes and the failure comes from libsecret instead.
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (addr && *addr)
    return std::nullopt;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat st {};
  if (runtime && *runtime && ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 &&
      S_ISSOCK(st.st_mode))
    return std::nullopt;
  return "no D-Bus session bus, so no Secret Service";
}

// Takes ownership of `e`: the text is copied out before the error is freed. Null is allowed and
// gives the general text, which covers a call that failed without setting an error.
std::string take_error(GError* e) {
  std::string text = e && e->message ? e->message : "unknown Secret Service error";
  if (e)
    g_error_free(e);
  return text;
}

// Keeps no state of its own. Its libsecret calls are synchronous and block the calling thread
// until the service replies; the null that closes each argument list ends the attribute pairs.
class SecretServiceStore final : public CredentialStore {
protected:
  std::expected<void, std::string> store(const std::string& service, const std::string& user,
                                         std::string_view secret) override {
    if (auto e = no_session_bus())
      return std::unexpected(*e);
    GError* err = nullptr;
    // The label is what a keyring viewer displays; lookups go by the attributes, so its wording
    // does not affect finding an entry.
    std::string label = fmt::format("Pebblix Zuva: {}.{}", user, service);
    // Binary form: the secret is kept byte for byte, NUL characters included.
    SecretValue* value =
        secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    gboolean ok = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT,
                                                    label.c_str(), value, nullptr, &err, "service",
                                                    service.c_str(), "user", user.c_str(), nullptr);
    // Released before the result is looked at, so success and failure both give up this reference.
    secret_value_unref(value);
    if (!ok || err)
      return std::unexpected(take_error(err));
    return {};
  }

  std::expected<std::string, CredentialError> lookup(const std::string& service,
                                                     const std::string& user) override {
    if (auto e = no_session_bus())
      return std::unexpected(CredentialError{false, *e});
    GError* err = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(
        schema(), nullptr, &err, "service", service.c_str(), "user", user.c_str(), nullptr);
    // The error has to be tested before the null value: null comes back both for a failure and for
    // no match, and only the latter may be reported as not_found.
    if (err) {
      if (value)
        secret_value_unref(value);
      return std::unexpected(CredentialError{false, take_error(err)});
    }
    if (!value)
      return std::unexpected(CredentialError{true, "No matching entry found in secure storage"});
    gsize len = 0;
    const gchar* data = secret_value_get(value, &len);
    // Built with an explicit length, so NUL bytes inside the secret survive, and copied before the
    // unref because the bytes belong to `value`.
    std::string out(data ? data : "", data ? len : 0);
    secret_value_unref(value);
    return out;
  }

  std::expected<void, CredentialError> remove(const std::string& service,
                                              const std::string& user) override {
    if (auto e = no_session_bus())
      return std::unexpected(CredentialError{false, *e});
    GError* err = nullptr;
    gboolean removed = secret_password_clear_sync(schema(), nullptr, &err, "service",
                                                  service.c_str(), "user", user.c_str(), nullptr);
    if (err)
      return std::unexpected(CredentialError{false, take_error(err)});
    // False without an error means that nothing matched, which is told apart from a service that
    // failed.
    if (!removed)
      return std::unexpected(CredentialError{true, "No matching entry found in secure storage"});
    return {};
  }
};

} // namespace

// Checks lengths and builds the entry without contacting the back end, so success says nothing
// about whether a credential exists. The entry keeps a pointer to this store, which must therefore
// outlive it.
std::expected<CredentialEntry, std::string> CredentialStore::entry(std::string_view service,
                                                                   std::string_view user) {
  if (user.size() > kMaxUserBytes)
    return std::unexpected(fmt::format("user name is longer than {} bytes", kMaxUserBytes));
  if (user.size() + 1 + service.size() > kMaxTargetBytes)
    return std::unexpected(fmt::format("target name is longer than {} bytes", kMaxTargetBytes));
  return CredentialEntry(*this, std::string(service), std::string(user));
}

// An oversized secret is refused before the store is called, so a secret already kept stays as it
// was. 1,280 ASCII characters make 2,560 bytes and pass; 1,281 make 2,562 and fail.
std::expected<void, std::string> CredentialEntry::set_password(std::string_view secret) const {
  if (utf16_bytes(secret) > kMaxSecretUtf16Bytes)
    return std::unexpected(
        fmt::format("password is longer than {} bytes as UTF-16", kMaxSecretUtf16Bytes));
  return store_->store(service_, user_, secret);
}

std::expected<std::string, CredentialError> CredentialEntry::get_password() const {
  return store_->lookup(service_, user_);
}

std::expected<void, CredentialError> CredentialEntry::delete_credential() const {
  return store_->remove(service_, user_);
}

// Constructed on the first call; the language makes that initialisation happen once even when
// threads race to it.
CredentialStore& secret_service_store() {
  static SecretServiceStore store;
  return store;
}

// The text stays in force for later calls until it is replaced; an empty one turns the failure
// off. Entries are left alone, so they can be read again afterwards.
void MemoryCredentialStore::fail_with(std::string text) {
  std::lock_guard l(mutex_);
  failure_ = std::move(text);
}

// Like contains, ignores the failure set by fail_with, so the contents can be inspected while
// calls are failing.
size_t MemoryCredentialStore::size() {
  std::lock_guard l(mutex_);
  return entries_.size();
}

bool MemoryCredentialStore::contains(std::string_view service, std::string_view user) {
  std::lock_guard l(mutex_);
  return entries_.contains({std::string(service), std::string(user)});
}

// The failure is tested before the map is touched, so a failing call leaves the previous secret in
// place.
std::expected<void, std::string> MemoryCredentialStore::store(const std::string& service,
                                                              const std::string& user,
                                                              std::string_view secret) {
  std::lock_guard l(mutex_);
  if (!failure_.empty())
    return std::unexpected(failure_);
  entries_[{service, user}] = std::string(secret);
  return {};
}

std::expected<std::string, CredentialError>
MemoryCredentialStore::lookup(const std::string& service, const std::string& user) {
  std::lock_guard l(mutex_);
  if (!failure_.empty())
    return std::unexpected(CredentialError{false, failure_});
  auto it = entries_.find({service, user});
  if (it == entries_.end())
    return std::unexpected(CredentialError{true, "No matching entry found in secure storage"});
  // The copy is made while the lock is still held, so a later store or remove cannot disturb it.
  return it->second;
}

std::expected<void, CredentialError> MemoryCredentialStore::remove(const std::string& service,
                                                                   const std::string& user) {
  std::lock_guard l(mutex_);
  if (!failure_.empty())
    return std::unexpected(CredentialError{false, failure_});
  if (entries_.erase({service, user}) == 0)
    return std::unexpected(CredentialError{true, "No matching entry found in secure storage"});
  return {};
}

} // namespace pebblix::platform
