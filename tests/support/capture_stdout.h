#pragma once

#include <gtest/gtest.h>

#include <string>

// Runs f with standard output captured; returns what it printed.
template <class F>
std::string capturedStdout(F&& f) {
    ::testing::internal::CaptureStdout();
    try {
        f();
    } catch (...) {
        ::testing::internal::GetCapturedStdout();
        throw;
    }
    return ::testing::internal::GetCapturedStdout();
}
