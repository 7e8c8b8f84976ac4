#pragma once
// The ordered lists of the SPIHT coder (LIP, LSP, LIS): hand-made doubly
// linked lists of coordinate nodes. New nodes are always appended at the
// tail, and list order is coding order. An LIS entry carries its set type in
// the signs of its coordinates: (r, c) as they are for a type-A set, (-r, -c)
// for a type-B set.
//
// This is the straightforward form used by the tree and pass operations that
// take lists; the production passes use index arrays with the same order.
#include <cstdint>

#include "coding/CodingStatus.hpp"

namespace Velmora::Pontix::WaveletCompressorCore {

class Node {
public:
    std::int16_t row = 0;
    std::int16_t col = 0;
    Node* prev = nullptr;
    Node* next = nullptr;
};

class NodeList {
public:
    Node* head = nullptr;
    Node* tail = nullptr;

    // New node at (0, 0) without links, or null when memory is short.
    static Node* AllocNode();
    // New empty list, or null when memory is short.
    static NodeList* AllocNodeList();
    // Releases every node of the list, then the list (null is ignored).
    static void FreeNodeList(NodeList* list);
    // Releases one node that belongs to no list (null is ignored).
    static void FreeNode(Node* node);

    // Appends (row, col) at the tail. NoMemory, or BadArgument without a list.
    static CodingStatus AppendNode(NodeList* list, std::int16_t row, std::int16_t col);
    // Unlinks and releases `node`, which must belong to `list`. BadArgument
    // for a missing list or node, or an empty list.
    static CodingStatus RemoveNode(NodeList* list, Node* node);
    // Appends a copy of `node` to list2 and removes it from list1 (which may
    // be list2: the entry then goes to the tail of its own list). The caller's
    // pointer to `node` is invalid afterwards.
    static CodingStatus MoveNode(NodeList* list1, NodeList* list2, Node* node);
};

}  // namespace Velmora::Pontix::WaveletCompressorCore
