/*
 * Binds an integer and a string to a prepared insert, then reads the row back on the same
 * connector, so the check needs no commit visible elsewhere.
 */
#include "support/Backend.h"

namespace vorna_test {
namespace {

using SmokeTest = BackendTest;

TEST_P(SmokeTest, InsertsAndReadsBackOneRow) {
  CreateTable("(id INTEGER, name VARCHAR(20))");
  auto* c = Connected();
  ASSERT_TRUE(db::Connector::Prepare(c, "INSERT INTO " + Table() + " VALUES (?, ?)"));
  ASSERT_TRUE(db::Connector::SetParam(c, 1, 7));
  ASSERT_TRUE(db::Connector::SetParam(c, 2, std::string("seven")));
  ASSERT_TRUE(db::Connector::Execute(c));
  ASSERT_TRUE(db::Connector::ExecuteSQL(c, "SELECT id, name FROM " + Table()));
  ASSERT_TRUE(db::Connector::Fetch(c));
  int id = 0;
  std::string name;
  EXPECT_TRUE(db::Connector::GetData(c, 1, id));
  EXPECT_TRUE(db::Connector::GetData(c, 2, name));
  EXPECT_EQ(id, 7);
  EXPECT_EQ(name, "seven");
  // The table holds just the one inserted row, so a second fetch must report the end of the
  // result.
  EXPECT_FALSE(db::Connector::Fetch(c));
}

VORNA_INSTANTIATE_BACKENDS(SmokeTest);

}  // namespace
}  // namespace vorna_test
