#include <chrono>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <QTimer>

#include "support/qt_test_support.h"

namespace orbisend::testing {
namespace {

using namespace std::chrono_literals;

// A wait that cannot end must fail the test with what it waited for, not hang the run.
TEST(ProcessUntilTest, ReturnsWhenTheConditionHoldsAndOtherwiseFailsNamingIt)
{
    bool fired = false;
    QTimer::singleShot(10, [&fired] { fired = true; });
    EXPECT_TRUE(ProcessUntil("the timer", [&] { return fired; }));

    const auto never = [] { return false; };
    bool held = true;
    EXPECT_NONFATAL_FAILURE(held = ProcessUntil("a condition that never holds", never, 100ms),
                            "Timed out after 100 ms waiting for: a condition that never holds");
    EXPECT_FALSE(held);
}

} // namespace
} // namespace orbisend::testing
