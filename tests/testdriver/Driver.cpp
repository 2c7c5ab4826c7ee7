// The ODBC entry points of the scripted test driver. Each one logs its arguments through Call and
// does the least a conforming driver must; the script (State.h) can override any answer. No entry
// point calls another one: inside the test process the names would bind to the driver manager.
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "State.h"

using vtd::Binding;
using vtd::Call;
using vtd::Handle;
using vtd::Hex;
using vtd::Num;
using vtd::Pointer;
using vtd::Post;
using vtd::State;
using vtd::Text;

namespace {

// Counts '?' bytes without parsing SQL, so one inside a quoted literal counts as well. Execute
// demands a binding for every marker counted here, and SQLNumParams reports the same number.
std::size_t CountMarkers(const std::string& text) {
  std::size_t markers = 0;
  for (const char c : text) {
    markers += c == '?' ? 1 : 0;
  }
  return markers;
}

// Decodes the scripted UTF-8 by hand and encodes it as UTF-16 for SQL_C_WCHAR reads. Malformed
// input is not reported; scripts are expected to hold valid UTF-8.
std::u16string Utf16(const std::string& utf8) {
  std::u16string out;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    // The lead byte tells how many continuation bytes follow: below 0x80 none, below 0xe0 one,
    // below 0xf0 two, otherwise three.
    const int extra = lead < 0x80 ? 0 : lead < 0xe0 ? 1 : lead < 0xf0 ? 2 : 3;
    // Strips the length bits of the lead byte: the mask is 0x1f for one extra byte, 0x0f for two
    // and 0x07 for three.
    char32_t point = extra == 0 ? lead : lead & (0x3f >> extra);
    // The second condition keeps a sequence cut off at the end of the text from reading past it.
    for (int k = 1; k <= extra && i + k < utf8.size(); ++k) {
      point = (point << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3f);
    }
    i += static_cast<std::size_t>(extra) + 1;
    // Points above the basic plane need a surrogate pair. U+1F600 leaves 0xf600 after the
    // subtraction; its upper bits 0x3d give 0xd83d and its lower ten bits 0x200 give 0xde00.
    if (point >= 0x10000) {
      point -= 0x10000;
      out.push_back(static_cast<char16_t>(0xd800 + (point >> 10)));
      out.push_back(static_cast<char16_t>(0xdc00 + (point & 0x3ff)));
    } else {
      out.push_back(static_cast<char16_t>(point));
    }
  }
  return out;
}

// The size of one element of a column-wise parameter array: the C type's for fixed-size types
// (their buffer length is ignored), the buffer length for texts.
std::size_t ElementSize(const Binding& binding) {
  // ElementOf multiplies this by the row number: row 2 of an SQL_C_SBIGINT array starts at byte
  // 16. A C type not listed here steps by its buffer length, so the binding must carry a correct
  // one.
  switch (binding.cType) {
    case SQL_C_SLONG:
    case SQL_C_FLOAT:
      return 4;
    case SQL_C_SBIGINT:
    case SQL_C_DOUBLE:
      return 8;
    case SQL_C_BIT:
      return 1;
    default:
      return static_cast<std::size_t>(binding.bufferLength);
  }
}

// Element `row` of a binding, as a binding of its own.
Binding ElementOf(const Binding& binding, SQLULEN row) {
  // Works on a copy, so the statement's own binding keeps pointing at row 0 for the next row and
  // the next execution.
  Binding element = binding;
  // The value moves by bytes, the indicator further down by whole SQLLEN elements. Null pointers
  // stay null, which SentBytes and ParamLine then treat as absent.
  if (element.value) {
    element.value = static_cast<char*>(element.value) + row * ElementSize(binding);
  }
  if (element.indicator) {
    element.indicator += row;
  }
  return element;
}

// The bytes that executing would send for one binding: what the value pointer holds, as long as
// the C type and the indicator say.
std::string SentBytes(const Binding& binding) {
  // Without an indicator a text counts as null-terminated, and fixed-size types do not need one.
  const SQLLEN indicator = binding.indicator ? *binding.indicator : SQL_NTS;
  // A null pointer and SQL_NULL_DATA both log as "-". The test comes first because the cases below
  // read through the pointer.
  if (binding.value == nullptr || indicator == SQL_NULL_DATA) {
    return "-";
  }
  switch (binding.cType) {
    case SQL_C_SLONG:
      return Hex(binding.value, 4);
    case SQL_C_SBIGINT:
      return Hex(binding.value, 8);
    case SQL_C_FLOAT:
      return Hex(binding.value, 4);
    case SQL_C_DOUBLE:
      return Hex(binding.value, 8);
    case SQL_C_BIT:
      return Hex(binding.value, 1);
    case SQL_C_BINARY:
      return Hex(binding.value, static_cast<std::size_t>(indicator));
    case SQL_C_CHAR: {
      const auto* chars = static_cast<const char*>(binding.value);
      return Hex(chars,
                 indicator == SQL_NTS ? std::strlen(chars) : static_cast<std::size_t>(indicator));
    }
    case SQL_C_WCHAR: {
      // The indicator counts bytes while the pointer steps in two-byte units, hence the division
      // by two below: a null-terminated "ab" gives 4 bytes, terminator excluded.
      const auto* units = static_cast<const char16_t*>(binding.value);
      std::size_t bytes = static_cast<std::size_t>(indicator);
      if (indicator == SQL_NTS) {
        bytes = 0;
        while (units[bytes / 2] != 0) {
          bytes += 2;
        }
      }
      return Hex(units, bytes);
    }
    default:
      return "unknown";
  }
}

// One "param" line; `row` is empty for a single execution.
std::string ParamLine(const Handle& stmt, const std::string& row, SQLUSMALLINT number,
                      const Binding& binding) {
  // `row` brings its own leading blank, as in " row=0", so an empty one leaves no gap in the line.
  // The indicator is logged by value, as it stands at execution and not as it stood when bound.
  return "param stmt=" + Num(stmt.id) + row + " number=" + Num(number) +
         " cType=" + Num(binding.cType) + " sqlType=" + Num(binding.sqlType) +
         " columnSize=" + Num(binding.columnSize) + " digits=" + Num(binding.digits) +
         " value=" + Pointer(binding.value) + " bufferLength=" + Num(binding.bufferLength) +
         " indicator=" + (binding.indicator ? Num(*binding.indicator) : "null") +
         " bytes=" + SentBytes(binding);
}

// The common part of SQLExecDirect and SQLExecute; both have set the statement's text or checked
// it before. It logs the parameters, checks that they suffice, and then puts the statement before
// the first row of the scripted result.
SQLRETURN Execute(Call& call, Handle& stmt) {
  // A result still open must be closed first, through SQLCloseCursor, SQLFreeStmt with SQL_CLOSE,
  // SQLMoreResults or a new SQLPrepare.
  if (stmt.cursorOpen) {
    Post(stmt, "24000", "Invalid cursor state");
    return SQL_ERROR;
  }
  // The parameters are logged before the markers are checked, so an execution that fails with
  // 07002 still leaves its "param" lines in the log.
  if (stmt.paramsetSize == 1) {
    for (const auto& [number, binding] : stmt.bindings) {
      call.Note(ParamLine(stmt, "", number, binding));
    }
  } else {
    // Arrays: one line per row and parameter, the element that row sends.
    for (SQLULEN row = 0; row < stmt.paramsetSize; ++row) {
      for (const auto& [number, binding] : stmt.bindings) {
        call.Note(ParamLine(stmt, " row=" + Num(row), number, ElementOf(binding, row)));
      }
    }
  }
  // Parameters are numbered from 1 without gaps: with two markers and bindings 1 and 3, the check
  // fails at number 2. Bindings beyond the last marker do no harm.
  const std::size_t markers = CountMarkers(stmt.text);
  for (std::size_t number = 1; number <= markers; ++number) {
    if (stmt.bindings.count(static_cast<SQLUSMALLINT>(number)) == 0) {
      Post(stmt, "07002", "COUNT field incorrect");
      return SQL_ERROR;
    }
  }
  // With autocommit off, any execution that gets this far opens a transaction, a SELECT too.
  // SQLDisconnect refuses to close the connection until SQLEndTran or turning autocommit on has
  // ended it.
  if (stmt.parent != nullptr && !stmt.parent->autocommit) {
    stmt.parent->transactionOpen = true;
  }
  // The result belongs to the script and not to the statement's text: a cursor opens whenever the
  // scripted result has columns.
  stmt.cursorOpen = State::Get().result.columns > 0;
  // `nextRow` counts the rows already passed, so 0 stands before the first one. With `onRow`
  // false, SQLGetData fails until a fetch has succeeded.
  stmt.nextRow = 0;
  stmt.onRow = false;
  // One affected row per parameter set; SQLRowCount gives this number unless the script sets
  // another.
  stmt.rowCount = static_cast<SQLLEN>(stmt.paramsetSize);
  // The status array is optional: a null pointer ends the loop before its first round. Otherwise
  // the caller's array must have room for `paramsetSize` entries.
  for (SQLULEN row = 0; stmt.paramStatus && row < stmt.paramsetSize; ++row) {
    stmt.paramStatus[row] = SQL_PARAM_SUCCESS;
  }
  if (stmt.paramsProcessed) {
    *stmt.paramsProcessed = stmt.paramsetSize;
  }
  return SQL_SUCCESS;
}

