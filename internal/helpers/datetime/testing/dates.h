// Helpers for tests of code that writes dates: calendar instants and a process-wide translation
// registry with the two site languages, so that month names resolve.
#pragma once

#include <gtest/gtest.h>

#include <chrono>

#include "internal/helpers/datetime/datetime.h"
#include "internal/services/i18n/i18n.h"

namespace datetime::testing {

inline Time At(int y, unsigned m, unsigned d, std::chrono::hours h = std::chrono::hours(0)) {
  using namespace std::chrono;
  return Time(sys_days(year(y) / month(m) / day(d)) + h);
}

// A suite whose tests see Russian (default) and English registered.
class WithLanguages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(i18n::Init({{1, "ru", "Русский", true}, {2, "en", "English", false}}));
  }
};

}  // namespace datetime::testing
