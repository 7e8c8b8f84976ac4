#pragma once
// A bounded cache of rendered map tiles for `wavetile serve`: encoded
// pictures by key, the least recently used dropped first once the bytes held
// pass the budget. Safe to use from several threads.
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace wavetile::cli {

class TileCache {
public:
    using Picture = std::shared_ptr<const std::string>;

    explicit TileCache(std::size_t budgetBytes) : budget_(budgetBytes) {}

    // The picture stored under `key` (now the most recently used), or null.
    Picture Find(const std::string& key);
    // Stores `picture` under `key`, replacing what was there, and drops the
    // least recently used pictures until the budget holds. A picture larger
    // than the whole budget is not kept.
    void Put(const std::string& key, Picture picture);

    std::size_t bytes() const;
    std::size_t entries() const;

private:
    struct Entry {
        std::string key;
        Picture picture;
    };
    void Drop(std::list<Entry>::iterator it);

    const std::size_t budget_;
    mutable std::mutex mutex_;
    std::list<Entry> order_;  // most recently used first
    std::unordered_map<std::string, std::list<Entry>::iterator> index_;
    std::size_t bytes_ = 0;
};

}  // namespace wavetile::cli
