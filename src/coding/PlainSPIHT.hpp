#pragma once
// The plain (global) face of the embedded coder, used by the image
// compressor: free functions over the coder, stream and list structures and a
// data-free SPIHT class. Every operation forwards to the one implementation
// in Velmora::Pontix::WaveletCompressorCore, so both faces give the same bytes.
#include <cstdint>

#include "coding/ArithmeticCoder.hpp"
#include "coding/BitStream.hpp"
#include "coding/CodingStatus.hpp"
#include "coding/NodeList.hpp"
#include "coding/SPIHT.hpp"

using CodingStatus = Velmora::Pontix::WaveletCompressorCore::CodingStatus;
using BitStream = Velmora::Pontix::WaveletCompressorCore::BitStream;
using ArithCoder = Velmora::Pontix::WaveletCompressorCore::ArithmeticCoder;
using _Node = Velmora::Pontix::WaveletCompressorCore::Node;
using NodeList = Velmora::Pontix::WaveletCompressorCore::NodeList;

// ---- Bit stream ----
void InitWriteBits(BitStream* bit_stream);
void InitReadBits(BitStream* bit_stream);
CodingStatus WriteBit(BitStream* bit_stream, std::int32_t bit);
CodingStatus ReadBit(BitStream* bit_stream, std::int32_t& bit);
CodingStatus FlushBits(BitStream* bit_stream);
// New stream with its fields not yet set, or null when memory is short.
BitStream* AllocBitStream();
void FreeBitStream(BitStream* bit_stream);

// ---- Arithmetic coder ----
void InitModel(ArithCoder* arith_coder);
// The model is adaptive, so encoder and decoder must apply the same updates in the same order; one
// extra or missing update makes the following symbols decode wrongly.
void UpdateModel(ArithCoder* arith_coder, std::int32_t symbol);
void InitEncoder(ArithCoder* arith_coder);
CodingStatus EncodeSymbol(ArithCoder* arith_coder, BitStream* bit_stream, std::int32_t symbol);
CodingStatus BitPlusFolow(ArithCoder* arith_coder, BitStream* bit_stream, std::int32_t bit);
CodingStatus DoneEncoder(ArithCoder* arith_coder, BitStream* bit_stream);
CodingStatus InitDecoder(ArithCoder* arith_coder, BitStream* bit_stream);
CodingStatus DecodeSymbol(ArithCoder* arith_coder, BitStream* bit_stream, std::int32_t& symbol);
// New coder with its fields not yet set (the owner provides cum_freq), or
// null when memory is short.
ArithCoder* AllocArithCoder();
void FreeArithCoder(ArithCoder* arith_coder);

// ---- Lists ----
_Node* AllocNode();
NodeList* AllocNodeList();
// Pointers to nodes of the list are dead after this call, because the nodes are released along
// with it.
void FreeNodeList(NodeList* list);
void FreeNode(_Node* node);
CodingStatus AppendNode(NodeList* list, std::int16_t row, std::int16_t col);
CodingStatus RemoveNode(NodeList* list, _Node* node);
CodingStatus MoveNode(NodeList* list1, NodeList* list2, _Node* node);

// The SPIHT coder of the image compressor; holds no data. See
// WaveletCompressorCore::SPIHT for the contracts.
class SPIHT {
    using Core = Velmora::Pontix::WaveletCompressorCore::SPIHT;

public:
    CodingStatus SPIHTEncodeDWT(const double* dwt_data, std::int32_t rows, std::int32_t cols, std::int32_t levels,
                                std::uint8_t* buffer, std::int32_t buffer_size, std::int32_t& stream_size) {
        return Core::SPIHTEncodeDWT(dwt_data, rows, cols, levels, buffer, buffer_size, stream_size);
    }
    // The stream carries a bit-plane count but no sizes, so rows, cols and levels must reach the
    // decoder by another way and match the encoder's.
    CodingStatus SPIHTDecodeDWT(double* dwt_data, std::int32_t rows, std::int32_t cols, std::int32_t levels,
                                const std::uint8_t* buffer, std::int32_t buffer_size) {
        return Core::SPIHTDecodeDWT(dwt_data, rows, cols, levels, buffer, buffer_size);
    }

