// Connects to an ODBC data source (the embedded SQLite one by default), runs a query with two
// parameters and reads its two columns back.
//
//   vorna-consumer [DSN [USER]]      (the password comes from $VORNA_CONSUMER_PASSWORD)
#include <Vorna/Base/Database.h>
#include <Vorna/Base/System.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace db = Vorna::Base::Database;

int main(int argc, char** argv) {
  const std::string dsn = argc > 1 ? argv[1] : "VornaSQLite";
  const std::string user = argc > 2 ? argv[2] : "";
  const char* password = std::getenv("VORNA_CONSUMER_PASSWORD");

  unsigned long major = 0, minor = 0, build = 0, revision = 0;
  db::GetVersion(&major, &minor, &build, &revision);
  std::printf("Vorna.Base.Database %lu.%lu.%lu.%lu\n", major, minor, build, revision);

  // The caller owns a connector from CreateHandle until DestroyHandle.
  std::unique_ptr<db::Connector::_Handle, void (*)(db::Connector::_Handle*)> connector(
      db::Connector::CreateHandle(), db::Connector::DestroyHandle);
  db::Connector::_Handle* c = connector.get();
  if (!db::Connector::Connect(c, dsn, user, password != nullptr ? password : "")) {
    std::fprintf(stderr, "cannot connect to %s\n", dsn.c_str());
    return 1;
  }

  // Failures are reported by the result alone; the last error is only set for a null handle.
  if (!db::Connector::Prepare(c, "SELECT ? + 1, ?") || !db::Connector::SetParam(c, 1, 41) ||
      !db::Connector::SetParam(c, 2, std::string("answer")) || !db::Connector::Execute(c)) {
    std::fprintf(stderr, "the query was refused\n");
    return 1;
  }
  int number = 0;
  std::string text;
  if (!db::Connector::Fetch(c) || !db::Connector::GetData(c, 1, number) ||
      !db::Connector::GetData(c, 2, text)) {
    std::fprintf(stderr, "no row, or a column could not be read\n");
    return 1;
  }
  std::printf("%s: %d\n", text.c_str(), number);

  db::Connector::Disconnect(c);

  // A null handle is the one connector failure that also records a last error.
  const bool recorded = !db::Connector::Fetch(nullptr) &&
                        Vorna::Base::System::Runtime::GetLastError() == db::kInvalidHandleError;
  return number == 42 && text == "answer" && recorded ? 0 : 1;
}
