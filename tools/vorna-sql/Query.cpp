#include "Query.h"

#include <algorithm>
#include <cwchar>

namespace vorna_sql {

namespace {

bool PrepareWithParams(db::Connector::_Handle* connector, const Statement& statement,
                       std::string* error) {
  if (!db::Connector::Prepare(connector, statement.sql)) {
    *error = "the statement could not be prepared";
    return false;
  }
  for (std::size_t i = 0; i < statement.params.size(); ++i) {
    if (!db::Connector::SetParam(connector, static_cast<int>(i + 1), statement.params[i])) {
      *error = "parameter " + std::to_string(i + 1) + " was refused (the statement has " +
               "fewer parameter markers?)";
      return false;
    }
  }
  return true;
}

}  // namespace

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
    *error = "the batch was refused";
    return false;
  }
  return true;
}

bool Run(db::Connector::_Handle* connector, const Statement& statement, std::vector<Row>* rows,
         std::string* error) {
  if (statement.params.empty()) {
    if (!db::Connector::ExecuteSQL(connector, statement.sql)) {
      *error = "the statement was refused";
      return false;
    }
  } else {
    if (!PrepareWithParams(connector, statement, error)) {
      return false;
    }
    if (!db::Connector::Execute(connector)) {
      *error = "the statement was refused";
      return false;
    }
  }

  int columns = -1;
  Row row;
  std::size_t count = 0;
  while (db::Connector::Fetch(connector)) {
    ++count;
    row.clear();
    if (columns < 0) {
      // The library refuses a column number past the result's last column on every driver.
      std::string value;
      while (db::Connector::GetData(connector, static_cast<int>(row.size()) + 1, value)) {
        row.push_back(value);
      }
      columns = static_cast<int>(row.size());
      if (columns == 0) {
        *error = "the first row has no column that reads as text";
        return false;
      }
    } else {
      for (int column = 1; column <= columns; ++column) {
        std::string value;
        if (!db::Connector::GetData(connector, column, value)) {
          *error = "column " + std::to_string(column) + " of row " + std::to_string(count) +
                   " could not be read";
          return false;
        }
        row.push_back(std::move(value));
      }
    }
    if (rows != nullptr) {
      rows->push_back(row);
    }
  }
  return true;
}

std::size_t DisplayWidth(const std::string& text) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    if (lead >= 0xF0) {
      length = 4;
    } else if (lead >= 0xE0) {
      length = 3;
    } else if (lead >= 0xC0) {
      length = 2;
    }
    char32_t code = length == 1 ? lead : lead & (0x7F >> length);
    std::size_t next = i + 1;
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

void PrintTable(const std::vector<Row>& rows, std::FILE* out) {
  if (rows.empty()) {
    std::fputs("ok\n", out);
    return;
  }
  std::vector<std::size_t> widths;
  for (const Row& row : rows) {
    widths.resize(std::max(widths.size(), row.size()), 0);
    for (std::size_t i = 0; i < row.size(); ++i) {
      widths[i] = std::max(widths[i], DisplayWidth(row[i]));
    }
  }
  for (const Row& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0) {
        line += " | ";
      }
      line += row[i];
      if (i + 1 < row.size()) {
        line.append(widths[i] - DisplayWidth(row[i]), ' ');
      }
    }
    line += '\n';
    std::fputs(line.c_str(), out);
  }
  std::fprintf(out, "(%zu row%s)\n", rows.size(), rows.size() == 1 ? "" : "s");
}

}  // namespace vorna_sql
