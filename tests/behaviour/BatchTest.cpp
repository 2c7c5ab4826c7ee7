// Batches on every driver: mixed rows stored exactly, batches larger than one array, re-use, and
// what a failing row leaves stored.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "support/Backend.h"

namespace vorna_test {
namespace {

namespace c = db::Connector;

// A text of `length` code points that depends on `seed`; every fifth point is beyond ASCII and
// every seventh beyond the BMP (a surrogate pair in UTF-16), so a unit lost or misplaced shows.
std::wstring MakePoints(std::size_t length, std::size_t seed) {
  static const wchar_t kOthers[] = {0x00E9, 0x0436, 0x4E2D, 0x20AC};
  std::wstring text;
  for (std::size_t i = 0; i < length; ++i) {
    const std::size_t k = i + seed;
    text.push_back(k % 7 == 6   ? static_cast<wchar_t>(0x1F600 + k % 16)
                   : k % 5 == 4 ? kOthers[k % 4]
                                : static_cast<wchar_t>(L'a' + k % 26));
  }
  return text;
}

class BatchTest : public BackendTest {
 protected:
  // The ids stored in `table` (by default the test's), in order.
  std::vector<int> StoredIds(c::_Handle* h, const std::string& table = "") {
    std::vector<int> ids;
    EXPECT_TRUE(
        c::ExecuteSQL(h, "SELECT id FROM " + (table.empty() ? Table() : table) + " ORDER BY id"));
    while (c::Fetch(h)) {
      int id = -1;
      EXPECT_TRUE(c::GetData(h, 1, id));
      ids.push_back(id);
    }
    return ids;
  }

