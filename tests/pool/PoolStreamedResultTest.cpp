// A streamed result (kStreamResults 1) that a borrower gives back open: the pool closes it, so
// that what the server or the database file holds for it ends at PutBack and not at the next
// borrower's execution. psqlODBC runs such a result in a transaction of its own, with a cursor
// (and, through PgBouncer's transaction pooling, a server session) held until the statement
// is closed; SQLite's stepped statement keeps the database file's read lock.
#include <Vorna/Base/Database.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "PoolTest.h"

namespace vorna_test {
namespace {

namespace c = db::Connector;
namespace Option = db::Option;

class PoolStreamedResultTest : public PoolTest {
 protected:
  // Whether another session sees the table locked: on PostgreSQL, a lock on it in pg_locks (a
  // cursor's open transaction holds one); on SQLite, the database file's read lock.
  bool Held(c::_Handle* observer) {
    if (quirks().isServer) {
      long long locks = -1;
      EXPECT_TRUE(c::ExecuteSQL(
          observer, "SELECT COUNT(*) FROM pg_locks WHERE relation = '" + Table() + "'::regclass"));
      EXPECT_TRUE(c::Fetch(observer));
      EXPECT_TRUE(c::GetData(observer, 1, locks));
      return locks != 0;
    }
    return FileReadLocked();
  }

  // Whether this process holds SQLite's read lock on the database file: a POSIX lock on its
  // shared byte range, as /proc/locks lists it. Only this process's locks count: tests of other
  // processes may read the same file meanwhile.
  static bool FileReadLocked() {
    const char* folder = std::getenv("ODBCSYSINI");
    const std::string file = std::string(folder == nullptr ? "." : folder) + "/vorna.sqlite";
    struct stat info {};
    EXPECT_EQ(::stat(file.c_str(), &info), 0) << file;
    std::ifstream locks("/proc/locks");
    EXPECT_TRUE(locks.is_open());
    const std::string self = std::to_string(::getpid());
    const std::string inode = ":" + std::to_string(info.st_ino);
    std::string line;
    while (std::getline(locks, line)) {
      // "1: POSIX  ADVISORY  READ 4242 fe:01:131 1073741826 1073742335"; a waiter's line has "->".
      std::istringstream fields(line);
      std::string number, kind, mode, access, pid, device, first, last;
      fields >> number >> kind >> mode >> access >> pid >> device >> first >> last;
      const bool onFile = device.size() > inode.size() &&
                          device.compare(device.size() - inode.size(), inode.size(), inode) == 0;
      if (kind == "POSIX" && pid == self && onFile && !first.empty() &&
          std::stoll(first) <= kSharedFirst &&
          (last == "EOF" || std::stoll(last) >= kSharedFirst)) {
        return true;
      }
    }
    return false;
  }
  // The first byte of SQLite's shared lock range: past the pending byte at 1 GiB and the
  // reserved byte.
  static constexpr long long kSharedFirst = 0x40000000 + 2;
};

TEST_P(PoolStreamedResultTest, PutBackEndsWhatTheServerHoldsForTheResult) {
  // MariaDB's driver has no way to stream: its results are whole in the client at execution.
  if (!quirks().streamsResults) {
    GTEST_SKIP() << "the driver reads every result whole";
  }
  CreateTable("(id INTEGER)");
  c::_Handle* observer = Connected();
  ASSERT_TRUE(c::ExecuteSQL(observer, "INSERT INTO " + Table() + " VALUES (1)"));
  // More rows than psqlODBC's first FETCH of 1000, so that its cursor stays open.
  const std::string query =
      "SELECT s.x FROM (" + SeriesSql(quirks(), 3000) + ") s CROSS JOIN " + Table();
  using Use = std::function<void(c::_Handle*)>;
  const Use firstRow = [&](c::_Handle* h) {
    ASSERT_TRUE(c::ExecuteSQL(h, query));
    ASSERT_TRUE(c::Fetch(h));
  };
  const Use wholeResult = [&](c::_Handle* h) {
    ASSERT_TRUE(c::ExecuteSQL(h, query));
    int rows = 0;
    while (c::Fetch(h)) {
      ++rows;
    }
    EXPECT_EQ(rows, 3000);
  };
  const Use prepared = [&](c::_Handle* h) {
    ASSERT_TRUE(c::Prepare(h, query));
    ASSERT_TRUE(c::Execute(h));
    ASSERT_TRUE(c::Fetch(h));
  };
  const Use inTransaction = [&](c::_Handle* h) {
    ASSERT_TRUE(c::BeginTransaction(h));
    firstRow(h);
  };
  struct Case {
    const char* name;
    long long stream;
    Use use;
    bool heldBefore;  // before PutBack: what the fixture shows the fault with
  };
  const Case cases[] = {
      {"not streamed: read whole at execution", 0, firstRow, false},
      {"left after its first row", 1, firstRow, true},
      {"prepared, left after its first row", 1, prepared, true},
      {"read to its end", 1, wholeResult, false},
      {"in a transaction", 1, inTransaction, true},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    PoolPtr pool(pool::CreateHandle("stream", backend().dsn, backend().user, backend().password, 1,
                                    1, {{Option::kStreamResults, t.stream}}));
    ASSERT_NE(pool, nullptr);
    c::_Handle* lent = pool::Get(pool.get());
    ASSERT_NE(lent, nullptr);
    t.use(lent);
    EXPECT_EQ(Held(observer), t.heldBefore);
    pool::PutBack(pool.get(), lent);
    EXPECT_FALSE(Held(observer)) << "the result outlived PutBack";
    // The connector stays in the pool and serves the next borrower.
    EXPECT_EQ(CountsOf(pool.get()).idle, 1U);
    c::_Handle* next = pool::Get(pool.get());
    ASSERT_EQ(next, lent);
    EXPECT_TRUE(Answers(next));
    pool::PutBack(pool.get(), next);
  }
}

VORNA_INSTANTIATE_BACKENDS(PoolStreamedResultTest);

}  // namespace
}  // namespace vorna_test
