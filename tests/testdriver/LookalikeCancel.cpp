// A library that is no driver but defines SQLCancel, as the driver manager does. A driver that
// depends on it and has no SQLCancel of its own must never have this one called for it: it
// would take the driver's statement handle for something else entirely. It counts its calls.
#include <sql.h>

#include <atomic>

namespace {

std::atomic<int> calls{0};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) SQLRETURN SQL_API SQLCancel(SQLHSTMT /*stmt*/) {
  calls.fetch_add(1);
  return SQL_SUCCESS;
}

__attribute__((visibility("default"))) int vtl_cancel_calls() { return calls.load(); }
}