  // Adds rows `first` to `last` - 1 of (id, id * 3) to the batch of `h`.
  static void AddRows(c::_Handle* h, int first, int last) {
    for (int id = first; id < last; ++id) {
      ASSERT_TRUE(c::SetParam(h, 1, id));
      ASSERT_TRUE(c::SetParam(h, 2, id * 3));
      ASSERT_TRUE(c::AddBatch(h));
    }
  }
};

// Rows of every type with texts from empty to 10 000 characters, narrow and wide (with surrogate
// pairs), NULL in each column now and then, more rows than one array holds: each is read back
// exactly as it was added.
TEST_P(BatchTest, MixedRowsAreStoredExactly) {
  CreateTable("(id INTEGER, i INTEGER, b BIGINT, f " + quirks().floatType +
              ", d DOUBLE PRECISION, s " + quirks().textType + ", w " + quirks().textType + ")");
  auto* h = Connected();
  ASSERT_TRUE(c::Prepare(h, "INSERT INTO " + Table() + " VALUES (?, ?, ?, ?, ?, ?, ?)"));
  const std::size_t lengths[] = {0, 1, 254, 255, 256, 1000, 10000, 3};
  struct Row {
    int i;
    long long b;
    float f;
    double d;
    std::wstring s;
    std::wstring w;
    int nullColumn;  // the parameter set NULL in this row, 0 for none
  };
  std::vector<Row> rows;
  for (int id = 0; id < 1100; ++id) {
    const auto n = static_cast<std::size_t>(id);
    const std::size_t length = id < 64 ? lengths[n % 8] : n % 40;
    rows.push_back({id % 2 == 0 ? -2147483647 - 1 + id : 2147483647 - id,
                    (id % 3 == 0 ? -1 : 1) * (5000000000LL + id), 0.5F * static_cast<float>(id),
                    -0.25 * id + 1e300 * (id == 7), MakePoints(length, n),
                    MakePoints(lengths[(n + 3) % 8] * (id < 64), n + 1),
                    id % 5 == 2 ? 2 + (id / 5) % 6 : 0});
  }
  for (std::size_t id = 0; id < rows.size(); ++id) {
    const Row& row = rows[id];
    ASSERT_TRUE(c::SetParam(h, 1, static_cast<int>(id)));
    ASSERT_TRUE(c::SetParam(h, 2, row.i));
    ASSERT_TRUE(c::SetParam(h, 3, row.b));
    ASSERT_TRUE(c::SetParam(h, 4, row.f));
    ASSERT_TRUE(c::SetParam(h, 5, row.d));
    ASSERT_TRUE(c::SetParam(h, 6, Utf8(row.s)));
    // psqlODBC ANSI has no wide data: its wide column gets the same text narrow.
    ASSERT_TRUE(quirks().wideText ? c::SetParam(h, 7, row.w) : c::SetParam(h, 7, Utf8(row.w)));
    if (row.nullColumn != 0) {
      ASSERT_TRUE(c::SetParamNull(h, row.nullColumn));
    }
    ASSERT_TRUE(c::AddBatch(h));
  }
  ASSERT_TRUE(c::ExecuteBatch(h));

  ASSERT_TRUE(c::ExecuteSQL(h, "SELECT i, b, f, d, s, w FROM " + Table() + " ORDER BY id"));
  for (std::size_t id = 0; id < rows.size(); ++id) {
    SCOPED_TRACE("row " + std::to_string(id));
    const Row& row = rows[id];
    ASSERT_TRUE(c::Fetch(h));
    int i = 0;
    long long b = 0;
    float f = 0;
    double d = 0;
    std::string s;
    std::wstring w;
    std::string narrowW;
    // Column k of the SELECT is parameter k + 1 of the INSERT.
    const auto isNull = [&](int column) {
      const bool wasNull = c::WasNull(h);
      EXPECT_EQ(wasNull, row.nullColumn == column + 1) << "column " << column;
      return wasNull;
    };
    EXPECT_TRUE(c::GetData(h, 1, i));
    EXPECT_TRUE(isNull(1) || i == row.i) << i;
    EXPECT_TRUE(c::GetData(h, 2, b));
    EXPECT_TRUE(isNull(2) || b == row.b) << b;
    EXPECT_TRUE(c::GetData(h, 3, f));
    EXPECT_TRUE(isNull(3) || f == row.f) << f;
    EXPECT_TRUE(c::GetData(h, 4, d));
    EXPECT_TRUE(isNull(4) || d == row.d) << d;
    EXPECT_TRUE(c::GetData(h, 5, s));
    EXPECT_TRUE(isNull(5) || s == Utf8(row.s)) << "text of " << row.s.size() << " points";
    EXPECT_TRUE(quirks().wideText ? c::GetData(h, 6, w) : c::GetData(h, 6, narrowW));
    EXPECT_TRUE(isNull(6) || (quirks().wideText ? w == row.w : narrowW == Utf8(row.w)))
        << "wide text of " << row.w.size() << " points";
  }
  EXPECT_FALSE(c::Fetch(h));
}

// ExecuteBatch empties the batch and keeps the values set, so the next batch starts from them;
// an empty batch executes nothing. GetRowCount counts each batch's rows.
TEST_P(BatchTest, ABatchIsReusedAfterExecution) {
  CreateTable("(id INTEGER, v INTEGER)");
  auto* h = Connected();
  ASSERT_TRUE(c::Prepare(h, "INSERT INTO " + Table() + " (id, v) VALUES (?, ?)"));
  AddRows(h, 0, 1100);
  ASSERT_TRUE(c::ExecuteBatch(h));
  EXPECT_EQ(c::GetRowCount(h), 1100);
  ASSERT_TRUE(c::AddBatch(h));  // the last row's values, still set
  ASSERT_TRUE(c::SetParam(h, 1, 1100));
  ASSERT_TRUE(c::AddBatch(h));
  ASSERT_TRUE(c::ExecuteBatch(h));
  EXPECT_EQ(c::GetRowCount(h), 2);
  ASSERT_TRUE(c::ExecuteBatch(h));
  EXPECT_EQ(c::GetRowCount(h), 0);

  std::vector<int> expected;
  expected.reserve(1102);
  for (int id = 0; id < 1100; ++id) {
    expected.push_back(id);
  }
  expected.push_back(1099);
  expected.push_back(1100);
  EXPECT_EQ(StoredIds(h), expected);
}

// An Execute while a batch is built stores the values set now, texts grown past their earlier
// buffers included, and leaves the batch alone; after ExecuteBatch an Execute stores the values
// set last. Every row reads back exactly.
TEST_P(BatchTest, ExecuteBetweenAddBatchCallsStoresTheValuesSetNow) {
  CreateTable("(id INTEGER, s " + quirks().textType + ", w " + quirks().textType + ")");
  auto* h = Connected();
  ASSERT_TRUE(c::Prepare(h, "INSERT INTO " + Table() + " VALUES (?, ?, ?)"));
  struct Step {
    int id;
    std::size_t length;  // of both texts
    bool single;         // Execute instead of AddBatch
  };
  const Step steps[] = {{0, 1, false},    {100, 300, true}, {1, 0, false},    {101, 2, true},
                        {2, 5000, false}, {3, 3, false},    {102, 4000, true}};
  const auto set = [&](const Step& step) {
    ASSERT_TRUE(c::SetParam(h, 1, step.id));
    ASSERT_TRUE(c::SetParam(h, 2, Utf8(MakePoints(step.length, step.length))));
    const std::wstring wide = MakePoints(step.length, step.length + 1);
    ASSERT_TRUE(quirks().wideText ? c::SetParam(h, 3, wide) : c::SetParam(h, 3, Utf8(wide)));
  };
  for (const Step& step : steps) {
    set(step);
    ASSERT_TRUE(step.single ? c::Execute(h) : c::AddBatch(h)) << step.id;
  }
  ASSERT_TRUE(c::ExecuteBatch(h));
  EXPECT_EQ(c::GetRowCount(h), 4);
  const Step after = {103, 20, true};
  set(after);
  ASSERT_TRUE(c::Execute(h));

  std::vector<Step> expected(std::begin(steps), std::end(steps));
  expected.push_back(after);
  std::sort(expected.begin(), expected.end(),
            [](const Step& a, const Step& b) { return a.id < b.id; });
  ASSERT_TRUE(c::ExecuteSQL(h, "SELECT id, s, w FROM " + Table() + " ORDER BY id"));
  for (const Step& step : expected) {
    SCOPED_TRACE("id " + std::to_string(step.id));
    ASSERT_TRUE(c::Fetch(h));
    int id = -1;
    std::string s;
    std::wstring w;
    std::string narrowW;
    EXPECT_TRUE(c::GetData(h, 1, id));
    EXPECT_EQ(id, step.id);
    EXPECT_TRUE(c::GetData(h, 2, s));
    EXPECT_EQ(s, Utf8(MakePoints(step.length, step.length)));
    const std::wstring wide = MakePoints(step.length, step.length + 1);
    if (quirks().wideText) {
      EXPECT_TRUE(c::GetData(h, 3, w));
      EXPECT_TRUE(w == wide) << "wide text of " << w.size() << " points";
    } else {
      EXPECT_TRUE(c::GetData(h, 3, narrowW));
      EXPECT_EQ(narrowW, Utf8(wide));
    }
  }
  EXPECT_FALSE(c::Fetch(h));
}

// GetRowCount after a batch is the sum over its rows: an UPDATE row that matches several rows
// counts them all (psqlODBC reports one count per row), one that matches none counts 0.
TEST_P(BatchTest, RowCountsAddUpOverTheRows) {
  CreateTable("(id INTEGER, v INTEGER)");
  auto* h = Connected();
  ASSERT_TRUE(c::Prepare(h, "INSERT INTO " + Table() + " (id, v) VALUES (?, ?)"));
  AddRows(h, 0, 10);
  ASSERT_TRUE(c::ExecuteBatch(h));
  ASSERT_TRUE(c::Prepare(h, "UPDATE " + Table() + " SET v = v + 1 WHERE id < ?"));
  for (const int below : {3, 0, 5, 10}) {
    ASSERT_TRUE(c::SetParam(h, 1, below));
    ASSERT_TRUE(c::AddBatch(h));
  }
  ASSERT_TRUE(c::ExecuteBatch(h));
  EXPECT_EQ(c::GetRowCount(h), 3 + 0 + 5 + 10);
}

// A unique or NOT NULL violation in the middle of a batch ends it: ExecuteBatch fails, the rows
// after the failing one are not stored, what is stored is the rows before it from the start,
// with no gap (each driver keeps a different part of the failed execution), GetRowCount says how
// many, and GetDiagnostic describes the violation.
TEST_P(BatchTest, AFailingRowLeavesAPrefixThatGetRowCountReports) {
  constexpr int kFailing = 1050;
  for (const bool unique : {true, false}) {
    SCOPED_TRACE(unique ? "unique violation" : "NOT NULL violation");
    CreateTable("(id INTEGER PRIMARY KEY, v INTEGER NOT NULL)", unique ? "u" : "n");
    const std::string table = Table(unique ? "u" : "n");
    auto* h = Connected();
    ASSERT_TRUE(c::Prepare(h, "INSERT INTO " + table + " (id, v) VALUES (?, ?)"));
    AddRows(h, 0, kFailing);
    if (unique) {
      AddRows(h, 3, 4);  // id 3 again
    } else {
      ASSERT_TRUE(c::SetParam(h, 1, kFailing));
      ASSERT_TRUE(c::SetParamNull(h, 2));
      ASSERT_TRUE(c::AddBatch(h));
    }
    AddRows(h, kFailing + 1, 1100);

    EXPECT_FALSE(c::ExecuteBatch(h));
    std::string state;
    int nativeError = 0;
    std::string message;
    EXPECT_TRUE(c::GetDiagnostic(h, state, nativeError, message));
    const long long count = c::GetRowCount(h);
    EXPECT_EQ(state.size(), 5U) << state;
    EXPECT_FALSE(message.empty());

    const std::vector<int> stored = StoredIds(h, table);
    EXPECT_EQ(count, static_cast<long long>(stored.size()));
    ASSERT_LE(stored.size(), static_cast<std::size_t>(kFailing));
    for (std::size_t i = 0; i < stored.size(); ++i) {
      ASSERT_EQ(stored[i], static_cast<int>(i));
    }
  }
}

// Inside a transaction a failing row ends the batch the same way and the transaction stays
// open: Rollback removes every row of the batch, Commit keeps the prefix GetRowCount reported.
TEST_P(BatchTest, AFailingRowInATransactionIsUndoneByRollback) {
  CreateTable("(id INTEGER PRIMARY KEY, v INTEGER NOT NULL)");
  constexpr int kFailing = 1050;
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "Commit" : "Rollback");
    auto* h = Connected();
    ASSERT_TRUE(c::ExecuteSQL(h, "DELETE FROM " + Table()));
    ASSERT_TRUE(c::BeginTransaction(h));
    ASSERT_TRUE(c::Prepare(h, "INSERT INTO " + Table() + " (id, v) VALUES (?, ?)"));
    AddRows(h, 0, kFailing);
    AddRows(h, 3, 4);  // id 3 again
    AddRows(h, kFailing + 1, 1100);

    EXPECT_FALSE(c::ExecuteBatch(h));
    const long long count = c::GetRowCount(h);

    ASSERT_TRUE(commit ? c::Commit(h) : c::Rollback(h));
    const std::vector<int> stored = StoredIds(h);
    if (!commit) {
      EXPECT_TRUE(stored.empty()) << stored.size() << " rows left after Rollback";
      continue;
    }
    EXPECT_EQ(count, static_cast<long long>(stored.size()));
    ASSERT_LE(stored.size(), static_cast<std::size_t>(kFailing));
    for (std::size_t i = 0; i < stored.size(); ++i) {
      ASSERT_EQ(stored[i], static_cast<int>(i));
    }
  }
}

VORNA_INSTANTIATE_BACKENDS(BatchTest);

}  // namespace
}  // namespace vorna_test
