#include "lossless/QuantizedGrid.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <utility>

#include "lossless/BinaryRangeCoder.hpp"
#include "lossless/PayloadMethod.hpp"

namespace Velmora::Pontix::WaveletCompressorCore::lossless {

namespace {

constexpr unsigned kPredictors = 5;
constexpr unsigned kContexts = 16;
constexpr unsigned kMaxResidualBits = 28;  // zigzagged residuals of levels below 2^27
// Bit lengths below this are coded in unary (one adaptive bit per step, the
// few decisions short residuals need), longer ones past it by a tree.
constexpr unsigned kUnaryLengths = 12;
constexpr std::uint8_t kHasExceptions = 1;
constexpr std::uint8_t kExact = 2;  // the levels give back the tile the encoder was given
// Method, predictor, flags, base, step and largest level; the exception value follows.
constexpr std::size_t kHeaderBytes = 23;
// Bias correction as in LOCO-I: the running sum of the errors of a context
// moves its correction by one when it passes the count; both halve at 64.
constexpr std::int64_t kBiasReset = 64;
constexpr std::int64_t kMaxCorrection = std::int64_t{1} << 20;

struct Neighbours {
    std::int64_t a = 0;  // west
    std::int64_t b = 0;  // north
    std::int64_t c = 0;  // north-west
    std::int64_t d = 0;  // north-east
};

// Neighbours of node i = (r, col) among the levels known so far; on the
// first row every one is the west neighbour, in the first column the north
// one stands for the west and north-west ones, and past the last column the
// north one for the north-east one.
inline Neighbours NeighboursOf(const std::uint32_t* w, std::size_t i, std::uint32_t r, std::uint32_t col,
                               std::uint32_t cols) {
    Neighbours n;
    if (r == 0) {
        n.a = col == 0 ? 0 : w[i - 1];
        n.b = n.c = n.d = n.a;
        return n;
    }
    n.b = w[i - cols];
    n.a = col == 0 ? n.b : w[i - 1];
    n.c = col == 0 ? n.b : w[i - cols - 1];
    n.d = col + 1 < cols ? w[i - cols + 1] : n.b;
    return n;
}

inline std::int64_t Predict(LevelPredictor p, const Neighbours& n) {
    switch (p) {
        case LevelPredictor::Median: {
            const std::int64_t hi = std::max(n.a, n.b);
            const std::int64_t lo = std::min(n.a, n.b);
            return n.c >= hi ? lo : n.c <= lo ? hi : n.a + n.b - n.c;
        }
        case LevelPredictor::Planar:
            return n.a + n.b - n.c;
        case LevelPredictor::West:
            return n.a;
        case LevelPredictor::North:
            return n.b;
        case LevelPredictor::Average:
            return (n.a + n.b) >> 1;
    }
    return n.a;
}

// Activity of the neighbourhood: the bit length of the sum of its three
// gradients, at most 15.
inline unsigned ContextOf(const Neighbours& n) {
    const auto g = static_cast<std::uint64_t>(std::llabs(n.a - n.c) + std::llabs(n.b - n.c) + std::llabs(n.d - n.b));
    return std::min<unsigned>(kContexts - 1, static_cast<unsigned>(std::bit_width(g)));
}

inline std::uint32_t ZigZag(std::int64_t e) { return static_cast<std::uint32_t>(e >= 0 ? 2 * e : -2 * e - 1); }
inline std::int64_t UnZigZag(std::uint32_t z) {
    return (z & 1u) ? -static_cast<std::int64_t>(z >> 1) - 1 : static_cast<std::int64_t>(z >> 1);
}

// Models of one gradient context: the bit length n of the zigzagged
// residual in unary below 12 (a bit "n > i" for i = 0, 1, ...), from 12 on
// n - 12 by a binary tree of five adaptive bits; the two bits below its leading one
// adaptive by bit length, the rest at probability one half; and the bias
// correction.
struct Context {
    std::array<BitProbability, kUnaryLengths> unary;
    std::array<BitProbability, 32> length;
    std::array<std::array<BitProbability, 3>, kMaxResidualBits + 1> mantissa;
    std::int64_t correction = 0;
    std::int64_t errorSum = 0;
    std::int64_t count = 1;

