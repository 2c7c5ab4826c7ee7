#include "Impl/Connector.h"

#include <cstdio>
#include <ctime>

#include "Impl/ScopedLock.h"

namespace Vorna::Base::Database::Impl {

namespace {

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// The one diagnostic line the library writes. The driver's message is an argument, never the
// format, so a '%' in it is printed as it stands.
void PrintDiagnostic(const std::string& message) { std::printf("test %s\r\n", message.c_str()); }

}  // namespace

Connector::~Connector() {
  closed_.store(true, std::memory_order_release);
  statement_.Reset();
  connection_.Disconnect();
}

bool Connector::Connect(const std::string& dsn, const std::string& user,
                        const std::string& password) {
  ScopedLock guard(&lock_);
  connectTime_ = Now();
  lastUsedTime_ = Now();
  useCount_ = 0;
  // No statement handle may outlive the connection handle it was allocated on.
  statement_.Reset();
  const bool connected = connection_.Connect(dsn, user, password);
  if (!connected) {
    PrintDiagnostic(connection_.GetErrorMessage());
  }
  guard.Unlock();
  return connected;
}

bool Connector::Disconnect() {
  closed_.store(true, std::memory_order_release);
  statement_.Reset();
  connection_.Disconnect();
  return true;
}

bool Connector::Prepare(const std::string& sql) {
  if (statement_.Prepare(connection_, sql)) {
    return true;
  }
  // Drivers record a failed prepare on the statement handle; the connection handle holds the
  // reason only when no statement handle could be allocated.
  std::string message = statement_.GetErrorMessage();
  if (message.empty()) {
    message = connection_.GetErrorMessage();
  }
  PrintDiagnostic(message);
  return false;
}

void Connector::CountUse() {
  ++useCount_;
  lastUsedTime_ = Now();
}

bool Connector::Execute() {
  CountUse();
  return statement_.Execute();
}

bool Connector::ExecuteSQL(const std::string& sql) {
  CountUse();
  return statement_.ExecuteDirect(connection_, sql);
}

bool Connector::Fetch() { return statement_.Fetch(); }

}  // namespace Vorna::Base::Database::Impl
