#include "Odbc/WideText.h"

#include <algorithm>

namespace Vorna::Base::Database::Odbc {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsHighSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

char32_t ScalarOrReplacement(wchar_t wide) {
  const auto point = static_cast<char32_t>(wide);
  return point > 0x10FFFF || IsHighSurrogate(point) || IsLowSurrogate(point) ? kReplacement : point;
}

}  // namespace

// Both conversions size the output first and write by index, which keeps long texts free of
// per-character capacity checks; the output's capacity is reused whenever the result fits.

void ToUtf16(const std::wstring& text, std::u16string& out) {
  // Most texts lie below the surrogates: one unit per character, a copy the compiler turns
  // into vector instructions. Both loops are branch-free for that reason.
  bool belowSurrogates = true;
  for (const wchar_t wide : text) {
    belowSurrogates &= static_cast<char32_t>(wide) < 0xD800;
  }
  if (belowSurrogates) {
    out.resize(text.size());
    char16_t* units = out.data();
    for (std::size_t i = 0; i < text.size(); ++i) {
      units[i] = static_cast<char16_t>(text[i]);
    }
    return;
  }
  std::size_t units = text.size();
  for (const wchar_t wide : text) {
    units += ScalarOrReplacement(wide) >= 0x10000 ? 1 : 0;
  }
  out.resize(units);
  std::size_t n = 0;
  for (const wchar_t wide : text) {
    char32_t point = ScalarOrReplacement(wide);
    if (point < 0x10000) {
      out[n++] = static_cast<char16_t>(point);
    } else {
      point -= 0x10000;
      out[n++] = static_cast<char16_t>(0xD800 + (point >> 10));
      out[n++] = static_cast<char16_t>(0xDC00 + (point & 0x3FF));
    }
  }
}

namespace {

// Units are decoded in blocks of this many. Each block is first copied as if every unit were
// plain (1 to U+D7FF, most of any text) while a branch-free test looks for any other, both of
// which the compiler turns into vector instructions; a block that holds another is decoded
// again unit by unit, where a NUL can end the text.
constexpr std::size_t kBlockUnits = 32;

// Copies a block of units to `written` and returns whether they were all plain.
bool CopyPlainBlock(const char16_t* units, wchar_t* written) {
  unsigned special = 0;
  for (std::size_t j = 0; j < kBlockUnits; ++j) {
    const char32_t unit = units[j];
    written[j] = static_cast<wchar_t>(unit);
    special |= static_cast<unsigned>(unit - 1U >= 0xD7FFU);
  }
  return special == 0;
}

template <bool kStopAtNul>
void Decode(const char16_t* units, std::size_t count, std::wstring& out) {
  out.resize(count);
  wchar_t* written = &out[0];
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < count) {
    const std::size_t end = std::min(count, i + kBlockUnits);
    // n <= i, so a whole block always fits where it is copied.
    if (end - i == kBlockUnits && CopyPlainBlock(units + i, written + n)) {
      n += kBlockUnits;
      i = end;
      continue;
    }
    for (; i < end; ++i) {
      const char32_t unit = units[i];
      if (unit == 0 && kStopAtNul) {
        out.resize(n);
        return;
      }
      if (IsHighSurrogate(unit) && i + 1 < count && IsLowSurrogate(units[i + 1])) {
        const char32_t low = units[++i];
        written[n++] = static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
      } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
        written[n++] = static_cast<wchar_t>(kReplacement);
      } else {
        written[n++] = static_cast<wchar_t>(unit);
      }
    }
  }
  out.resize(n);
}

}  // namespace

void FromUtf16(const char16_t* units, std::size_t count, std::wstring& out) {
  Decode<false>(units, count, out);
}

void FromUtf16UpToNul(const char16_t* units, std::size_t count, std::wstring& out) {
  Decode<true>(units, count, out);
}

}  // namespace Vorna::Base::Database::Odbc
