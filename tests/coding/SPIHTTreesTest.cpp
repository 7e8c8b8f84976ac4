// Lists, spatial-orientation trees, initial lists and the significance tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <tuple>
#include <utility>
#include <vector>

#include "coding/SPIHT.hpp"

namespace wc = Velmora::Pontix::WaveletCompressorCore;
using wc::Node;
using wc::NodeList;
using wc::SPIHT;

namespace {

using Coords = std::vector<std::pair<int, int>>;

// Walks the list forward from head and checks each back link against the node just visited, then
// tail against the last node, so a comparison of contents also covers the links. For an empty list
// both head and tail must be null. The checks are EXPECTs, so the coordinates are returned even
// when a link is wrong.
Coords Contents(const NodeList* list) {
    Coords out;
    const Node* prev = nullptr;
    for (const Node* n = list->head; n != nullptr; n = n->next) {
        EXPECT_EQ(n->prev, prev);
        prev = n;
        out.emplace_back(n->row, n->col);
    }
    EXPECT_EQ(list->tail, prev);
    return out;
}

std::pair<int, int> RC(const Node& n) { return {n.row, n.col}; }

// The node is in no list, since both links are null. Negative coordinates are allowed and make a
// type-B entry, as in At(-1, -2).
Node At(int r, int c) { return Node{static_cast<std::int16_t>(r), static_cast<std::int16_t>(c), nullptr, nullptr}; }

// A grid with row pointers.
struct Grid {
    // The row pointers point into values, so values gets its full size here and must not be
    // resized afterwards.
    Grid(int rows_, int cols_) : rows(rows_), cols(cols_), values(static_cast<std::size_t>(rows_ * cols_), 0.0) {
        for (int r = 0; r < rows; ++r) table.push_back(values.data() + r * cols);
    }
    double& at(int r, int c) { return values[static_cast<std::size_t>(r * cols + c)]; }
    double** dwt() { return table.data(); }
    int rows, cols;
    std::vector<double> values;
    std::vector<double*> table;
};

TEST(NodeList, AppendRemoveMoveKeepOrderAndLinks) {
    NodeList* a = NodeList::AllocNodeList();
    NodeList* b = NodeList::AllocNodeList();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(NodeList::RemoveNode(a, a->head), wc::BadArgument);  // empty (and null node)
    for (int i = 0; i < 4; ++i) ASSERT_EQ(NodeList::AppendNode(a, static_cast<std::int16_t>(i), 7), wc::Ok);
    EXPECT_EQ(Contents(a), (Coords{{0, 7}, {1, 7}, {2, 7}, {3, 7}}));

    // The list is now rows 0, 2, 3, so the tail removed next is row 3, and rows 0 and 2 remain.
    ASSERT_EQ(NodeList::RemoveNode(a, a->head->next), wc::Ok);  // middle
    ASSERT_EQ(NodeList::RemoveNode(a, a->tail), wc::Ok);        // tail
    EXPECT_EQ(Contents(a), (Coords{{0, 7}, {2, 7}}));
    ASSERT_EQ(NodeList::MoveNode(a, b, a->head), wc::Ok);
    EXPECT_EQ(Contents(a), (Coords{{2, 7}}));
    EXPECT_EQ(Contents(b), (Coords{{0, 7}}));
    // Removing the last node has to clear both ends, or a later append would link to a freed node.
    ASSERT_EQ(NodeList::RemoveNode(a, a->head), wc::Ok);  // the only node
    EXPECT_EQ(a->head, nullptr);
    EXPECT_EQ(a->tail, nullptr);

    EXPECT_EQ(NodeList::AppendNode(nullptr, 1, 1), wc::BadArgument);
    EXPECT_EQ(NodeList::MoveNode(nullptr, b, b->head), wc::BadArgument);
    EXPECT_EQ(NodeList::MoveNode(a, nullptr, b->head), wc::BadArgument);
    EXPECT_EQ(NodeList::MoveNode(a, b, nullptr), wc::BadArgument);
    EXPECT_EQ(NodeList::RemoveNode(nullptr, b->head), wc::BadArgument);
    Node* loose = NodeList::AllocNode();
    ASSERT_NE(loose, nullptr);
    EXPECT_EQ(loose->row, 0);
    EXPECT_EQ(loose->next, nullptr);
    NodeList::FreeNode(loose);
    NodeList::FreeNode(nullptr);
    NodeList::FreeNodeList(a);
    NodeList::FreeNodeList(b);
    NodeList::FreeNodeList(nullptr);
}

TEST(NodeList, TypeChangeAndMoveWithinTheLis) {
    NodeList* lis = NodeList::AllocNodeList();
    ASSERT_EQ(NodeList::AppendNode(lis, 0, 5), wc::Ok);
    ASSERT_EQ(NodeList::AppendNode(lis, 3, 0), wc::Ok);
    ASSERT_EQ(NodeList::AppendNode(lis, 2, 2), wc::Ok);
    Node* first = lis->head;
    // The type is kept in the signs: (0, 5) becomes (0, -5). A zero coordinate cannot carry a
    // sign, so the other one must; (3, 0) below becomes (-3, 0).
    SPIHT::ChangeNodeType(first);
    EXPECT_EQ(first->row, 0);
    EXPECT_EQ(first->col, -5);
    // Source and destination are the same list, so the node has to be unlinked before it is
    // appended. The first entry ends up last and the other two keep their order.
    ASSERT_EQ(NodeList::MoveNode(lis, lis, first), wc::Ok);
    EXPECT_EQ(Contents(lis), (Coords{{3, 0}, {2, 2}, {0, -5}}));

    Node n = At(3, 0);
    SPIHT::ChangeNodeType(&n);
    EXPECT_EQ(RC(n), std::make_pair(-3, 0));
    // A second change restores the first type, because it only negates the coordinates again.
    SPIHT::ChangeNodeType(&n);
    EXPECT_EQ(RC(n), std::make_pair(3, 0));
    NodeList::FreeNodeList(lis);
}

struct InitCase {
    int rows, cols, levels;
    Coords lip, lis;
    // True when the entries of the initial LIS have grandchildren. With 4 x 4 and 2 levels, (1, 1)
    // has children at (2, 2) to (3, 3) but nothing below them, so it is false.
    bool lisHasTypeB;
};

TEST(SPIHTInit, InitialListsAndSetKinds) {
    const Coords coarse = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
    const Coords coarseSets = {{0, 1}, {1, 0}, {1, 1}};
    Coords all;
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) all.emplace_back(r, c);
    }
    const std::vector<InitCase> cases = {
        {4, 4, 2, coarse, coarseSets, false},
        {8, 8, 3, coarse, coarseSets, true},
        {4, 4, 1, all, {}, false},
        {8,
         16,
         3,
         {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 0}, {1, 1}, {1, 2}, {1, 3}},
         {{0, 2}, {0, 3}, {1, 0}, {1, 1}, {1, 2}, {1, 3}},
         true},
    };
    for (const InitCase& c : cases) {
        NodeList* lip = NodeList::AllocNodeList();
        NodeList* lis = NodeList::AllocNodeList();
        ASSERT_EQ(SPIHT::SPIHTInit(c.rows, c.cols, c.levels, lip, lis), wc::Ok);
        EXPECT_EQ(Contents(lip), c.lip) << c.rows << "x" << c.cols << " levels " << c.levels;
        EXPECT_EQ(Contents(lis), c.lis) << c.rows << "x" << c.cols << " levels " << c.levels;
        for (const Node* n = lis->head; n != nullptr; n = n->next) {
            EXPECT_EQ(SPIHT::IsValidNodeA(c.rows, c.cols, c.levels, n), wc::Yes);
            EXPECT_EQ(SPIHT::IsValidNodeB(c.rows, c.cols, c.levels, n), c.lisHasTypeB ? wc::Yes : wc::No);
        }
        NodeList::FreeNodeList(lip);
        NodeList::FreeNodeList(lis);
    }
    NodeList* lip = NodeList::AllocNodeList();
    NodeList* lis = NodeList::AllocNodeList();
    EXPECT_EQ(SPIHT::SPIHTInit(8, 8, 0, lip, lis), wc::BadArgument);
    EXPECT_EQ(SPIHT::SPIHTInit(8, 6, 2, lip, lis), wc::BadArgument);
    EXPECT_EQ(SPIHT::SPIHTInit(8, 8, 3, nullptr, lis), wc::BadArgument);
    NodeList::FreeNodeList(lip);
    NodeList::FreeNodeList(lis);
}

