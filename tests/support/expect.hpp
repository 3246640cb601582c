/*
 * Checks that a call is rejected with one exception type and one exact text.
 */
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

// Expects `call` to throw std::invalid_argument with exactly `message`.
inline void expectInvalid(const std::function<void()>& call, const std::string& message) {
    try {
        call();
        ADD_FAILURE() << "no exception, expected \"" << message << "\"";
    } catch (const std::invalid_argument& e) {
        // An exception of an unrelated type is not caught here and reaches the caller.
        EXPECT_EQ(message, e.what());
    }
}
