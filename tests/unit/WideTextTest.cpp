#include "Odbc/WideText.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace Vorna::Base::Database::Odbc {
namespace {

// Hex dump of code units, so that a failing row shows what differs.
template <typename Units>
std::string Hex(const Units& units) {
  std::string out;
  for (const auto unit : units) {
    char piece[16];
    std::snprintf(piece, sizeof piece, "%s%X", out.empty() ? "" : " ",
                  static_cast<unsigned>(static_cast<char32_t>(unit)));
    out += piece;
  }
  return "[" + out + "]";
}

struct ToUtf16Case {
  const char* name;
  std::wstring input;
  std::u16string expected;
};

class ToUtf16Test : public ::testing::TestWithParam<ToUtf16Case> {};

TEST_P(ToUtf16Test, Converts) {
  std::u16string out;
  ToUtf16(GetParam().input, out);
  EXPECT_EQ(Hex(out), Hex(GetParam().expected));
}

const wchar_t kNegative = static_cast<wchar_t>(-1);

INSTANTIATE_TEST_SUITE_P(
    Cases, ToUtf16Test,
    ::testing::Values(
        ToUtf16Case{"Empty", L"", u""}, ToUtf16Case{"Ascii", L"Az 09~", u"Az 09~"},
        ToUtf16Case{"Bmp", L"\u00E9\u0436\u4E2D\u20AC", u"\u00E9\u0436\u4E2D\u20AC"},
        ToUtf16Case{"LastBeforeSurrogates", L"\uD7FF", u"\uD7FF"},
        ToUtf16Case{"FirstAfterSurrogates", L"\uE000", u"\uE000"},
        ToUtf16Case{"LastOfBmp", std::wstring(1, wchar_t{0xFFFF}), std::u16string(1, 0xFFFF)},
        ToUtf16Case{"FirstSupplementary",
                    std::wstring(1, wchar_t{0x10000}),
                    {char16_t{0xD800}, char16_t{0xDC00}}},
        ToUtf16Case{"Emoji", L"a\U0001F600b", {u'a', 0xD83D, 0xDE00, u'b'}},
        ToUtf16Case{"LastCodePoint",
                    std::wstring(1, wchar_t{0x10FFFF}),
                    {char16_t{0xDBFF}, char16_t{0xDFFF}}},
        ToUtf16Case{"AboveLastCodePoint", std::wstring{L'a', wchar_t{0x110000}, L'b'}, u"a\uFFFDb"},
        ToUtf16Case{"NegativeWideChar", std::wstring{L'a', kNegative, L'b'}, u"a\uFFFDb"},
        ToUtf16Case{"HighSurrogateCodePoint", std::wstring{L'a', wchar_t{0xD800}, L'b'},
                    u"a\uFFFDb"},
        ToUtf16Case{"LowSurrogateCodePoint", std::wstring{L'a', wchar_t{0xDFFF}, L'b'},
                    u"a\uFFFDb"},
        // A pair of surrogate code points in UTF-32 is two invalid characters, not one valid
        // character: passing them through would forge U+1F600.
        ToUtf16Case{"SurrogatePairAsCodePoints", std::wstring{wchar_t{0xD83D}, wchar_t{0xDE00}},
                    u"\uFFFD\uFFFD"},
        ToUtf16Case{"EmbeddedNul", std::wstring(L"a\0b", 3), std::u16string(u"a\0b", 3)}),
    [](const auto& info) { return info.param.name; });

struct FromUtf16Case {
  const char* name;
  std::u16string input;
  std::wstring expected;
};

class FromUtf16Test : public ::testing::TestWithParam<FromUtf16Case> {};

TEST_P(FromUtf16Test, Converts) {
  std::wstring out;
  FromUtf16(GetParam().input.data(), GetParam().input.size(), out);
  EXPECT_EQ(Hex(out), Hex(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FromUtf16Test,
    ::testing::Values(
        FromUtf16Case{"Empty", u"", L""}, FromUtf16Case{"Ascii", u"Az 09~", L"Az 09~"},
        FromUtf16Case{"Bmp", u"\u00E9\u0436\u4E2D\u20AC", L"\u00E9\u0436\u4E2D\u20AC"},
        FromUtf16Case{"LastOfBmp", std::u16string(1, 0xFFFF), std::wstring(1, wchar_t{0xFFFF})},
        FromUtf16Case{"FirstSupplementary",
                      {char16_t{0xD800}, char16_t{0xDC00}},
                      std::wstring(1, wchar_t{0x10000})},
        FromUtf16Case{"Emoji", {u'a', 0xD83D, 0xDE00, u'b'}, L"a\U0001F600b"},
        FromUtf16Case{"LastCodePoint",
                      {char16_t{0xDBFF}, char16_t{0xDFFF}},
                      std::wstring(1, wchar_t{0x10FFFF})},
        FromUtf16Case{"TwoPairsInARow", {0xD83D, 0xDE00, 0xD83D, 0xDE01}, L"\U0001F600\U0001F601"},
        FromUtf16Case{"LoneHigh", {u'a', 0xD83D, u'b'}, L"a\uFFFDb"},
        FromUtf16Case{"LoneLow", {u'a', 0xDE00, u'b'}, L"a\uFFFDb"},
        FromUtf16Case{"HighAtEnd", {u'a', 0xD83D}, L"a\uFFFD"},
        FromUtf16Case{"LowAtStart", {0xDE00, u'a'}, L"\uFFFDa"},
        FromUtf16Case{"ReversedPair", {0xDE00, 0xD83D}, L"\uFFFD\uFFFD"},
        // The second high surrogate still pairs with the low one that follows it.
        FromUtf16Case{"HighBeforePair", {0xD83D, 0xD83D, 0xDE00}, L"\uFFFD\U0001F600"},
        FromUtf16Case{"EmbeddedNul", std::u16string(u"a\0b", 3), std::wstring(L"a\0b", 3)},
        // Long texts go in blocks of 32 units: a pair across two blocks, and plain blocks
        // around a block that is not.
        FromUtf16Case{"PairAcrossBlocks", std::u16string(31, u'a') + u"\U0001F600" + u"bc",
                      std::wstring(31, L'a') + L"\U0001F600bc"},
        FromUtf16Case{
            "PlainBlocksAroundALoneSurrogate",
            std::u16string(40, u'\u4E2D') + std::u16string(1, 0xDC00) + std::u16string(70, u'z'),
            std::wstring(40, L'\u4E2D') + L"\uFFFD" + std::wstring(70, L'z')}),
    [](const auto& info) { return info.param.name; });

// Column reads cut a text at its first NUL while decoding it; what comes before decodes as
// FromUtf16 decodes it, a pair included.
TEST(FromUtf16, UpToNulStopsAtTheFirstNul) {
  struct Case {
    std::u16string input;
    std::wstring expected;
  };
  const Case cases[] = {
      {std::u16string(u"\0a", 2), L""},
      {std::u16string(u"ab\0cd\0", 6), L"ab"},
      {{0xD83D, 0xDE00, 0, u'x'}, L"\U0001F600"},
      {{0xD83D, 0, 0xDE00}, L"\uFFFD"},
      {u"no nul \u4E2D", L"no nul \u4E2D"},
      {std::u16string(100, u'x') + std::u16string(1, 0) + u"y", std::wstring(100, L'x')},
  };
  for (const Case& c : cases) {
    std::wstring out = L"stale";
    FromUtf16UpToNul(c.input.data(), c.input.size(), out);
    EXPECT_EQ(Hex(out), Hex(c.expected));
  }
}

TEST(FromUtf16, ReadsOnlyTheGivenCount) {
  // A pair split by the count is a lone high surrogate: the unit past the count is not read.
  const char16_t units[] = {u'a', 0xD83D, 0xDE00};
  std::wstring out;
  FromUtf16(units, 2, out);
  EXPECT_EQ(Hex(out), Hex(std::wstring(L"a\uFFFD")));
  FromUtf16(units, 0, out);
  EXPECT_EQ(out, L"");
}

TEST(WideText, EveryScalarValueRoundTrips) {
  std::wstring all;
  for (wchar_t point = 0; point <= 0x10FFFF; ++point) {
    if (point < 0xD800 || point > 0xDFFF) {
      all.push_back(point);
    }
  }
  std::u16string utf16;
  ToUtf16(all, utf16);
  // 0x10000 code points below U+10000 less 0x800 surrogates, two units for each of the rest.
  EXPECT_EQ(utf16.size(), (0x10000U - 0x800U) + 2U * 0x100000U);
  std::wstring back;
  FromUtf16(utf16.data(), utf16.size(), back);
  EXPECT_TRUE(back == all) << "sizes " << back.size() << " and " << all.size();
}

// The conversions serve every parameter binding and every wide read, so they must reuse the
// output's storage rather than allocate anew each time.
TEST(WideText, ToUtf16ReplacesContentAndReusesCapacity) {
  std::u16string out(u"previous content that is long");
  out.reserve(64);
  const char16_t* storage = out.data();
  ToUtf16(L"x\U0001F600", out);
  EXPECT_EQ(Hex(out), Hex(std::u16string{u'x', 0xD83D, 0xDE00}));
  EXPECT_EQ(out.data(), storage);
  ToUtf16(std::wstring(64, L'y'), out);  // fills the capacity exactly
  EXPECT_EQ(out, std::u16string(64, u'y'));
  EXPECT_EQ(out.data(), storage);
}

TEST(WideText, FromUtf16ReplacesContentAndReusesCapacity) {
  std::wstring out(L"previous content that is long");
  out.reserve(64);
  const wchar_t* storage = out.data();
  const std::u16string pair{u'x', 0xD83D, 0xDE00};
  FromUtf16(pair.data(), pair.size(), out);
  EXPECT_EQ(out, L"x\U0001F600");
  EXPECT_EQ(out.data(), storage);
  const std::u16string full(64, u'y');
  FromUtf16(full.data(), full.size(), out);
  EXPECT_EQ(out, std::wstring(64, L'y'));
  EXPECT_EQ(out.data(), storage);
}

}  // namespace
}  // namespace Vorna::Base::Database::Odbc
