// Expectations about statuses.
#pragma once

#include <gtest/gtest.h>

#include "host/client/error.h"

inline testing::AssertionResult HasStatus(const char* Action, const char*, NTSTATUS Actual, NTSTATUS Expected) {
    if (Actual == Expected) return testing::AssertionSuccess();
    return testing::AssertionFailure() << Action << "\n  gave " << StatusName(Actual) << ", not "
                                       << StatusName(Expected);
}

// Action may return a status, or throw one, or do neither, which is success.
#define EXPECT_STATUS(Action, Expected) \
    EXPECT_PRED_FORMAT2(HasStatus, orvane::StatusOf([&] { return Action; }), Expected)
#define ASSERT_STATUS(Action, Expected) \
    ASSERT_PRED_FORMAT2(HasStatus, orvane::StatusOf([&] { return Action; }), Expected)
