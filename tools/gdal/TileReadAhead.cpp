#include "TileReadAhead.hpp"

#include <algorithm>

namespace wavetile::gdal {

TileReadAhead::TileReadAhead(int threads, int row0, int row1, int col0, int col1, std::size_t lookahead, Decode decode)
    : row0_(row0),
      row1_(row1),
      col0_(col0),
      col1_(col1),
      columns_(static_cast<std::size_t>(col1 - col0 + 1)),
      lookahead_(std::max<std::size_t>(1, lookahead)),
      decode_(std::move(decode)),
      slots_(static_cast<std::size_t>(row1 - row0 + 1) * columns_) {
    workers_.reserve(static_cast<std::size_t>(threads));
    for (int t = 0; t < threads; ++t) workers_.emplace_back([this] { Work(); });
}

TileReadAhead::~TileReadAhead() {
    {
        // Without the lock, a worker between its test of stop_ and its wait could miss the
        // wake-up, and the join would hang.
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    workers_.clear();  // joins
}

void TileReadAhead::Work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        while (next_ < slots_.size() && slots_[next_].state != State::Waiting) ++next_;
        if (stop_ || next_ >= slots_.size()) return;
        if (!MayStart()) {
            changed_.wait(lock);
            continue;
        }
        const std::size_t i = next_++;
        slots_[i].state = State::Working;
        lock.unlock();
        Nodes nodes;
        std::exception_ptr failure;
        try {
            // Slot 7 with 3 columns is tile (row0_ + 2, col0_ + 1).
            nodes = decode_(row0_ + static_cast<int>(i / columns_), col0_ + static_cast<int>(i % columns_));
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        Slot& s = slots_[i];
        // Skipped by the reader meanwhile: nobody will take it.
        if (i < furthest_) {
            s.state = State::Gone;
        } else {
            s.state = State::Done;
            s.nodes = std::move(nodes);
            s.failure = failure;
        }
        changed_.notify_all();
    }
}

TileReadAhead::Nodes TileReadAhead::Take(int row, int column) {
    const std::size_t i = static_cast<std::size_t>(row - row0_) * columns_ + static_cast<std::size_t>(column - col0_);
    std::unique_lock<std::mutex> lock(mutex_);
    if (i > furthest_) {
        // Tiles before this one that the reader skipped are not wanted.
        for (std::size_t j = furthest_; j < i; ++j) {
            if (slots_[j].state == State::Done) {
                slots_[j].nodes.reset();
                slots_[j].failure = nullptr;
                slots_[j].state = State::Gone;
            }
        }
        furthest_ = i;
        changed_.notify_all();
    }
    Slot& s = slots_[i];
    changed_.wait(lock, [&] { return s.state != State::Working; });
    if (s.state == State::Done) {
        Nodes nodes = std::move(s.nodes);
        const std::exception_ptr failure = s.failure;
        s.failure = nullptr;
        s.state = State::Gone;
        lock.unlock();
        if (failure) std::rethrow_exception(failure);
        return nodes;
    }
    // Not started yet, or taken before (and asked for again): decode it here.
    if (s.state == State::Waiting) s.state = State::Gone;
    lock.unlock();
    return decode_(row, column);
}

}  // namespace wavetile::gdal
