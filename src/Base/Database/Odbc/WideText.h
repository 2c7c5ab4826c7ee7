#ifndef VORNA_BASE_DATABASE_ODBC_WIDE_TEXT_H
#define VORNA_BASE_DATABASE_ODBC_WIDE_TEXT_H

#include <cstddef>
#include <string>

namespace Vorna::Base::Database::Odbc {

// wchar_t holds UTF-32 on this platform while the driver speaks UTF-16 (SQLWCHAR). Both
// directions replace what cannot be represented (a code point above U+10FFFF, a surrogate code
// point in UTF-32, a lone surrogate in UTF-16) by U+FFFD, so no input can fail or overrun.

// Replaces the content of `out` with `text` in UTF-16, reusing its capacity.
void ToUtf16(const std::wstring& text, std::u16string& out);

// Replaces the content of `out` with the UTF-16 `units` decoded, reusing its capacity.
void FromUtf16(const char16_t* units, std::size_t count, std::wstring& out);
// The same for the units before the first NUL among `units`, all of them when there is none.
void FromUtf16UpToNul(const char16_t* units, std::size_t count, std::wstring& out);

}  // namespace Vorna::Base::Database::Odbc

#endif  // VORNA_BASE_DATABASE_ODBC_WIDE_TEXT_H
