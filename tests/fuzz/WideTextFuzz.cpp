// libFuzzer target for the wide-text conversions in both directions. Every input is read twice:
// as UTF-16 code units (what a driver hands back) and as UTF-32 wchar_t values (what a caller
// passes in). Any violated property aborts, so the fuzzer reports the input that broke it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Odbc/WideText.h"

namespace {

using Vorna::Base::Database::Odbc::FromUtf16;
using Vorna::Base::Database::Odbc::FromUtf16UpToNul;
using Vorna::Base::Database::Odbc::ToUtf16;

constexpr char32_t kReplacement = 0xFFFD;

bool IsHigh(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLow(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }
bool IsScalar(char32_t point) { return point <= 0x10FFFF && !(point >= 0xD800 && point <= 0xDFFF); }

void Check(bool holds, const char* property) {
  if (!holds) {
    std::fprintf(stderr, "wide text property violated: %s\n", property);
    std::abort();
  }
}

// True when every high surrogate is followed by a low one and every low one follows a high one.
bool WellFormed(const std::u16string& units) {
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (IsHigh(units[i])) {
      if (i + 1 >= units.size() || !IsLow(units[i + 1])) {
        return false;
      }
      ++i;
    } else if (IsLow(units[i])) {
      return false;
    }
  }
  return true;
}

// The expected decoding, written independently of the library: pairs combine, every unit of a
// broken pair becomes one U+FFFD, everything else passes through.
std::u32string ExpectedDecoding(const std::u16string& units) {
  std::u32string points;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char32_t unit = units[i];
    if (IsHigh(unit) && i + 1 < units.size() && IsLow(units[i + 1])) {
      points.push_back(0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (IsHigh(unit) || IsLow(unit)) {
      points.push_back(kReplacement);
    } else {
      points.push_back(unit);
    }
  }
  return points;
}

std::u32string Points(const std::wstring& text) {
  std::u32string points;
  for (const wchar_t wide : text) {
    points.push_back(static_cast<char32_t>(wide));
  }
  return points;
}

void CheckFromUtf16(const std::u16string& units) {
  std::wstring decoded = L"stale content that must go";
  FromUtf16(units.data(), units.size(), decoded);
  const std::u32string points = Points(decoded);
  for (const char32_t point : points) {
    Check(IsScalar(point), "FromUtf16 yields only Unicode scalar values");
  }
  Check(points == ExpectedDecoding(units), "FromUtf16 matches the reference decoding");

  std::wstring upToNul = L"stale";
  FromUtf16UpToNul(units.data(), units.size(), upToNul);
  std::wstring prefix;
  FromUtf16(units.data(), std::min(units.find(u'\0'), units.size()), prefix);
  Check(upToNul == prefix, "FromUtf16UpToNul decodes what comes before the first NUL");

  std::u16string encoded = u"stale";
  ToUtf16(decoded, encoded);
  Check(WellFormed(encoded), "ToUtf16 of a decoding is well-formed UTF-16");
  if (WellFormed(units)) {
    Check(encoded == units, "valid UTF-16 survives FromUtf16 then ToUtf16 unchanged");
  }
}

void CheckToUtf16(const std::wstring& text) {
  std::u16string encoded = u"stale content that must go";
  ToUtf16(text, encoded);
  Check(WellFormed(encoded), "ToUtf16 never yields a lone surrogate");

  std::wstring decoded = L"stale";
  FromUtf16(encoded.data(), encoded.size(), decoded);
  const std::u32string in = Points(text);
  const std::u32string out = Points(decoded);
  Check(in.size() == out.size(), "one code point out for every wchar_t in");
  for (std::size_t i = 0; i < in.size(); ++i) {
    Check(out[i] == (IsScalar(in[i]) ? in[i] : kReplacement),
          "scalar values round-trip, everything else becomes U+FFFD");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Little-endian units and values, assembled byte by byte so that any size and alignment works.
  std::u16string units;
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    units.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  }
  CheckFromUtf16(units);

  std::wstring text;
  for (std::size_t i = 0; i + 3 < size; i += 4) {
    const std::uint32_t value = static_cast<std::uint32_t>(data[i]) |
                                static_cast<std::uint32_t>(data[i + 1]) << 8 |
                                static_cast<std::uint32_t>(data[i + 2]) << 16 |
                                static_cast<std::uint32_t>(data[i + 3]) << 24;
    text.push_back(static_cast<wchar_t>(value));
  }
  CheckToUtf16(text);
  return 0;
}