TEST(SPIHTTrees, OffspringAndNodesWithoutChildren) {
    Node kids[4];
    const Node n = At(1, 2);
    ASSERT_EQ(SPIHT::GetNodeOffspring(16, 16, 3, &n, kids), wc::Ok);
    // The children of (r, c) are the 2 x 2 block at (2r, 2c), in row-major order, so (1, 2) gives
    // (2, 4) to (3, 5).
    const Coords expected = {{2, 4}, {2, 5}, {3, 4}, {3, 5}};
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(RC(kids[k]), expected[static_cast<std::size_t>(k)]);
    }
    // A type-B entry names the same node.
    const Node b = At(-1, -2);
    ASSERT_EQ(SPIHT::GetNodeOffspring(16, 16, 3, &b, kids), wc::Ok);
    EXPECT_EQ(kids[0].row, 2);
    EXPECT_EQ(kids[0].col, 4);

    Grid g(8, 8);
    // None of these has offspring in an 8 x 8 grid with 3 levels: (0, 0) is the 1 x 1 low-pass
    // band, (4, 1) would have children in row 8, and (1, 4) in column 8.
    const Node lowPass = At(0, 0), finest = At(4, 1), edge = At(1, 4);
    for (const Node* bad : {&lowPass, &finest, &edge}) {
        EXPECT_EQ(SPIHT::GetNodeOffspring(8, 8, 3, bad, kids), wc::BadArgument);
        EXPECT_EQ(SPIHT::IsZerotree(g.dwt(), 8, 8, 3, 1, bad), wc::BadArgument);
        EXPECT_EQ(SPIHT::IsNodeSignificant(g.dwt(), 8, 8, 3, 1, 1, bad), wc::BadArgument);
    }
    const Node a = At(1, 1);
    // The set kind is 0 for the coefficient itself, 1 for all descendants and 2 for grandchildren
    // and deeper; 3 and -1 are out of range.
    EXPECT_EQ(SPIHT::IsNodeSignificant(g.dwt(), 8, 8, 3, 1, 3, &a), wc::BadArgument);
    EXPECT_EQ(SPIHT::IsNodeSignificant(g.dwt(), 8, 8, 3, 1, -1, &a), wc::BadArgument);
    const Node outside = At(8, 0);
    EXPECT_EQ(SPIHT::IsNodeSignificant(g.dwt(), 8, 8, 3, 1, 0, &outside), wc::BadArgument);
}

