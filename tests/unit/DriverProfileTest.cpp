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

// The project's own data sources; the lookup reads the driver manager's lists, so it needs no
// server and loads no driver.
TEST(DriverOfDataSourceTest, FindsTheDriverFileThatADataSourceNames) {
  const struct {
    const char* dsn;
    Driver expected;
  } cases[] = {
      {"VornaSQLite", Driver::kSqlite},
      {"VornaTest", Driver::kUnknown},  // the scripted driver: not one the library knows
      {"NoSuchDataSource", Driver::kUnknown},
      {"", Driver::kUnknown},
  };
  EnvHandle env;
  ASSERT_TRUE(env.Allocate(SQL_NULL_HANDLE));
  SQLSetEnvAttr(env.get(), SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    EXPECT_EQ(DriverOfDataSource(env.get(), c.dsn), c.expected);
  }
}

}  // namespace
}  // namespace Vorna::Base::Database::Odbc
