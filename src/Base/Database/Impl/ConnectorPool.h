#ifndef VORNA_BASE_DATABASE_IMPL_CONNECTOR_POOL_H
#define VORNA_BASE_DATABASE_IMPL_CONNECTOR_POOL_H

#include <Vorna/Base/System.h>

#include <atomic>
#include <list>
#include <memory>
#include <string>

#include "Impl/Connector.h"
#include "Impl/Options.h"

namespace Vorna::Base::Database::Impl {

// Connectors to one data source, made and connected by the pool, lent one caller at a time.
// The pool owns every connector it made, lent ones included. The idle list is a stack: the
// connector given back last is lent first. Lock order: the pool's lock, then a connector's.
class ConnectorPool {
 public:
  // Connects up to min(capacity, maximum) connectors; a failed connect ends the prefill. Both
  // sizes are taken as unsigned, so a negative one acts as a very large count. The first string
  // and the last integer are accepted for callers that pass them and have no effect.
  ConnectorPool(const std::string& name, const std::string& dsn, const std::string& user,
                const std::string& password, int capacity, int maximum, int reserved);
  // Destroys every connector, lent ones too.
  // NOLINTNEXTLINE(bugprone-exception-escape): its one ScopedLock cannot be misused, so no throw.
  virtual ~ConnectorPool();

  ConnectorPool(const ConnectorPool&) = delete;
  ConnectorPool& operator=(const ConnectorPool&) = delete;

  // Drops dead idle connectors, makes one if none is idle and the maximum allows, and lends the
  // front idle connector. Null when there is none to lend.
  Connector* Get();
  // Takes back a lent connector (destroyed when it is no longer alive). Records kNotInPoolError
  // for a connector this pool has not lent.
  void PutBack(Connector* connector);

  unsigned int GetCapacitySize() const { return capacity_; }
  unsigned int GetUsingSize();
  unsigned int GetIdleSize();
  unsigned int GetDeadSize();
  unsigned int GetPoolSize();
  unsigned int GetAvailableSize();
  unsigned int GetMaxUsedSize() const;

  bool SetOption(Option::Type option, long long value) {
    return Impl::SetOption(options_, kPoolOption, option, value);
  }
  bool GetOption(Option::Type option, long long& value) const {
    return Impl::GetOption(options_, kPoolOption, option, value);
  }

 private:
  using List = std::list<std::unique_ptr<Connector>>;

  // Makes and connects a connector and pushes it on the idle list. Called under lock_.
  bool Grow();
  void PruneDeadIdle();

  // Guarded by lock_. Moving a connector between the lists splices its node, so lending and
  // taking back allocate nothing.
  List idleList_;
  List usingList_;
  unsigned int poolSize_ = 0;

  const std::string dataSource_;
  const std::string user_;
  const std::string password_;  // kept only to connect the pool's connectors
  const unsigned int capacity_;
  const unsigned int maxSize_;
  // Written under lock_, read without it.
  std::atomic<unsigned int> maxUsedSize_{0};
  // Read and written without lock_: each value is atomic, and connectors take them on their
  // borrowers' threads.
  OptionValues options_{DefaultOptions()};
  System::Threading::CriticalSection lock_{4000};
};

}  // namespace Vorna::Base::Database::Impl

#endif  // VORNA_BASE_DATABASE_IMPL_CONNECTOR_POOL_H
