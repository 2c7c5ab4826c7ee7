/*
 * Exposes the connector and pool classes as free functions over opaque handles. A call goes from
 * the public function to Forward, which turns the handle back into its object, runs a small lambda
 * on it and returns the lambda's result, or a failure value picked by the public function when the
 * handle is null. Handles start in a CreateHandle and end in the DestroyHandle of the same
 * namespace, while connectors lent by Get or GetWait go back through PutBack. No lock is taken at
 * this level, so any synchronisation lies in the objects themselves.
 */
#include <Vorna/Base/Database.h>
#include <Vorna/Base/System.h>

#include "Impl/Connector.h"
#include "Impl/ConnectorPool.h"
#include "Impl/Options.h"

#include <memory>

namespace Vorna::Base::Database {

namespace {

// A handle is the address of the object behind it, unchanged.
Impl::Connector* ToImpl(Connector::_Handle* handle) {
  return reinterpret_cast<Impl::Connector*>(handle);
}
// Overloaded on the handle type, so Forward finds the right class at compile time and a connector
// handle cannot be passed off as a pool.
Impl::ConnectorPool* ToImpl(ConnectorPool::_Handle* handle) {
  return reinterpret_cast<Impl::ConnectorPool*>(handle);
}

// Calls `call` on the object behind `handle`, or records kInvalidHandleError and returns
// `failure` when the handle is null.
template <typename Handle, typename Result, typename Call>
Result Forward(Handle* handle, Result failure, Call call) {
  auto* object = ToImpl(handle);
  if (object == nullptr) {
    System::Runtime::SetLastError(kInvalidHandleError);
    return failure;
  }
  // For a non-null handle nothing is recorded or cleared here, so an older last error can still
  // stand after a call that succeeds. The lambda has finished by the time Forward returns, which
  // is why callers may capture their arguments by reference.
  return call(*object);
}

// The four targets are written without a check, so each must point to a variable. Only the
// revision differs between the two callers: GetVersion gives 0.8.1103.23 and GetProductVersion
// 0.8.1103.29.
void WriteVersion(unsigned long* major, unsigned long* minor, unsigned long* build,
                  unsigned long* revision, unsigned long revisionNumber) {
  *major = 0;
  *minor = 8;
  *build = 1103;
  *revision = revisionNumber;
}

}  // namespace

void GetVersion(unsigned long* major, unsigned long* minor, unsigned long* build,
                unsigned long* revision) {
  WriteVersion(major, minor, build, revision, 23);
}

void GetProductVersion(unsigned long* major, unsigned long* minor, unsigned long* build,
                       unsigned long* revision) {
  WriteVersion(major, minor, build, revision, 29);
}

namespace Connector {

_Handle* CreateHandle() { return reinterpret_cast<_Handle*>(new Impl::Connector()); }

// The type is ignored: whichever one is passed, the same kind of connector comes back.
_Handle* CreateHandle(DatabaseType::Type /*type*/) { return CreateHandle(); }

// Does not go through Forward: deleting null does nothing, so a null handle is accepted here and
// records no last error.
void DestroyHandle(_Handle* handle) { delete ToImpl(handle); }

bool Connect(_Handle* handle, const std::string& dsn, const std::string& user,
             const std::string& password) {
  return Forward(handle, false, [&](Impl::Connector& c) { return c.Connect(dsn, user, password); });
}

// The result of Forward is dropped, so a null handle shows only in the last error.
void Disconnect(_Handle* handle) {
  Forward(handle, false, [](Impl::Connector& c) { return c.Disconnect(); });
}

bool Prepare(_Handle* handle, const std::string& sql) {
  return Forward(handle, false, [&](Impl::Connector& c) { return c.Prepare(sql); });
}

bool Execute(_Handle* handle) {
  return Forward(handle, false, [](Impl::Connector& c) { return c.Execute(); });
}

bool ExecuteSQL(_Handle* handle, const std::string& sql) {
  return Forward(handle, false, [&](Impl::Connector& c) { return c.ExecuteSQL(sql); });
}

bool Fetch(_Handle* handle) {
  return Forward(handle, false, [](Impl::Connector& c) { return c.Fetch(); });
}

namespace {
// T selects the overload of Impl::Connector::SetParam, so each public overload below only fixes
// the type. A new parameter type needs an overload in the class as well as one here.
template <typename T>
bool ForwardSetParam(_Handle* handle, int number, const T& value) {
  return Forward(handle, false, [&](Impl::Connector& c) { return c.SetParam(number, value); });
}
// With a null handle the lambda never runs and `value` keeps what the caller had in it.
template <typename T>
bool ForwardGetData(_Handle* handle, int number, T& value) {
  return Forward(handle, false, [&](Impl::Connector& c) { return c.GetData(number, value); });
}
}  // namespace

bool SetParam(_Handle* handle, int number, int value) {
  return ForwardSetParam(handle, number, value);
}
bool SetParam(_Handle* handle, int number, long long value) {
  return ForwardSetParam(handle, number, value);
}
bool SetParam(_Handle* handle, int number, float value) {
  return ForwardSetParam(handle, number, value);
}
bool SetParam(_Handle* handle, int number, double value) {
  return ForwardSetParam(handle, number, value);
}
bool SetParam(_Handle* handle, int number, const std::string& value) {
  return ForwardSetParam(handle, number, value);
}
bool SetParam(_Handle* handle, int number, const std::wstring& value) {
  return ForwardSetParam(handle, number, value);
}

bool GetData(_Handle* handle, int number, int& value) {
  return ForwardGetData(handle, number, value);
}
bool GetData(_Handle* handle, int number, long long& value) {
  return ForwardGetData(handle, number, value);
}
bool GetData(_Handle* handle, int number, float& value) {
  return ForwardGetData(handle, number, value);
}
bool GetData(_Handle* handle, int number, double& value) {
  return ForwardGetData(handle, number, value);
}
bool GetData(_Handle* handle, int number, std::string& value) {
  return ForwardGetData(handle, number, value);
}
bool GetData(_Handle* handle, int number, std::wstring& value) {
  return ForwardGetData(handle, number, value);
}

bool SetParam(_Handle* handle, int number, const Date& value) {
  return ForwardSetParam(handle, number, value);
}
bool SetParam(_Handle* handle, int number, const Time& value) {
  return ForwardSetParam(handle, number, value);
}
bool SetParam(_Handle* handle, int number, const Timestamp& value) {
  return ForwardSetParam(handle, number, value);
}
bool SetParam(_Handle* handle, int number, const Decimal& value) {
  return ForwardSetParam(handle, number, value);
}
bool SetParam(_Handle* handle, int number, const Bytes& value) {
  return ForwardSetParam(handle, number, value);
}
// Has a name of its own because a string literal converts to bool in preference to std::string, so
// a bool overload of SetParam would capture literals. SetParam called with a bool compiles too,
// but promotes it to int.
bool SetParamBool(_Handle* handle, int number, bool value) {
  return Forward(handle, false, [&](Impl::Connector& c) { return c.SetParamBool(number, value); });
}

bool GetData(_Handle* handle, int number, Date& value) {
  return ForwardGetData(handle, number, value);
}
bool GetData(_Handle* handle, int number, Time& value) {
  return ForwardGetData(handle, number, value);
}
bool GetData(_Handle* handle, int number, Timestamp& value) {
  return ForwardGetData(handle, number, value);
}
bool GetData(_Handle* handle, int number, Decimal& value) {
  return ForwardGetData(handle, number, value);
}
bool GetData(_Handle* handle, int number, Bytes& value) {
  return ForwardGetData(handle, number, value);
}
// A bool overload does no harm here: a non-const reference binds only to a variable of exactly its
// type.
bool GetData(_Handle* handle, int number, bool& value) {
  return ForwardGetData(handle, number, value);
}

bool GetColumnType(_Handle* handle, int column, ColumnType::Type& type) {
  return Forward(handle, false, [&](Impl::Connector& c) { return c.GetColumnType(column, type); });
}

bool AddBatch(_Handle* handle) {
  return Forward(handle, false, [](Impl::Connector& c) { return c.AddBatch(); });
}

bool ExecuteBatch(_Handle* handle) {
  return Forward(handle, false, [](Impl::Connector& c) { return c.ExecuteBatch(); });
}

bool GetDiagnostic(_Handle* handle, std::string& state, int& nativeError, std::string& message) {
  return Forward(handle, false,
                 [&](Impl::Connector& c) { return c.GetDiagnostic(state, nativeError, message); });
}

// False is also the answer for a null handle, so false alone does not prove that there is a live
// connection.
bool IsConnectionLost(_Handle* handle) {
  return Forward(handle, false, [](Impl::Connector& c) { return c.IsConnectionLost(); });
}

bool IsTransient(_Handle* handle) {
  return Forward(handle, false, [](Impl::Connector& c) { return c.IsTransient(); });
}

bool SetParamNull(_Handle* handle, int number) {
  return Forward(handle, false, [number](Impl::Connector& c) { return c.SetParamNull(number); });
}

bool WasNull(_Handle* handle) {
  return Forward(handle, false, [](Impl::Connector& c) { return c.WasNull(); });
}

int GetColumnCount(_Handle* handle) {
  // A null handle gives 0 columns, which a loop over the columns treats as nothing to do.
  return Forward(handle, 0, [](Impl::Connector& c) { return c.GetColumnCount(); });
}

bool GetColumnName(_Handle* handle, int column, std::string& name) {
  return Forward(handle, false, [&](Impl::Connector& c) { return c.GetColumnName(column, name); });
}

long long GetRowCount(_Handle* handle) {
  // The literal's type becomes Forward's result type. With a plain -1 the count would pass through
  // int, and 3000000000 rows would not survive it.
  return Forward(handle, -1LL, [](Impl::Connector& c) { return c.GetRowCount(); });
}

}  // namespace Connector

namespace ConnectorPool {

_Handle* CreateHandle(const std::string& name, const std::string& dsn, const std::string& user,
                      const std::string& password, int capacity, int maximum, int reserved) {
  return reinterpret_cast<_Handle*>(
      new Impl::ConnectorPool(name, dsn, user, password, capacity, maximum, reserved));
}

void DestroyHandle(_Handle* pool) { delete ToImpl(pool); }

Connector::_Handle* Get(_Handle* pool) {
  // The cast makes the result type a connector handle; a bare nullptr would deduce std::nullptr_t,
  // to which the lambda's pointer cannot convert. A null from the pool's own Get passes through
  // unchanged, and Forward records no error for it.
  return Forward(pool, static_cast<Connector::_Handle*>(nullptr), [](Impl::ConnectorPool& p) {
    return reinterpret_cast<Connector::_Handle*>(p.Get());
  });
}

// Only the pool handle is checked here. The connector is converted as it stands, so a null one
// reaches the pool's PutBack as null.
void PutBack(_Handle* pool, Connector::_Handle* connector) {
  Forward(pool, false, [connector](Impl::ConnectorPool& p) {
    p.PutBack(ToImpl(connector));
    // Forward has to return something, so the lambda supplies a value that is then dropped.
    return true;
  });
}

namespace {
// Gives the size queries below their common failure value. A null pool reads as 0, the same as a
// true zero, and only the recorded last error hints at the difference.
template <typename Query>
unsigned int ForwardSize(_Handle* pool, Query query) {
  return Forward(pool, 0U, query);
}
}  // namespace

unsigned int GetCapacitySize(_Handle* pool) {
  return ForwardSize(pool, [](Impl::ConnectorPool& p) { return p.GetCapacitySize(); });
}
unsigned int GetUsingSize(_Handle* pool) {
  return ForwardSize(pool, [](Impl::ConnectorPool& p) { return p.GetUsingSize(); });
}
unsigned int GetIdleSize(_Handle* pool) {
  return ForwardSize(pool, [](Impl::ConnectorPool& p) { return p.GetIdleSize(); });
}
unsigned int GetDeadSize(_Handle* pool) {
  return ForwardSize(pool, [](Impl::ConnectorPool& p) { return p.GetDeadSize(); });
}
unsigned int GetPoolSize(_Handle* pool) {
  return ForwardSize(pool, [](Impl::ConnectorPool& p) { return p.GetPoolSize(); });
}
unsigned int GetAvailableSize(_Handle* pool) {
  return ForwardSize(pool, [](Impl::ConnectorPool& p) { return p.GetAvailableSize(); });
}
unsigned int GetMaxUsedSize(_Handle* pool) {
  return ForwardSize(pool, [](Impl::ConnectorPool& p) { return p.GetMaxUsedSize(); });
}

// The timeout is handed on unchanged, so its range and any special values are for the pool to
// decide.
Connector::_Handle* GetWait(_Handle* pool, int timeoutMilliseconds) {
  return Forward(pool, static_cast<Connector::_Handle*>(nullptr),
                 [timeoutMilliseconds](Impl::ConnectorPool& p) {
                   return reinterpret_cast<Connector::_Handle*>(p.GetWait(timeoutMilliseconds));
                 });
}

void Maintain(_Handle* pool) {
  Forward(pool, false, [](Impl::ConnectorPool& p) {
    p.Maintain();
    return true;
  });
}

unsigned long long GetStatistic(_Handle* pool, Statistic::Type statistic) {
  return Forward(pool, 0ULL,
                 [statistic](Impl::ConnectorPool& p) { return p.GetStatistic(statistic); });
}

}  // namespace ConnectorPool

// Acts on the shared defaults instead of one object, so there is no handle to check and Forward
// has no part in it.
bool SetDefaultOption(Option::Type option, long long value) {
  return Impl::SetOption(Impl::DefaultOptions(), Impl::kDefaultOption, option, value);
}

namespace Connector {

bool SetOption(_Handle* handle, Option::Type option, long long value) {
  return Forward(handle, false, [&](Impl::Connector& c) { return c.SetOption(option, value); });
}

bool GetOption(_Handle* handle, Option::Type option, long long& value) {
  return Forward(handle, false, [&](Impl::Connector& c) { return c.GetOption(option, value); });
}

// Three-way rather than yes or no: -1 stands for a null handle. Since -1 is nonzero, a plain truth
// test would count it as honoured, so compare the value.
int IsOptionHonoured(_Handle* handle, Option::Type option) {
  return Forward(handle, -1, [&](Impl::Connector& c) { return c.HonoursOption(option); });
}

bool BeginTransaction(_Handle* handle) {
  return Forward(handle, false, [](Impl::Connector& c) { return c.BeginTransaction(); });
}

bool Commit(_Handle* handle) {
  return Forward(handle, false, [](Impl::Connector& c) { return c.Commit(); });
}

bool Rollback(_Handle* handle) {
  return Forward(handle, false, [](Impl::Connector& c) { return c.Rollback(); });
}

bool Cancel(_Handle* handle) {
  return Forward(handle, false, [](Impl::Connector& c) { return c.Cancel(); });
}

}  // namespace Connector

namespace ConnectorPool {

bool SetOption(_Handle* pool, Option::Type option, long long value) {
  return Forward(pool, false, [&](Impl::ConnectorPool& p) { return p.SetOption(option, value); });
}

bool GetOption(_Handle* pool, Option::Type option, long long& value) {
  return Forward(pool, false, [&](Impl::ConnectorPool& p) { return p.GetOption(option, value); });
}

// Builds the pool in steps, so that its options are set before it is filled. The result is null
// when a setting is refused, so the caller must check it before use.
_Handle* CreateHandle(const std::string& name, const std::string& dsn, const std::string& user,
                      const std::string& password, int capacity, int maximum,
                      const std::vector<OptionSetting>& settings) {
  // Held by a unique_ptr until the end, so that a refused setting or an exception destroys the
  // half-built pool. The 0 is the `reserved` argument of the other overload.
  auto pool =
      std::make_unique<Impl::ConnectorPool>(name, dsn, user, password, capacity, maximum, 0, false);
  for (const OptionSetting& setting : settings) {
    // The first refusal ends the work: with three settings and the second refused, the first has
    // been applied, the third is never tried, and the pool is destroyed on return.
    if (!pool->SetOption(setting.option, setting.value)) {
      return nullptr;
    }
  }
  // Has to stay after the loop, or the pool would be filled before the caller's settings apply.
  pool->Prefill();
  // Ownership passes to the caller here, who ends it with DestroyHandle.
  return reinterpret_cast<_Handle*>(pool.release());
}

}  // namespace ConnectorPool

}  // namespace Vorna::Base::Database
