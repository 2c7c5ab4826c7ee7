/*
 * Runs a statement on a connector, turns its rows into text and prints them as an aligned table.
 * Run and RunBatch share PrepareWithParams for binding; Run then reads each cell through ReadCell,
 * which picks a type, and a Shown overload, which formats it. The Result it fills holds names,
 * numeric flags and rows of text, all indexed by column, and PrintResult measures these with
 * DisplayWidth before it prints a line. Functions that take `error` set it whenever they return
 * false.
 */
#include "Query.h"

#include <algorithm>
#include <cstdio>
#include <cwchar>

namespace vorna_sql {

// Formats a diagnostic as state, native code in parentheses, message; `otherwise` stands in when
// the connector has none to give.
std::string Refusal(db::Connector::_Handle* connector, const std::string& otherwise) {
  std::string state;
  int native = 0;
  std::string message;
  if (!db::Connector::GetDiagnostic(connector, state, native, message)) {
    return otherwise;
  }
  return state + " (" + std::to_string(native) + ") " + message;
}

// Speaks up only when a bound is set and the answer is exactly 0; any other answer from
// IsOptionHonoured stays silent.
void WarnIgnoredBounds(db::Connector::_Handle* connector, const std::string& dsn, std::FILE* err) {
  long long seconds = 0;
  if (db::Connector::GetOption(connector, db::Option::kQueryTimeoutSeconds, seconds) &&
      seconds > 0 &&
      db::Connector::IsOptionHonoured(connector, db::Option::kQueryTimeoutSeconds) == 0) {
    std::fprintf(err,
                 "vorna-sql: warning: the driver of %s ignores --query-timeout; nothing bounds "
                 "a statement (Ctrl-C still cancels one)\n",
                 dsn.c_str());
  }
}

namespace {

// Markers are numbered from 1, the vector from 0. With nullBinds set and nullText "-", the params
// "a" and "-" bind marker 1 as text and marker 2 as NULL; without nullBinds both are text.
bool PrepareWithParams(db::Connector::_Handle* connector, const Statement& statement,
                       std::string* error) {
  if (!db::Connector::Prepare(connector, statement.sql)) {
    *error = Refusal(connector, "the statement could not be prepared");
    return false;
  }
  for (std::size_t i = 0; i < statement.params.size(); ++i) {
    const int number = static_cast<int>(i + 1);
    const std::string& param = statement.params[i];
    const bool isNull = statement.nullBinds && param == statement.nullText;
    if (!(isNull ? db::Connector::SetParamNull(connector, number)
                 : db::Connector::SetParam(connector, number, param))) {
      *error = "parameter " + std::to_string(i + 1) + " was refused (the statement has " +
               "fewer parameter markers?)";
      return false;
    }
  }
  return true;
}

// Nine digits with the trailing zeros cut: 120000000 gives ".12" and 5000 gives ".000005". The
// early return for 0 matters twice: no bare dot is shown, and the loop below is sure to meet a
// digit other than 0.
std::string Fraction(int nanosecond) {
  if (nanosecond == 0) {
    return {};
  }
  char digits[16];
  std::snprintf(digits, sizeof digits, ".%09d", nanosecond);
  std::string text(digits);
  while (text.back() == '0') {
    text.pop_back();
  }
  return text;
}

std::string Shown(const db::Date& d) {
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", d.year, d.month, d.day);
  return text;
}
std::string Shown(const db::Time& t) {
  char text[48];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", t.hour, t.minute, t.second);
  return text + Fraction(t.nanosecond);
}
// Built from the two overloads above, so a fraction appears only when there is one: "2024-03-07
// 09:05:00.12".
std::string Shown(const db::Timestamp& t) {
  return Shown(db::Date{t.year, t.month, t.day}) + ' ' +
         Shown(db::Time{t.hour, t.minute, t.second, t.nanosecond});
}
// The digits pass through as text, with no detour through a double that could round them.
std::string Shown(const db::Decimal& d) { return d.text; }
std::string Shown(bool b) { return b ? "true" : "false"; }
// Two hex digits per byte, high half first: the bytes 10 and 255 show as \x0aff, and an empty
// value as \x alone.
std::string Shown(const db::Bytes& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text = "\\x";
  for (const unsigned char b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 0xF];
  }
  return text;
}
std::string Shown(std::string text) { return text; }

// The type of `value` selects both the GetData and the Shown overload. A new Shown overload has to
// be declared above this template, because lookup by argument type does not search this namespace
// for the library's types.
template <typename T>
bool ReadAs(db::Connector::_Handle* connector, int column, std::string& shown) {
  T value{};
  if (!db::Connector::GetData(connector, column, value)) {
    return false;
  }
  shown = Shown(std::move(value));
  return true;
}

// Reads a column as its type shows best; columns of other types as the driver's text.
bool ReadCell(db::Connector::_Handle* connector, int column, db::ColumnType::Type type,
              std::string& shown) {
  switch (type) {
    case db::ColumnType::kDate:
      return ReadAs<db::Date>(connector, column, shown);
    case db::ColumnType::kTime:
      return ReadAs<db::Time>(connector, column, shown);
    case db::ColumnType::kTimestamp:
      return ReadAs<db::Timestamp>(connector, column, shown);
    case db::ColumnType::kDecimal:
      return ReadAs<db::Decimal>(connector, column, shown);
    case db::ColumnType::kBinary:
      return ReadAs<db::Bytes>(connector, column, shown);
    case db::ColumnType::kBoolean:
      return ReadAs<bool>(connector, column, shown);
    default:
      return ReadAs<std::string>(connector, column, shown);
  }
}

// Decides alignment only. Integers and floating-point columns count as numbers here although
// ReadCell fetches them as text.
bool IsNumber(db::ColumnType::Type type) {
  return type == db::ColumnType::kInteger || type == db::ColumnType::kBigInteger ||
         type == db::ColumnType::kReal || type == db::ColumnType::kDouble ||
         type == db::ColumnType::kDecimal;
}

}  // namespace