TEST(SPIHTTrees, ThresholdEqualityIsSignificantAtEveryDepth) {
    struct Case {
        int r, c;     // where the value sits
        bool inSetA;  // descendant of (1, 1)
        bool inSetB;  // grandchild or deeper of (1, 1)
    };
    const std::vector<Case> cases = {
        {1, 1, false, false}, {2, 2, true, false}, {3, 3, true, false},
        {4, 4, true, true},   {7, 7, true, true},  {2, 4, false, false},
    };
    for (const Case& c : cases) {
        Grid g(8, 8);
        g.at(c.r, c.c) = -16.0;
        const Node n = At(1, 1), b = At(-1, -1), coef = At(c.r, c.c);
        EXPECT_EQ(SPIHT::IsNodeSignificant(g.dwt(), 8, 8, 3, 16, 0, &coef), wc::Yes);
        EXPECT_EQ(SPIHT::IsNodeSignificant(g.dwt(), 8, 8, 3, 17, 0, &coef), wc::No);
        EXPECT_EQ(SPIHT::IsNodeSignificant(g.dwt(), 8, 8, 3, 16, 1, &n), c.inSetA ? wc::Yes : wc::No);
        EXPECT_EQ(SPIHT::IsZerotree(g.dwt(), 8, 8, 3, 16, &n), c.inSetA ? wc::No : wc::Yes);
        EXPECT_EQ(SPIHT::IsNodeSignificant(g.dwt(), 8, 8, 3, 16, 2, &b), c.inSetB ? wc::Yes : wc::No);
        EXPECT_EQ(SPIHT::IsNodeSignificant(g.dwt(), 8, 8, 3, 17, 1, &n), wc::No);
    }
}

TEST(SPIHTTrees, InitialThresholdAndReset) {
    struct Case {
        double largest;
        std::int32_t threshold;
    };
    for (const Case& c : std::vector<Case>{{9.7, 8},
                                           {-9.7, 8},
                                           {1.0, 1},
                                           {0.99, 0},
                                           {0.0, 0},
                                           {32768, 32768},
                                           {32767.5, 16384},
                                           {2147483647.0, 1073741824}}) {
        Grid g(4, 4);
        g.at(3, 2) = c.largest;
        g.at(0, 0) = 0.5;
        EXPECT_EQ(SPIHT::InitialThreshold(g.dwt(), 4, 4), c.threshold) << c.largest;
        SPIHT::ResetDWT(g.dwt(), 4, 4);
        EXPECT_EQ(g.values, std::vector<double>(16, 0.0));
    }
}

TEST(SPIHTTrees, InitCoefficientIsTheMiddleOfTheInterval) {
    Grid g(4, 4);
    const Node n = At(2, 3);
    for (auto [t, sign, v] : std::vector<std::tuple<int, int, double>>{
             {8, 0, 12}, {8, 1, -12}, {1, 0, 1}, {1, 5, -1}, {1 << 30, 0, 1610612736.0}}) {
        SPIHT::InitCoefficient(g.dwt(), t, sign, &n);
        EXPECT_EQ(g.at(2, 3), v);
    }
}

}  // namespace
