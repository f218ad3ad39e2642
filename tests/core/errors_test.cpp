/*
 * Checks how errorText turns an exception_ptr into display text: an exception gives its own
 * message, while a thrown int or a null pointer gives a fixed fallback.
 */
#include "utils/errors.h"

#include <gtest/gtest.h>

using namespace quorvane;

TEST(ErrorText, GivesTheTextFormOfEveryKindOfFailure) {
    EXPECT_EQ(errorText(std::make_exception_ptr(InvalidState(QStringLiteral("Bad — state")))),
              QStringLiteral("Bad — state"));
    EXPECT_EQ(errorText(std::make_exception_ptr(std::runtime_error("plain"))),
              QStringLiteral("plain"));
    EXPECT_EQ(errorText(std::make_exception_ptr(42)), QStringLiteral("Unknown error"));
    EXPECT_EQ(errorText(nullptr), QStringLiteral("Unknown error"));
}