// Binds the parameters once and adds the same row `rows` times, so 3 rows mean three AddBatch
// calls and one ExecuteBatch.
bool RunBatch(db::Connector::_Handle* connector, const Statement& statement, std::size_t rows,
              std::string* error) {
  if (!PrepareWithParams(connector, statement, error)) {
    return false;
  }
  for (std::size_t row = 0; row < rows; ++row) {
    if (!db::Connector::AddBatch(connector)) {
      *error = "the row was refused (the statement has more parameter markers?)";
      return false;
    }
  }
  if (!db::Connector::ExecuteBatch(connector)) {
    *error = Refusal(connector, "the batch was refused");
    return false;
  }
  return true;
}

// `result` may be null: rows are then still fetched and read, but not kept. After a failure in the
// middle it holds the rows read so far, so callers must go by the return value.
bool Run(db::Connector::_Handle* connector, const Statement& statement, Result* result,
         std::string* error) {
  if (statement.params.empty()) {
    if (!db::Connector::ExecuteSQL(connector, statement.sql)) {
      *error = Refusal(connector, "the statement was refused");
      return false;
    }
  } else {
    if (!PrepareWithParams(connector, statement, error)) {
      return false;
    }
    if (!db::Connector::Execute(connector)) {
      *error = Refusal(connector, "the statement was refused");
      return false;
    }
  }

  const int columns = db::Connector::GetColumnCount(connector);
  // Clamped because a negative count would turn into a huge size. kText is the type each column
  // keeps unless the loop below learns a better one.
  std::vector<db::ColumnType::Type> types(static_cast<std::size_t>(std::max(columns, 0)),
                                          db::ColumnType::kText);
  for (int column = 1; result != nullptr && column <= columns; ++column) {
    // Only for what is shown: the load mode reads every column as text. A type the driver
    // cannot tell is read as text too.
    db::Connector::GetColumnType(connector, column, types[static_cast<std::size_t>(column - 1)]);
  }
  if (result != nullptr) {
    for (int column = 1; column <= columns; ++column) {
      std::string name;
      db::Connector::GetColumnName(connector, column, name);
      result->names.push_back(std::move(name));
      result->numeric.push_back(IsNumber(types[static_cast<std::size_t>(column - 1)]));
    }
    // Only a statement without columns reports affected rows; PrintResult shows a negative count
    // as "ok".
    if (columns == 0) {
      result->affected = db::Connector::GetRowCount(connector);
    }
  }
  if (columns == 0) {
    return true;
  }
  Row row;
  std::size_t count = 0;
  while (db::Connector::Fetch(connector)) {
    ++count;
    row.clear();
    for (int column = 1; column <= columns; ++column) {
      std::string value;
      if (!ReadCell(connector, column, types[static_cast<std::size_t>(column - 1)], value)) {
        *error = "column " + std::to_string(column) + " of row " + std::to_string(count) + ": " +
                 Refusal(connector, "could not be read");
        return false;
      }
      // Asked right after the read it refers to, before the next column is read. For a NULL the
      // text just read is dropped in favour of nullText.
      if (db::Connector::WasNull(connector)) {
        row.push_back(statement.nullText);
      } else {
        row.push_back(std::move(value));
      }
    }
    if (result != nullptr) {
      // Copied, not moved, as `row` is reused for the next fetch.
      result->rows.push_back(row);
    }
  }
  return true;
}

