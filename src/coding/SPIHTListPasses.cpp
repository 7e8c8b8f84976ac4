// The four SPIHT passes over linked lists, with set tests that rescan the
// subtree: the plain form of the walk. The coder's entry points run the same
// walk over index arrays (SPIHTArrayPasses.cpp); the two must give the same
// symbols in the same order.
#include "coding/AdaptiveSymbol.hpp"
#include "coding/SPIHT.hpp"

namespace Velmora::Pontix::WaveletCompressorCore {

namespace {

// The set type is held in the coordinates: an entry with a positive row or column is type A, all
// others are type B. The pair (0, 0) would read as B, but it lies in the low-pass band, whose
// nodes have no children.
bool IsTypeA(const Node* n) { return n->row > 0 || n->col > 0; }

// Zero would code as negative, but the sign is only asked for after a coefficient has tested
// significant.
std::int32_t SignOf(const double* const* dwt, const Node* n) { return dwt[n->row][n->col] > 0 ? 0 : 1; }

bool AnyMissing(const NodeList* a, const NodeList* b, const NodeList* c, const BitStream* bs,
                const ArithmeticCoder* ac) {
    return a == nullptr || b == nullptr || c == nullptr || bs == nullptr || ac == nullptr;
}

}  // namespace

// Sorting pass at one threshold: first the single coefficients in LIP, then the sets in LIS. The
// lists carry over from plane to plane, so calls must go through falling thresholds with the same
// three lists.
CodingStatus SPIHT::SPIHTEncodeSignificancePass(const double* const* dwt, std::int32_t rows, std::int32_t cols,
                                                std::int32_t levels, std::int32_t threshold, NodeList* LIP,
                                                NodeList* LSP, NodeList* LIS, BitStream* bit_stream,
                                                ArithmeticCoder* arith_coder) {
    if (AnyMissing(LIP, LSP, LIS, bit_stream, arith_coder)) return BadArgument;
    CodingStatus s;
    // Stores the status in s as well as returning it, so a chain of puts can stop at the first
    // failure and the caller returns s.
    auto put = [&](std::int32_t symbol) { return s = EncodeAdaptive(arith_coder, bit_stream, symbol); };

    for (Node* n = LIP->head; n != nullptr;) {
        // Read before MoveNode relinks n into LSP; afterwards n->next would no longer lead through
        // LIP.
        Node* const next = n->next;
        // The argument before the node selects the test: 0 the coefficient alone, 1 a type A set,
        // 2 a type B set.
        const CodingStatus sig = IsNodeSignificant(dwt, rows, cols, levels, threshold, 0, n);
        if (sig == Yes) {
            // Significance goes before the sign, the order in which the decoder reads them. The
            // node moves only after both are coded.
            if (put(1) != Ok || put(SignOf(dwt, n)) != Ok) return s;
            if ((s = NodeList::MoveNode(LIP, LSP, n)) != Ok) return s;
        } else if (sig == No) {
            // The node stays in LIP and is tested again at the next, halved threshold.
            if (put(0) != Ok) return s;
        } else {
            // Anything but Yes or No is an error from the test and ends the pass.
            return sig;
        }
        n = next;
    }

    for (Node* n = LIS->head; n != nullptr;) {
        Node* next = n->next;
        if (IsTypeA(n)) {
            const CodingStatus sig = IsNodeSignificant(dwt, rows, cols, levels, threshold, 1, n);
            if (sig == Yes) {
                // A significant set is split at once. With threshold 32 and children 40, -3, 5 and
                // -50 the symbols are 1 for the set, then 1 0, 0, 0 and 1 1; 40 and -50 go to LSP,
                // -3 and 5 to LIP.
                if (put(1) != Ok) return s;
                Node children[4];
                if ((s = GetNodeOffspring(rows, cols, levels, n, children)) != Ok) return s;
                for (const Node& child : children) {
                    const CodingStatus childSig = IsNodeSignificant(dwt, rows, cols, levels, threshold, 0, &child);
                    if (childSig == Yes) {
                        if (put(1) != Ok || put(SignOf(dwt, &child)) != Ok) return s;
                        if ((s = NodeList::AppendNode(LSP, child.row, child.col)) != Ok) return s;
                    } else if (childSig == No) {
                        if (put(0) != Ok) return s;
                        // The LIP loop is already over, so this child is not coded a second time
                        // at this threshold.
                        if ((s = NodeList::AppendNode(LIP, child.row, child.col)) != Ok) return s;
                    } else {
                        return childSig;
                    }
                }
                // The children are dealt with, so the entry lives on only for the descendants
                // below them, as type B. Where the tree has none, it is dropped.
                if (IsValidNodeB(rows, cols, levels, n) == Yes) {
                    ChangeNodeType(n);
                    // The walk goes on from the entry saved in next, not from the new place of n.
                    s = NodeList::MoveNode(LIS, LIS, n);
                } else {
                    s = NodeList::RemoveNode(LIS, n);
                }
                if (s != Ok) return s;
            } else if (sig == No) {
                if (put(0) != Ok) return s;
            } else {
                return sig;
            }
        } else {
            // A type B test leaves out the children, which were coded one by one when the entry
            // was split as type A.
            const CodingStatus sig = IsNodeSignificant(dwt, rows, cols, levels, threshold, 2, n);
            if (sig == Yes) {
                if (put(1) != Ok) return s;
                Node children[4];
                if ((s = GetNodeOffspring(rows, cols, levels, n, children)) != Ok) return s;
                for (const Node& child : children) {
                    // The set breaks up into the trees of the four children, each a new type A
                    // entry.
                    if ((s = NodeList::AppendNode(LIS, child.row, child.col)) != Ok) return s;
                }
                // Read again after the appends: if n was the last entry, the earlier next was null
                // and the new entries would be missed in this pass. It must also come before n is
                // removed.
                next = n->next;
                if ((s = NodeList::RemoveNode(LIS, n)) != Ok) return s;
            } else if (sig == No) {
                if (put(0) != Ok) return s;
            } else {
                return sig;
            }
        }
        n = next;
    }
    return Ok;
}

// Sends one further magnitude bit for each coefficient in LSP. A magnitude of 37 found at 32 gets
// the bits 0, 0, 1, 0, 1 for the thresholds 16, 8, 4, 2, 1.
CodingStatus SPIHT::SPIHTEncodeRefinementPass(const double* const* dwt, std::int32_t threshold, NodeList* LSP,
                                              BitStream* bit_stream, ArithmeticCoder* arith_coder) {
    // Half of the last sorting threshold, 1, is 0: no bits are left to send.
    if (threshold <= 0) return Ok;
    if (AnyMissing(LSP, LSP, LSP, bit_stream, arith_coder)) return BadArgument;
    for (const Node* n = LSP->head; n != nullptr; n = n->next) {
        const std::int32_t bit = (IntegerMagnitude(dwt[n->row][n->col]) & threshold) != 0 ? 1 : 0;
        if (CodingStatus s = EncodeAdaptive(arith_coder, bit_stream, bit); s != Ok) return s;
    }
    return Ok;
}

CodingStatus SPIHT::SPIHTDecodeSignificancePass(double** dwt, std::int32_t rows, std::int32_t cols, std::int32_t levels,
                                                std::int32_t threshold, NodeList* LIP, NodeList* LSP, NodeList* LIS,
                                                BitStream* bit_stream, ArithmeticCoder* arith_coder) {
    if (AnyMissing(LIP, LSP, LIS, bit_stream, arith_coder)) return BadArgument;
    CodingStatus s;
    std::int32_t symbol = 0;
    auto get = [&]() { return s = DecodeAdaptive(arith_coder, bit_stream, symbol); };

    for (Node* n = LIP->head; n != nullptr;) {
        Node* const next = n->next;
        if (get() != Ok) return s;
        if (symbol == 1) {
            if (get() != Ok) return s;
            InitCoefficient(dwt, threshold, symbol, n);
            if ((s = NodeList::MoveNode(LIP, LSP, n)) != Ok) return s;
        }
        n = next;
    }

    for (Node* n = LIS->head; n != nullptr;) {
        Node* next = n->next;
        if (get() != Ok) return s;
        if (symbol == 1) {
            Node children[4];
            if ((s = GetNodeOffspring(rows, cols, levels, n, children)) != Ok) return s;
            if (IsTypeA(n)) {
                for (const Node& child : children) {
                    if (get() != Ok) return s;
                    if (symbol == 1) {
                        if (get() != Ok) return s;
                        InitCoefficient(dwt, threshold, symbol, &child);
                        s = NodeList::AppendNode(LSP, child.row, child.col);
                    } else {
                        s = NodeList::AppendNode(LIP, child.row, child.col);
                    }
                    if (s != Ok) return s;
                }
                if (IsValidNodeB(rows, cols, levels, n) == Yes) {
                    ChangeNodeType(n);
                    s = NodeList::MoveNode(LIS, LIS, n);
                } else {
                    s = NodeList::RemoveNode(LIS, n);
                }
            } else {
                for (const Node& child : children) {
                    if ((s = NodeList::AppendNode(LIS, child.row, child.col)) != Ok) return s;
                }
                next = n->next;
                s = NodeList::RemoveNode(LIS, n);
            }
            if (s != Ok) return s;
        }
        n = next;
    }
    return Ok;
}

// Narrows each value in LSP by one bit. A coefficient found at 32 stands at 48; the bit for 16
// then takes it to 40 if 0 or to 56 if 1.
CodingStatus SPIHT::SPIHTDecodeRefinementPass(double** dwt, std::int32_t threshold, NodeList* LSP,
                                              BitStream* bit_stream, ArithmeticCoder* arith_coder) {
    if (threshold <= 0) return Ok;
    if (AnyMissing(LSP, LSP, LSP, bit_stream, arith_coder)) return BadArgument;
    for (const Node* n = LSP->head; n != nullptr; n = n->next) {
        double& x = dwt[n->row][n->col];
        const std::int32_t v = IntegerValue(x);
        std::int32_t bit = 0;
        // x is written only after a successful read, so where the data ends the coefficient keeps
        // its coarser value.
        if (CodingStatus s = DecodeAdaptive(arith_coder, bit_stream, bit); s != Ok) return s;
        x = Refine(v, threshold, bit);
    }
    return Ok;
}

}  // namespace Velmora::Pontix::WaveletCompressorCore
