#pragma once
// Peers kept by id in a locked map (the viewers, the calls): one entry per id, and the peer that leaves the map
// is closed while the map stays locked, so a create or close of the same id never overlaps that close.
#include <memory>
#include <string>
#include <utility>

#include "runtime/async_mutex.hpp"

namespace kiv::runtime {

// Puts `value` under `id`; a peer it replaces is closed with `close(old)` (a Task<void>).
template <class Registry, class Value, class Close>
Task<void> replace_entry(std::shared_ptr<Registry> registry, std::string id, Value value, Close close) {
  auto lock = registry->lock();
  auto map = co_await std::move(lock);
  Value old;
  if (auto it = map->find(id); it != map->end()) old = std::move(it->second);
  (*map)[id] = std::move(value);
  if (old) {
    auto closing = close(std::move(old));
    co_await std::move(closing);
  }
}

// Takes the peer under `id` out of the map and closes it with `close(peer)`; nothing when there is none.
template <class Registry, class Close>
Task<void> close_entry(std::shared_ptr<Registry> registry, std::string id, Close close) {
  auto lock = registry->lock();
  auto map = co_await std::move(lock);
  auto it = map->find(id);
  if (it == map->end()) co_return;
  auto value = std::move(it->second);
  map->erase(it);
  auto closing = close(std::move(value));
  co_await std::move(closing);
}

}  // namespace kiv::runtime
