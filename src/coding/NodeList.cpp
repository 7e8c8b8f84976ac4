/*
 * Keeps row/column pairs in doubly linked lists whose nodes are allocated one by one and owned by
 * their list. Appending links a new node behind the tail, and removal unlinks and deletes one. A
 * move combines the two, so it allocates as well. Failures come back as null or a status, with
 * head and tail updated together.
 */
#include "coding/NodeList.hpp"

#include <new>

#include "base/Allocation.hpp"

namespace Velmora::Pontix::WaveletCompressorCore {

namespace {

// One object through the project's allocation helper, so that limits and
// failure injection apply; null instead of an exception.
template <class T>
T* NewObject() {
    try {
        // Throws std::bad_alloc on refusal, which becomes null here just as a failed nothrow new
        // does.
        CheckAllocation(1, sizeof(T));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return new (std::nothrow) T();
}

}  // namespace

Node* NodeList::AllocNode() { return NewObject<Node>(); }

NodeList* NodeList::AllocNodeList() { return NewObject<NodeList>(); }

void NodeList::FreeNode(Node* node) { delete node; }

void NodeList::FreeNodeList(NodeList* list) {
    if (list == nullptr) return;
    for (Node* n = list->head; n != nullptr;) {
        // Read before the delete, since the link lies inside the node.
        Node* next = n->next;
        delete n;
        n = next;
    }
    delete list;
}

CodingStatus NodeList::AppendNode(NodeList* list, std::int16_t row, std::int16_t col) {
    // Allocating comes before the list check, so a failed allocation gives NoMemory even for a
    // null list.
    Node* node = AllocNode();
    if (node == nullptr) return NoMemory;
    if (list == nullptr) {
        FreeNode(node);
        return BadArgument;
    }
    node->row = row;
    node->col = col;
    node->next = nullptr;
    node->prev = list->tail;
    if (list->tail != nullptr) {
        list->tail->next = node;
    } else {
        list->head = node;
    }
    list->tail = node;
    return Ok;
}

// The node must belong to this list, which is not checked. Removing the sole node takes both else
// branches and leaves head and tail null.
CodingStatus NodeList::RemoveNode(NodeList* list, Node* node) {
    if (list == nullptr || node == nullptr) return BadArgument;
    if (list->head == nullptr || list->tail == nullptr) return BadArgument;
    if (node->prev != nullptr) {
        node->prev->next = node->next;
    } else {
        list->head = node->next;
    }
    if (node->next != nullptr) {
        node->next->prev = node->prev;
    } else {
        list->tail = node->prev;
    }
    FreeNode(node);
    return Ok;
}

CodingStatus NodeList::MoveNode(NodeList* list1, NodeList* list2, Node* node) {
    if (list1 == nullptr || list2 == nullptr || node == nullptr) return BadArgument;
    // Copying first means a failed allocation leaves list1 untouched. On success the caller's
    // pointer is dangling, so a walk must fetch node->next beforehand.
    if (CodingStatus s = AppendNode(list2, node->row, node->col); s != Ok) return s;
    return RemoveNode(list1, node);
}

}  // namespace Velmora::Pontix::WaveletCompressorCore
