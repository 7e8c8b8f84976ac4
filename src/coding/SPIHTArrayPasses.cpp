#include "coding/SPIHTArrayPasses.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "coding/AdaptiveSymbol.hpp"
#include "coding/SPIHT.hpp"

namespace Velmora::Pontix::WaveletCompressorCore {

namespace {

// LIS entry: bit 31 set for a type-B set, row in bits 16..30, column in bits 0..15.
constexpr std::uint32_t kTypeB = 0x80000000u;
// Pack(3, 5) is 0x00030005. Both values must be non-negative, as a negative column would overwrite
// the row bits; with at most 32768 rows the row fits 15 bits and bit 31 stays free for the set
// type.
constexpr std::uint32_t Pack(std::int32_t r, std::int32_t c) {
    return (static_cast<std::uint32_t>(r) << 16) | static_cast<std::uint32_t>(c);
}
// The mask drops the type bit, so this works for type-A and type-B entries alike.
constexpr std::int32_t RowOf(std::uint32_t e) { return static_cast<std::int32_t>((e >> 16) & 0x7FFF); }
constexpr std::int32_t ColOf(std::uint32_t e) { return static_cast<std::int32_t>(e & 0xFFFF); }

template <class Side>
CodingStatus Initialise(Side& side, const SPIHTGeometry& g) {
    // With 512 x 512 and 5 levels this is a 32 x 32 block, twice the low-pass band in each
    // direction. Encoder and decoder must fill both lists in this same order.
    const std::int32_t R = g.rows >> (g.levels - 1), C = g.cols >> (g.levels - 1);
    for (std::int32_t r = 0; r < R; ++r) {
        for (std::int32_t c = 0; c < C; ++c) {
            if (!side.lip().Push(side.EntryOf(static_cast<std::uint32_t>(r * g.cols + c)))) return NoMemory;
            if (g.HasChildren(r, c) && !side.lis().Push(Pack(r, c))) return NoMemory;
        }
    }
    return Ok;
}

// A coefficient's significance and, when significant, its sign; then the
// entry (see EntryOf) joins the LSP or the LIP.
template <class Side>
CodingStatus CodeCoefficient(Side& side, typename Side::Coder& coder, std::uint32_t entry, std::int32_t threshold,
                             bool fromLip, bool& significant) {
    // An encoder sets sig before Symbol codes it; for the decoder the 0 is a placeholder that
    // Symbol overwrites.
    std::int32_t sig = 0;
    if constexpr (Side::kEncoding) sig = side.Significant(entry, threshold) ? 1 : 0;
    if (CodingStatus s = side.Symbol(coder, sig); s != Ok) return s;
    significant = sig == 1;
    // The sign is coded before AddSignificant because the decoder needs it for the value and the
    // recorder counts the bits spent so far. An insignificant entry that came from the LIP is not
    // pushed, since the caller's loop keeps it and a push would list it twice.
    if (significant) {
        std::int32_t negative = 0;
        if constexpr (Side::kEncoding) negative = side.Negative(entry) ? 1 : 0;
        if (CodingStatus s = side.Symbol(coder, negative); s != Ok) return s;
        if (!side.AddSignificant(coder, entry, negative, threshold)) return NoMemory;
    } else if (!fromLip && !side.lip().Push(entry)) {
        return NoMemory;
    }
    return Ok;
}

// The sorting pass. The list-based pass takes each entry's successor before
// handling the entry; over an array that is: entries appended during the walk
// are reached in this pass, except that a type-A entry that was last and
// turns into a type-B entry ends the walk.
template <class Side>
CodingStatus SortingPass(Side& side, typename Side::Coder& coder, const SPIHTGeometry& g, std::int32_t threshold) {
    GrowArray<std::uint32_t>& lip = side.lip();
    std::size_t kept = 0;
    const std::size_t lipCount = lip.size();
    for (std::size_t i = 0; i < lipCount; ++i) {
        const std::uint32_t entry = lip[i];
        bool significant;
        if (CodingStatus s = CodeCoefficient(side, coder, entry, threshold, true, significant); s != Ok) return s;
        if (!significant) lip[kept++] = entry;
    }
    lip.Truncate(kept);

    GrowArray<std::uint32_t>& lis = side.lis();
    std::size_t i = 0;
    kept = 0;
    while (i < lis.size()) {
        const std::uint32_t e = lis[i];
        const bool last = i + 1 == lis.size();
        const bool typeA = (e & kTypeB) == 0;
        const std::int32_t r = RowOf(e), c = ColOf(e);
        std::int32_t sig = 0;
        if constexpr (Side::kEncoding) sig = (typeA ? side.SetA(r, c, threshold) : side.SetB(r, c, threshold)) ? 1 : 0;
        if (CodingStatus s = side.Symbol(coder, sig); s != Ok) return s;
        ++i;
        if (sig == 0) {
            lis[kept++] = e;
        } else if (typeA) {
            for (int k = 0; k < 4; ++k) {
                const std::int32_t cr = 2 * r + (k >> 1), cc = 2 * c + (k & 1);
                bool significant;
                const std::uint32_t entry = side.EntryOf(static_cast<std::uint32_t>(cr * g.cols + cc));
                if (CodingStatus s = CodeCoefficient(side, coder, entry, threshold, false, significant); s != Ok)
                    return s;
            }
            // With grandchildren the entry goes to the tail as a type-B set.
            if (r < g.quarterRows && c < g.quarterCols) {
                if (!lis.Push(e | kTypeB)) return NoMemory;
                if (last) break;
            }
        } else {
            for (int k = 0; k < 4; ++k) {
                if (!lis.Push(Pack(2 * r + (k >> 1), 2 * c + (k & 1)))) return NoMemory;
            }
        }
    }
    for (; i < lis.size(); ++i) lis[kept++] = lis[i];
    lis.Truncate(kept);
    return Ok;
}

template <class Side>
CodingStatus Passes(Side& side, typename Side::Coder& coder, const SPIHTGeometry& g, std::int32_t threshold) {
    if (CodingStatus s = Initialise(side, g); s != Ok) return s;
    // Refinement takes the next lower bit of the whole LSP, including entries just added, whose
    // top bit the sorting pass has already told. For magnitude 100, sorting at 64 finds it and the
    // refinements give 1, 0, 0, 1, 0, 0. At t = 1 the refinement gets 0 and codes nothing.
    for (std::int32_t t = threshold; t > 0; t >>= 1) {
        if (CodingStatus s = SortingPass(side, coder, g, t); s != Ok) return s;
        if (CodingStatus s = side.Refinement(coder, t >> 1); s != Ok) return s;
    }
    return Ok;
}

// All passes with the coder's state in a local for the whole walk (see
// LocalArithmeticCoder.hpp); the walk is inlined into this one function so
// that the local never leaves registers. The state goes back to the shared
// coder and stream at the end, whatever the outcome.
template <class Side>
[[gnu::flatten]] CodingStatus AllPasses(Side& side, const SPIHTGeometry& g, std::int32_t threshold, BitStream* bs,
                                        ArithmeticCoder* ac) {
    auto coder = Side::Coder::Load(*ac, *bs);
    const CodingStatus status = Passes(side, coder, g, threshold);
    coder.Store(*ac, *bs);
    return status;
}

}  // namespace

// For 512 rows and 5 levels, lowRows is 16, halfRows 256 and quarterRows 128. A row below halfRows
// has its child rows inside the grid, and one below quarterRows its grandchild rows too.
SPIHTGeometry::SPIHTGeometry(std::int32_t rows_, std::int32_t cols_, std::int32_t levels_)
    : rows(rows_),
      cols(cols_),
      levels(levels_),
      lowRows(rows_ >> levels_),
      lowCols(cols_ >> levels_),
      halfRows(rows_ >> 1),
      halfCols(cols_ >> 1),
      quarterRows(rows_ >> 2),
      quarterCols(cols_ >> 2),
      count(static_cast<std::size_t>(rows_) * static_cast<std::size_t>(cols_)) {}

// ---- Encoder ---------------------------------------------------------------

ArraySPIHTEncoder::ArraySPIHTEncoder(const double* data, const SPIHTGeometry& g, bool fastSets,
                                     const double* const* rowTable)
    : data_(data),
      g_(g),
      fastSets_(fastSets),
      rowTable_(rowTable),
      lip_(g.count),
      lsp_(g.count),
      lis_(g.count / 2 + 4),
      maxima_(static_cast<std::size_t>(g.halfRows) * static_cast<std::size_t>(g.halfCols)) {}

CodingStatus ArraySPIHTEncoder::Create() {
    const std::size_t initial =
        static_cast<std::size_t>(g_.rows >> (g_.levels - 1)) * static_cast<std::size_t>(g_.cols >> (g_.levels - 1));
    if (!lip_.Reserve(initial) || !lis_.Reserve(initial) || !lsp_.Reserve(initial)) return NoMemory;
    if (!fastSets_) return Ok;

    const std::size_t hc = static_cast<std::size_t>(g_.halfCols);
    const std::size_t n = static_cast<std::size_t>(g_.halfRows) * hc;
    if (!maxima_.Reserve(n)) return NoMemory;
    maxima_.Truncate(n);
    // Children lie at larger coordinates than their parent, so a backward
    // sweep sees every child's maximum before the parent needs it.
    for (std::int32_t r = g_.halfRows - 1; r >= 0; --r) {
        for (std::int32_t c = g_.halfCols - 1; c >= 0; --c) {
            std::uint32_t best = 0;
            if (g_.HasChildren(r, c)) {
                for (int k = 0; k < 4; ++k) {
                    const std::int32_t cr = 2 * r + (k >> 1), cc = 2 * c + (k & 1);
                    const auto m = static_cast<std::uint32_t>(
                        IntegerMagnitude(data_[static_cast<std::size_t>(cr) * g_.cols + cc]));
                    best = std::max(best, m);
                    if (cr < g_.halfRows && cc < g_.halfCols) best = std::max(best, maxima_[cr * hc + cc]);
                }
            }
            maxima_[r * hc + c] = best;
        }
    }
    return Ok;
}

CodingStatus ArraySPIHTEncoder::Run(std::int32_t threshold, BitStream* bs, ArithmeticCoder* ac) {
    return AllPasses(*this, g_, threshold, bs, ac);
}

// Magnitude and sign travel in the entry, so -100 becomes 100 with kNegative set. Zero gets the
// flag too, without effect, because the sign is coded only once the magnitude reaches a threshold.
std::uint32_t ArraySPIHTEncoder::EntryOf(std::uint32_t index) const {
    const double x = data_[index];
    return static_cast<std::uint32_t>(IntegerMagnitude(x)) | (x > 0 ? 0u : kNegative);
}

bool ArraySPIHTEncoder::SetA(std::int32_t r, std::int32_t c, std::int32_t threshold) const {
    if (!fastSets_) {
        const Node node{static_cast<std::int16_t>(r), static_cast<std::int16_t>(c), nullptr, nullptr};
        return SPIHT::IsNodeSignificant(rowTable_, g_.rows, g_.cols, g_.levels, threshold, 1, &node) == Yes;
    }
    return maxima_[static_cast<std::size_t>(r) * g_.halfCols + c] >= static_cast<std::uint32_t>(threshold);
}

bool ArraySPIHTEncoder::SetB(std::int32_t r, std::int32_t c, std::int32_t threshold) const {
    if (!fastSets_) {
        const Node node{static_cast<std::int16_t>(-r), static_cast<std::int16_t>(-c), nullptr, nullptr};
        return SPIHT::IsNodeSignificant(rowTable_, g_.rows, g_.cols, g_.levels, threshold, 2, &node) == Yes;
    }
    const std::size_t hc = static_cast<std::size_t>(g_.halfCols);
    const std::size_t top = static_cast<std::size_t>(2 * r) * hc + 2 * c, bottom = top + hc;
    // A type-B set is the union of its children's type-A sets, so the four child maxima are
    // enough. For (3, 5) with 256 half columns, top is 6 * 256 + 10 = 1546 and bottom is 1802.
    const std::uint32_t m =
        std::max(std::max(maxima_[top], maxima_[top + 1]), std::max(maxima_[bottom], maxima_[bottom + 1]));
    return m >= static_cast<std::uint32_t>(threshold);
}

// The sign has already been coded and refinement tests magnitude bits only, so the flag is
// dropped.
bool ArraySPIHTEncoder::AddSignificant(const Coder&, std::uint32_t entry, std::int32_t, std::int32_t) {
    return lsp_.Push(entry & ~kNegative);
}

CodingStatus ArraySPIHTEncoder::Refinement(Coder& coder, std::int32_t t) {
    if (t <= 0) return Ok;
    const auto mask = static_cast<std::uint32_t>(t);
    // LSP order is coding order: the decoder assigns the bits it reads to its own LSP entries by
    // position alone.
    for (const std::uint32_t m : lsp_) {
        if (CodingStatus s = Code(coder, (m & mask) != 0 ? 1 : 0); s != Ok) return s;
    }
    return Ok;
}

// ---- Recording encoder -----------------------------------------------------

RecordingSPIHTEncoder::RecordingSPIHTEncoder(const double* data, const SPIHTGeometry& g)
    : ArraySPIHTEncoder(data, g, true, nullptr),
      entries_(g.count),
      planes_(g.count),
      // A coefficient has at most one event per bit plane; counts stay 32-bit.
      events_(std::min<std::size_t>(32 * g.count, std::numeric_limits<std::uint32_t>::max())),
      eventsAtBytes_(std::numeric_limits<std::uint32_t>::max()) {}

RecordingSPIHTEncoder::RecordingSPIHTEncoder(const double* data, const SPIHTGeometry& g, RecorderStorage& storage)
    : RecordingSPIHTEncoder(data, g) {
    // The limits are those the arrays were just built with.
    const auto take = [](auto& mine, auto& kept) {
        // Read before the move, which replaces the whole array; Reuse then puts this grid's limit
        // on the storage taken over.
        const std::size_t limit = mine.limit();
        mine = std::move(kept);
        mine.Reuse(limit);
    };
    take(lip_, storage.lip);
    take(lsp_, storage.lsp);
    take(lis_, storage.lis);
    take(maxima_, storage.maxima);
    take(entries_, storage.entries);
    take(planes_, storage.planes);
    take(events_, storage.events);
    take(eventsAtBytes_, storage.eventsAtBytes);
}

// Afterwards the recorder's own arrays are moved from, so the recorded results are to be read from
// `storage`.
void RecordingSPIHTEncoder::ReturnStorage(RecorderStorage& storage) {
    storage.lip = std::move(lip_);
    storage.lsp = std::move(lsp_);
    storage.lis = std::move(lis_);
    storage.maxima = std::move(maxima_);
    storage.entries = std::move(entries_);
    storage.planes = std::move(planes_);
    storage.events = std::move(events_);
    storage.eventsAtBytes = std::move(eventsAtBytes_);
}

CodingStatus RecordingSPIHTEncoder::Create() {
    if (CodingStatus s = ArraySPIHTEncoder::Create(); s != Ok) return s;
    if (!entries_.Reserve(g_.count) || !planes_.Reserve(g_.count)) return NoMemory;
    entries_.Truncate(g_.count);
    planes_.Truncate(g_.count);
    for (std::size_t i = 0; i < g_.count; ++i) {
        // The qualified call fetches the word with magnitude and sign, whereas this class keeps
        // plain indices in its lists and looks the word up here.
        entries_[i] = ArraySPIHTEncoder::EntryOf(static_cast<std::uint32_t>(i));
        // 0 is also the plane of threshold 1, so planes_ alone does not tell whether a coefficient
        // ever became significant.
        planes_[i] = 0;
    }
    return Ok;
}

// AllPasses takes its side from the type of *this, so this class needs its own Run for the walk to
// use its recording operations.
CodingStatus RecordingSPIHTEncoder::Run(std::int32_t threshold, BitStream* bs, ArithmeticCoder* ac) {
    return AllPasses(*this, g_, threshold, bs, ac);
}

bool RecordingSPIHTEncoder::RecordEvent(const Coder& coder, std::uint32_t index) {
    // Bits the decoder has read once it has this event's symbol: 16 at start
    // plus one per renormalisation, and every renormalisation either emitted
    // a bit or owes one. Decoders of fewer bytes stop before the event.
    const std::uint64_t read = 16 + coder.BitsWritten() + static_cast<std::uint64_t>(coder.PendingBits());
    // With 3 bits written and 1 pending, read is 20 and the event needs 3 bytes.
    const std::uint64_t bytes = (read + 7) / 8;
    const auto done = static_cast<std::uint32_t>(events_.size());
    // Element k ends up as the number of events that k bytes can deliver. If the first event needs
    // 3 bytes, elements 0, 1 and 2 become 0. `done` is taken before the event is pushed, so the
    // event itself is not counted there.
    while (eventsAtBytes_.size() < bytes) {
        if (!eventsAtBytes_.Push(done)) return recorded_ = false;
    }
    if (!events_.Push(index)) return recorded_ = false;
    return true;
}

bool RecordingSPIHTEncoder::AddSignificant(const Coder& coder, std::uint32_t index, std::int32_t,
                                           std::int32_t threshold) {
    // The plane is the exponent of the threshold, 6 for 64.
    planes_[index] = static_cast<std::uint8_t>(std::countr_zero(static_cast<std::uint32_t>(threshold)));
    if (!lsp_.Push(index)) return recorded_ = false;
    return RecordEvent(coder, index);
}

CodingStatus RecordingSPIHTEncoder::Refinement(Coder& coder, std::int32_t t) {
    if (t <= 0) return Ok;
    const auto mask = static_cast<std::uint32_t>(t);
    for (const std::uint32_t index : lsp_) {
        if (CodingStatus s = Code(coder, (entries_[index] & mask) != 0 ? 1 : 0); s != Ok) return s;
        // A 0 bit is an event as well, because the decoder updates the value with either bit.
        if (!RecordEvent(coder, index)) return NoMemory;
    }
    return Ok;
}

// ---- Decoder ---------------------------------------------------------------

ArraySPIHTDecoder::ArraySPIHTDecoder(double* data, const SPIHTGeometry& g)
    : data_(data), g_(g), lip_(g.count), lsp_(g.count), lis_(g.count / 2 + 4) {}

CodingStatus ArraySPIHTDecoder::Create() {
    const std::size_t initial =
        static_cast<std::size_t>(g_.rows >> (g_.levels - 1)) * static_cast<std::size_t>(g_.cols >> (g_.levels - 1));
    if (!lip_.Reserve(initial) || !lis_.Reserve(initial) || !lsp_.Reserve(initial)) return NoMemory;
    return Ok;
}

CodingStatus ArraySPIHTDecoder::Run(std::int32_t threshold, BitStream* bs, ArithmeticCoder* ac) {
    const CodingStatus s = AllPasses(*this, g_, threshold, bs, ac);
    // Runs whatever the status, so a stream that ends early still delivers the values reached so
    // far. Coefficients that never joined the LSP are not written here and keep what the grid
    // held.
    for (const Entry& e : lsp_) data_[e.index] = e.value;
    return s;
}

bool ArraySPIHTDecoder::AddSignificant(const Coder&, std::uint32_t index, std::int32_t negative,
                                       std::int32_t threshold) {
    // Places the value in the middle of [T, 2T): 96 for 64, and 1 for 1. The largest threshold,
    // 2^30, gives 3 * 2^29, which still fits 32 bits.
    const std::int32_t v = threshold + (threshold >> 1);
    return lsp_.Push(Entry{index, negative != 0 ? -v : v});
}

CodingStatus ArraySPIHTDecoder::Refinement(Coder& coder, std::int32_t t) {
    if (t <= 0) return Ok;
    for (Entry& e : lsp_) {
        std::int32_t bit = 0;
        // When a read fails here, earlier entries already have this plane's bit and later ones
        // keep their coarser value.
        if (CodingStatus s = Symbol(coder, bit); s != Ok) return s;
        e.value = RefineSignificant(e.value, t, bit);
    }
    return Ok;
}

}  // namespace Velmora::Pontix::WaveletCompressorCore
