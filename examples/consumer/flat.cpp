// The same program as main.cpp, written with the flat functions of <Vorna/Base/Database.h>
// alone: connects to an ODBC data source (the embedded SQLite one by default), runs a query with
// two parameters and reads its two columns back, first on a connector of its own, then on one
// borrowed from a pool.
//
//   vorna-consumer-flat [DSN [USER]]      (the password comes from $VORNA_CONSUMER_PASSWORD)
#include <Vorna/Base/Database.h>
#include <Vorna/Base/System.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace db = Vorna::Base::Database;

// Runs the query on a connected connector; false when any step is refused.
bool Ask(db::Connector::_Handle* c, int& number, std::string& text) {
  return db::Connector::Prepare(c, "SELECT ? + 1, ?") && db::Connector::SetParam(c, 1, 41) &&
         db::Connector::SetParam(c, 2, std::string("answer")) && db::Connector::Execute(c) &&
         db::Connector::Fetch(c) && db::Connector::GetData(c, 1, number) &&
         db::Connector::GetData(c, 2, text);
}

int main(int argc, char** argv) {
  const std::string dsn = argc > 1 ? argv[1] : "VornaSQLite";
  const std::string user = argc > 2 ? argv[2] : "";
  const char* fromEnvironment = std::getenv("VORNA_CONSUMER_PASSWORD");
  const std::string password = fromEnvironment != nullptr ? fromEnvironment : "";

  unsigned long major = 0, minor = 0, build = 0, revision = 0;
  db::GetVersion(&major, &minor, &build, &revision);
  std::printf("Vorna.Base.Database %lu.%lu.%lu.%lu\n", major, minor, build, revision);

  // The caller owns a connector from CreateHandle until DestroyHandle.
  std::unique_ptr<db::Connector::_Handle, void (*)(db::Connector::_Handle*)> own(
      db::Connector::CreateHandle(), db::Connector::DestroyHandle);
  if (!db::Connector::Connect(own.get(), dsn, user, password)) {
    std::fprintf(stderr, "cannot connect to %s\n", dsn.c_str());
    return 1;
  }
  int number = 0;
  std::string text;
  if (!Ask(own.get(), number, text)) {
    std::fprintf(stderr, "the query was refused\n");
    return 1;
  }
  std::printf("%s: %d\n", text.c_str(), number);

  // A pool of 2 connectors that grows to 4. A lent connector goes back with PutBack, never
  // DestroyHandle; one that may have lost its connection is disconnected first, so that the
  // pool replaces it.
  std::unique_ptr<db::ConnectorPool::_Handle, void (*)(db::ConnectorPool::_Handle*)> pool(
      db::ConnectorPool::CreateHandle("consumer", dsn, user, password, 2, 4, 0),
      db::ConnectorPool::DestroyHandle);
  db::Connector::_Handle* lent = db::ConnectorPool::Get(pool.get());
  if (lent == nullptr) {
    std::fprintf(stderr, "the pool has no connector to lend\n");
    return 1;
  }
  int pooledNumber = 0;
  std::string pooledText;
  const bool pooledOk = Ask(lent, pooledNumber, pooledText);
  if (!pooledOk) {
    db::Connector::Disconnect(lent);
  }
  db::ConnectorPool::PutBack(pool.get(), lent);
  if (!pooledOk) {
    std::fprintf(stderr, "the query was refused on a pooled connector\n");
    return 1;
  }
  std::printf("pooled %s: %d (pool of %u, %u lent)\n", pooledText.c_str(), pooledNumber,
              db::ConnectorPool::GetPoolSize(pool.get()),
              db::ConnectorPool::GetUsingSize(pool.get()));

  // A null handle is the one connector failure that also records a last error.
  const bool recorded = !db::Connector::Fetch(nullptr) &&
                        Vorna::Base::System::Runtime::GetLastError() == db::kInvalidHandleError;
  return number == 42 && pooledNumber == 42 && recorded ? 0 : 1;
}
