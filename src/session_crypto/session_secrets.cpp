/*
 * Keeps one token per session id in a map behind a mutex. The free functions forward to the store,
 * and only stashing checks lengths first.
 */
#include "session_crypto/session_secrets.hpp"

namespace kiv::session_crypto {

void SessionSecrets::put(std::string session_id, std::string token) {
  std::lock_guard lk(mutex_);
  tokens_.insert_or_assign(std::move(session_id), std::move(token));
}

std::optional<std::string> SessionSecrets::get(std::string_view session_id) const {
  std::lock_guard lk(mutex_);
  auto it = tokens_.find(session_id);
  if (it == tokens_.end()) return std::nullopt;
  // The token is copied out under the lock, so a later replacement or removal doesn't affect the
  // caller's value.
  return it->second;
}

void SessionSecrets::remove(std::string_view session_id) {
  std::lock_guard lk(mutex_);
  auto it = tokens_.find(session_id);
  if (it != tokens_.end()) tokens_.erase(it);
}

Result<void> stash_session_secret(SessionSecrets& store, std::string session_id, std::string token) {
  // An empty session id passes but an empty token doesn't; on refusal an earlier token for that id
  // stays.
  if (session_id.size() > kMaxSecretSessionIdBytes || token.empty() || token.size() > kMaxSecretTokenBytes)
    return Error("invalid");
  store.put(std::move(session_id), std::move(token));
  return ok();
}

std::optional<std::string> session_secret(const SessionSecrets& store, std::string_view session_id) {
  return store.get(session_id);
}

void forget_session_secret(SessionSecrets& store, std::string_view session_id) { store.remove(session_id); }

}  // namespace kiv::session_crypto
