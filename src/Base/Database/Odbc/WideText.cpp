#include "Odbc/WideText.h"

namespace Vorna::Base::Database::Odbc {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsHighSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

void ToUtf16(const std::wstring& text, std::u16string& out) {
  out.clear();
  for (const wchar_t wide : text) {
    auto point = static_cast<char32_t>(wide);
    if (point > 0x10FFFF || IsHighSurrogate(point) || IsLowSurrogate(point)) {
      point = kReplacement;
    }
    if (point < 0x10000) {
      out.push_back(static_cast<char16_t>(point));
    } else {
      point -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (point >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (point & 0x3FF)));
    }
  }
}

void FromUtf16(const char16_t* units, std::size_t count, std::wstring& out) {
  out.clear();
  for (std::size_t i = 0; i < count; ++i) {
    const char32_t unit = units[i];
    if (IsHighSurrogate(unit) && i + 1 < count && IsLowSurrogate(units[i + 1])) {
      const char32_t low = units[++i];
      out.push_back(static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)));
    } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
      out.push_back(static_cast<wchar_t>(kReplacement));
    } else {
      out.push_back(static_cast<wchar_t>(unit));
    }
  }
}

}  // namespace Vorna::Base::Database::Odbc
