#include "Odbc/DriverProfile.h"

#include <gtest/gtest.h>

namespace Vorna::Base::Database::Odbc {
namespace {

TEST(DriverFromFileNameTest, KnowsTheDriversWeTestAndNothingElse) {
  const struct {
    const char* fileName;
    Driver expected;
  } cases[] = {
      {"libsqlite3odbc.so", Driver::kSqlite},
      {"/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so", Driver::kSqlite},
      {"sqlite3odbc.so", Driver::kSqlite},  // what the SQLite driver reports for itself
      {"psqlodbcw.so", Driver::kPostgreSql},
      {"PSQLODBCA.SO", Driver::kPostgreSql},
      {"libmaodbc.so", Driver::kMariaDb},
      {"libVornaTestDriver.so", Driver::kUnknown},
      {"", Driver::kUnknown},
      {"/opt/psqlodbc/", Driver::kUnknown},  // a folder, not a driver file
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fileName);
    EXPECT_EQ(DriverFromFileName(c.fileName), c.expected);
  }
}

}  // namespace
}  // namespace Vorna::Base::Database::Odbc
