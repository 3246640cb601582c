#pragma once

// Runs a piece of code with both output streams captured and records how it ended, so a test
// can compare the bytes written and the exception (its kind, text and code) in one place.

#include "math/opencl/opencl.hpp"
#include "output.hpp"

#include <stdexcept>
#include <string>
#include <vector>

namespace testing_support {

struct Attempt {
    Output output;
    // "none", "cl::BuildError", "cl::Error", "std::runtime_error", "std::invalid_argument" or "other".
    std::string kind;
    std::string what;
    cl_int code = 0;
    // Log texts a cl::BuildError carried; only the texts, so no device handle outlives the attempt.
    std::vector<std::string> buildLogs;
};

template <typename Body>
Attempt attempt(Body&& body) {
    Attempt result;
    OutputCapture capture;
    try {
        body();
        result.kind = "none";
    } catch (const cl::BuildError& e) {
        result.kind = "cl::BuildError";
        result.what = e.what();
        result.code = e.err();
        for (const auto& entry : e.getBuildLog()) result.buildLogs.push_back(entry.second);
    } catch (const cl::Error& e) {
        result.kind = "cl::Error";
        result.what = e.what();
        result.code = e.err();
    } catch (const std::runtime_error& e) {
        result.kind = "std::runtime_error";
        result.what = e.what();
    } catch (const std::invalid_argument& e) {
        result.kind = "std::invalid_argument";
        result.what = e.what();
    } catch (...) {
        result.kind = "other";
    }
    result.output = capture.finish();
    return result;
}

// The constructor's diagnostic line for a failed OpenCL call.
inline std::string errorLine(const std::string& function, cl_int code) {
    return "OpenCL error: " + function + " (" + std::to_string(code) + ")\n";
}

}  // namespace testing_support
