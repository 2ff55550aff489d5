#include "core/blobs/engines.hpp"

#include <algorithm>

#include "core/locks/locked.hpp"

namespace quorvella_core::blobs {

namespace {

// Locked only to append, to prune and to copy; no other lock is taken while it is held.
locks::Locked<std::vector<std::weak_ptr<Media>>>& engines() {
  static locks::Locked<std::vector<std::weak_ptr<Media>>> list;
  return list;
}

}  // namespace

void add_engine(const std::shared_ptr<Media>& engine) {
  auto list = engines().locked();
  std::erase_if(*list, [](const std::weak_ptr<Media>& e) { return e.expired(); });
  list->push_back(engine);
}

std::vector<std::shared_ptr<Media>> live_engines() {
  std::vector<std::shared_ptr<Media>> out;
  auto list = engines().locked();
  for (const auto& weak : *list) {
    if (auto engine = weak.lock()) out.push_back(std::move(engine));
  }
  return out;
}

}  // namespace quorvella_core::blobs
