#pragma once
// Where passwords and the program's own keys live: the desktop's Secret Service (libsecret), or
// an in-memory store in tests. There is deliberately no file-backed fallback: without a Secret
// Service every operation fails and nothing is kept in the clear.
#include <expected>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace pebblix::platform {

struct CredentialError {
  bool not_found = false; // the entry does not exist (told apart from real failures)
  std::string text;
};

class CredentialStore;

// One credential, named by service and user. Obtained from CredentialStore::entry, which applies
// the length limits of the Windows Credential Manager so that the same entries stay valid there.
class CredentialEntry {
public:
  const std::string& service() const { return service_; }
  const std::string& user() const { return user_; }
  // Creates or replaces the secret.
  [[nodiscard]] std::expected<void, std::string> set_password(std::string_view secret) const;
  [[nodiscard]] std::expected<std::string, CredentialError> get_password() const;
  [[nodiscard]] std::expected<void, CredentialError> delete_credential() const;

private:
  friend class CredentialStore;
  CredentialEntry(CredentialStore& s, std::string service, std::string user)
      : store_(&s), service_(std::move(service)), user_(std::move(user)) {}
  CredentialStore* store_;
  std::string service_;
  std::string user_;
};

class CredentialStore {
public:
  virtual ~CredentialStore() = default;
  // Fails for a user over 513 bytes or a target name ("user.service") over 32,767 bytes.
  [[nodiscard]] std::expected<CredentialEntry, std::string> entry(std::string_view service,
                                                                  std::string_view user);

protected:
  friend class CredentialEntry;
  [[nodiscard]] virtual std::expected<void, std::string>
  store(const std::string& service, const std::string& user, std::string_view secret) = 0;
  [[nodiscard]] virtual std::expected<std::string, CredentialError>
  lookup(const std::string& service, const std::string& user) = 0;
  [[nodiscard]] virtual std::expected<void, CredentialError> remove(const std::string& service,
                                                                    const std::string& user) = 0;
};

// The name of the libsecret schema: the application identifier. Lookups match it too, so it
// must never change or stored entries are no longer found; start-up asserts that it is the
// identifier the rest of the program uses (this layer cannot see that one).
inline constexpr std::string_view kSecretSchemaName = "ai.corvanta.pebblix-desktop";

// The Secret Service of the session bus, through libsecret, under the schema kSecretSchemaName
// with the attributes "service" and "user". One per process.
CredentialStore& secret_service_store();

// Keeps everything in memory; `fail_with` makes every call fail like an unreachable service.
class MemoryCredentialStore final : public CredentialStore {
public:
  void fail_with(std::string text);
  size_t size();
  bool contains(std::string_view service, std::string_view user);

protected:
  [[nodiscard]] std::expected<void, std::string>
  store(const std::string& service, const std::string& user, std::string_view secret) override;
  [[nodiscard]] std::expected<std::string, CredentialError>
  lookup(const std::string& service, const std::string& user) override;
  [[nodiscard]] std::expected<void, CredentialError> remove(const std::string& service,
                                                            const std::string& user) override;

private:
  std::mutex mutex_;
  std::string failure_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
};

} // namespace pebblix::platform
