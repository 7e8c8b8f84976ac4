// Spatial-orientation trees over a dyadic coefficient pyramid and the initial
// SPIHT lists. Set tests here rescan the subtree on every call; the coder's
// own passes use precomputed maxima instead (SPIHTArrayPasses.cpp).
#include <cmath>
#include <cstdlib>

#include "coding/SPIHT.hpp"
#include "coding/SPIHTLimits.hpp"

namespace Velmora::Pontix::WaveletCompressorCore {

namespace {

// x >> n for any n >= 0 (a shift by 31 or more leaves 0).
std::int32_t Shr(std::int32_t x, std::int32_t n) { return n >= 31 ? 0 : x >> (n < 0 ? 0 : n); }

// Shifts `levels` times, so on a 16 x 16 grid with 3 levels the band is rows and columns 0 to 1.
// From 31 levels on the band is empty and no node is inside it.
bool InLowPass(std::int32_t rows, std::int32_t cols, std::int32_t levels, std::int32_t r, std::int32_t c) {
    return r < Shr(rows, levels) && c < Shr(cols, levels);
}

}  // namespace

std::int32_t SPIHT::InitialThreshold(const double* const* dwt, std::int32_t rows, std::int32_t cols) {
    std::int32_t max = 0;
    for (std::int32_t r = 0; r < rows; ++r) {
        for (std::int32_t c = 0; c < cols; ++c) {
            const double a = std::fabs(dwt[r][c]);
            // The limit is tested before the cast because converting a double outside the int32
            // range is undefined. Truncation leaves `max` at 0 while every magnitude is below 1,
            // and a NaN fails the comparison and is skipped.
            if (a > max) max = a < kMagnitudeLimit ? static_cast<std::int32_t>(a) : kMaxMagnitude;
        }
    }
    return max == 0 ? 0 : ThresholdOf(static_cast<std::uint32_t>(max));
}

void SPIHT::ResetDWT(double** dwt, std::int32_t rows, std::int32_t cols) {
    for (std::int32_t r = 0; r < rows; ++r) {
        for (std::int32_t c = 0; c < cols; ++c) dwt[r][c] = 0.0;
    }
}

// Yes when the node has offspring: it lies outside the low-pass band and its doubled coordinates
// still fall inside the grid. The absolute values are needed because ChangeNodeType stores the set
// type in the sign.
CodingStatus SPIHT::IsValidNodeA(std::int32_t rows, std::int32_t cols, std::int32_t levels, const Node* node) {
    const std::int32_t r = std::abs(node->row), c = std::abs(node->col);
    if (InLowPass(rows, cols, levels, r, c)) return No;
    if (r >= (rows >> 1) || c >= (cols >> 1)) return No;
    return Yes;
}

// As IsValidNodeA, but for grandchildren, hence a quarter of each side. A Yes here implies that
// all four offspring pass IsValidNodeA.
CodingStatus SPIHT::IsValidNodeB(std::int32_t rows, std::int32_t cols, std::int32_t levels, const Node* node) {
    const std::int32_t r = std::abs(node->row), c = std::abs(node->col);
    if (InLowPass(rows, cols, levels, r, c)) return No;
    if (r >= (rows >> 2) || c >= (cols >> 2)) return No;
    return Yes;
}

// Calling it twice restores the node. In row 0 only the column carries the mark, and (0, 0) cannot
// be marked at all; SPIHTInit leaves it out of LIS whenever the low-pass band is not empty.
void SPIHT::ChangeNodeType(Node* node) {
    node->row = static_cast<std::int16_t>(-node->row);
    node->col = static_cast<std::int16_t>(-node->col);
}

CodingStatus SPIHT::GetNodeOffspring(std::int32_t rows, std::int32_t cols, std::int32_t levels, const Node* node,
                                     Node* offspring) {
    if (IsValidNodeA(rows, cols, levels, node) != Yes) return BadArgument;
    const std::int32_t r = std::abs(node->row), c = std::abs(node->col);
    // Bit 1 of k picks the row and bit 0 the column: (3, 5) gives (6, 10), (6, 11), (7, 10), (7,
    // 11). Offspring coordinates come out non-negative whatever the sign of the parent.
    for (int k = 0; k < 4; ++k) {
        offspring[k].row = static_cast<std::int16_t>(2 * r + (k >> 1));
        offspring[k].col = static_cast<std::int16_t>(2 * c + (k & 1));
        offspring[k].prev = nullptr;
        offspring[k].next = nullptr;
    }
    return Ok;
}

// Tests descendants only, never the node's own coefficient; a node without offspring gives
// BadArgument rather than Yes.
CodingStatus SPIHT::IsZerotree(const double* const* dwt, std::int32_t rows, std::int32_t cols, std::int32_t levels,
                               std::int32_t threshold, const Node* node) {
    if (IsValidNodeA(rows, cols, levels, node) != Yes) return BadArgument;
    const std::int32_t r = std::abs(node->row), c = std::abs(node->col);
    // Generation k of the descendants is the block [r*2^k, (r+1)*2^k) x [c*2^k, (c+1)*2^k).
    std::int64_t r0 = 2 * r, r1 = 2 * r + 2, c0 = 2 * c, c1 = 2 * c + 2;
    // On a 16 x 16 grid node (1, 2) checks rows 2-3 by columns 4-5, then rows 4-7 by columns 8-11,
    // and stops because columns 16-23 lie outside.
    while (r1 <= rows && c1 <= cols) {
        for (std::int64_t i = r0; i < r1; ++i) {
            for (std::int64_t j = c0; j < c1; ++j) {
                if (std::fabs(dwt[i][j]) >= threshold) return No;
            }
        }
        r0 *= 2, r1 *= 2, c0 *= 2, c1 *= 2;
    }
    return Yes;
}

CodingStatus SPIHT::IsNodeSignificant(const double* const* dwt, std::int32_t rows, std::int32_t cols,
                                      std::int32_t levels, std::int32_t threshold, std::int32_t node_type,
                                      const Node* node) {
    switch (node_type) {
        case 0: {
            const std::int32_t r = std::abs(node->row), c = std::abs(node->col);
            if (r >= rows || c >= cols) return BadArgument;
            return std::fabs(dwt[r][c]) >= threshold ? Yes : No;
        }
        case 1: {
            const CodingStatus s = IsZerotree(dwt, rows, cols, levels, threshold, node);
            // Zerotree and significant are opposites, so Yes and No swap while an error passes
            // through unchanged.
            return s == Yes ? No : s == No ? Yes : s;
        }
        case 2: {
            // This set leaves out the offspring themselves: each child is only the root of a
            // descendant scan, so a large child alone does not make it significant.
            Node children[4];
            if (CodingStatus s = GetNodeOffspring(rows, cols, levels, node, children); s != Ok) return s;
            for (const Node& child : children) {
                const CodingStatus s = IsZerotree(dwt, rows, cols, levels, threshold, &child);
                if (s == No) return Yes;
                if (s != Yes) return s;
            }
            return No;
        }
        default:
            return BadArgument;
    }
}

void SPIHT::InitCoefficient(double** dwt, std::int32_t threshold, std::int32_t sign, const Node* node) {
    // One and a half thresholds is the middle of [threshold, 2 * threshold): 16 gives 24. At
    // threshold 1 the shift yields 0 and the value stays 1.
    const std::int32_t v = threshold + (threshold >> 1);
    dwt[std::abs(node->row)][std::abs(node->col)] = sign == 0 ? v : -v;
}

CodingStatus SPIHT::SPIHTInit(std::int32_t rows, std::int32_t cols, std::int32_t levels, NodeList* LIP, NodeList* LIS) {
    if (!ValidGrid(rows, cols, levels)) return BadArgument;
    const std::int32_t R = rows >> (levels - 1), C = cols >> (levels - 1);
    for (std::int32_t r = 0; r < R; ++r) {
        for (std::int32_t c = 0; c < C; ++c) {
            const auto r16 = static_cast<std::int16_t>(r), c16 = static_cast<std::int16_t>(c);
            if (CodingStatus s = NodeList::AppendNode(LIP, r16, c16); s != Ok) return s;
            const Node probe{r16, c16, nullptr, nullptr};
            if (IsValidNodeA(rows, cols, levels, &probe) == Yes) {
                if (CodingStatus s = NodeList::AppendNode(LIS, r16, c16); s != Ok) return s;
            }
        }
    }
    return Ok;
}

}  // namespace Velmora::Pontix::WaveletCompressorCore
