// Upkeep: one round of Maintain for the caller's timer, and the leak count it shares with PutBack.
#include <algorithm>
#include <list>
#include <utility>
#include <vector>

#include "Impl/ConnectorPool.h"
#include "Impl/SessionProbe.h"

namespace Vorna::Base::Database::Impl {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Needs the lock, since it writes the shared entry. `leakCounted` keeps one loan from being
// counted again at each round. A threshold of 0 turns the count off; with 1000, a loan of exactly
// 1000 ms does not count yet.
void ConnectorPool::CountLeak(Pooled& entry, Clock::time_point now) {
  const long long threshold = options_.Get(Option::kLeakThresholdMilliseconds);
  if (threshold > 0 && !entry.leakCounted && now - entry.lentSince > milliseconds(threshold)) {
    entry.leakCounted = true;
    Count(Statistic::kLeaksSuspected);
  }
}

// Picks entries and reserves room under the lock, closes, checks and connects without it because
// those steps can be slow, then takes it again to settle the counts and hand out what came free.
void ConnectorPool::Maintain() {
  List doomed;
  List probing;
  Wakes wakes;
  ScopedLock guard(&lock_);
  const auto now = Clock::now();
  for (Pooled& entry : usingList_) {
    CountLeak(entry, now);
  }
  PruneDeadIdle(doomed);
  for (auto it = idleList_.begin(); it != idleList_.end();) {
    const auto next = std::next(it);
    if (Outlived(*it, now)) {
      Drop(idleList_, it, doomed, Statistic::kRetired);
    }
    it = next;
  }
  // The surplus goes longest idle first: from the back of the stack.
  const long long idleTimeout = options_.Get(Option::kIdleTimeoutSeconds);
  // After a drop `it` stands on the entry behind the dropped one, so the next step back reaches
  // the neighbour in front. With 6 idle connectors, all overdue, and capacity_ 4, the last two go.
  for (auto it = idleList_.end();
       idleTimeout > 0 && it != idleList_.begin() && poolSize_ > capacity_;) {
    --it;
    if (now - it->idleSince > seconds(idleTimeout)) {
      const auto closing = it;
      it = std::next(it);
      Drop(idleList_, closing, doomed, Statistic::kClosedIdle);
    }
  }
  for (auto it = idleList_.begin(); it != idleList_.end();) {
    // Read before the splice, after which a step from `it` would walk `probing` instead.
    const auto next = std::next(it);
    if (NeedsValidation(*it, now)) {
      probing.splice(probing.end(), idleList_, it);
    }
    it = next;
  }
  const unsigned int target = std::min(capacity_, maxSize_);
  const unsigned int refill = poolSize_ < target ? target - poolSize_ : 0;
  const auto probed = static_cast<unsigned int>(probing.size());
  // Reserved before the lock is released, so that borrowers meanwhile see this room as taken and
  // maxSize_ holds. The connectors to be checked are in poolSize_ already and are added to
  // pending_ alone.
  poolSize_ += refill;
  pending_ += refill + probed;
  guard.Unlock();

  doomed.clear();
  // Destroyed only once they are out of entries_, under the lock: a connector made meanwhile
  // could have the address of one destroyed earlier. The checks run at once, each on a thread
  // of its own, within one bound.
  List failed;
  std::list<SessionProbe> probes;
  for (Pooled& entry : probing) {
    probes.emplace_back(*entry.connector);
  }
  std::vector<std::pair<List::iterator, SessionProbe*>> unanswered;
  const auto deadline = WaitClock::now() + ProbeBound(options_.Get(Option::kQueryTimeoutSeconds));
  auto probe = probes.begin();
  for (auto it = probing.begin(); it != probing.end(); ++probe) {
    const auto next = std::next(it);
    const SessionProbe::Answer answer = probe->Wait(deadline);
    if (answer == SessionProbe::Answer::kAlive) {
      it->aliveAt = Clock::now();
    } else {
      if (answer == SessionProbe::Answer::kNoAnswer) {
        unanswered.emplace_back(it, &*probe);
      }
      // A splice leaves iterators valid, so those in `unanswered` still reach their entries in
      // `failed`.
      failed.splice(failed.end(), probing, it);
    }
    it = next;
  }
  const auto failedChecks = static_cast<unsigned int>(failed.size());
  std::list<std::unique_ptr<Connector>> made;
  bool refused = false;
  // The first refusal ends the refill, so a server that is down costs one failed attempt, not one
  // per missing connector.
  for (unsigned int i = 0; i < refill && !refused; ++i) {
    std::unique_ptr<Connector> connector = MakeConnected();
    refused = connector == nullptr;
    if (connector) {
      made.push_back(std::move(connector));
    }
  }

  guard.Lock();
  pending_ -= refill + probed;
  // Gives back what the reservation did not use: with refill 3, two made and one failed check, 1 +
  // (3 - 2) = 2 come off.
  poolSize_ -= failedChecks + (refill - static_cast<unsigned int>(made.size()));
  Count(Statistic::kValidations, probed);
  Count(Statistic::kValidationFailures, failedChecks);
  Count(Statistic::kDropped, failedChecks);
  Count(Statistic::kConnects, made.size());
  Count(Statistic::kConnectFailures, refused ? 1 : 0);
  // Must precede Abandon, which can leave the entry's connector null and so without the address to
  // erase by.
  for (const Pooled& entry : failed) {
    entries_.Erase(entry.connector.get());
  }
  for (auto& [entry, check] : unanswered) {
    entry->connector->ReportDeathsTo(nullptr);  // it may outlive the pool
    entry->connector = check->Abandon(std::move(entry->connector));
  }
  doomed.splice(doomed.end(), failed);
  idleList_.splice(idleList_.end(), probing);
  const auto refilled = Clock::now();
  for (std::unique_ptr<Connector>& connector : made) {
    idleList_.push_front(Adopt(std::move(connector), refilled));
    entries_.Insert(idleList_.front().connector.get(), idleList_.begin());
  }
  // Checked and new connectors, and the room failed checks left, can now go to those in the queue.
  ServeWaiters(doomed, wakes);
  guard.Unlock();
}

}  // namespace Vorna::Base::Database::Impl
