// What validating every loan costs per Get on each driver, beside a Get without it. A figure,
// not a bound: the check is one round trip on the network drivers and nothing on SQLite.
#include <chrono>
#include <cstdio>

#include "pool/PoolTest.h"

namespace vorna_test {
namespace {

using PoolValidationTest = PoolTest;

TEST_P(PoolValidationTest, EveryLoanIsCheckedAndTheCostIsReported) {
  constexpr int kLoans = 200;
  PoolPtr p = NewPool(1, 1);
  ASSERT_EQ(pool::GetPoolSize(p.get()), 1U);
  const auto loans = [&] {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kLoans; ++i) {
      db::Connector::_Handle* c = pool::Get(p.get());
      if (c == nullptr) {
        return -1.0;
      }
      pool::PutBack(p.get(), c);
    }
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
               .count() /
           kLoans;
  };
  const double plain = loans();
  ASSERT_TRUE(pool::SetOption(p.get(), db::Option::kValidateAfterIdleMilliseconds, 0));
  const double validated = loans();
  ASSERT_GE(plain, 0.0);
  ASSERT_GE(validated, 0.0);
  EXPECT_EQ(pool::GetStatistic(p.get(), db::Statistic::kValidations),
            static_cast<unsigned long long>(kLoans));
  EXPECT_EQ(pool::GetStatistic(p.get(), db::Statistic::kValidationFailures), 0U);
  EXPECT_EQ(pool::GetStatistic(p.get(), db::Statistic::kConnects), 1U) << "a sound session failed";
  db::Connector::_Handle* c = pool::Get(p.get());
  EXPECT_TRUE(Answers(c));
  pool::PutBack(p.get(), c);
  std::printf(
      "[ figure   ] %s: Get + PutBack %.1f us, with validation on every loan %.1f us "
      "(%.1f us per check)\n",
      GetParam().c_str(), plain, validated, validated - plain);
}

VORNA_INSTANTIATE_BACKENDS(PoolValidationTest);

}  // namespace
}  // namespace vorna_test
