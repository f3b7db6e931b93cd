/*
 * Exercises a registry store held in memory and its text form. One test writes values, serializes
 * them, parses the text into a second store and compares the two; another deletes a key tree. The
 * last feeds damaged text to copies of a filled store and expects an error with the old content
 * intact.
 */
#include "platform.h"
#include "regstore.h"

#include <gtest/gtest.h>

using platform::regstore::Store;
using platform::regstore::Value;

namespace {

const std::string kHeader = "Windows Registry Editor Version 5.00\n\n";

} // namespace

TEST(RegStore, SerializeParseRoundTrip)
{
    Store store;
    store.setString(L"Software\\Tolva", L"src_channel", L"guanwang");
    // Backslashes, quotes, a line feed and non-ASCII text must all survive a format that is read
    // line by line.
    store.setString(L"Software\\Tolva", L"path", L"C:\\Program Files \"x\"\n加速器");
    store.setDword(L"Software\\Tolva\\Sub", L"NoRepair", 0xDEADBEEF);
    store.setString(L"Software\\Tolva", L"", L"default");

    Store back;
    std::wstring error;
    ASSERT_TRUE(back.parse(store.serialize(), &error)) << platform::toUtf8(error);
    EXPECT_EQ(back.serialize(), store.serialize());
    // The lookup differs in case from the names written, so keys and value names must match
    // regardless of case.
    const Value *v = back.findValue(L"software\\TOLVA", L"PATH");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->text, L"C:\\Program Files \"x\"\n加速器");
    v = back.findValue(L"Software\\Tolva\\Sub", L"NoRepair");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->type, Value::Dword);
    EXPECT_EQ(v->dword, 0xDEADBEEFu);
    EXPECT_NE(store.serialize().find("\"NoRepair\"=dword:deadbeef\n"), std::string::npos);
}

TEST(RegStore, DeleteKeyTakesSubkeysOnly)
{
    Store store;
    store.setString(L"Software\\A", L"v", L"1");
    store.setString(L"Software\\A\\B\\C", L"v", L"2");
    store.setString(L"Software\\AB", L"v", L"3");
    // Lower case and a trailing backslash must still name Software\A.
    EXPECT_TRUE(store.deleteKey(L"software\\a\\"));
    EXPECT_EQ(store.findValue(L"Software\\A", L"v"), nullptr);
    EXPECT_EQ(store.findValue(L"Software\\A\\B\\C", L"v"), nullptr);
    // Software\AB begins with the same characters but is no subkey, so matching on a bare prefix
    // would wrongly delete it.
    ASSERT_NE(store.findValue(L"Software\\AB", L"v"), nullptr);
    EXPECT_FALSE(store.deleteKey(L"Software\\A"));
}

TEST(RegStore, DamagedContentIsRefused)
{
    const std::string good = kHeader + "[HKEY_LOCAL_MACHINE\\Software\\T]\n\"a\"=\"b\"\n\n;END\n";
    Store ok;
    std::wstring error;
    ASSERT_TRUE(ok.parse(good, &error));

    // Both cuts are taken from the good text: the first ends after "a"="b without its closing
    // quote, the second after a complete value line, so only the missing ;END gives it away.
    const struct {
        const char *what;
        std::string content;
    } cases[] = {
        { "empty", "" },
        { "cut inside a line", good.substr(0, good.find("\"b\"") + 2) },
        { "cut at a line end", good.substr(0, good.find("\n\n;END") + 1) },
        { "no header", "garbage\n;END\n" },
        { "binary garbage", std::string("\x01\x02\xff\n", 4) },
        { "value before key", kHeader + "\"a\"=\"b\"\n;END\n" },
        { "other hive", kHeader + "[HKEY_CURRENT_USER\\X]\n;END\n" },
        { "bad dword", kHeader + "[HKEY_LOCAL_MACHINE\\X]\n\"a\"=dword:12\n;END\n" },
        { "unterminated string", kHeader + "[HKEY_LOCAL_MACHINE\\X]\n\"a\"=\"b\n;END\n" },
        { "unknown type", kHeader + "[HKEY_LOCAL_MACHINE\\X]\n\"a\"=hex:00\n;END\n" },
    };
    for (const auto &c : cases) {
        // A fresh copy for each case keeps one failure from affecting the next.
        Store store = ok;
        error.clear();
        EXPECT_FALSE(store.parse(c.content, &error)) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
        // A refused parse leaves what was there.
        EXPECT_NE(store.findValue(L"Software\\T", L"a"), nullptr) << c.what;
    }
}