    CodingStatus SPIHTEncodeSignificancePass(const double* const* dwt, std::int32_t rows, std::int32_t cols,
                                             std::int32_t levels, std::int32_t threshold, NodeList* LIP, NodeList* LSP,
                                             NodeList* LIS, BitStream* bit_stream, ArithCoder* arith_coder) {
        return Core::SPIHTEncodeSignificancePass(dwt, rows, cols, levels, threshold, LIP, LSP, LIS, bit_stream,
                                                 arith_coder);
    }
    CodingStatus SPIHTEncodeRefinementPass(const double* const* dwt, std::int32_t threshold, NodeList* LSP,
                                           BitStream* bit_stream, ArithCoder* arith_coder) {
        return Core::SPIHTEncodeRefinementPass(dwt, threshold, LSP, bit_stream, arith_coder);
    }
    CodingStatus SPIHTDecodeSignificancePass(double** dwt, std::int32_t rows, std::int32_t cols, std::int32_t levels,
                                             std::int32_t threshold, NodeList* LIP, NodeList* LSP, NodeList* LIS,
                                             BitStream* bit_stream, ArithCoder* arith_coder) {
        return Core::SPIHTDecodeSignificancePass(dwt, rows, cols, levels, threshold, LIP, LSP, LIS, bit_stream,
                                                 arith_coder);
    }
    CodingStatus SPIHTDecodeRefinementPass(double** dwt, std::int32_t threshold, NodeList* LSP, BitStream* bit_stream,
                                           ArithCoder* arith_coder) {
        return Core::SPIHTDecodeRefinementPass(dwt, threshold, LSP, bit_stream, arith_coder);
    }

    std::int32_t InitialThreshold(const double* const* dwt, std::int32_t rows, std::int32_t cols) {
        return Core::InitialThreshold(dwt, rows, cols);
    }
    void ResetDWT(double** dwt, std::int32_t rows, std::int32_t cols) { Core::ResetDWT(dwt, rows, cols); }
    CodingStatus IsZerotree(const double* const* dwt, std::int32_t rows, std::int32_t cols, std::int32_t levels,
                            std::int32_t threshold, const _Node* node) {
        return Core::IsZerotree(dwt, rows, cols, levels, threshold, node);
    }
    CodingStatus IsValidNodeA(std::int32_t rows, std::int32_t cols, std::int32_t levels, const _Node* node) {
        return Core::IsValidNodeA(rows, cols, levels, node);
    }
    CodingStatus IsValidNodeB(std::int32_t rows, std::int32_t cols, std::int32_t levels, const _Node* node) {
        return Core::IsValidNodeB(rows, cols, levels, node);
    }
    void ChangeNodeType(_Node* node) { Core::ChangeNodeType(node); }
    CodingStatus GetNodeOffspring(std::int32_t rows, std::int32_t cols, std::int32_t levels, const _Node* node,
                                  _Node* offspring) {
        return Core::GetNodeOffspring(rows, cols, levels, node, offspring);
    }
    CodingStatus IsNodeSignificant(const double* const* dwt, std::int32_t rows, std::int32_t cols, std::int32_t levels,
                                   std::int32_t threshold, std::int32_t node_type, const _Node* node) {
        return Core::IsNodeSignificant(dwt, rows, cols, levels, threshold, node_type, node);
    }
    void InitCoefficient(double** dwt, std::int32_t threshold, std::int32_t sign, const _Node* node) {
        Core::InitCoefficient(dwt, threshold, sign, node);
    }
    CodingStatus SPIHTInit(std::int32_t rows, std::int32_t cols, std::int32_t levels, NodeList* LIP, NodeList* LIS) {
        return Core::SPIHTInit(rows, cols, levels, LIP, LIS);
    }
};