// Delivers `units` (bytes for SQL_C_CHAR, UTF-16 units for SQL_C_WCHAR) piecewise: as much as
// fits with a terminator, the remaining length in bytes in the indicator, 01004 when cut; `mode`
// (VTD_PIECES_) cuts the pieces the way some drivers do.
template <typename Unit>
SQLRETURN Deliver(Call& call, Handle& stmt, vtd::ColumnRead& read,
                  const std::basic_string<Unit>& units, bool noTotal, int mode, SQLPOINTER target,
                  SQLLEN bufferLength, SQLLEN* indicator, bool terminated = true) {
  // `read.offset` counts units and survives from call to call, which is what makes the pieces
  // follow one another. Ten characters read into 5 bytes come as 4, 4 and 2, with the indicator at
  // 10, 6 and 2; the last piece returns SQL_SUCCESS and a further call SQL_NO_DATA.
  const std::size_t remaining = units.size() - read.offset;
  // Rounds down to whole units, so a wide read with an odd buffer length leaves its last byte
  // unused.
  const std::size_t capacity = static_cast<std::size_t>(bufferLength) / sizeof(Unit);
  const std::size_t terminator = terminated ? 1 : 0;  // binary data has none
  // In this mode the first piece comes as usual; after it, calls answer 01004 with no data and the
  // offset stands still, so the column does not come to its end.
  const bool empty = mode == VTD_PIECES_EMPTY && read.offset > 0;
  // The terminator needs room too: 4 characters fit a buffer of 5, while 4 binary bytes fit one of
  // 4.
  const bool fits = !empty && capacity >= remaining + terminator;
  // A buffer too small for even one unit delivers nothing; without the test, 0 minus the
  // terminator would wrap around to a huge count.
  std::size_t delivered = fits ? remaining : (capacity > 0 ? capacity - terminator : 0);
  if (empty) {
    delivered = 0;
  } else if (!fits && mode == VTD_PIECES_SHORT && delivered > 0) {
    // One unit less than the buffer could take: a text buffer of 5 gets 3 characters instead of 4.
    --delivered;
  }
  // With a buffer length of 0 a text read writes nothing and leaves the offset alone, so a caller
  // can ask for the length first and read the whole value afterwards.
  if (target && capacity > 0) {
    auto* out = static_cast<Unit*>(target);
    std::memcpy(out, units.data() + read.offset, delivered * sizeof(Unit));
    if (terminated) {
      out[delivered] = Unit{0};
    }
  }
  // Computed before the offset moves, so it includes the piece just delivered, as ODBC defines the
  // indicator. SQL_NO_TOTAL replaces it only while data is left over; the final piece reports its
  // true length.
  SQLLEN reported = !fits && noTotal ? SQL_NO_TOTAL : static_cast<SQLLEN>(remaining * sizeof(Unit));
  read.offset += delivered;
  const bool endless = mode == VTD_PIECES_ENDLESS;
  // Reports the full length on every call and starts over once the end is reached, so `done` is
  // not set and a caller that waits for SQL_SUCCESS or SQL_NO_DATA would loop. This length also
  // overrides SQL_NO_TOTAL.
  if (endless) {
    reported = static_cast<SQLLEN>(units.size() * sizeof(Unit));
    if (read.offset == units.size()) {
      read.offset = 0;
    }
  }
  if (indicator) {
    *indicator = reported;
  }
  call.Out("indicator", Num(reported));
  // Marking the column done makes the next read of it answer SQL_NO_DATA, by which callers
  // recognise the end.
  if (fits && !endless) {
    read.done = true;
    return SQL_SUCCESS;
  }
  Post(stmt, "01004", "String data, right truncated");
  return SQL_SUCCESS_WITH_INFO;
}

// A fixed-size value (a number, a date or timestamp struct) handed over whole: the column is read.
template <typename T>
SQLRETURN DeliverFixed(Call& call, vtd::ColumnRead& read, const T& value, SQLPOINTER target,
                       SQLLEN* indicator) {
  // Copies with memcpy because the target is an untyped buffer that need not be aligned for T. No
  // buffer length is consulted, so the target must be non-null and have room for the whole value.
  std::memcpy(target, &value, sizeof value);
  if (indicator) {
    *indicator = sizeof value;
  }
  call.Out("indicator", Num(sizeof value));
  // There are no pieces here: a second read of the column gets SQL_NO_DATA.
  read.done = true;
  return SQL_SUCCESS;
}

// Turns the scripted text into a number with a strtol-like `parse` and hands it to DeliverFixed.
// On failure the column is not marked as read, so it can still be fetched as another type.
template <typename T, typename Parse>
SQLRETURN DeliverNumber(Call& call, Handle& stmt, vtd::ColumnRead& read, const std::string& text,
                        SQLPOINTER target, SQLLEN* indicator, Parse parse) {
  char* end = nullptr;
  const T value = static_cast<T>(parse(text.c_str(), &end));
  // The whole text must be the number: "12" passes, "12x" stops at the x and gives 22018. An empty
  // text needs its own test, since the parser then stops at the terminator, just as after a
  // complete number.
  if (text.empty() || *end != '\0') {
    Post(stmt, "22018", "Invalid character value for cast");
    return SQL_ERROR;
  }
  return DeliverFixed(call, read, value, target, indicator);
}

// The struct of a timestamp's text "YYYY-MM-DD HH:MM:SS[.fraction]", fields unchecked.
bool ParseStamp(const std::string& text, SQL_TIMESTAMP_STRUCT& stamp) {
  // Plain ints serve as scan targets because the struct's fields are narrower than what %d and %u
  // write.
  int year = 0;
  unsigned month = 0;
  unsigned day = 0;
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
  int used = 0;
  // %n stores how many characters were consumed and does not count as a conversion, so a full
  // match returns 6. The fraction and the end of the text are checked from that position on.
  if (std::sscanf(text.c_str(), "%d-%u-%u %u:%u:%u%n", &year, &month, &day, &hour, &minute, &second,
                  &used) != 6) {
    return false;
  }
  // The struct wants billionths of a second, so the digits are brought to exactly nine places:
  // ".5" becomes 500000000 and ".1234567891" becomes 123456789.
  SQLUINTEGER fraction = 0;
  std::size_t at = static_cast<std::size_t>(used);
  if (at < text.size() && text[at] == '.') {
    int digits = 0;
    for (++at; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) != 0; ++at) {
      // Digits past the ninth are skipped, not rounded. Nine digits also keep the number within 32
      // bits.
      if (digits++ < 9) {
        fraction = fraction * 10 + static_cast<SQLUINTEGER>(text[at] - '0');
      }
    }
    // Fills up a shorter fraction: ".25" has two digits and is multiplied by ten seven times.
    for (; digits < 9; ++digits) {
      fraction *= 10;
    }
  }
  // Anything left over, such as a time zone, makes the text invalid. `stamp` is written after this
  // test, so a failure leaves it as it was.
  if (at != text.size()) {
    return false;
  }
  stamp = SQL_TIMESTAMP_STRUCT{static_cast<SQLSMALLINT>(year),
                               static_cast<SQLUSMALLINT>(month),
                               static_cast<SQLUSMALLINT>(day),
                               static_cast<SQLUSMALLINT>(hour),
                               static_cast<SQLUSMALLINT>(minute),
                               static_cast<SQLUSMALLINT>(second),
                               fraction};
  return true;
}

