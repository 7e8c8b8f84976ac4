// The engine's error reporter and its message table.
#include <gtest/gtest.h>

#include <cstring>

#include "store/VLWaveletCompressorException.hpp"
#include "support/RecordingMessages.hpp"

namespace {

using Velmora::Pontix::WaveletCompressorCore::VLWaveletCompressorException;
using wavetile::testing::RecordingMessages;

// The buffer is one byte longer than the capacity passed on. With capacity 0 it is never read as a
// string, since it still holds only 'x' and has no terminator.
std::string MessageOf(VLWaveletCompressorException& e, std::uint32_t capacity) {
    std::vector<char> buf(capacity + 1, 'x');
    EXPECT_TRUE(e.GetErrorMessage(buf.data(), capacity, nullptr));
    return capacity == 0 ? std::string() : std::string(buf.data());
}

TEST(Reporter, MessageTableByErrorCode) {
    // The array index is the error code. Texts are compared exactly, spelling included, and code 3
    // has an empty one.
    const char* expected[] = {"Current version is not available",
                              "Current type archive is not available",
                              "Current type of data is not supported",
                              "",
                              "NonSpecified Exception in Wavelet Compressor",
                              "One of tile size is greather than their user defined max limit"};
    // This object comes from new because the test ends it with Delete(). The other tests keep
    // theirs on the stack and don't call it.
    auto* e = new VLWaveletCompressorException();
    EXPECT_EQ(e->ErrorCode, 0);
    for (int code = 0; code < 6; ++code) {
        e->ErrorCode = code;
        EXPECT_EQ(MessageOf(*e, 127), expected[code]) << code;
    }
    e->ErrorCode = 42;  // outside the table: empty, never out of bounds
    EXPECT_EQ(MessageOf(*e, 127), "");
    e->Delete();
}

TEST(Reporter, TruncatesToCapacityAndTouchesHelpContextOnlyWhenGiven) {
    VLWaveletCompressorException e;
    e.ErrorCode = 4;
    // The capacity counts the terminator, so 10 leaves room for nine characters.
    EXPECT_EQ(MessageOf(e, 10), "NonSpecif");
    char untouched = 'x';
    // With capacity 0 not even a terminator may be written, yet the call still reports success.
    EXPECT_TRUE(e.GetErrorMessage(&untouched, 0, nullptr));
    EXPECT_EQ(untouched, 'x');
    // The 77 shows that the help context is really overwritten with 0 when a pointer is given.
    std::uint32_t help = 77;
    char buf[8];
    EXPECT_TRUE(e.GetErrorMessage(buf, sizeof buf, &help));
    EXPECT_EQ(help, 0u);
}

TEST(Reporter, PrintMessageShowsTheCurrentTextEvenWhenEmpty) {
    // The recorder must exist before the first PrintMessage, as it catches only messages shown
    // during its lifetime.
    RecordingMessages messages;
    VLWaveletCompressorException e;
    e.ErrorCode = 3;
    e.PrintMessage();
    e.ErrorCode = 5;
    e.PrintMessage();
    ASSERT_EQ(messages.messages().size(), 2u);
    EXPECT_EQ(messages.messages()[0], "");
    EXPECT_EQ(messages.messages()[1], "One of tile size is greather than their user defined max limit");
}

TEST(Reporter, ClassRecordNamesTheReporterAndItsBase) {
    VLWaveletCompressorException e;
    const auto* cls = e.GetRuntimeClass();
    EXPECT_STREQ(cls->className, "VLWaveletCompressorException");
    ASSERT_NE(cls->baseClass, nullptr);
    EXPECT_STREQ(cls->baseClass->className, "CUserException");
    // The pointers themselves are compared: the object and the static accessor must give the same
    // record.
    EXPECT_EQ(cls, VLWaveletCompressorException::GetThisClass());
    EXPECT_TRUE(e.IsKindOf(wavetile::platform::UserException::GetThisClass()));
}

}  // namespace
