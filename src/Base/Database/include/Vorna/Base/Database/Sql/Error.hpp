/// @file
/// The C++ layer's errors: Error, thrown where a flat call failed, with the diagnostic record
/// the connector left, and CommitUnknown. Part of <Vorna/Base/Database.hpp>.
#ifndef VORNA_BASE_DATABASE_SQL_ERROR_HPP
#define VORNA_BASE_DATABASE_SQL_ERROR_HPP

#include <Vorna/Base/Database.h>

#include <stdexcept>
#include <string>
#include <utility>

namespace Vorna::Base::Database::Sql {

/// A refusal by the database, the driver or the library, thrown where the flat call failed.
class Error : public std::runtime_error {
 public:
  /// `state` is empty when nobody left a diagnostic record (the library refused by itself). A
  /// lost connection is transient.
  Error(const std::string& operation, std::string state, int nativeError, std::string message,
        bool connectionLost)
      : Error(operation, std::move(state), nativeError, std::move(message), connectionLost,
              connectionLost) {}
  /// As above, with whether the failure is worth running the same work again.
  Error(const std::string& operation, std::string state, int nativeError, std::string message,
        bool connectionLost, bool transient)
      : std::runtime_error(Describe(operation, state, nativeError, message)),
        operation_(operation),
        state_(std::move(state)),
        message_(std::move(message)),
        nativeError_(nativeError),
        connectionLost_(connectionLost),
        transient_(transient || connectionLost) {}

  /// The call that failed, such as "Prepare" or "Execute".
  const std::string& Operation() const noexcept { return operation_; }
  /// The five-character SQLSTATE, or empty when the library refused without asking the driver.
  const std::string& State() const noexcept { return state_; }
  /// The driver's or server's own error number (0 when it gave none).
  int NativeError() const noexcept { return nativeError_; }
  /// The driver's message, or the library's reason when State() is empty.
  const std::string& Message() const noexcept { return message_; }
  /// True when the connection to the server is gone: reconnect before using it again.
  bool IsConnectionLost() const noexcept { return connectionLost_; }
  /// True when running the same work again, from the start of its transaction, may well
  /// succeed: a lost connection, a serialization failure, a deadlock, a write refused by a
  /// server that no longer takes writes (see Connector::IsTransient).
  bool IsTransient() const noexcept { return transient_; }

 private:
  static std::string Describe(const std::string& operation, const std::string& state,
                              int nativeError, const std::string& message) {
    if (state.empty()) {
      return operation + ": " + message;
    }
    return operation + ": " + state + " (" + std::to_string(nativeError) + ") " + message;
  }

  std::string operation_;
  std::string state_;
  std::string message_;
  int nativeError_ = 0;
  bool connectionLost_ = false;
  bool transient_ = false;
};

/// Thrown by RunTransaction when the connection was lost during Commit: the transaction may
/// have committed or not, so it is not run again; the program decides.
class CommitUnknown : public Error {
 public:
  using Error::Error;
};

/// @cond INTERNAL
namespace Detail {

using Handle = Connector::_Handle;

// SQLSTATEs the layer reports for refusals of its own, as ODBC names them.
inline constexpr const char* kNullWithoutIndicator = "22002";
inline constexpr const char* kNoData = "02000";

// Throws the connector's diagnostic for the failed `operation`, or `refusal` when the driver left
// none (the library refused before reaching it).
[[noreturn]] inline void Fail(Handle* handle, const char* operation, const char* refusal) {
  std::string state;
  int nativeError = 0;
  std::string message;
  if (Connector::GetDiagnostic(handle, state, nativeError, message)) {
    throw Error(operation, std::move(state), nativeError, std::move(message),
                Connector::IsConnectionLost(handle), Connector::IsTransient(handle));
  }
  throw Error(operation, "", 0, handle == nullptr ? "no connector (closed or moved)" : refusal,
              false);
}

inline void Check(bool ok, Handle* handle, const char* operation, const char* refusal) {
  if (!ok) {
    Fail(handle, operation, refusal);
  }
}

}  // namespace Detail
/// @endcond

}  // namespace Vorna::Base::Database::Sql

#endif  // VORNA_BASE_DATABASE_SQL_ERROR_HPP