// Reads one cell of the current row, for SQLGetData and for each bound cell in FetchBlock. How far
// a column has been read lives in `stmt.reads`, which the fetches and SQLSetPos start afresh. A
// failed conversion posts its record on the statement.
SQLRETURN GetData(Call& call, Handle& stmt, SQLUSMALLINT column, SQLSMALLINT cType,
                  SQLPOINTER target, SQLLEN bufferLength, SQLLEN* indicator) {
  const vtd::Result& result = State::Get().result;
  // A result scripted anew since the fetch has no current row either.
  if (!stmt.cursorOpen || !stmt.onRow || stmt.row == 0 || stmt.row > result.rows.size() ||
      stmt.reads.size() != static_cast<std::size_t>(result.columns)) {
    // The size test on `reads` matters for the indexing below: if the script changed the number of
    // columns after the fetch, the bookkeeping no longer matches the result.
    Post(stmt, "24000", "Invalid cursor state");
    return SQL_ERROR;
  }
  if (column < 1 || column > result.columns) {
    Post(stmt, "07009", "Invalid descriptor index");
    return SQL_ERROR;
  }
  // Columns and rows count from 1 for the caller and from 0 in the vectors.
  vtd::ColumnRead& read = stmt.reads[column - 1u];
  const auto& row = result.rows[stmt.row - 1];
  if (read.done) {
    return SQL_NO_DATA;
  }
  // A scripted row may be shorter than the number of columns; the cells it lacks read as NULL.
  const vtd::Value empty{true, {}};
  const vtd::Value& value = column <= row.size() ? row[column - 1u] : empty;
  // A NULL is answered before the C type and the buffer length are looked at, so it succeeds for
  // any requested type. It counts as read at once.
  if (value.null) {
    if (indicator) {
      *indicator = SQL_NULL_DATA;
    }
    call.Out("indicator", Num(SQL_NULL_DATA));
    read.done = true;
    return SQL_SUCCESS;
  }
  // Has to come before Deliver, which casts the length to an unsigned size: -1 would turn into an
  // enormous capacity.
  if (bufferLength < 0) {
    Post(stmt, "HY090", "Invalid string or buffer length");
    return SQL_ERROR;
  }
  // How a long value is cut is scripted per column, keyed by the column number from 1. Both
  // settings affect texts and binary data; fixed-size values ignore them.
  const bool noTotal = result.noTotal.count(column) > 0;
  const auto mode = result.pieces.find(column);
  const int pieces = mode == result.pieces.end() ? VTD_PIECES_USUAL : mode->second;
  switch (cType) {
    case SQL_C_CHAR:
      return Deliver(call, stmt, read, value.bytes, noTotal, pieces, target, bufferLength,
                     indicator);
    // The text is converted again on each call, and the offset counts UTF-16 units of that
    // conversion. The pieces of one column must therefore all be read with the same C type, since
    // an offset in bytes means another place.
    case SQL_C_WCHAR:
      return Deliver(call, stmt, read, Utf16(value.bytes), noTotal, pieces, target, bufferLength,
                     indicator);
    case SQL_C_BINARY:  // the value's bytes as they are
      return Deliver(call, stmt, read, value.bytes, noTotal, pieces, target, bufferLength,
                     indicator, false);
    // The lambda fixes base 10 and gives strtol the two-argument form DeliverNumber calls.
    case SQL_C_SLONG:
      return DeliverNumber<SQLINTEGER>(
          call, stmt, read, value.bytes, target, indicator,
          [](const char* s, char** e) { return std::strtol(s, e, 10); });
    case SQL_C_SBIGINT:
      return DeliverNumber<SQLBIGINT>(
          call, stmt, read, value.bytes, target, indicator,
          [](const char* s, char** e) { return std::strtoll(s, e, 10); });
    case SQL_C_FLOAT:
      return DeliverNumber<SQLREAL>(call, stmt, read, value.bytes, target, indicator,
                                    [](const char* s, char** e) { return std::strtof(s, e); });
    case SQL_C_DOUBLE:
      return DeliverNumber<SQLDOUBLE>(call, stmt, read, value.bytes, target, indicator,
                                      [](const char* s, char** e) { return std::strtod(s, e); });
    case SQL_C_TYPE_DATE: {
      // A struct is handed out only for a column the script gives exactly this SQL type; any
      // other, untyped columns included, is refused with 07006. SQLDescribeCol reports from the
      // same map.
      const auto typed = result.types.find(column);
      int year = 0;
      unsigned month = 0;
      unsigned day = 0;
      int used = 0;
      if (typed == result.types.end() || typed->second != SQL_TYPE_DATE) {
        Post(stmt, "07006", "Restricted data type attribute violation");
        return SQL_ERROR;
      }
      // The date must fill the whole text: for "2024-03-05 10:00" the scan uses 10 of 16
      // characters, which gives 22007. The ranges of month and day are not checked.
      if (std::sscanf(value.bytes.c_str(), "%d-%u-%u%n", &year, &month, &day, &used) != 3 ||
          static_cast<std::size_t>(used) != value.bytes.size()) {
        Post(stmt, "22007", "Invalid datetime format");
        return SQL_ERROR;
      }
      const SQL_DATE_STRUCT date{static_cast<SQLSMALLINT>(year), static_cast<SQLUSMALLINT>(month),
                                 static_cast<SQLUSMALLINT>(day)};
      return DeliverFixed(call, read, date, target, indicator);
    }
    case SQL_C_TYPE_TIMESTAMP: {
      // As for dates, the scripted type must match exactly; a date column is not widened to a
      // timestamp.
      const auto typed = result.types.find(column);
      SQL_TIMESTAMP_STRUCT stamp{};
      if (typed == result.types.end() || typed->second != SQL_TYPE_TIMESTAMP) {
        Post(stmt, "07006", "Restricted data type attribute violation");
        return SQL_ERROR;
      }
      if (!ParseStamp(value.bytes, stamp)) {
        Post(stmt, "22007", "Invalid datetime format");
        return SQL_ERROR;
      }
      return DeliverFixed(call, read, stamp, target, indicator);
    }
    default:
      Post(stmt, "HY003", "Invalid application buffer type");
      return SQL_ERROR;
  }
}

// The functions SQLGetFunctions reports: exactly the entry points below.
constexpr SQLUSMALLINT kFunctions[] = {
    SQL_API_SQLALLOCHANDLE,    SQL_API_SQLBINDPARAMETER, SQL_API_SQLCLOSECURSOR,
    SQL_API_SQLCONNECT,        SQL_API_SQLDISCONNECT,    SQL_API_SQLENDTRAN,
    SQL_API_SQLDRIVERCONNECT,  SQL_API_SQLEXECDIRECT,    SQL_API_SQLEXECUTE,
    SQL_API_SQLFETCH,          SQL_API_SQLFREEHANDLE,    SQL_API_SQLFREESTMT,
    SQL_API_SQLGETCONNECTATTR, SQL_API_SQLGETDATA,       SQL_API_SQLGETDIAGFIELD,
    SQL_API_SQLGETDIAGREC,     SQL_API_SQLGETENVATTR,    SQL_API_SQLGETFUNCTIONS,
    SQL_API_SQLGETINFO,        SQL_API_SQLGETSTMTATTR,   SQL_API_SQLNUMPARAMS,
    SQL_API_SQLNUMRESULTCOLS,  SQL_API_SQLPREPARE,       SQL_API_SQLSETCONNECTATTR,
    SQL_API_SQLSETENVATTR,     SQL_API_SQLSETSTMTATTR,   SQL_API_SQLROWCOUNT,
    SQL_API_SQLMORERESULTS,    SQL_API_SQLDESCRIBECOL,   SQL_API_SQLBINDCOL,
    SQL_API_SQLFETCHSCROLL,    SQL_API_SQLSETPOS,
};

// Answers a text with the usual ODBC rules for cut strings. It posts no record, so a caller that
// wants 01004 on the handle, as SQLDescribeCol does, adds it itself.
SQLRETURN InfoText(const char* text, SQLPOINTER value, SQLSMALLINT bufferLength,
                   SQLSMALLINT* length) {
  const auto size = static_cast<SQLSMALLINT>(std::strlen(text));
  // The full length goes out even when the text is cut, so the caller can see how large a buffer
  // it needs.
  if (length) {
    *length = size;
  }
  if (value && bufferLength > 0) {
    // Keeps one byte for the terminator: "03.80" into 4 bytes gives "03." with a length of 5 and
    // SQL_SUCCESS_WITH_INFO, while 6 bytes take it whole.
    const SQLSMALLINT copied =
        size < bufferLength ? size : static_cast<SQLSMALLINT>(bufferLength - 1);
    std::memcpy(value, text, static_cast<std::size_t>(copied));
    static_cast<char*>(value)[copied] = '\0';
  }
  return size < bufferLength ? SQL_SUCCESS : SQL_SUCCESS_WITH_INFO;
}

