#pragma once
// The tiles of one large read decoded on several threads ahead of the block
// reads that take them. GDAL reads the blocks of a request in row-major
// order; the workers follow that order and stay at most `lookahead` tiles
// ahead of the furthest tile taken, so that memory stays bounded whatever
// the size of the request. A tile nobody decoded yet is decoded by the
// thread that asks for it; the result is the same bytes either way.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace wavetile::gdal {

class TileReadAhead {
public:
    using Nodes = std::shared_ptr<const std::vector<std::uint8_t>>;
    // Decodes tile (row, column); called from several threads at once.
    using Decode = std::function<Nodes(int row, int column)>;

    // The tiles of rows row0 .. row1 and columns col0 .. col1 (inclusive).
    TileReadAhead(int threads, int row0, int row1, int col0, int col1, std::size_t lookahead, Decode decode);
    ~TileReadAhead();  // stops the workers and waits for them
    TileReadAhead(const TileReadAhead&) = delete;
    TileReadAhead& operator=(const TileReadAhead&) = delete;

    bool Covers(int row, int column) const {
        return row >= row0_ && row <= row1_ && column >= col0_ && column <= col1_;
    }
    // The decoded tile (row, column), which Covers: decoded ahead, or now
    // on the calling thread. Rethrows the failure of its decoding.
    Nodes Take(int row, int column);

private:
    enum class State { Waiting, Working, Done, Gone };
    struct Slot {
        State state = State::Waiting;
        Nodes nodes;
        std::exception_ptr failure;
    };
    void Work();
    bool MayStart() const { return next_ < furthest_ + lookahead_; }

    const int row0_, row1_, col0_, col1_;
    const std::size_t columns_, lookahead_;
    const Decode decode_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Slot> slots_;
    std::size_t next_ = 0;      // the first slot a worker may still claim
    std::size_t furthest_ = 0;  // the furthest slot taken
    bool stop_ = false;
    std::vector<std::jthread> workers_;
};

}  // namespace wavetile::gdal
