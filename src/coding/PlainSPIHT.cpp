#include "coding/PlainSPIHT.hpp"

#include <new>

#include "base/Allocation.hpp"

namespace {

namespace core = Velmora::Pontix::WaveletCompressorCore;

// A raw heap block for one structure whose fields the owner sets; null
// instead of an exception.
template <class T>
T* NewBlock() {
    // A std::bad_alloc from CheckAllocation becomes the same null that a failed nothrow new gives,
    // so callers have one failure to test for.
    try {
        core::CheckAllocation(1, sizeof(T));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    // There are no parentheses after T, so members without an initialiser of their own stay
    // indeterminate. The owner must set them before they are first read.
    return new (std::nothrow) T;
}

}  // namespace

void InitWriteBits(BitStream* bit_stream) { BitStream::InitWriteBits(bit_stream); }
void InitReadBits(BitStream* bit_stream) { BitStream::InitReadBits(bit_stream); }
CodingStatus WriteBit(BitStream* bit_stream, std::int32_t bit) { return BitStream::WriteBit(bit_stream, bit); }
CodingStatus ReadBit(BitStream* bit_stream, std::int32_t& bit) { return BitStream::ReadBit(bit_stream, bit); }
CodingStatus FlushBits(BitStream* bit_stream) { return BitStream::FlushBits(bit_stream); }
BitStream* AllocBitStream() { return NewBlock<BitStream>(); }
// Deleting null does nothing, so the result of a failed AllocBitStream may be passed here too.
void FreeBitStream(BitStream* bit_stream) { delete bit_stream; }

void InitModel(ArithCoder* arith_coder) { ArithCoder::InitModel(arith_coder); }
void UpdateModel(ArithCoder* arith_coder, std::int32_t symbol) { ArithCoder::UpdateModel(arith_coder, symbol); }
void InitEncoder(ArithCoder* arith_coder) { ArithCoder::InitEncoder(arith_coder); }
CodingStatus EncodeSymbol(ArithCoder* arith_coder, BitStream* bit_stream, std::int32_t symbol) {
    return ArithCoder::EncodeSymbol(arith_coder, bit_stream, symbol);
}
CodingStatus BitPlusFolow(ArithCoder* arith_coder, BitStream* bit_stream, std::int32_t bit) {
    return ArithCoder::BitPlusFolow(arith_coder, bit_stream, bit);
}
CodingStatus DoneEncoder(ArithCoder* arith_coder, BitStream* bit_stream) {
    return ArithCoder::DoneEncoder(arith_coder, bit_stream);
}
CodingStatus InitDecoder(ArithCoder* arith_coder, BitStream* bit_stream) {
    return ArithCoder::InitDecoder(arith_coder, bit_stream);
}
CodingStatus DecodeSymbol(ArithCoder* arith_coder, BitStream* bit_stream, std::int32_t& symbol) {
    return ArithCoder::DecodeSymbol(arith_coder, bit_stream, symbol);
}
ArithCoder* AllocArithCoder() { return NewBlock<ArithCoder>(); }
void FreeArithCoder(ArithCoder* arith_coder) { delete arith_coder; }

_Node* AllocNode() { return NodeList::AllocNode(); }
NodeList* AllocNodeList() { return NodeList::AllocNodeList(); }
void FreeNodeList(NodeList* list) { NodeList::FreeNodeList(list); }
void FreeNode(_Node* node) { NodeList::FreeNode(node); }
CodingStatus AppendNode(NodeList* list, std::int16_t row, std::int16_t col) {
    return NodeList::AppendNode(list, row, col);
}
CodingStatus RemoveNode(NodeList* list, _Node* node) { return NodeList::RemoveNode(list, node); }
CodingStatus MoveNode(NodeList* list1, NodeList* list2, _Node* node) { return NodeList::MoveNode(list1, list2, node); }
