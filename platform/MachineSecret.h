// Machine-local secrets: short texts sealed with AES-256-GCM under a key file
// that only this account can read (mode 0600). Stands in for the system's
// facility for secrets that must not be stored in the clear.
#pragma once

#include <string>
#include <string_view>

namespace ts {

// True when `blob` carries the form that ProtectSecret writes.
bool IsProtectedSecret(std::string_view blob);

// Seals `plain`; `label` is bound to the result (the same label must be given
// to open it). The key file is created with a fresh random key when absent.
bool ProtectSecret(const std::string& keyFile, std::string_view label, std::string_view plain,
                   std::string* blob, std::string* error = nullptr);

// Opens a sealed secret; false when the key is missing or wrong or the blob
// was changed.
bool UnprotectSecret(const std::string& keyFile, std::string_view label, std::string_view blob,
                     std::string* plain, std::string* error = nullptr);

}  // namespace ts
