// Connects to an ODBC data source (the embedded SQLite one by default), runs a query with two
// parameters and reads its two columns back, first on a connection of its own, then on one
// borrowed from a pool; a refused statement shows its SQLSTATE.
//
//   vorna-consumer [DSN [USER]]      (the password comes from $VORNA_CONSUMER_PASSWORD)
#include <Vorna/Base/Database.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace sql = Vorna::Base::Database::Sql;
using namespace std::string_literals;

int main(int argc, char** argv) try {
  const std::string dsn = argc > 1 ? argv[1] : "VornaSQLite";
  const std::string user = argc > 2 ? argv[2] : "";
  const char* fromEnvironment = std::getenv("VORNA_CONSUMER_PASSWORD");
  const std::string password = fromEnvironment != nullptr ? fromEnvironment : "";

  unsigned long major = 0, minor = 0, build = 0, revision = 0;
  Vorna::Base::Database::GetVersion(&major, &minor, &build, &revision);
  std::printf("Vorna.Base.Database %lu.%lu.%lu.%lu\n", major, minor, build, revision);

  // Connected here, destroyed at the end of main (or when an exception leaves it).
  sql::Connection connection(dsn, user, password);
  sql::Statement ask = connection.Prepare("SELECT ? + 1, ?");
  int number = 0;
  for (const sql::Row& row : ask.Execute(41, "answer"s)) {
    auto [sum, text] = row.As<int, std::string>();
    std::printf("%s: %d\n", text.c_str(), sum);
    number = sum;
  }

  // A pool of 2 connectors that grows to 4. The lease gives its connector back at the end of
  // the block, disconnected first if its connection was lost, so that the pool replaces it.
  sql::Pool pool(dsn, user, password, 2, 4);
  int pooledNumber = 0;
  {
    sql::Lease lease = pool.Get();
    pooledNumber = lease.Execute("SELECT ? * 2", 21).Value<int>();
    std::printf("pooled answer: %d (pool of %u, %u lent)\n", pooledNumber, pool.Size(),
                pool.UsingSize());
  }

  // A refusal is an exception that carries the driver's diagnostic.
  try {
    connection.Execute("SELECT * FROM vorna_consumer_missing");
    return 1;
  } catch (const sql::Error& error) {
    std::printf("refused with SQLSTATE %s%s\n", error.State().c_str(),
                error.IsConnectionLost() ? ", connection lost" : "");
  }
  return number == 42 && pooledNumber == 42 ? 0 : 1;
} catch (const sql::Error& error) {
  std::fprintf(stderr, "%s\n", error.what());
  return 1;
}
