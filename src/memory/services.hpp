#pragma once
// What the memory stores need from outside: the credential store for the vault and passwords,
// and the clock for entry time stamps. Tests pass an in-memory store and a fixed clock.
#include "platform/credentials.hpp"
#include "platform/folders.hpp"
#include "platform/time.hpp"

namespace pebblix::memory {

struct Services {
  platform::CredentialStore& credentials;
  const platform::Clock& clock;
  // Where the works live: the TODO project lists and recall look there.
  platform::Paths paths;
};

// The application identifier: the credential service of the program's own entries
// (secure_dek_v1, parent_pin). It must stay equal to the configured identifier, or existing
// vaults can no longer be read.
inline constexpr const char* kAppIdentifier = "ai.corvanta.pebblix-desktop";

} // namespace pebblix::memory
