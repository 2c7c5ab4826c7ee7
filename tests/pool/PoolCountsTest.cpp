// Sequences of pool operations with the counts the pool must report after each step, run on
// every backend by one interpreter.

#include <array>
#include <string>
#include <vector>

#include "pool/PoolTest.h"

namespace vorna_test {
namespace {

constexpr int kSlots = 8;

struct Step {
  enum class Op {
    kGet,             // lend into `slot`; with `sameAs` >= 0 it must be that slot's connector
    kGetNothing,      // Get must return null and change nothing
    kPutBack,         // give `slot` back; no error recorded
    kPutBackRefused,  // give `slot` back although it is not lent; kNotInPoolError, no change
    kPutBackNull,     // give null back; kNotInPoolError, no change
    kDisconnect,      // Connector::Disconnect on `slot`, lent or idle
  };
  Op op;
  int slot = -1;
  int sameAs = -1;
  Counts after;
};

Counts C(unsigned int pool, unsigned int idle, unsigned int lent, unsigned int dead,
         unsigned int available, unsigned int maxUsed) {
  return {pool, idle, lent, dead, available, maxUsed};
}

Step Get(int slot, Counts after) { return {Step::Op::kGet, slot, -1, after}; }
Step GetAgain(int slot, int sameAs, Counts after) { return {Step::Op::kGet, slot, sameAs, after}; }
Step GetNothing(Counts after) { return {Step::Op::kGetNothing, -1, -1, after}; }
Step PutBack(int slot, Counts after) { return {Step::Op::kPutBack, slot, -1, after}; }
Step PutBackRefused(int slot, Counts after) { return {Step::Op::kPutBackRefused, slot, -1, after}; }
Step PutBackNull(Counts after) { return {Step::Op::kPutBackNull, -1, -1, after}; }
Step Disconnect(int slot, Counts after) { return {Step::Op::kDisconnect, slot, -1, after}; }

std::string Describe(const Step& step) {
  const std::string slot = std::to_string(step.slot);
  switch (step.op) {
    case Step::Op::kGet:
      return "Get into " + slot +
             (step.sameAs >= 0 ? " (same as " + std::to_string(step.sameAs) + ")" : "");
    case Step::Op::kGetNothing:
      return "Get returning null";
    case Step::Op::kPutBack:
      return "PutBack " + slot;
    case Step::Op::kPutBackRefused:
      return "PutBack " + slot + " refused";
    case Step::Op::kPutBackNull:
      return "PutBack null";
    case Step::Op::kDisconnect:
      return "Disconnect " + slot;
  }
  return "?";
}

struct Sequence {
  const char* name;
  int capacity;
  int maximum;
  Counts created;
  std::vector<Step> steps;
};

constexpr unsigned int kAll = 0xFFFFFFFFU;

// C(pool, idle, lent, dead, available, max used)
const std::vector<Sequence>& Sequences() {
  static const std::vector<Sequence> sequences = {
      {"capacity 3 of maximum 5 prefills 3 and grows to 5 on demand",
       3,
       5,
       C(3, 3, 0, 0, 5, 0),
       {Get(0, C(3, 2, 1, 0, 4, 1)), Get(1, C(3, 1, 2, 0, 3, 2)), Get(2, C(3, 0, 3, 0, 2, 3)),
        Get(3, C(4, 0, 4, 0, 1, 4)), Get(4, C(5, 0, 5, 0, 0, 5)), GetNothing(C(5, 0, 5, 0, 0, 5)),
        PutBack(4, C(5, 1, 4, 0, 1, 5)), GetAgain(5, 4, C(5, 0, 5, 0, 0, 5))}},
      {"capacity 0 connects only when asked, and reuses what was given back",
       0,
       2,
       C(0, 0, 0, 0, 2, 0),
       {Get(0, C(1, 0, 1, 0, 1, 1)), PutBack(0, C(1, 1, 0, 0, 2, 1)),
        GetAgain(1, 0, C(1, 0, 1, 0, 1, 1))}},
      {"capacity above the maximum prefills the maximum",
       5,
       2,
       C(2, 2, 0, 0, 2, 0),
       {Get(0, C(2, 1, 1, 0, 1, 1)), Get(1, C(2, 0, 2, 0, 0, 2))}},
      {"all lent at the maximum: Get returns null and changes nothing",
       2,
       2,
       C(2, 2, 0, 0, 2, 0),
       {Get(0, C(2, 1, 1, 0, 1, 1)), Get(1, C(2, 0, 2, 0, 0, 2)), GetNothing(C(2, 0, 2, 0, 0, 2)),
        GetNothing(C(2, 0, 2, 0, 0, 2)), PutBack(0, C(2, 1, 1, 0, 1, 2)),
        GetAgain(2, 0, C(2, 0, 2, 0, 0, 2))}},
      {"maximum 0 never connects", 3, 0, C(0, 0, 0, 0, 0, 0), {GetNothing(C(0, 0, 0, 0, 0, 0))}},
      {"negative capacity acts as a very large one", -1, 2, C(2, 2, 0, 0, 2, 0), {}},
      {"negative maximum acts as a very large one",
       1,
       -1,
       C(1, 1, 0, 0, kAll, 0),
       {Get(0, C(1, 0, 1, 0, kAll - 1, 1)), Get(1, C(2, 0, 2, 0, kAll - 2, 2)),
        PutBack(0, C(2, 1, 1, 0, kAll - 1, 2))}},
      {"the connector given back last is lent first",
       3,
       5,
       C(3, 3, 0, 0, 5, 0),
       {Get(0, C(3, 2, 1, 0, 4, 1)), Get(1, C(3, 1, 2, 0, 3, 2)), PutBack(0, C(3, 2, 1, 0, 4, 2)),
        PutBack(1, C(3, 3, 0, 0, 5, 2)), GetAgain(2, 1, C(3, 2, 1, 0, 4, 2)),
        GetAgain(3, 0, C(3, 1, 2, 0, 3, 2))}},
      {"max used is the largest number lent at once, not the number of Gets",
       1,
       3,
       C(1, 1, 0, 0, 3, 0),
       {Get(0, C(1, 0, 1, 0, 2, 1)), Get(1, C(2, 0, 2, 0, 1, 2)), PutBack(0, C(2, 1, 1, 0, 2, 2)),
        GetAgain(2, 0, C(2, 0, 2, 0, 1, 2)), PutBack(2, C(2, 1, 1, 0, 2, 2)),
        PutBack(1, C(2, 2, 0, 0, 3, 2))}},
      {"a lent connector disconnected is dead until given back, then destroyed and replaced",
       2,
       2,
       C(2, 2, 0, 0, 2, 0),
       {Get(0, C(2, 1, 1, 0, 1, 1)), Disconnect(0, C(2, 1, 1, 1, 1, 1)),
        PutBack(0, C(1, 1, 0, 0, 2, 1)), Get(1, C(1, 0, 1, 0, 1, 1)), Get(2, C(2, 0, 2, 0, 0, 2)),
        Disconnect(1, C(2, 0, 2, 1, 0, 2)), Disconnect(2, C(2, 0, 2, 2, 0, 2)),
        PutBack(2, C(1, 0, 1, 1, 1, 2)), PutBack(1, C(0, 0, 0, 0, 2, 2)),
        Get(3, C(1, 0, 1, 0, 1, 2))}},
      {"an idle connector disconnected stays counted until the next Get drops it",
       3,
       3,
       C(3, 3, 0, 0, 3, 0),
       {Get(0, C(3, 2, 1, 0, 2, 1)), Get(1, C(3, 1, 2, 0, 1, 2)), PutBack(0, C(3, 2, 1, 0, 2, 2)),
        PutBack(1, C(3, 3, 0, 0, 3, 2)), Disconnect(1, C(3, 3, 0, 0, 3, 2)),
        GetAgain(2, 0, C(2, 1, 1, 0, 2, 2))}},
      {"an idle connector disconnected behind the front is dropped by the next Get as well",
       3,
       3,
       C(3, 3, 0, 0, 3, 0),
       {Get(0, C(3, 2, 1, 0, 2, 1)), Get(1, C(3, 1, 2, 0, 1, 2)), PutBack(0, C(3, 2, 1, 0, 2, 2)),
        PutBack(1, C(3, 3, 0, 0, 3, 2)), Disconnect(0, C(3, 3, 0, 0, 3, 2)),
        GetAgain(2, 1, C(2, 1, 1, 0, 2, 2)), PutBack(2, C(2, 2, 0, 0, 3, 2)),
        GetAgain(3, 1, C(2, 1, 1, 0, 2, 2))}},
      {"the only idle connector dead at the maximum: Get drops it before making a new one",
       1,
       1,
       C(1, 1, 0, 0, 1, 0),
       {Get(0, C(1, 0, 1, 0, 0, 1)), PutBack(0, C(1, 1, 0, 0, 1, 1)),
        Disconnect(0, C(1, 1, 0, 0, 1, 1)), Get(1, C(1, 0, 1, 0, 0, 1))}},
      {"PutBack twice or of null is refused and lends nothing twice",
       1,
       1,
       C(1, 1, 0, 0, 1, 0),
       {Get(0, C(1, 0, 1, 0, 0, 1)), PutBack(0, C(1, 1, 0, 0, 1, 1)),
        PutBackRefused(0, C(1, 1, 0, 0, 1, 1)), PutBackNull(C(1, 1, 0, 0, 1, 1)),
        GetAgain(1, 0, C(1, 0, 1, 0, 0, 1)), GetNothing(C(1, 0, 1, 0, 0, 1)),
        PutBackNull(C(1, 0, 1, 0, 0, 1))}},
  };
  return sequences;
}

using PoolCountsTest = PoolTest;

TEST_P(PoolCountsTest, ReportsTheExpectedCountsAfterEachStep) {
  for (const Sequence& sequence : Sequences()) {
    SCOPED_TRACE(sequence.name);
    PoolPtr pool = NewPool(sequence.capacity, sequence.maximum);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool::GetCapacitySize(pool.get()), static_cast<unsigned int>(sequence.capacity));
    EXPECT_EQ(CountsOf(pool.get()), sequence.created);

    std::array<db::Connector::_Handle*, kSlots> slots{};
    std::array<bool, kSlots> lent{};
    for (std::size_t i = 0; i < sequence.steps.size(); ++i) {
      const Step& step = sequence.steps[i];
      SCOPED_TRACE("step " + std::to_string(i) + ": " + Describe(step));
      const Counts before = CountsOf(pool.get());
      unsigned int expectedError = kUntouchedError;
      runtime::SetLastError(kUntouchedError);
      switch (step.op) {
        case Step::Op::kGet: {
          db::Connector::_Handle* connector = pool::Get(pool.get());
          ASSERT_NE(connector, nullptr);
          if (step.sameAs >= 0) {
            EXPECT_EQ(connector, slots[step.sameAs]);
          }
          for (int other = 0; other < kSlots; ++other) {
            if (lent[other]) {
              EXPECT_NE(connector, slots[other]) << "lent twice: slot " << other << " holds it";
            }
          }
          EXPECT_TRUE(Answers(connector));
          slots[step.slot] = connector;
          lent[step.slot] = true;
          break;
        }
        case Step::Op::kGetNothing:
          EXPECT_EQ(pool::Get(pool.get()), nullptr);
          EXPECT_EQ(CountsOf(pool.get()), before);
          break;
        case Step::Op::kPutBack:
          pool::PutBack(pool.get(), slots[step.slot]);
          lent[step.slot] = false;
          break;
        case Step::Op::kPutBackRefused:
          pool::PutBack(pool.get(), slots[step.slot]);
          expectedError = db::kNotInPoolError;
          EXPECT_EQ(CountsOf(pool.get()), before);
          break;
        case Step::Op::kPutBackNull:
          pool::PutBack(pool.get(), nullptr);
          expectedError = db::kNotInPoolError;
          EXPECT_EQ(CountsOf(pool.get()), before);
          break;
        case Step::Op::kDisconnect:
          db::Connector::Disconnect(slots[step.slot]);
          break;
      }
      EXPECT_EQ(runtime::GetLastError(), expectedError);
      EXPECT_EQ(CountsOf(pool.get()), step.after);
    }
  }
}

VORNA_INSTANTIATE_BACKENDS(PoolCountsTest);

}  // namespace
}  // namespace vorna_test