// Counts terminal cells, not bytes, by decoding UTF-8 and asking wcwidth, whose answers depend on
// the LC_CTYPE locale set at startup.
std::size_t DisplayWidth(const std::string& text) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    // The lead byte tells the sequence's length. A stray continuation byte (0x80 to 0xBF) matches
    // no case and is taken as a character of one byte.
    if (lead >= 0xF0) {
      length = 4;
    } else if (lead >= 0xE0) {
      length = 3;
    } else if (lead >= 0xC0) {
      length = 2;
    }
    // The mask strips the length bits: for C3 A9 it is 0x1F, leaving 3, and the loop below makes
    // (3 << 6) | 0x29 = 0xE9, one cell wide.
    char32_t code = length == 1 ? lead : lead & (0x7F >> length);
    std::size_t next = i + 1;
    // The second bound stops a sequence cut off at the end of the text from reading past it.
    for (; next < i + length && next < text.size(); ++next) {
      code = (code << 6) | (static_cast<unsigned char>(text[next]) & 0x3F);
    }
    // wcwidth knows double-width and combining characters in a UTF-8 locale; elsewhere it
    // answers -1 outside ASCII, and one column is the better guess then.
    const int cells = wcwidth(static_cast<wchar_t>(code));
    width += cells < 0 ? 1 : static_cast<std::size_t>(cells);
    i = next;
  }
  return width;
}

namespace {

// One line of cells, each padded to its column's width but the last; numbers (and their
// column's name) are right-aligned.
void PrintLine(const Row& cells, const std::vector<std::size_t>& widths,
               const std::vector<bool>& numeric, std::FILE* out) {
  std::string line;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) {
      line += " | ";
    }
    // Unsigned, so a cell wider than its column would wrap around to a huge padding. PrintResult
    // prevents that by taking each width as the maximum over the name and all rows.
    const std::size_t padding = widths[i] - DisplayWidth(cells[i]);
    if (i < numeric.size() && numeric[i]) {
      line.append(padding, ' ');
      line += cells[i];
    } else {
      line += cells[i];
      if (i + 1 < cells.size()) {
        line.append(padding, ' ');
      }
    }
  }
  line += '\n';
  std::fputs(line.c_str(), out);
}

const char* Plural(std::size_t count) { return count == 1 ? "" : "s"; }

}  // namespace

// Takes two passes over the rows, since no line can be padded before the widest cell of each
// column is known.
void PrintResult(const Result& result, std::FILE* out) {
  if (result.names.empty()) {
    if (result.affected < 0) {
      std::fputs("ok\n", out);
    } else {
      std::fprintf(out, "(%lld row%s affected)\n", result.affected,
                   Plural(static_cast<std::size_t>(result.affected)));
    }
    return;
  }
  std::vector<std::size_t> widths(result.names.size(), 0);
  for (std::size_t i = 0; i < widths.size(); ++i) {
    widths[i] = DisplayWidth(result.names[i]);
    for (const Row& row : result.rows) {
      widths[i] = std::max(widths[i], i < row.size() ? DisplayWidth(row[i]) : 0);
    }
  }
  PrintLine(result.names, widths, result.numeric, out);
  std::string rule;
  for (std::size_t i = 0; i < widths.size(); ++i) {
    // As wide as the " | " between cells, so each + stands under a bar: widths 2 and 5 give
    // ---+------.
    rule += i > 0 ? "-+-" : "";
    rule.append(widths[i], '-');
  }
  rule += '\n';
  std::fputs(rule.c_str(), out);
  for (const Row& row : result.rows) {
    PrintLine(row, widths, result.numeric, out);
  }
  std::fprintf(out, "(%zu row%s)\n", result.rows.size(), Plural(result.rows.size()));
}

}  // namespace vorna_sql
