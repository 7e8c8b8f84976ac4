// Replays the decoder fuzz corpus and the inputs the fuzzer once found.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "coding/SPIHTDecodeProperties.hpp"

namespace {

// Feeds each file of the corpus directory to the shared decoder check; a missing directory skips
// the test, while an empty one fails it at the count.
TEST(SPIHTFuzzCorpus, EverySeedHoldsTheDecoderProperties) {
    const auto dir = std::filesystem::path(__FILE__).parent_path() / "../../fuzz/corpus/spiht_decode";
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) GTEST_SKIP() << "no corpus at " << dir;
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        // Stream buffer iterators on a binary stream take the bytes raw; formatted reading would
        // drop whitespace bytes.
        const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(wavetile::fuzzing::SPIHTDecodeHoldsProperties(bytes.data(), bytes.size())) << entry.path();
        ++files;
    }
    EXPECT_GT(files, 0);
}

}  // namespace
