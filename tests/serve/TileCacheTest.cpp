// The cache of drawn map tiles: it never holds more bytes than its budget,
// drops the least recently used first, and a lookup makes a tile recent.
#include <gtest/gtest.h>

#include <string>

#include "TileCache.hpp"

namespace wavetile::testing {
namespace {

using cli::TileCache;

TileCache::Picture Bytes(std::size_t n, char c = 'x') { return std::make_shared<const std::string>(n, c); }

TEST(TileCache, HoldsTheBudgetDroppingTheLeastRecentlyUsed) {
    TileCache cache(100);
    cache.Put("a", Bytes(40));
    cache.Put("b", Bytes(40));
    ASSERT_NE(cache.Find("a"), nullptr);  // a is now more recent than b
    cache.Put("c", Bytes(40));            // 120 bytes: b goes
    EXPECT_EQ(cache.Find("b"), nullptr);
    EXPECT_NE(cache.Find("a"), nullptr);
    EXPECT_NE(cache.Find("c"), nullptr);
    EXPECT_EQ(cache.bytes(), 80u);
    EXPECT_EQ(cache.entries(), 2u);

    cache.Put("a", Bytes(10, 'y'));  // replaced, not added
    EXPECT_EQ(*cache.Find("a"), std::string(10, 'y'));
    EXPECT_EQ(cache.bytes(), 50u);

    cache.Put("huge", Bytes(101));  // larger than the whole budget: not kept, nothing dropped
    EXPECT_EQ(cache.Find("huge"), nullptr);
    EXPECT_EQ(cache.entries(), 2u);

    for (int i = 0; i < 1000; ++i) {
        cache.Put(std::to_string(i) + "k", Bytes(7));
        ASSERT_LE(cache.bytes(), 100u);
    }
    EXPECT_EQ(cache.entries(), 14u);  // 14 x 7 bytes
    EXPECT_NE(cache.Find("999k"), nullptr);
    EXPECT_EQ(cache.Find("985k"), nullptr);
}

}  // namespace
}  // namespace wavetile::testing
