#pragma once
// SessionSecrets: the store in which the UI keeps session tokens by session id. The host's own envelope does
// not read it.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace kiv::session_crypto {

inline constexpr std::size_t kMaxSecretSessionIdBytes = 64;
inline constexpr std::size_t kMaxSecretTokenBytes = 512;

class SessionSecrets {
 public:
  void put(std::string session_id, std::string token);
  std::optional<std::string> get(std::string_view session_id) const;
  void remove(std::string_view session_id);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> tokens_;
};

// The commands behind "stash_session_secret", "session_secret" and "forget_session_secret". Lengths are in
// UTF-8 bytes: session id 0..64, token 1..512, else the error "invalid".
Result<void> stash_session_secret(SessionSecrets& store, std::string session_id, std::string token);
std::optional<std::string> session_secret(const SessionSecrets& store, std::string_view session_id);
void forget_session_secret(SessionSecrets& store, std::string_view session_id);

}  // namespace kiv::session_crypto
