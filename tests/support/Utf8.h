#ifndef VORNA_TEST_SUPPORT_UTF8_H
#define VORNA_TEST_SUPPORT_UTF8_H

#include <cstdint>
#include <string>

namespace vorna_test {

// `text` (code points) as UTF-8, to compare what a driver stored or was given with what went in.
// Header-only, so that the scripted tests, which link the library's objects rather than the
// shared library the test support links, use the same one.
inline std::string Utf8(const std::wstring& text) {
  std::string out;
  out.reserve(text.size());
  for (const wchar_t wide : text) {
    // NOLINTNEXTLINE(bugprone-signed-char-misuse): wchar_t holds a code point, not a char
    const auto point = static_cast<std::uint32_t>(wide);
    if (point < 0x80) {
      out += static_cast<char>(point);
    } else if (point < 0x800) {
      out += static_cast<char>(0xC0 | (point >> 6));
      out += static_cast<char>(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
      out += static_cast<char>(0xE0 | (point >> 12));
      out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (point & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (point >> 18));
      out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (point & 0x3F));
    }
  }
  return out;
}

}  // namespace vorna_test

#endif  // VORNA_TEST_SUPPORT_UTF8_H
