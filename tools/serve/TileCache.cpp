#include "TileCache.hpp"

namespace wavetile::cli {

TileCache::Picture TileCache::Find(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->picture;
}

void TileCache::Put(const std::string& key, Picture picture) {
    if (!picture) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (const auto it = index_.find(key); it != index_.end()) Drop(it->second);
    if (picture->size() > budget_) return;
    order_.push_front(Entry{key, std::move(picture)});
    index_[key] = order_.begin();
    bytes_ += order_.front().picture->size();
    while (bytes_ > budget_) Drop(std::prev(order_.end()));
}

void TileCache::Drop(std::list<Entry>::iterator it) {
    bytes_ -= it->picture->size();
    index_.erase(it->key);
    order_.erase(it);
}

std::size_t TileCache::bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
}

std::size_t TileCache::entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return index_.size();
}

}  // namespace wavetile::cli