    Context() {
        unary.fill(kEvenProbability);
        length.fill(kEvenProbability);
        for (auto& m : mantissa) m.fill(kEvenProbability);
    }

    void Learn(std::int64_t error) {
        errorSum += error;
        if (count == kBiasReset) {
            errorSum >>= 1;
            count >>= 1;
        }
        ++count;
        if (errorSum <= -count) {
            errorSum += count;
            if (correction > -kMaxCorrection) --correction;
            if (errorSum <= -count) errorSum = -count + 1;
        } else if (errorSum > 0) {
            errorSum -= count;
            if (correction < kMaxCorrection) ++correction;
            if (errorSum > 0) errorSum = 0;
        }
    }
};

// The state both directions share: per-context models and the models of the
// exception bits, by whether the west and north neighbours are exceptions.
struct Models {
    std::array<Context, kContexts> contexts;
    std::array<BitProbability, 4> exception;
    Models() { exception.fill(kEvenProbability); }
};

inline unsigned ExceptionContext(const std::uint8_t* ex, std::size_t i, std::uint32_t r, std::uint32_t col,
                                 std::uint32_t cols) {
    const unsigned west = col == 0 ? 0u : ex[i - 1];
    const unsigned north = r == 0 ? 0u : ex[i - cols];
    return west + 2u * north;
}

inline std::int64_t Corrected(std::int64_t prediction, std::int64_t correction, std::uint32_t maxLevel) {
    return std::clamp<std::int64_t>(prediction + correction, 0, maxLevel);
}

void EncodeResidual(RangeEncoder& rc, Context& m, std::uint32_t z) {
    const auto k = static_cast<unsigned>(std::bit_width(z));
    unsigned step = 0;
    for (; step < kUnaryLengths; ++step) {
        const unsigned more = k > step ? 1u : 0u;
        rc.Bit(m.unary[step], more);
        if (more == 0) break;
    }
    if (step == kUnaryLengths) {
        const unsigned rest = k - kUnaryLengths;
        unsigned node = 1;
        for (int bit = 4; bit >= 0; --bit) {
            const unsigned b = (rest >> bit) & 1u;
            rc.Bit(m.length[node], b);
            node = 2 * node + b;
        }
    }
    if (k < 2) return;
    const unsigned first = (z >> (k - 2)) & 1u;
    rc.Bit(m.mantissa[k][0], first);
    if (k < 3) return;
    rc.Bit(m.mantissa[k][1 + first], (z >> (k - 3)) & 1u);
    rc.EvenBits(z, static_cast<int>(k) - 3);
}

// False for a bit length no encoder writes.
bool DecodeResidual(RangeDecoder& rc, Context& m, std::uint32_t& z) {
    unsigned k = 0;
    while (k < kUnaryLengths && rc.Bit(m.unary[k]) != 0) ++k;
    if (k == kUnaryLengths) {
        unsigned node = 1;
        for (int bit = 0; bit < 5; ++bit) node = 2 * node + rc.Bit(m.length[node]);
        k += node - 32;
    }
    if (k > kMaxResidualBits) return false;
    if (k < 2) {
        z = k;
        return true;
    }
    const unsigned first = rc.Bit(m.mantissa[k][0]);
    z = (1u << (k - 1)) | (first << (k - 2));
    if (k < 3) return true;
    z |= rc.Bit(m.mantissa[k][1 + first]) << (k - 3);
    z |= rc.EvenBits(static_cast<int>(k) - 3);
    return true;
}

// Bits of the residuals of one predictor, estimated from their bit lengths
// over every row (every fourth one on tiles of more than 64 rows), without
// correction; exception nodes count nothing.
std::uint64_t PredictorCost(const QuantizedTile& t, std::uint32_t rows, std::uint32_t cols, LevelPredictor p,
                            std::uint32_t maxLevel) {
    const unsigned rowStep = rows > 64 ? 4 : 1;
    const bool withExceptions = !t.exceptions.empty();
    std::uint64_t cost = 0;
    for (std::uint32_t r = 0; r < rows; r += rowStep) {
        std::size_t i = std::size_t{r} * cols;
        for (std::uint32_t col = 0; col < cols; ++col, ++i) {
            if (withExceptions && t.exceptions[i] != 0) continue;
            const Neighbours n = NeighboursOf(t.levels.data(), i, r, col, cols);
            const std::int64_t e = std::int64_t{t.levels[i]} - Corrected(Predict(p, n), 0, maxLevel);
            cost += static_cast<unsigned>(std::bit_width(ZigZag(e)));
        }
    }
    return cost;
}

bool ExactlyEqual(float x, float y) { return std::bit_cast<std::uint32_t>(x) == std::bit_cast<std::uint32_t>(y); }

// --- grids -----------------------------------------------------------------------

// Spacings of the decimal grids tried when the values are not whole numbers.
constexpr std::array<double, 7> kDecimalSpacings = {0.5, 0.25, 0.1, 0.05, 0.01, 0.005, 0.001};

struct Grid {
    double base = 0.0;  // a grid point at or below the smallest valid value
    double spacing = 1.0;
};

// Nodes a tile scan visits: all of them, or those whose mask entry is 0.
struct ValidNodes {
    const float* tile;
    const std::uint8_t* skip;  // null: every node is valid
    std::size_t n;
    bool Valid(std::size_t i) const { return skip == nullptr || skip[i] == 0; }
};

struct Extremes {
    double min = 0.0;
    double max = 0.0;
    std::size_t count = 0;
    bool finite = true;
};

Extremes ExtremesOf(const ValidNodes& v) {
    Extremes e;
    e.min = std::numeric_limits<double>::infinity();
    e.max = -e.min;
    for (std::size_t i = 0; i < v.n; ++i) {
        if (!v.Valid(i)) continue;
        const double x = v.tile[i];
        if (!std::isfinite(x)) e.finite = false;
        e.min = std::min(e.min, x);
        e.max = std::max(e.max, x);
        ++e.count;
    }
    return e;
}

// The level of x on a grid of `step` from `base`, or none beyond kMaxLevel.
inline std::optional<std::uint32_t> LevelOf(double x, double base, double step) {
    const double q = std::nearbyint((x - base) / step);
    if (!(q >= 0.0) || q > kMaxLevel) {
        if (q < 0.0 && q > -1.0) return 0u;
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(q);
}

// Every valid value is given back bit for bit by its level on the grid.
bool OnGrid(const ValidNodes& v, const Grid& g) {
    for (std::size_t i = 0; i < v.n; ++i) {
        if (!v.Valid(i)) continue;
        const std::optional<std::uint32_t> q = LevelOf(v.tile[i], g.base, g.spacing);
        if (!q || !ExactlyEqual(QuantizedValue(g.base, g.spacing, *q), v.tile[i])) return false;
    }
    return true;
}

// The coarsest grid among whole numbers (the largest common divisor of the
// differences from the smallest value) and the decimal spacings that gives
// every valid value back exactly; none when the values are on no such grid.
std::optional<Grid> FindGrid(const ValidNodes& v, const Extremes& e) {
    if (e.count == 0 || !e.finite || (e.max - e.min) > kMaxLevel * 1000.0) return std::nullopt;
    bool whole = true;
    std::uint64_t divisor = 0;
    for (std::size_t i = 0; i < v.n && whole; ++i) {
        if (!v.Valid(i)) continue;
        const double x = v.tile[i];
        if (x != std::trunc(x)) {
            whole = false;
            break;
        }
        divisor = std::gcd(divisor, static_cast<std::uint64_t>(x - e.min));
    }
    if (whole) {
        const Grid g{e.min, divisor == 0 ? 1.0 : static_cast<double>(divisor)};
        if ((e.max - e.min) / g.spacing <= kMaxLevel && OnGrid(v, g)) return g;
        return std::nullopt;
    }
    for (const double spacing : kDecimalSpacings) {
        if ((e.max - e.min) / spacing > kMaxLevel - 1.0) break;
        const Grid g{std::floor(e.min / spacing) * spacing, spacing};
        if (OnGrid(v, g)) return g;
    }
    return std::nullopt;
}

// --- measures of a quantization ----------------------------------------------------

struct Measure {
    bool representable = false;  // every level fits
    double meanRelative = 1.0;   // as the pipeline measures it: over valid nodes that are not 0
    double maxAbsolute = 0.0;
    bool exact = false;
};

Measure MeasureStep(const ValidNodes& v, double base, double step) {
    Measure m;
    double sum = 0.0;
    std::uint32_t count = 0;
    bool exact = true;
    for (std::size_t i = 0; i < v.n; ++i) {
        if (!v.Valid(i)) continue;
        const std::optional<std::uint32_t> q = LevelOf(v.tile[i], base, step);
        if (!q) return m;
        const float back = QuantizedValue(base, step, *q);
        const double ref = v.tile[i];
        const double err = std::fabs(static_cast<double>(back) - ref);
        m.maxAbsolute = std::max(m.maxAbsolute, err);
        exact = exact && ExactlyEqual(back, v.tile[i]);
        if (ref == 0.0) continue;
        sum += err / std::fabs(ref);
        ++count;
    }
    m.representable = true;
    m.meanRelative = count == 0 ? 1.0 : sum / count;
    m.exact = exact;
    return m;
}

QuantizedTile LevelsOf(const ValidNodes& v, double base, double step, std::uint32_t rows, std::uint32_t cols,
                       float exceptionValue) {
    QuantizedTile t;
    t.base = base;
    t.step = step;
    t.exceptionValue = exceptionValue;
    t.levels.assign(std::size_t{rows} * cols, 0);
    bool any = false;
    std::uint32_t last = 0;
    for (std::size_t i = 0; i < v.n; ++i) {
        if (v.Valid(i)) {
            last = LevelOf(v.tile[i], base, step).value_or(0);
            t.levels[i] = last;
        } else {
            any = true;
            t.levels[i] = last;  // for the predictor estimate only
        }
    }
    if (any) {
        t.exceptions.resize(v.n);
        for (std::size_t i = 0; i < v.n; ++i) t.exceptions[i] = v.Valid(i) ? 0 : 1;
    }
    return t;
}

// Half a float32 unit in the last place at magnitude x (the rounding of
// QuantizedValue's result), as a double.
double HalfUlpAt(double x) {
    const float f = static_cast<float>(std::fabs(x));
    const float next = std::nextafter(f, std::numeric_limits<float>::infinity());
    return 0.5 * (static_cast<double>(next) - static_cast<double>(f));
}

}  // namespace

std::vector<std::uint8_t> EncodeQuantized(const QuantizedTile& t, std::uint32_t rows, std::uint32_t cols,
                                          LevelPredictor predictor) {
    const std::size_t n = std::size_t{rows} * cols;
    std::uint32_t maxLevel = 0;
    const bool withExceptions = !t.exceptions.empty();
    for (std::size_t i = 0; i < n; ++i) {
        if (!withExceptions || t.exceptions[i] == 0) maxLevel = std::max(maxLevel, t.levels[i]);
    }
    // The fields behind the method byte, little-endian as the host is.
    std::vector<std::uint8_t> out(withExceptions ? kHeaderBytes + 4 : kHeaderBytes);
    out[0] = static_cast<std::uint8_t>(PayloadMethod::Quantized);
    out[1] = static_cast<std::uint8_t>(predictor);
    out[2] = static_cast<std::uint8_t>((withExceptions ? kHasExceptions : 0) | (t.exact ? kExact : 0));
    std::memcpy(&out[3], &t.base, 8);
    std::memcpy(&out[11], &t.step, 8);
    std::memcpy(&out[19], &maxLevel, 4);
    if (withExceptions) std::memcpy(&out[23], &t.exceptionValue, 4);

    auto models = std::make_unique<Models>();
    std::vector<std::uint32_t> w(n);
    RangeEncoder rc(out);
    std::size_t i = 0;
    for (std::uint32_t r = 0; r < rows; ++r) {
        for (std::uint32_t col = 0; col < cols; ++col, ++i) {
            const Neighbours nb = NeighboursOf(w.data(), i, r, col, cols);
            Context& m = models->contexts[ContextOf(nb)];
            const std::int64_t guess = Corrected(Predict(predictor, nb), m.correction, maxLevel);
            if (withExceptions) {
                const unsigned bit = t.exceptions[i] != 0 ? 1u : 0u;
                rc.Bit(models->exception[ExceptionContext(t.exceptions.data(), i, r, col, cols)], bit);
                if (bit != 0) {
                    w[i] = static_cast<std::uint32_t>(guess);
                    continue;
                }
            }
            const std::int64_t e = std::int64_t{t.levels[i]} - guess;
            EncodeResidual(rc, m, ZigZag(e));
            m.Learn(e);
            w[i] = t.levels[i];
        }
    }
    rc.Finish();
    return out;
}

namespace {

// The predictor whose residuals cost least by PredictorCost, and that cost.
std::pair<LevelPredictor, std::uint64_t> CheapestPredictor(const QuantizedTile& t, std::uint32_t rows,
                                                           std::uint32_t cols) {
    std::uint32_t maxLevel = 0;
    for (std::uint32_t q : t.levels) maxLevel = std::max(maxLevel, q);
    LevelPredictor best = LevelPredictor::Median;
    std::uint64_t bestCost = std::numeric_limits<std::uint64_t>::max();
    for (unsigned p = 0; p < kPredictors; ++p) {
        const std::uint64_t cost = PredictorCost(t, rows, cols, static_cast<LevelPredictor>(p), maxLevel);
        if (cost < bestCost) {
            bestCost = cost;
            best = static_cast<LevelPredictor>(p);
        }
    }
    return {best, bestCost};
}

// Estimated bits of a tile of levels: its cheapest predictor's, and a bit
// for each exception node.
std::uint64_t LevelCost(const QuantizedTile& t, std::uint32_t rows, std::uint32_t cols) {
    const auto exceptions = static_cast<std::uint64_t>(std::count(t.exceptions.begin(), t.exceptions.end(), 1));
    return CheapestPredictor(t, rows, cols).second + exceptions;
}

}  // namespace

std::vector<std::uint8_t> EncodeQuantized(const QuantizedTile& t, std::uint32_t rows, std::uint32_t cols) {
    return EncodeQuantized(t, rows, cols, CheapestPredictor(t, rows, cols).first);
}

bool DecodeQuantized(ByteReader& in, float* out, std::uint32_t rows, std::uint32_t cols) {
    const std::uint8_t predictorCode = in.U8();
    const std::uint8_t flags = in.U8();
    const double base = in.F64();
    const double step = in.F64();
    const std::uint32_t maxLevel = in.U32();
    const bool withExceptions = (flags & kHasExceptions) != 0;
    const float exceptionValue = withExceptions ? in.F32() : 0.0f;
    if (!in.ok() || predictorCode >= kPredictors || (flags & ~(kHasExceptions | kExact)) != 0 || !std::isfinite(base) ||
        !std::isfinite(step) || !(step > 0.0) || maxLevel > kMaxLevel) {
        return false;
    }
    const auto predictor = static_cast<LevelPredictor>(predictorCode);
    const std::size_t streamSize = in.remaining();
    RangeDecoder rc(in.Take(streamSize), streamSize);
    const std::size_t n = std::size_t{rows} * cols;
    // Every node codes at least one adaptive bit, and no adaptive bit costs
    // less than -log2(2017 / 2048) > 1/64 bit: a stream too short for the
    // tile is refused before the tile's work memory is taken.
    if (n / 512 > streamSize) return false;
    auto models = std::make_unique<Models>();
    std::vector<std::uint32_t> w(n);
    std::vector<std::uint8_t> exceptions(withExceptions ? n : 0);
    std::size_t i = 0;
    for (std::uint32_t r = 0; r < rows; ++r) {
        // A short stream ends the decoding at the row where it ran out.
        if (rc.PastEnd()) return false;
        for (std::uint32_t col = 0; col < cols; ++col, ++i) {
            const Neighbours nb = NeighboursOf(w.data(), i, r, col, cols);
            Context& m = models->contexts[ContextOf(nb)];
            const std::int64_t guess = Corrected(Predict(predictor, nb), m.correction, maxLevel);
            if (withExceptions) {
                const unsigned bit = rc.Bit(models->exception[ExceptionContext(exceptions.data(), i, r, col, cols)]);
                exceptions[i] = static_cast<std::uint8_t>(bit);
                if (bit != 0) {
                    w[i] = static_cast<std::uint32_t>(guess);
                    out[i] = exceptionValue;
                    continue;
                }
            }
            std::uint32_t z = 0;
            if (!DecodeResidual(rc, m, z)) return false;
            const std::int64_t e = UnZigZag(z);
            const std::int64_t q = guess + e;
            if (q < 0 || q > maxLevel) return false;
            m.Learn(e);
            w[i] = static_cast<std::uint32_t>(q);
            out[i] = QuantizedValue(base, step, w[i]);
        }
    }
    return rc.ReadExactly();
}

namespace {

// The grid of a loss-less tile and its exception nodes, if it has one.
struct TileGrid {
    Grid grid;
    std::optional<std::uint32_t> exception;  // bit pattern of the exception nodes
    std::vector<std::uint8_t> skip;          // 1 at them; empty without
};

// The first candidate on a grid, or (cheapest) the one whose levels cost least.
std::optional<TileGrid> FindTileGrid(const float* tile, std::uint32_t rows, std::uint32_t cols, bool cheapest) {
    const std::size_t n = std::size_t{rows} * cols;
    // Exception candidates: none, or the one pattern of the values that are
    // not finite, or else the bit pattern of the smallest or of the largest
    // value (a no-data value far from the data).
    std::optional<std::uint32_t> nonFinite;
    bool oneNonFinite = true;
    float lowest = std::numeric_limits<float>::infinity();
    float highest = -lowest;
    for (std::size_t i = 0; i < n; ++i) {
        const float x = tile[i];
        if (!std::isfinite(x)) {
            const auto bits = std::bit_cast<std::uint32_t>(x);
            if (nonFinite && *nonFinite != bits) oneNonFinite = false;
            nonFinite = bits;
        } else {
            lowest = std::min(lowest, x);
            highest = std::max(highest, x);
        }
    }
    if (!oneNonFinite) return std::nullopt;
    std::vector<std::optional<std::uint32_t>> candidates;
    if (nonFinite) {
        candidates.push_back(nonFinite);
    } else {
        candidates = {std::nullopt, std::bit_cast<std::uint32_t>(lowest), std::bit_cast<std::uint32_t>(highest)};
    }
    std::optional<TileGrid> best;
    std::uint64_t bestCost = 0;
    for (const std::optional<std::uint32_t>& exception : candidates) {
        TileGrid found;
        found.exception = exception;
        if (exception) {
            found.skip.resize(n);
            for (std::size_t i = 0; i < n; ++i) found.skip[i] = std::bit_cast<std::uint32_t>(tile[i]) == *exception;
        }
        const ValidNodes v{tile, exception ? found.skip.data() : nullptr, n};
        const std::optional<Grid> grid = FindGrid(v, ExtremesOf(v));
        if (!grid) continue;
        found.grid = *grid;
        if (!cheapest) return found;
        const float exceptionValue = exception ? std::bit_cast<float>(*exception) : 0.0f;
        const std::uint64_t cost =
            LevelCost(LevelsOf(v, grid->base, grid->spacing, rows, cols, exceptionValue), rows, cols);
        if (!best || cost < bestCost) {
            bestCost = cost;
            best = std::move(found);
        }
    }
    return best;
}

}  // namespace

bool IsOnGrid(const float* tile, std::uint32_t rows, std::uint32_t cols) {
    return FindTileGrid(tile, rows, cols, false).has_value();
}

std::vector<std::uint8_t> EncodeOnGrid(const float* tile, std::uint32_t rows, std::uint32_t cols) {
    const std::optional<TileGrid> found = FindTileGrid(tile, rows, cols, true);
    if (!found) return {};
    const std::size_t n = std::size_t{rows} * cols;
    const ValidNodes v{tile, found->exception ? found->skip.data() : nullptr, n};
    const float exceptionValue = found->exception ? std::bit_cast<float>(*found->exception) : 0.0f;
    QuantizedTile levels = LevelsOf(v, found->grid.base, found->grid.spacing, rows, cols, exceptionValue);
    levels.exact = true;
    return EncodeQuantized(levels, rows, cols);
}

Quantized QuantizeTile(const float* tile, const std::uint8_t* noData, float noValue, std::uint32_t rows,
                       std::uint32_t cols, const QuantizationRequest& request) {
    const std::size_t n = std::size_t{rows} * cols;
    const ValidNodes v{tile, noData, n};
    const Extremes e = ExtremesOf(v);
    Quantized result;
    if (e.count == 0 || !e.finite) return result;
    const std::optional<Grid> grid = FindGrid(v, e);
    const double base = grid ? grid->base : e.min;
    const bool bounded = request.maxAbsError > 0.0;
    const bool byError = request.meanRelativeError > 0.0;
    const auto meets = [&](const Measure& m) {
        return m.representable && (!bounded || m.maxAbsolute <= request.maxAbsError) &&
               (!byError || m.meanRelative <= request.meanRelativeError);
    };
    // On a grid, steps are odd multiples of its spacing, so that levels stay
    // on it; the spacing itself gives every value back.
    const auto snap = [&](double step) {
        if (!grid) return step;
        const double k = std::floor((step / grid->spacing - 1.0) / 2.0);
        return k <= 0.0 ? grid->spacing : (2.0 * k + 1.0) * grid->spacing;
    };
    // The largest step the bound allows: twice the bound less the float32
    // rounding of the largest magnitude.
    double cap = std::numeric_limits<double>::infinity();
    if (bounded) {
        cap = 2.0 * (request.maxAbsError - 2.0 * HalfUlpAt(std::max(std::fabs(e.min), std::fabs(e.max))));
        if (grid) cap = (2.0 * std::floor(request.maxAbsError / grid->spacing) + 1.0) * grid->spacing;
        if (!(cap > 0.0)) return result;
    }
    double step = cap;
    if (byError) {
        // Uniform errors of a step s average s / 4 in magnitude: the first
        // guess gives the target over the mean of 1 / |v|.
        double inverseSum = 0.0;
        std::uint32_t count = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (!v.Valid(i) || tile[i] == 0.0f) continue;
            inverseSum += 1.0 / std::fabs(static_cast<double>(tile[i]));
            ++count;
        }
        if (count == 0) return result;
        step = std::min(cap, 4.0 * request.meanRelativeError * count / inverseSum);
    }
    // A few refinements: the error grows about in proportion to the step,
    // so each guess scales the last by target / measured, kept inside the
    // bracket of steps that met and missed.
    double met = 0.0;
    double missed = std::numeric_limits<double>::infinity();
    Measure kept;
    constexpr int kRefinements = 6;
    for (int attempt = 0; attempt < kRefinements; ++attempt) {
        const double tried = snap(step);
        if (!(tried > met) || !(tried < missed)) break;
        const Measure m = MeasureStep(v, base, tried);
        if (meets(m)) {
            met = tried;
            kept = m;
            if (!byError || tried >= cap || m.meanRelative >= 0.97 * request.meanRelativeError) break;
        } else {
            missed = tried;
        }
        double next = tried;
        if (!m.representable) {
            next = tried * 2.0;
        } else if (byError) {
            const double ratio = m.meanRelative > 0.0 ? 0.99 * request.meanRelativeError / m.meanRelative : 4.0;
            next = tried * std::clamp(ratio, 0.25, 4.0);
        } else {
            next = tried * 0.75;  // a bound missed through rounding
        }
        next = std::min(next, cap);
        if (!(next > met && next < missed)) next = std::isfinite(missed) && met > 0.0 ? std::sqrt(met * missed) : next;
        if (!(next > met && next < missed) && met == 0.0) next = std::min(next, missed * 0.5);
        step = next;
    }
    if (!(met > 0.0)) return result;
    result.exact = kept.exact;
    for (std::size_t i = 0; i < n && result.exact; ++i) {
        if (!v.Valid(i) && !ExactlyEqual(tile[i], noValue)) result.exact = false;
    }
    QuantizedTile levels = LevelsOf(v, base, met, rows, cols, noValue);
    levels.exact = result.exact;
    result.payload = EncodeQuantized(levels, rows, cols);
    result.meanRelativeError = kept.meanRelative;
    result.maxAbsError = kept.maxAbsolute;
    return result;
}

}  // namespace Velmora::Pontix::WaveletCompressorCore::lossless