// Callers name T explicitly because its width is what gets written: a bare 0 would be an int and
// would overrun the two-byte buffer of an SQLUSMALLINT answer.
template <typename T>
SQLRETURN InfoNumber(T number, SQLPOINTER value, SQLSMALLINT* length) {
  if (value) {
    std::memcpy(value, &number, sizeof number);
  }
  if (length) {
    *length = sizeof number;
  }
  return SQL_SUCCESS;
}

}  // namespace

extern "C" {

SQLRETURN SQL_API SQLAllocHandle(SQLSMALLINT type, SQLHANDLE input, SQLHANDLE* output) {
  // The call is recorded against the parent, whose type is one level up: a connection comes from
  // an environment, a statement from a connection. An environment has no parent, hence 0.
  const auto inputType = static_cast<SQLSMALLINT>(type == SQL_HANDLE_DBC    ? SQL_HANDLE_ENV
                                                  : type == SQL_HANDLE_STMT ? SQL_HANDLE_DBC
                                                                            : 0);
  Call call("SQLAllocHandle", inputType, input);
  call.Arg("type", Num(type));
  return call.Run([&](Handle* parent) {
    // The three handle types are consecutive numbers, so the range test lets through environment,
    // connection and statement and refuses descriptors, which ODBC numbers next.
    if (type < SQL_HANDLE_ENV || type > SQL_HANDLE_STMT || output == nullptr) {
      return SQLRETURN{SQL_ERROR};
    }
    // The record goes to the connection, as there is no statement yet that could hold it.
    if (type == SQL_HANDLE_STMT && !parent->connected) {
      Post(*parent, "08003", "Connection not open");
      return SQLRETURN{SQL_ERROR};
    }
    // The address of the new object is the handle the caller works with, so the object must stay
    // where it is until Remove. The log gives its id instead, which does not change from run to
    // run the way an address does.
    Handle& made = State::Get().Add(type, parent);
    *output = &made;
    call.Out("output", Num(made.id));
    return SQLRETURN{SQL_SUCCESS};
  });
}

SQLRETURN SQL_API SQLFreeHandle(SQLSMALLINT type, SQLHANDLE handle) {
  Call call("SQLFreeHandle", type, handle);
  call.Arg("type", Num(type));
  return call.Run([&](Handle* freed) {
    // A connection must go through SQLDisconnect first; the refused handle stays usable.
    if (type == SQL_HANDLE_DBC && freed->connected) {
      Post(*freed, "HY010", "Function sequence error");
      return SQLRETURN{SQL_ERROR};
    }
    // The last use of `freed`: after the removal the handle must not be touched again.
    State::Get().Remove(*freed);
    return SQLRETURN{SQL_SUCCESS};
  });
}

SQLRETURN SQL_API SQLSetEnvAttr(SQLHENV env, SQLINTEGER attribute, SQLPOINTER value,
                                SQLINTEGER length) {
  // Accepts any attribute and keeps none; the log is where a test sees what was set. The value is
  // logged as a number because integer attributes travel in the pointer itself.
  Call call("SQLSetEnvAttr", SQL_HANDLE_ENV, env);
  call.Arg("attribute", Num(attribute))
      .Arg("value", Num(reinterpret_cast<SQLLEN>(value)))
      .Arg("length", Num(length));
  return call.Run([](Handle*) { return SQLRETURN{SQL_SUCCESS}; });
}

SQLRETURN SQL_API SQLGetEnvAttr(SQLHENV env, SQLINTEGER attribute, SQLPOINTER value,
                                SQLINTEGER /*bufferLength*/, SQLINTEGER* length) {
  Call call("SQLGetEnvAttr", SQL_HANDLE_ENV, env);
  call.Arg("attribute", Num(attribute));
  return call.Run([&](Handle*) {
    // Always claims ODBC 3 behaviour, whatever SQLSetEnvAttr was given; other attributes read as
    // 0.
    const SQLINTEGER answer = attribute == SQL_ATTR_ODBC_VERSION ? SQL_OV_ODBC3 : 0;
    if (value) {
      std::memcpy(value, &answer, sizeof answer);
    }
    if (length) {
      *length = sizeof answer;
    }
    return SQLRETURN{SQL_SUCCESS};
  });
}

SQLRETURN SQL_API SQLSetConnectAttr(SQLHDBC dbc, SQLINTEGER attribute, SQLPOINTER value,
                                    SQLINTEGER length) {
  Call call("SQLSetConnectAttr", SQL_HANDLE_DBC, dbc);
  call.Arg("attribute", Num(attribute))
      .Arg("value", Num(reinterpret_cast<SQLLEN>(value)))
      .Arg("length", Num(length));
  return call.Run([&](Handle* handle) {
    // Autocommit is the one attribute with an effect: Execute looks at it to decide whether a
    // transaction opens. The others are logged and accepted.
    if (attribute == SQL_ATTR_AUTOCOMMIT) {
      // Turning autocommit on commits what is open.
      handle->autocommit = reinterpret_cast<SQLULEN>(value) == SQL_AUTOCOMMIT_ON;
      handle->transactionOpen = handle->transactionOpen && !handle->autocommit;
    }
    return SQLRETURN{SQL_SUCCESS};
  });
}

SQLRETURN SQL_API SQLGetConnectAttr(SQLHDBC dbc, SQLINTEGER attribute, SQLPOINTER value,
                                    SQLINTEGER /*bufferLength*/, SQLINTEGER* length) {
  Call call("SQLGetConnectAttr", SQL_HANDLE_DBC, dbc);
  call.Arg("attribute", Num(attribute));
  return call.Run([&](Handle*) {
    // A fixed 32-bit 0 for any attribute; the autocommit mode kept on the handle is not read back
    // here.
    const SQLUINTEGER answer = 0;
    if (value) {
      std::memcpy(value, &answer, sizeof answer);
    }
    if (length) {
      *length = sizeof answer;
    }
    return SQLRETURN{SQL_SUCCESS};
  });
}

SQLRETURN SQL_API SQLGetInfo(SQLHDBC dbc, SQLUSMALLINT info, SQLPOINTER value,
                             SQLSMALLINT bufferLength, SQLSMALLINT* length) {
  Call call("SQLGetInfo", SQL_HANDLE_DBC, dbc);
  call.Arg("info", Num(info)).Arg("bufferLength", Num(bufferLength));
  return call.Run([&](Handle* handle) {
    // Answers a fixed set of questions and refuses the rest with HY096. The answers have to agree
    // with how the other entry points behave, since callers choose their way of working by them.
    switch (info) {
      case SQL_DRIVER_ODBC_VER:
        return InfoText("03.80", value, bufferLength, length);
      case SQL_DRIVER_NAME:
        // The name comes from the state, so a test can pass this driver off under another one.
        return InfoText(State::Get().driverName.c_str(), value, bufferLength, length);
      case SQL_DRIVER_VER:
        return InfoText("01.00.0000", value, bufferLength, length);
      case SQL_DBMS_NAME:
        return InfoText("Vorna scripted driver", value, bufferLength, length);
      case SQL_CURSOR_COMMIT_BEHAVIOR:
      case SQL_CURSOR_ROLLBACK_BEHAVIOR:
        // Cursors survive the end of a transaction, which matches SQLEndTran: it leaves
        // `cursorOpen` alone.
        return InfoNumber<SQLUSMALLINT>(SQL_CB_PRESERVE, value, length);
      case SQL_TXN_CAPABLE:
        return InfoNumber<SQLUSMALLINT>(SQL_TC_NONE, value, length);
      case SQL_GETDATA_EXTENSIONS:
        // True because GetData keeps a separate read position per column: columns can be read in
        // any order and beside bound ones. The answer is a bit mask of 32 bits, unlike the 16-bit
        // answers around it.
        return InfoNumber<SQLUINTEGER>(SQL_GD_ANY_COLUMN | SQL_GD_ANY_ORDER, value, length);
      case SQL_MAX_CONCURRENT_ACTIVITIES:
      case SQL_MAX_DRIVER_CONNECTIONS:
        // In ODBC a 0 here means that there is no limit or that it is unknown.
        return InfoNumber<SQLUSMALLINT>(0, value, length);
      default:
        Post(*handle, "HY096", "Information type out of range");
        return SQLRETURN{SQL_ERROR};
    }
  });
}

SQLRETURN SQL_API SQLGetFunctions(SQLHDBC dbc, SQLUSMALLINT function, SQLUSMALLINT* supported) {
  Call call("SQLGetFunctions", SQL_HANDLE_DBC, dbc);
  call.Arg("function", Num(function));
  return call.Run([&](Handle*) {
    // The ODBC 3 form is a bit map with 16 functions to an element: id 1001 sets bit 9 of element
    // 62, as 62 * 16 + 9 = 1001.
    if (function == SQL_API_ODBC3_ALL_FUNCTIONS) {
      std::memset(supported, 0, SQL_API_ODBC3_ALL_FUNCTIONS_SIZE * sizeof *supported);
      for (const SQLUSMALLINT id : kFunctions) {
        supported[id >> 4] |= static_cast<SQLUSMALLINT>(1 << (id & 0xf));
      }
    } else if (function == SQL_API_ALL_FUNCTIONS) {
      // The older form has 100 elements, one for each id. Ids from 100 on have no place in it and
      // must be skipped, or the write would land outside the caller's array.
      std::memset(supported, 0, 100 * sizeof *supported);
      for (const SQLUSMALLINT id : kFunctions) {
        if (id < 100) {
          supported[id] = SQL_TRUE;
        }
      }
    } else {
      *supported = SQL_FALSE;
      // For a single function the answer turns to SQL_TRUE at the matching id and keeps that value
      // for the rest of the loop.
      for (const SQLUSMALLINT id : kFunctions) {
        *supported = id == function ? SQL_TRUE : *supported;
      }
    }
    return SQLRETURN{SQL_SUCCESS};
  });
}

SQLRETURN SQL_API SQLConnect(SQLHDBC dbc, SQLCHAR* server, SQLSMALLINT serverLength, SQLCHAR* user,
                             SQLSMALLINT userLength, SQLCHAR* auth, SQLSMALLINT authLength) {
  Call call("SQLConnect", SQL_HANDLE_DBC, dbc);
  call.Arg("server", Text(server, serverLength))
      .Arg("serverLength", Num(serverLength))
      .Arg("user", Text(user, userLength))
      .Arg("userLength", Num(userLength))
      .Arg("auth", Text(auth, authLength))
      .Arg("authLength", Num(authLength));
  // Any server, user and password will do. Being connected is what SQLAllocHandle asks for before
  // it makes statements.
  return call.Run([](Handle* handle) {
    handle->connected = true;
    return SQLRETURN{SQL_SUCCESS};
  });
}

SQLRETURN SQL_API SQLDriverConnect(SQLHDBC dbc, SQLHWND window, SQLCHAR* in, SQLSMALLINT inLength,
                                   SQLCHAR* out, SQLSMALLINT outSize, SQLSMALLINT* outLength,
                                   SQLUSMALLINT completion) {
  Call call("SQLDriverConnect", SQL_HANDLE_DBC, dbc);
  call.Arg("window", Pointer(window))
      .Arg("in", Text(in, inLength))
      .Arg("inLength", Num(inLength))
      .Arg("outSize", Num(outSize))
      .Arg("completion", Num(completion));
  return call.Run([&](Handle* handle) {
    handle->connected = true;
    // The completed connection string is reported as empty: length 0 and just a terminator.
    // `completion` is logged and has no other effect, so no prompt appears.
    if (outLength) {
      *outLength = 0;
    }
    if (out && outSize > 0) {
      *out = 0;
    }
    return SQLRETURN{SQL_SUCCESS};
  });
}

SQLRETURN SQL_API SQLDisconnect(SQLHDBC dbc) {
  Call call("SQLDisconnect", SQL_HANDLE_DBC, dbc);
  return call.Run([](Handle* handle) {
    // As SQLite's driver does, even after only a SELECT.
    if (handle->transactionOpen) {
      // The connection stays open after this refusal, so a caller can end the transaction and
      // disconnect again.
      Post(*handle, "25000", "Invalid transaction state");
      return SQLRETURN{SQL_ERROR};
    }
    handle->connected = false;
    // Back to the ODBC default, so that a later connect on the same handle does not inherit manual
    // commit.
    handle->autocommit = true;
    return SQLRETURN{SQL_SUCCESS};
  });
}

// Commit and rollback have the same effect, since there is no data to keep or undo; `completion`
// shows in the log which one was asked for.
SQLRETURN SQL_API SQLEndTran(SQLSMALLINT type, SQLHANDLE handle, SQLSMALLINT completion) {
  Call call("SQLEndTran", type, handle);
  call.Arg("completion", Num(completion));
  return call.Run([](Handle* ended) {
    ended->transactionOpen = false;
    return SQLRETURN{SQL_SUCCESS};
  });
}

SQLRETURN SQL_API SQLGetDiagRec(SQLSMALLINT type, SQLHANDLE handle, SQLSMALLINT record,
                                SQLCHAR* sqlState, SQLINTEGER* nativeError, SQLCHAR* message,
                                SQLSMALLINT bufferLength, SQLSMALLINT* textLength) {
  Call call("SQLGetDiagRec", type, handle);
  // Reading must not clear the records being read: callers ask for record 1, 2 and so on until
  // SQL_NO_DATA.
  call.Arg("record", Num(record)).Arg("bufferLength", Num(bufferLength)).KeepDiagnostics();
  return call.Run([&](Handle* owner) {
    // Misuse of this function returns an error without a record, so the list being read does not
    // change.
    if (record < 1 || bufferLength < 0) {
      return SQLRETURN{SQL_ERROR};
    }
    if (static_cast<std::size_t>(record) > owner->diags.size()) {
      return SQLRETURN{SQL_NO_DATA};
    }
    const vtd::Diag& diag = owner->diags[static_cast<std::size_t>(record) - 1];
    if (sqlState) {
      // Copies six bytes, five characters and the terminator, so a posted state must be exactly
      // five characters long.
      std::memcpy(sqlState, diag.sqlState.c_str(), 6);
    }
    if (nativeError) {
      *nativeError = diag.nativeError;
    }
    if (textLength) {
      *textLength = static_cast<SQLSMALLINT>(diag.message.size());
    }
    // Strictly smaller, because of the terminator: a message of 10 characters needs a buffer of
    // 11. `textLength` has already given the full length for a second try.
    const bool fits = diag.message.size() < static_cast<std::size_t>(bufferLength);
    if (message && bufferLength > 0) {
      const std::size_t copied = fits ? diag.message.size() : bufferLength - 1u;
      std::memcpy(message, diag.message.data(), copied);
      message[copied] = '\0';
    }
    return static_cast<SQLRETURN>(fits ? SQL_SUCCESS : SQL_SUCCESS_WITH_INFO);
  });
}

// The driver manager reads a driver's records only when both SQLGetDiagRec and SQLGetDiagField
// exist; it asks for the header's record count and a few record fields.
SQLRETURN SQL_API SQLGetDiagField(SQLSMALLINT type, SQLHANDLE handle, SQLSMALLINT record,
                                  SQLSMALLINT field, SQLPOINTER info, SQLSMALLINT bufferLength,
                                  SQLSMALLINT* length) {
  Call call("SQLGetDiagField", type, handle);
  call.Arg("record", Num(record)).Arg("field", Num(field)).KeepDiagnostics();
  return call.Run([&](Handle* owner) {
    // Integer fields are written as 32 bits and `length` is left alone; it matters for texts only.
    const auto integer = [&](SQLINTEGER number) {
      if (info) {
        std::memcpy(info, &number, sizeof number);
      }
      return SQLRETURN{SQL_SUCCESS};
    };
    const auto text = [&](const std::string& value) {
      return InfoText(value.c_str(), info, bufferLength, length);
    };
    switch (field) {
      // Header fields belong to no record and are asked for with record number 0, so they must be
      // answered before the range check on `record`.
      case SQL_DIAG_NUMBER:
        return integer(static_cast<SQLINTEGER>(owner->diags.size()));
      // The row counts are not offered here; SQLRowCount gives the count of an execution.
      case SQL_DIAG_ROW_COUNT:
      case SQL_DIAG_CURSOR_ROW_COUNT:
        return SQLRETURN{SQL_ERROR};
      default:
        break;
    }
    if (record < 1 || static_cast<std::size_t>(record) > owner->diags.size()) {
      return SQLRETURN{SQL_NO_DATA};
    }
    const vtd::Diag& diag = owner->diags[static_cast<std::size_t>(record) - 1];
    switch (field) {
      case SQL_DIAG_SQLSTATE:
        return text(diag.sqlState);
      case SQL_DIAG_MESSAGE_TEXT:
        return text(diag.message);
      case SQL_DIAG_NATIVE:
        return integer(diag.nativeError);
      case SQL_DIAG_CLASS_ORIGIN:
      case SQL_DIAG_SUBCLASS_ORIGIN:
        return text("ODBC 3.0");
      case SQL_DIAG_COLUMN_NUMBER:  // SQL_COLUMN_NUMBER_UNKNOWN and SQL_ROW_NUMBER_UNKNOWN
      case SQL_DIAG_ROW_NUMBER:     // are the same value
        return integer(SQL_ROW_NUMBER_UNKNOWN);
      case SQL_DIAG_CONNECTION_NAME:
      case SQL_DIAG_SERVER_NAME:
        return text("");
      default:
        return SQLRETURN{SQL_ERROR};
    }
  });
}

SQLRETURN SQL_API SQLGetStmtAttr(SQLHSTMT stmt, SQLINTEGER attribute, SQLPOINTER value,
                                 SQLINTEGER /*bufferLength*/, SQLINTEGER* length) {
  Call call("SQLGetStmtAttr", SQL_HANDLE_STMT, stmt);
  call.Arg("attribute", Num(attribute));
  return call.Run([&](Handle*) {
    // Answers 0 for every attribute, in the width of SQLULEN. That also covers attributes whose
    // value is a pointer, which then read as null.
    const SQLULEN answer = 0;
    if (value) {
      std::memcpy(value, &answer, sizeof answer);
    }
    if (length) {
      *length = sizeof answer;
    }
    return SQLRETURN{SQL_SUCCESS};
  });
}

SQLRETURN SQL_API SQLSetStmtAttr(SQLHSTMT stmt, SQLINTEGER attribute, SQLPOINTER value,
                                 SQLINTEGER length) {
  Call call("SQLSetStmtAttr", SQL_HANDLE_STMT, stmt);
  call.Arg("attribute", Num(attribute))
      .Arg("value", Num(reinterpret_cast<SQLLEN>(value)))
      .Arg("length", Num(length));
  return call.Run([&](Handle* handle) {
    switch (attribute) {
      // Sizes arrive as a number in the pointer itself, so a size of 0 looks like a null pointer
      // and is refused: an array of 3 comes in as the pointer value 3.
      case SQL_ATTR_PARAMSET_SIZE:
        if (value == nullptr) {
          Post(*handle, "HY024", "Invalid attribute value");
          return SQLRETURN{SQL_ERROR};
        }
        handle->paramsetSize = reinterpret_cast<SQLULEN>(value);
        break;
      case SQL_ATTR_PARAM_STATUS_PTR:
        // Just the address is kept. Execute writes through it later, so the array must still exist
        // then and hold an entry per parameter set; a null pointer switches the reporting off.
        handle->paramStatus = static_cast<SQLUSMALLINT*>(value);
        break;
      case SQL_ATTR_PARAMS_PROCESSED_PTR:
        handle->paramsProcessed = static_cast<SQLULEN*>(value);
        break;
      case SQL_ATTR_ROW_ARRAY_SIZE:
        if (value == nullptr) {
          Post(*handle, "HY024", "Invalid attribute value");
          return SQLRETURN{SQL_ERROR};
        }
        // Any size other than 1 makes FetchNext take the block path, even with no column bound.
        handle->rowArraySize = reinterpret_cast<SQLULEN>(value);
        break;
      case SQL_ATTR_ROWS_FETCHED_PTR:
        // Like the row status array below, this is written by FetchBlock; a plain one-row fetch
        // without bound columns leaves both untouched.
        handle->rowsFetched = static_cast<SQLULEN*>(value);
        break;
      case SQL_ATTR_ROW_STATUS_PTR:
        handle->rowStatus = static_cast<SQLUSMALLINT*>(value);
        break;
      default:
        break;
    }
    return SQLRETURN{SQL_SUCCESS};
  });
}

SQLRETURN SQL_API SQLRowCount(SQLHSTMT stmt, SQLLEN* count) {
  Call call("SQLRowCount", SQL_HANDLE_STMT, stmt);
  return call.Run([&](Handle* handle) {
    const SQLLEN scripted = State::Get().scriptedRowCount;
    // A negative scripted count means that none is set; 0 is a valid scripted answer. Otherwise it
    // is the number of parameter sets of the last successful execution.
    const SQLLEN rows = scripted >= 0 ? scripted : handle->rowCount;
    if (count) {
      *count = rows;
    }
    call.Out("count", Num(rows));
    return SQLRETURN{SQL_SUCCESS};
  });
}

// One result per execution, whatever the arrays: there is never a further one.
SQLRETURN SQL_API SQLMoreResults(SQLHSTMT stmt) {
  Call call("SQLMoreResults", SQL_HANDLE_STMT, stmt);
  return call.Run([](Handle* handle) {
    // Also closes the cursor, so the statement can be executed again without SQLCloseCursor, and a
    // further fetch gives 24000.
    handle->cursorOpen = false;
    return SQLRETURN{SQL_NO_DATA};
  });
}

SQLRETURN SQL_API SQLPrepare(SQLHSTMT stmt, SQLCHAR* text, SQLINTEGER length) {
  Call call("SQLPrepare", SQL_HANDLE_STMT, stmt);
  call.Arg("text", Text(text, length)).Arg("length", Num(length));
  return call.Run([&](Handle* handle) {
    if (text == nullptr) {
      Post(*handle, "HY009", "Invalid use of null pointer");
      return SQLRETURN{SQL_ERROR};
    }
    const auto* chars = reinterpret_cast<const char*>(text);
    // Keeps a copy, so the caller's buffer may go away before SQLExecute. A negative length other
    // than SQL_NTS must not be passed.
    handle->text.assign(chars,
                        length == SQL_NTS ? std::strlen(chars) : static_cast<std::size_t>(length));
    handle->prepared = true;
    // An open cursor is dropped rather than refused. The bindings stay and apply to the new text.
    handle->cursorOpen = false;
    return SQLRETURN{SQL_SUCCESS};
  });
}

SQLRETURN SQL_API SQLExecDirect(SQLHSTMT stmt, SQLCHAR* text, SQLINTEGER length) {
  Call call("SQLExecDirect", SQL_HANDLE_STMT, stmt);
  call.Arg("text", Text(text, length)).Arg("length", Num(length));
  return call.Run([&](Handle* handle) {
    if (text == nullptr) {
      Post(*handle, "HY009", "Invalid use of null pointer");
      return SQLRETURN{SQL_ERROR};
    }
    const auto* chars = reinterpret_cast<const char*>(text);
    handle->text.assign(chars,
                        length == SQL_NTS ? std::strlen(chars) : static_cast<std::size_t>(length));
    // The direct text replaces a prepared one, so SQLExecute afterwards fails with HY010 until the
    // next SQLPrepare. This holds even if the execution below fails.
    handle->prepared = false;
    return Execute(call, *handle);
  });
}

SQLRETURN SQL_API SQLExecute(SQLHSTMT stmt) {
  Call call("SQLExecute", SQL_HANDLE_STMT, stmt);
  return call.Run([&](Handle* handle) {
    if (!handle->prepared) {
      Post(*handle, "HY010", "Function sequence error");
      return SQLRETURN{SQL_ERROR};
    }
    return Execute(call, *handle);
  });
}

SQLRETURN SQL_API SQLNumParams(SQLHSTMT stmt, SQLSMALLINT* count) {
  Call call("SQLNumParams", SQL_HANDLE_STMT, stmt);
  return call.Run([&](Handle* handle) {
    // Counts in the text last given to SQLPrepare or SQLExecDirect, whether or not it has been
    // executed.
    const auto markers = static_cast<SQLSMALLINT>(CountMarkers(handle->text));
    if (count) {
      *count = markers;
    }
    call.Out("count", Num(markers));
    return SQLRETURN{SQL_SUCCESS};
  });
}

SQLRETURN SQL_API SQLNumResultCols(SQLHSTMT stmt, SQLSMALLINT* count) {
  Call call("SQLNumResultCols", SQL_HANDLE_STMT, stmt);
  return call.Run([&](Handle*) {
    // Taken from the script, so the answer is the same before and after execution and for any
    // statement.
    const auto columns = static_cast<SQLSMALLINT>(State::Get().result.columns);
    if (count) {
      *count = columns;
    }
    call.Out("count", Num(columns));
    return SQLRETURN{SQL_SUCCESS};
  });
}

SQLRETURN SQL_API SQLDescribeCol(SQLHSTMT stmt, SQLUSMALLINT column, SQLCHAR* name,
                                 SQLSMALLINT bufferLength, SQLSMALLINT* nameLength,
                                 SQLSMALLINT* type, SQLULEN* size, SQLSMALLINT* digits,
                                 SQLSMALLINT* nullable) {
  Call call("SQLDescribeCol", SQL_HANDLE_STMT, stmt);
  call.Arg("column", Num(column)).Arg("bufferLength", Num(bufferLength));
  return call.Run([&](Handle* handle) {
    const vtd::Result& result = State::Get().result;
    if (column < 1 || column > result.columns) {
      Post(*handle, "07009", "Invalid descriptor index");
      return SQLRETURN{SQL_ERROR};
    }
    // A column without a scripted name gets its number: column 2 is "C2". One without a scripted
    // type is reported as SQL_VARCHAR.
    const auto found = result.names.find(column);
    const std::string text = found != result.names.end() ? found->second : "C" + Num(column);
    const auto typed = result.types.find(column);
    if (type) {
      *type = typed != result.types.end() ? typed->second : SQLSMALLINT{SQL_VARCHAR};
    }
    if (size) {
      *size = 255;
    }
    if (digits) {
      *digits = 0;
    }
    if (nullable) {
      *nullable = SQL_NULLABLE_UNKNOWN;
    }
    // The type and size above are filled in even when the name does not fit, so a cut name still
    // gives a complete description.
    const SQLRETURN rc = InfoText(text.c_str(), name, bufferLength, nameLength);
    if (rc == SQL_SUCCESS_WITH_INFO) {
      Post(*handle, "01004", "String data, right truncated");
    }
    return rc;
  });
}

SQLRETURN SQL_API SQLBindParameter(SQLHSTMT stmt, SQLUSMALLINT number, SQLSMALLINT ioType,
                                   SQLSMALLINT cType, SQLSMALLINT sqlType, SQLULEN columnSize,
                                   SQLSMALLINT digits, SQLPOINTER value, SQLLEN bufferLength,
                                   SQLLEN* indicator) {
  Call call("SQLBindParameter", SQL_HANDLE_STMT, stmt);
  // The indicator is read here as well as at execution, so it must already hold something readable
  // when the parameter is bound. The log can then show a value that changed in between.
  call.Arg("number", Num(number))
      .Arg("ioType", Num(ioType))
      .Arg("cType", Num(cType))
      .Arg("sqlType", Num(sqlType))
      .Arg("columnSize", Num(columnSize))
      .Arg("digits", Num(digits))
      .Arg("value", Pointer(value))
      .Arg("bufferLength", Num(bufferLength))
      .Arg("indicatorPtr", Pointer(indicator))
      .Arg("indicator", indicator ? Num(*indicator) : "null");
  return call.Run([&](Handle* handle) {
    if (number == 0) {
      Post(*handle, "07009", "Invalid descriptor index");
      return SQLRETURN{SQL_ERROR};
    }
    // Stores pointers and not values: Execute reads the data, so the buffers must live until then.
    // Binding a number again replaces the earlier binding.
    handle->bindings[number] =
        Binding{cType, sqlType, columnSize, digits, value, bufferLength, indicator};
    return SQLRETURN{SQL_SUCCESS};
  });
}

SQLRETURN SQL_API SQLBindCol(SQLHSTMT stmt, SQLUSMALLINT column, SQLSMALLINT cType,
                             SQLPOINTER target, SQLLEN bufferLength, SQLLEN* indicator) {
  Call call("SQLBindCol", SQL_HANDLE_STMT, stmt);
  call.Arg("column", Num(column))
      .Arg("cType", Num(cType))
      .Arg("target", Pointer(target))
      .Arg("bufferLength", Num(bufferLength))
      .Arg("indicatorPtr", Pointer(indicator));
  return call.Run([&](Handle* handle) {
    if (column == 0) {
      Post(*handle, "07009", "Invalid descriptor index");
      return SQLRETURN{SQL_ERROR};
    }
    // By the ODBC rule a null target unbinds the column; erasing one that was not bound does
    // nothing.
    if (target == nullptr) {
      handle->columns.erase(column);
    } else {
      // Binding a single column is enough to send later fetches through FetchBlock, which writes
      // to this target.
      handle->columns[column] = vtd::ColumnBinding{cType, target, bufferLength, indicator};
    }
    return SQLRETURN{SQL_SUCCESS};
  });
}

namespace {

// The bytes a column-wise array gives each row of a column bound as `cType`.
SQLLEN RowStride(const vtd::ColumnBinding& binding) {
  // Date and timestamp structs are not listed and so step by the buffer length: to fetch several
  // rows of them, bind with the size of the struct.
  switch (binding.cType) {
    case SQL_C_SLONG:
      return sizeof(SQLINTEGER);
    case SQL_C_SBIGINT:
      return sizeof(SQLBIGINT);
    case SQL_C_FLOAT:
      return sizeof(SQLREAL);
    case SQL_C_DOUBLE:
      return sizeof(SQLDOUBLE);
    default:
      return binding.bufferLength;
  }
}

// SQLFetch with bound columns: up to rowArraySize rows, each bound cell converted as SQLGetData
// converts it. A cell that fails marks its row SQL_ROW_ERROR.
SQLRETURN FetchBlock(Call& call, Handle& handle) {
  // With 5 rows and an array size of 2, the rowsets start at rows 1, 3 and 5. The last one
  // delivers a single row and marks its second SQL_ROW_NOROW; the call after that returns
  // SQL_NO_DATA.
  const vtd::Result& result = State::Get().result;
  SQLULEN fetched = 0;
  bool anyError = false;
  // Rows are numbered from 1, and `nextRow` counts those passed, so the next rowset starts one
  // further.
  handle.rowsetStart = handle.nextRow + 1;
  for (; fetched < handle.rowArraySize && handle.nextRow < result.rows.size(); ++fetched) {
    handle.row = ++handle.nextRow;
    handle.onRow = true;
    // Every row starts with unread columns. Otherwise GetData would take the columns finished in
    // the row before for read and answer SQL_NO_DATA.
    handle.reads.assign(static_cast<std::size_t>(result.columns), vtd::ColumnRead{});
    SQLUSMALLINT status = SQL_ROW_SUCCESS;
    for (const auto& [column, binding] : handle.columns) {
      // Cell `fetched` of a column-wise array: bytes for the values, whole SQLLEN elements for the
      // indicators.
      auto* target = static_cast<char*>(binding.target) +
                     static_cast<std::ptrdiff_t>(fetched) * RowStride(binding);
      SQLLEN* indicator = binding.indicator ? binding.indicator + fetched : nullptr;
      const SQLRETURN rc =
          GetData(call, handle, column, binding.cType, target, binding.bufferLength, indicator);
      // An error outranks a cut value within the row, whichever column comes first. Neither ends
      // the block: the other cells and rows are still delivered.
      if (rc == SQL_ERROR) {
        status = SQL_ROW_ERROR;
      } else if (rc == SQL_SUCCESS_WITH_INFO && status == SQL_ROW_SUCCESS) {
        status = SQL_ROW_SUCCESS_WITH_INFO;
      }
    }
    anyError = anyError || status == SQL_ROW_ERROR;
    if (handle.rowStatus) {
      handle.rowStatus[fetched] = status;
    }
  }
  // The slots past the last row are marked too, so that a caller scanning the whole array does not
  // take statuses of an earlier rowset for new ones.
  for (SQLULEN row = fetched; handle.rowStatus && row < handle.rowArraySize; ++row) {
    handle.rowStatus[row] = SQL_ROW_NOROW;
  }
  if (handle.rowsFetched) {
    *handle.rowsFetched = fetched;
  }
  handle.rowsetFetched = fetched;
  // SQLGetData reads the rowset's first row, as after a fetch of one row.
  handle.row = handle.rowsetStart;
  // Filling the bound columns does not count as reading them: SQLGetData can deliver the same
  // cells again from their start.
  handle.reads.assign(static_cast<std::size_t>(result.columns), vtd::ColumnRead{});
  call.Out("rows", Num(static_cast<SQLLEN>(fetched)));
  // Past the end there is no current row, so SQLGetData and SQLSetPos refuse until a fetch
  // succeeds.
  if (fetched == 0) {
    handle.onRow = false;
    return SQL_NO_DATA;
  }
  return anyError ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS;
}

// The rowset after the current one: one row, or an array into the bound columns.
SQLRETURN FetchNext(Call& call, Handle& handle) {
  // Shared by SQLFetch and SQLFetchScroll; the latter may have moved `nextRow` first. It needs a
  // cursor opened by Execute.
  const vtd::Result& result = State::Get().result;
  if (!handle.cursorOpen) {
    Post(handle, "24000", "Invalid cursor state");
    return SQL_ERROR;
  }
  // An array size above 1 without bound columns goes this way too: it advances by whole rowsets,
  // whose rows SQLSetPos and SQLGetData then read.
  if (!handle.columns.empty() || handle.rowArraySize != 1) {
    return FetchBlock(call, handle);
  }
  if (handle.nextRow >= result.rows.size()) {
    handle.onRow = false;
    return SQL_NO_DATA;
  }
  // After the increment `nextRow` is both the count of rows passed and the number, from 1, of the
  // row now current.
  handle.row = ++handle.nextRow;
  // A single row is a rowset of one, so SQLSetPos accepts row 1 after it and nothing higher.
  handle.rowsetStart = handle.row;
  handle.rowsetFetched = 1;
  handle.onRow = true;
  handle.reads.assign(static_cast<std::size_t>(result.columns), vtd::ColumnRead{});
  return SQL_SUCCESS;
}

}  // namespace

SQLRETURN SQL_API SQLFetch(SQLHSTMT stmt) {
  Call call("SQLFetch", SQL_HANDLE_STMT, stmt);
  return call.Run([&](Handle* handle) { return FetchNext(call, *handle); });
}

// SQL_FETCH_NEXT, and SQL_FETCH_ABSOLUTE from row 1 on (a static cursor over the scripted
// result); any other direction is refused (HY106).
SQLRETURN SQL_API SQLFetchScroll(SQLHSTMT stmt, SQLSMALLINT orientation, SQLLEN offset) {
  Call call("SQLFetchScroll", SQL_HANDLE_STMT, stmt);
  call.Arg("orientation", Num(orientation)).Arg("offset", Num(offset));
  return call.Run([&](Handle* handle) {
    if (orientation == SQL_FETCH_ABSOLUTE && offset >= 1) {
      // Steps to just before the wanted row and lets FetchNext move onto it: offset 4 sets 3, and
      // row 4 is fetched. An offset past the end gives SQL_NO_DATA.
      handle->nextRow = static_cast<std::size_t>(offset) - 1;
    } else if (orientation != SQL_FETCH_NEXT) {
      Post(*handle, "HY106", "Fetch type out of range");
      return SQLRETURN{SQL_ERROR};
    }
    return FetchNext(call, *handle);
  });
}

// SQL_POSITION only: SQLGetData reads row `row` (from 1) of the last rowset from its start.
SQLRETURN SQL_API SQLSetPos(SQLHSTMT stmt, SQLSETPOSIROW row, SQLUSMALLINT operation,
                            SQLUSMALLINT lock) {
  Call call("SQLSetPos", SQL_HANDLE_STMT, stmt);
  call.Arg("row", Num(row)).Arg("operation", Num(operation)).Arg("lock", Num(lock));
  return call.Run([&](Handle* handle) {
    if (operation != SQL_POSITION) {
      Post(*handle, "HYC00", "Optional feature not implemented");
      return SQLRETURN{SQL_ERROR};
    }
    // Row 0, which in ODBC means the whole rowset, is refused along with rows past those actually
    // fetched; the last rowset may be shorter than the array.
    if (!handle->cursorOpen || !handle->onRow || row < 1 || row > handle->rowsetFetched) {
      Post(*handle, "HY107", "Row value out of range");
      return SQLRETURN{SQL_ERROR};
    }
    // In a rowset starting at row 5, row 3 is row 7 of the result. The columns are then unread
    // again, even when the position is the row already current.
    handle->row = handle->rowsetStart + row - 1;
    handle->reads.assign(static_cast<std::size_t>(State::Get().result.columns), vtd::ColumnRead{});
    return SQLRETURN{SQL_SUCCESS};
  });
}

SQLRETURN SQL_API SQLGetData(SQLHSTMT stmt, SQLUSMALLINT column, SQLSMALLINT cType,
                             SQLPOINTER target, SQLLEN bufferLength, SQLLEN* indicator) {
  Call call("SQLGetData", SQL_HANDLE_STMT, stmt);
  call.Arg("column", Num(column))
      .Arg("cType", Num(cType))
      .Arg("target", Pointer(target))
      .Arg("bufferLength", Num(bufferLength))
      .Indicator(indicator);
  // Repeated calls for one column continue where the last one stopped, as its read position stays
  // on the statement until the next fetch or SQLSetPos.
  return call.Run([&](Handle* handle) {
    return GetData(call, *handle, column, cType, target, bufferLength, indicator);
  });
}

SQLRETURN SQL_API SQLCloseCursor(SQLHSTMT stmt) {
  Call call("SQLCloseCursor", SQL_HANDLE_STMT, stmt);
  return call.Run([](Handle* handle) {
    // Closing a cursor that is not open is an error here, while SQLFreeStmt with SQL_CLOSE accepts
    // it silently.
    if (!handle->cursorOpen) {
      Post(*handle, "24000", "Invalid cursor state");
      return SQLRETURN{SQL_ERROR};
    }
    handle->cursorOpen = false;
    return SQLRETURN{SQL_SUCCESS};
  });
}

#ifndef VORNA_TEST_DRIVER_WITHOUT_CANCEL
// Ends a delayed call sleeping on the statement (it fails with HY008); with none, does nothing,
// as ODBC 3 has it. Logged with stopped=1 or 0. Leaves the statement's records alone.
SQLRETURN SQL_API SQLCancel(SQLHSTMT stmt) {
  Call call("SQLCancel", SQL_HANDLE_STMT, stmt);
  call.KeepDiagnostics();
  return call.Run([&](Handle* handle) {
    State& state = State::Get();
    const bool stopping = state.asleep.count(handle) > 0;
    if (stopping) {
      // The mark is set before the wake-up, so that a woken call finds it. `wake` is one signal
      // for the whole state, so all waiters are notified and the mark tells which statement is
      // meant.
      state.cancelled.insert(handle);
      state.wake.notify_all();
    }
    call.Out("stopped", stopping ? "1" : "0");
    return SQLRETURN{SQL_SUCCESS};
  });
}
#endif

SQLRETURN SQL_API SQLFreeStmt(SQLHSTMT stmt, SQLUSMALLINT option) {
  Call call("SQLFreeStmt", SQL_HANDLE_STMT, stmt);
  call.Arg("option", Num(option));
  return call.Run([&](Handle* handle) {
    switch (option) {
      case SQL_CLOSE:
        // Keeps the text, the prepared flag and the bindings, so the statement can be executed
        // again straight away.
        handle->cursorOpen = false;
        break;
      case SQL_RESET_PARAMS:
        // Forgets the parameter bindings and nothing else: the array size and the status pointers
        // set through SQLSetStmtAttr stay in force.
        handle->bindings.clear();
        break;
      case SQL_UNBIND:
        // Without bound columns and with an array size of 1, the next fetch takes the plain
        // one-row path again.
        handle->columns.clear();
        break;
      case SQL_DROP:
        // The old way to free a statement, equal to SQLFreeHandle; `handle` must not be used
        // afterwards.
        State::Get().Remove(*handle);
        break;
      default:
        Post(*handle, "HY092", "Invalid attribute/option identifier");
        return SQLRETURN{SQL_ERROR};
    }
    return SQLRETURN{SQL_SUCCESS};
  });
}

}  // extern "C"
