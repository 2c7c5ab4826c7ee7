#ifndef VORNA_TESTS_POOL_POOL_TEST_H
#define VORNA_TESTS_POOL_POOL_TEST_H

#include <Vorna/Base/Database.h>
#include <Vorna/Base/System.h>

#include <memory>
#include <ostream>
#include <string>

#include "support/Backend.h"

namespace vorna_test {

namespace pool = Vorna::Base::Database::ConnectorPool;
namespace runtime = Vorna::Base::System::Runtime;

struct PoolDeleter {
  void operator()(pool::_Handle* handle) const { pool::DestroyHandle(handle); }
};
using PoolPtr = std::unique_ptr<pool::_Handle, PoolDeleter>;

// Everything a pool reports about itself except its capacity, read in one go.
struct Counts {
  unsigned int pool = 0;
  unsigned int idle = 0;
  unsigned int lent = 0;
  unsigned int dead = 0;
  unsigned int available = 0;
  unsigned int maxUsed = 0;
};

inline bool operator==(const Counts& a, const Counts& b) {
  return a.pool == b.pool && a.idle == b.idle && a.lent == b.lent && a.dead == b.dead &&
         a.available == b.available && a.maxUsed == b.maxUsed;
}

inline std::ostream& operator<<(std::ostream& out, const Counts& c) {
  return out << "{pool " << c.pool << ", idle " << c.idle << ", lent " << c.lent << ", dead "
             << c.dead << ", available " << c.available << ", max used " << c.maxUsed << "}";
}

inline Counts CountsOf(pool::_Handle* handle) {
  Counts c;
  c.pool = pool::GetPoolSize(handle);
  c.idle = pool::GetIdleSize(handle);
  c.lent = pool::GetUsingSize(handle);
  c.dead = pool::GetDeadSize(handle);
  c.available = pool::GetAvailableSize(handle);
  c.maxUsed = pool::GetMaxUsedSize(handle);
  return c;
}

// A last error no call of the library records, set before a call to see whether it records one.
inline constexpr unsigned int kUntouchedError = 0x5EED0001U;

// True when `connector` answers a query, i.e. it is connected and its statement works.
inline bool Answers(db::Connector::_Handle* connector) {
  int one = 0;
  return db::Connector::ExecuteSQL(connector, "SELECT 1") && db::Connector::Fetch(connector) &&
         db::Connector::GetData(connector, 1, one) && one == 1;
}

// Where a pool connects: the backend's own data source and credentials unless a test says
// otherwise.
struct Source {
  std::string dsn;
  std::string user;
  std::string password;
};

inline PoolPtr MakePool(const Source& source, int capacity, int maximum) {
  return PoolPtr(
      pool::CreateHandle("pool", source.dsn, source.user, source.password, capacity, maximum, 0));
}

class PoolTest : public BackendTest {
 protected:
  PoolPtr NewPool(int capacity, int maximum) {
    return MakePool({backend().dsn, backend().user, backend().password}, capacity, maximum);
  }
};

}  // namespace vorna_test

#endif  // VORNA_TESTS_POOL_POOL_TEST_H
