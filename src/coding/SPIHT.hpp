#pragma once
// Embedded SPIHT coder of wavelet coefficient grids. SPIHTEncodeDWT codes the
// magnitude bit planes, most significant first, into a byte stream whose every
// prefix is a valid coarser coding; SPIHTDecodeDWT rebuilds a grid from any
// such prefix. Every decision goes through one adaptive binary arithmetic
// coder with a single model.
//
// Stream: byte 0 is the bit-plane count n (initial threshold 2^(n-1), 0 when
// every magnitude is below 1), then the arithmetic-coded symbols. A stream cut
// to a budget of B bytes is exactly the first B bytes of the unlimited one.
//
// Grid requirements: levels >= 1, rows and cols positive multiples of
// 2^levels and at most 32768, finite coefficients of magnitude below 2^31.
// Both entry points refuse anything else with BadArgument.
//
// The class holds no data. The tree and list-based pass operations are the
// plain form of the algorithm (set tests rescan the subtree); the entry points
// run the same walk over index arrays with per-node maxima, byte for byte
// identical.
#include <cstdint>

#include "coding/ArithmeticCoder.hpp"
#include "coding/BitStream.hpp"
#include "coding/CodingStatus.hpp"
#include "coding/NodeList.hpp"

namespace Velmora::Pontix::WaveletCompressorCore {

class SPIHT {
public:
    // ---- Coded stream ---------------------------------------------------

    // Codes the rows x cols row-major grid into `buffer`, using at most
    // buffer_size bytes (the budget, count byte included, at least 2).
    // stream_size receives the bytes used; it is buffer_size when the budget
    // ran out (not a failure). BadArgument (stream_size 0, buffer untouched)
    // for a missing pointer, a budget below 2, sizes outside the requirements,
    // or a coefficient that is not finite or has magnitude 2^31 or more.
    // NoMemory when working storage cannot be had.
    static CodingStatus SPIHTEncodeDWT(const double* dwt_data, std::int32_t rows, std::int32_t cols,
                                       std::int32_t levels, std::uint8_t* buffer, std::int32_t buffer_size,
                                       std::int32_t& stream_size);

    // Rebuilds the grid from the first buffer_size bytes of a stream made with
    // the same rows, cols and levels. Running out of data is not a failure.
    // BadArgument (grid untouched) for a missing pointer, buffer_size below 2,
    // sizes outside the requirements or a count byte above 31; NoMemory
    // (grid untouched) when working storage cannot be had at the start.
    static CodingStatus SPIHTDecodeDWT(double* dwt_data, std::int32_t rows, std::int32_t cols, std::int32_t levels,
                                       const std::uint8_t* buffer, std::int32_t buffer_size);

    // ---- Coefficient scaling --------------------------------------------

    // Smallest and largest of in[0..num); NaN never replaces either. With
    // num < 1 both are 0.
    static void MinMax(std::int32_t num, const double* in, double& min, double& max);
    // Maps in[0..num) linearly onto integers in [-range/2, range/2] (rounded,
    // halves away from zero) and returns the min and max needed to undo it.
    // in and out may be the same array. When all inputs are equal the outputs
    // are 0.
    static void ScalingForward(const double* in, double* out, std::int32_t num, std::uint32_t range, double& min,
                               double& max);
    // out[i] = (max - min) / N * in[i] + (min + max) / 2; with N = 0 every
    // output is (min + max) / 2.
    static void ScalingBack(const double* in, double* out, std::int32_t num, double min, double max, std::uint32_t N);

    // ---- Trees (dwt is a table of `rows` pointers to rows of `cols` values) ----

    // Largest power of two not above the largest magnitude, 0 when all are below 1.
    static std::int32_t InitialThreshold(const double* const* dwt, std::int32_t rows, std::int32_t cols);
    // Sets every coefficient to 0.
    static void ResetDWT(double** dwt, std::int32_t rows, std::int32_t cols);
    // Yes when every descendant of the node is below the threshold. BadArgument
    // for a node in the low-pass band or without children.
    static CodingStatus IsZerotree(const double* const* dwt, std::int32_t rows, std::int32_t cols, std::int32_t levels,
                                   std::int32_t threshold, const Node* node);
    // Does the node have children (may it stand for a type-A set)?
    static CodingStatus IsValidNodeA(std::int32_t rows, std::int32_t cols, std::int32_t levels, const Node* node);
    // Does the node have grandchildren (may it stand for a type-B set)?
    static CodingStatus IsValidNodeB(std::int32_t rows, std::int32_t cols, std::int32_t levels, const Node* node);
    // Turns a type-A entry into a type-B entry (and back).
    static void ChangeNodeType(Node* node);
    // The four children (2r, 2c), (2r, 2c+1), (2r+1, 2c), (2r+1, 2c+1) as
    // type-A records with null links. BadArgument for a node without children.
    static CodingStatus GetNodeOffspring(std::int32_t rows, std::int32_t cols, std::int32_t levels, const Node* node,
                                         Node* offspring);
    // node_type 0: the coefficient; 1: all descendants (type A); 2: all
    // descendants but the children (type B). Yes when some magnitude reaches
    // the threshold. BadArgument for another type, a coefficient outside the
    // grid, or a set the node cannot stand for.
    static CodingStatus IsNodeSignificant(const double* const* dwt, std::int32_t rows, std::int32_t cols,
                                          std::int32_t levels, std::int32_t threshold, std::int32_t node_type,
                                          const Node* node);
    // Decoder value of a coefficient that just became significant at T:
    // +-(T + T/2), negative when sign is non-zero. The caller guarantees that
    // the node lies in the grid.
    static void InitCoefficient(double** dwt, std::int32_t threshold, std::int32_t sign, const Node* node);
    // Initial lists: the top-left (rows >> (levels-1)) x (cols >> (levels-1))
    // block in row-major order to LIP, those with children also to LIS.
    // BadArgument for sizes outside the requirements.
    static CodingStatus SPIHTInit(std::int32_t rows, std::int32_t cols, std::int32_t levels, NodeList* LIP,
                                  NodeList* LIS);

    // ---- Passes over linked lists ----------------------------------------

    // Sorting pass at `threshold`: LIP entries, then LIS entries, each
    // entry's successor taken before the entry is handled.
    static CodingStatus SPIHTEncodeSignificancePass(const double* const* dwt, std::int32_t rows, std::int32_t cols,
                                                    std::int32_t levels, std::int32_t threshold, NodeList* LIP,
                                                    NodeList* LSP, NodeList* LIS, BitStream* bit_stream,
                                                    ArithmeticCoder* arith_coder);
    // Refinement bit (|x| truncated) & threshold for every LSP entry; nothing when threshold <= 0.
    static CodingStatus SPIHTEncodeRefinementPass(const double* const* dwt, std::int32_t threshold, NodeList* LSP,
                                                  BitStream* bit_stream, ArithmeticCoder* arith_coder);
    static CodingStatus SPIHTDecodeSignificancePass(double** dwt, std::int32_t rows, std::int32_t cols,
                                                    std::int32_t levels, std::int32_t threshold, NodeList* LIP,
                                                    NodeList* LSP, NodeList* LIS, BitStream* bit_stream,
                                                    ArithmeticCoder* arith_coder);
    static CodingStatus SPIHTDecodeRefinementPass(double** dwt, std::int32_t threshold, NodeList* LSP,
                                                  BitStream* bit_stream, ArithmeticCoder* arith_coder);
};

}  // namespace Velmora::Pontix::WaveletCompressorCore
