// What the time-bound and cancel suites share: elapsed time and a connector that still answers.
#ifndef VORNA_TESTS_BEHAVIOUR_TIME_BOUND_H
#define VORNA_TESTS_BEHAVIOUR_TIME_BOUND_H

#include <chrono>

#include "support/Backend.h"

namespace vorna_test {

inline double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Whether the connector runs and reads a statement, after a stopped one.
inline bool Answers(db::Connector::_Handle* c) {
  int value = 0;
  return db::Connector::ExecuteSQL(c, "SELECT 41 + 1") && db::Connector::Fetch(c) &&
         db::Connector::GetData(c, 1, value) && value == 42;
}

}  // namespace vorna_test

#endif  // VORNA_TESTS_BEHAVIOUR_TIME_BOUND_H
