// Connects to a data source (the embedded SQLite one by default), creates a table, inserts a
// few rows through a prepared statement and prints what it reads back.
//
//   vorna-demo [DSN [USER [PASSWORD]]]
#include <Vorna/Base/Database.h>

#include <clocale>
#include <cstdio>
#include <memory>
#include <string>

namespace db = Vorna::Base::Database;

int main(int argc, char** argv) {
  // For printing wide text; no other thread runs yet.
  std::setlocale(LC_ALL, "");  // NOLINT(concurrency-mt-unsafe)
  const std::string dsn = argc > 1 ? argv[1] : "VornaSQLite";
  const std::string user = argc > 2 ? argv[2] : "";
  const std::string password = argc > 3 ? argv[3] : "";

  // The deleter runs on each return below, so the error exits need no cleanup of their own.
  std::unique_ptr<db::Connector::_Handle, void (*)(db::Connector::_Handle*)> connector(
      db::Connector::CreateHandle(), db::Connector::DestroyHandle);
  db::Connector::_Handle* c = connector.get();
  if (!db::Connector::Connect(c, dsn, user, password)) {
    std::fprintf(stderr, "cannot connect to %s\n", dsn.c_str());
    return 1;
  }

  // The answer is ignored on purpose: this only clears a table left by a run that stopped early,
  // which would make the CREATE below fail.
  db::Connector::ExecuteSQL(c, "DROP TABLE IF EXISTS vorna_demo");
  if (!db::Connector::ExecuteSQL(c,
                                 "CREATE TABLE vorna_demo (id INTEGER, big BIGINT, "
                                 "ratio DOUBLE PRECISION, name VARCHAR(40), label VARCHAR(40))")) {
    std::fprintf(stderr, "cannot create the demo table\n");
    return 1;
  }

  struct Row {
    int id;
    long long big;
    double ratio;
    const char* name;
    const wchar_t* label;
  };
  // The values probe the edges: 5000000000 does not fit in 32 bits, 9223372036854775807 is the
  // largest signed 64-bit number, and the emoji lies beyond U+FFFF, so UTF-16 needs two units for
  // it.
  const Row rows[] = {{1, 5000000000LL, 0.5, "first", L"Grüße"},
                      {2, -42LL, 3.25, "second", L"日本語"},
                      {3, 9223372036854775807LL, -1.0e10, "third", L"emoji \U0001F600"}};

  // Prepared once and executed for each row; parameters are numbered from 1, in the order of the
  // columns.
  if (!db::Connector::Prepare(c, "INSERT INTO vorna_demo VALUES (?, ?, ?, ?, ?)")) {
    return 1;
  }
  for (const Row& row : rows) {
    db::Connector::SetParam(c, 1, row.id);
    db::Connector::SetParam(c, 2, row.big);
    db::Connector::SetParam(c, 3, row.ratio);
    // The explicit std::string and std::wstring select the narrow and the wide text overload.
    db::Connector::SetParam(c, 4, std::string(row.name));
    db::Connector::SetParam(c, 5, std::wstring(row.label));
    if (!db::Connector::Execute(c)) {
      std::fprintf(stderr, "insert %d failed\n", row.id);
      return 1;
    }
  }

  if (!db::Connector::ExecuteSQL(
          c, "SELECT id, big, ratio, name, label FROM vorna_demo ORDER BY id")) {
    return 1;
  }
  int count = 0;
  // A false Fetch ends the loop whatever its cause, so the count is compared with 3 at the end.
  while (db::Connector::Fetch(c)) {
    int id = 0;
    long long big = 0;
    double ratio = 0;
    std::string name;
    std::wstring label;
    db::Connector::GetData(c, 1, id);
    db::Connector::GetData(c, 2, big);
    db::Connector::GetData(c, 3, ratio);
    db::Connector::GetData(c, 4, name);
    db::Connector::GetData(c, 5, label);
    // %ls converts the wide label through the locale set at the start of main.
    std::printf("row %d: big=%lld ratio=%g name=%s label=%ls\n", id, big, ratio, name.c_str(),
                label.c_str());
    ++count;
  }
  std::printf("%d rows read from %s\n", count, dsn.c_str());

  db::Connector::ExecuteSQL(c, "DROP TABLE vorna_demo");
  db::Connector::Disconnect(c);
  return count == 3 ? 0 : 1;
}
