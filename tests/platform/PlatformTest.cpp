// The host stand-ins: localisation service, message box and class records.
#include <gtest/gtest.h>

#include "platform/LocalizationManager.hpp"
#include "platform/MessageBox.hpp"
#include "platform/UserException.hpp"
#include "support/RecordingMessages.hpp"

namespace {

using Velmora::Pontix::Common::Localization::LocalizationManager;
using Velmora::Pontix::Common::Localization::NarrowUtf8;
using Velmora::Pontix::Common::Localization::WidenUtf8;

// Both the host's translations and the registered tables live in one shared instance, so whatever
// a test adds here must be taken out again before it ends.
TEST(LocalizationManager, ServesRegisteredTablesAndHostTranslationsFirst) {
    auto& lm = LocalizationManager::Instance();
    // The comment line and the line without an equals sign yield no entry, blanks around key and
    // value are trimmed, and only the first equals sign splits, so "symbols = a=b" gives "a=b".
    lm.RegisterResourceTable("Test.Table.resources",
                             "# comment\n\n  greeting =  Hello there \nbroken line\nempty =\nsymbols = a=b\n");
    EXPECT_TRUE(lm.HasResourceTable("Test.Table.resources"));
    EXPECT_EQ(lm.GetResourceString(L"greeting"), L"Hello there");
    EXPECT_EQ(lm.GetResourceString(L"empty"), L"");
    EXPECT_EQ(lm.GetResourceString(L"symbols"), L"a=b");
    // An unknown key reads the same as a key with an empty value; callers cannot tell the two
    // apart.
    EXPECT_EQ(lm.GetResourceString(L"no such key"), L"");

    lm.SetTranslation(L"greeting", L"Grüß Gott");
    EXPECT_EQ(lm.GetResourceString(L"greeting"), L"Grüß Gott");
    lm.ClearTranslations();
    EXPECT_EQ(lm.GetResourceString(L"greeting"), L"Hello there");
    lm.RegisterResourceTable("Test.Table.resources", "");
}

TEST(LocalizationManager, Utf8RoundTrip) {
    for (const std::string s : {"plain", "Grüß Gott", "日本語", "emoji \xF0\x9F\x97\xBA", ""}) {
        EXPECT_EQ(NarrowUtf8(WidenUtf8(s)), s);
    }
    // 0xC3 opens a two-byte sequence, so with nothing after it one replacement character results.
    EXPECT_EQ(WidenUtf8("\xC3"), std::wstring(1, L'\xFFFD'));  // cut sequence
}

TEST(MessageBox, HandlerReceivesMessagesAndIsRestored) {
    std::string outer;
    // The lambda holds a reference to the local string, so the previous handler must be put back
    // before this test returns.
    auto previous = wavetile::platform::SetMessageHandler([&](const std::string& t) { outer = t; });
    {
        wavetile::testing::RecordingMessages inner;
        wavetile::platform::ShowModalMessage("first");
        ASSERT_EQ(inner.messages().size(), 1u);
        EXPECT_EQ(inner.messages()[0], "first");
    }
    wavetile::platform::ShowModalMessage("second");
    EXPECT_EQ(outer, "second");
    wavetile::platform::SetMessageHandler(previous);
}

TEST(ClassRecord, BaseChain) {
    const wavetile::platform::ClassRecord root{"Root", nullptr};
    const wavetile::platform::ClassRecord child{"Child", &root};
    // A class counts as derived from itself.
    EXPECT_TRUE(child.IsDerivedFrom(&root));
    EXPECT_TRUE(child.IsDerivedFrom(&child));
    EXPECT_FALSE(root.IsDerivedFrom(&child));
}

}  // namespace
