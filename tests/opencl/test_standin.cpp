// Paths no installed platform shows, played through the scripted stand-in for the OpenCL API.
// Every test ends with the stand-in's accounting: nothing it handed out may still be held.

#include "attempt.hpp"
#include "output.hpp"
#include "standin/standin.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

using testing_support::attempt;
using testing_support::Attempt;
using testing_support::errorLine;
using testing_support::WorkingDirectory;

namespace {

const std::string loadedLine = "Loaded program: ./kernels/matrix.cl\n";

standin::Device device(cl_device_type type, const std::string& name) {
    standin::Device d;
    d.type = type;
    d.name = name;
    return d;
}

// With an error code, the platform is still listed and keeps its devices, but asking it for
// devices fails. The selection rows use this to tell a failing platform from an empty one.
standin::Platform platform(const std::string& name, std::vector<standin::Device> devices,
                           cl_int deviceQueryError = CL_SUCCESS) {
    standin::Platform p;
    p.name = name;
    p.devices = std::move(devices);
    p.deviceQueryError = deviceQueryError;
    return p;
}

// One platform with one GPU, all defaults: the report below is what it gives.
standin::Scenario onePlatform() {
    standin::Scenario s;
    s.platforms = {platform("Stand-in Platform", {device(CL_DEVICE_TYPE_GPU, "Stand-in GPU")})};
    return s;
}

const std::string defaultReport =
    "Using device: Stand-in GPU\nPlatform: Stand-in Platform\nCompute units: 8\nGlobal memory: 4096 MB\n";

// The labels differ in case from the report's, "Compute Units: " here and "Compute units: " there,
// so a label passed to upTo must come from the same text it is looked up in.
const std::string defaultDescription =
    "=== OpenCL Device Info ===\n"
    "Name: Stand-in GPU\n"
    "Vendor: Stand-in Vendor\n"
    "Version: OpenCL 3.0 stand-in\n"
    "Compute Units: 8\n"
    "Global Memory: 4096 MB\n"
    "Local Memory: 64 KB\n"
    "Max Work Group Size: 256\n";

// The part of `text` up to and including the first `label`: what is out when the value after it fails.
std::string upTo(const std::string& text, const std::string& label) {
    return text.substr(0, text.find(label) + label.size());
}

// The API calls of the scenario whose text starts with `prefix`; a repeat of the same call is
// shown once, since the bindings ask twice (first the count, then the list or text).
std::vector<std::string> callsStartingWith(const std::string& prefix) {
    // Only neighbours among the picked calls are merged: GPU, GPU, CPU on P0 becomes GPU, CPU, but
    // a query repeated after a different one stays in the list. Calls with another prefix in
    // between do not count as neighbours.
    std::vector<std::string> picked;
    for (const std::string& call : standin::calls())
        if (call.rfind(prefix, 0) == 0 && (picked.empty() || picked.back() != call)) picked.push_back(call);
    return picked;
}

// TearDown runs after the locals of the test body are destroyed, so a runtime declared in the body
// has given back its handles by the time the leaks are read.
class StandIn : public ::testing::Test {
protected:
    // A kernel file of its own: the stand-in builds anything, and the tests need no project root.
    void SetUp() override {
        // Loading replaces the scenario and starts the records afresh, so nothing from an earlier
        // test is counted in this one.
        standin::load(standin::Scenario{});
        directory.emplace("__kernel void noop(void) {}\n");
    }

    void TearDown() override {
        // ADD_FAILURE does not stop the loop, so a single run lists each handle still held and
        // each misuse.
        for (const std::string& leak : standin::leaks()) ADD_FAILURE() << "still held after the scenario: " << leak;
        for (const std::string& bad : standin::misuse()) ADD_FAILURE() << "API misuse: " << bad;
        directory.reset();
    }

    // A test body may create a second WorkingDirectory on top of this one. Being a local, the
    // second one ends first, and this one is closed after it in TearDown.
    std::optional<WorkingDirectory> directory;
};

// A row of a parameterised suite: listed and printed by its name.
struct Named {
    // This becomes part of the GoogleTest test name, so within a suite it must be unique and made
    // of letters, digits and underscores only.
    const char* name;
};

// The row types derive from Named, so this one operator serves them all; without it GoogleTest
// would print a failing row as raw bytes.
std::ostream& operator<<(std::ostream& os, const Named& row) { return os << row.name; }

// A suite over rows of `Case`.
template <typename Case>
class Scripted : public StandIn, public ::testing::WithParamInterface<Case> {
public:
    // Passed as the last argument of each INSTANTIATE_TEST_SUITE_P, so a test ends in its row's
    // name, such as /FirstOfSeveralGpusWins, instead of an index that shifts when rows are added.
    static std::string rowName(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }
};

// ---- Device selection ----

struct SelectionCase : Named {
    // Rows are filled as aggregates: the inner braces set the Named base, and the remaining values
    // follow in the order of these fields. Reordering the fields changes the meaning of the rows.
    std::vector<standin::Platform> platforms;
    std::vector<standin::Fault> faults;
    std::string device;
    std::string platform;
    // The device queries expected, in order, with repeats merged by callsStartingWith. P0 is the
    // first platform of the row, P1 the second.
    std::vector<std::string> deviceQueries;
};

using StandInSelection = Scripted<SelectionCase>;

TEST_P(StandInSelection, ChoosesByPolicyAndNamesTheSupplyingPlatform) {
    const SelectionCase& c = GetParam();
    standin::Scenario scenario;
    scenario.platforms = c.platforms;
    scenario.faults = c.faults;
    standin::load(scenario);

    std::string chosen;
    // The runtime lives only inside this lambda, so the name is copied out before it is destroyed.
    // The extra name query does not disturb the check below, which looks at clGetDeviceIDs calls
    // alone.
    const Attempt a = attempt([&] {
        OpenCL opencl;
        chosen = opencl.getDevice().getInfo<CL_DEVICE_NAME>();
    });

    ASSERT_EQ(a.kind, "none") << a.what;
    EXPECT_EQ(chosen, c.device);
    EXPECT_EQ(a.output.out, "Using device: " + c.device + "\nPlatform: " + c.platform +
                                "\nCompute units: 8\nGlobal memory: 4096 MB\n" + loadedLine);
    EXPECT_EQ(a.output.err, "");
    // The printed result cannot show how the device was found. The queries do: the CPU pass starts
    // only after each platform was asked for a GPU, and the search stops at the first platform
    // that supplies one.
    EXPECT_EQ(callsStartingWith("clGetDeviceIDs"), c.deviceQueries);
}

// In the first row P0 has no GPU and P1 has one, so two GPU queries suffice and the CPU is not
// asked for. In the last row the fault hits the first clRetainDevice, made while the GPUs are
// listed, so P0 counts as having none; the CPU pass asks the same platform again, the retain now
// works, and "Flaky CPU" is chosen.
INSTANTIATE_TEST_SUITE_P(
    Policy, StandInSelection,
    ::testing::Values(
        SelectionCase{{"GpuOnSecondPlatformBeatsCpuOnFirst"},
                      {platform("CPU Platform", {device(CL_DEVICE_TYPE_CPU, "Host CPU")}),
                       platform("GPU Platform", {device(CL_DEVICE_TYPE_GPU, "Discrete GPU")})},
                      {},
                      "Discrete GPU",
                      "GPU Platform",
                      {"clGetDeviceIDs(P0, GPU)", "clGetDeviceIDs(P1, GPU)"}},
        SelectionCase{
            {"FirstOfSeveralGpusWins"},
            {platform("Only Platform", {device(CL_DEVICE_TYPE_CPU, "Host CPU"), device(CL_DEVICE_TYPE_GPU, "First GPU"),
                                        device(CL_DEVICE_TYPE_GPU, "Second GPU")})},
            {},
            "First GPU",
            "Only Platform",
            {"clGetDeviceIDs(P0, GPU)"}},
        SelectionCase{{"FirstPlatformWithAGpuWins"},
                      {platform("Accelerators", {device(CL_DEVICE_TYPE_ACCELERATOR, "Accelerator")}),
                       platform("Second", {device(CL_DEVICE_TYPE_GPU, "GPU B1"), device(CL_DEVICE_TYPE_GPU, "GPU B2")}),
                       platform("Third", {device(CL_DEVICE_TYPE_GPU, "GPU C")})},
                      {},
                      "GPU B1",
                      "Second",
                      {"clGetDeviceIDs(P0, GPU)", "clGetDeviceIDs(P1, GPU)"}},
        SelectionCase{
            {"FirstCpuOfFirstCpuPlatformWithoutAnyGpu"},
            {platform("Accelerators", {device(CL_DEVICE_TYPE_ACCELERATOR, "Accelerator")}),
             platform("First CPUs", {device(CL_DEVICE_TYPE_CPU, "CPU 1a"), device(CL_DEVICE_TYPE_CPU, "CPU 1b")}),
             platform("Second CPUs", {device(CL_DEVICE_TYPE_CPU, "CPU 2")})},
            {},
            "CPU 1a",
            "First CPUs",
            {"clGetDeviceIDs(P0, GPU)", "clGetDeviceIDs(P1, GPU)", "clGetDeviceIDs(P2, GPU)", "clGetDeviceIDs(P0, CPU)",
             "clGetDeviceIDs(P1, CPU)"}},
        SelectionCase{{"FailingDeviceQuerySkipsThePlatformInBothPasses"},
                      {platform("Broken", {device(CL_DEVICE_TYPE_GPU, "Unreachable GPU")}, CL_OUT_OF_HOST_MEMORY),
                       platform("Working", {device(CL_DEVICE_TYPE_CPU, "Working CPU")})},
                      {},
                      "Working CPU",
                      "Working",
                      {"clGetDeviceIDs(P0, GPU)", "clGetDeviceIDs(P1, GPU)", "clGetDeviceIDs(P0, CPU)",
                       "clGetDeviceIDs(P1, CPU)"}},
        SelectionCase{
            {"FailedRetainWhileListingSkipsThePlatform"},
            {platform("Flaky", {device(CL_DEVICE_TYPE_GPU, "Flaky GPU"), device(CL_DEVICE_TYPE_CPU, "Flaky CPU")})},
            {standin::Fault{"clRetainDevice", CL_OUT_OF_RESOURCES, 0, 1}},
            "Flaky CPU",
            "Flaky",
            {"clGetDeviceIDs(P0, GPU)", "clGetDeviceIDs(P0, CPU)"}}),
    StandInSelection::rowName);

// Shows that the two messages have different causes: no platform at all, or platforms of which
// none yields a GPU or CPU.
struct NoDeviceCase : Named {
    std::vector<standin::Platform> platforms;
    std::string message;
    std::vector<std::string> deviceQueries;
};

using StandInNoDevice = Scripted<NoDeviceCase>;

TEST_P(StandInNoDevice, ThrowsRuntimeErrorWithoutAnErrorLine) {
    const NoDeviceCase& c = GetParam();
    standin::Scenario scenario;
    scenario.platforms = c.platforms;
    standin::load(scenario);

    const Attempt a = attempt([] { OpenCL opencl; });

    EXPECT_EQ(a.kind, "std::runtime_error");
    EXPECT_EQ(a.what, c.message);
    // The report is printed only once a device has been chosen, so a failed selection leaves
    // standard output empty.
    EXPECT_EQ(a.output.out, "");
    EXPECT_EQ(a.output.err, "");
    EXPECT_EQ(callsStartingWith("clGetDeviceIDs"), c.deviceQueries);
}

// With zero platforms the search ends before a device query is made. When the queries fail, their
// codes, here CL_OUT_OF_HOST_MEMORY and CL_INVALID_PLATFORM, do not reach the caller; the result
// is the same message as for platforms without suitable devices.
INSTANTIATE_TEST_SUITE_P(
    Policy, StandInNoDevice,
    ::testing::Values(NoDeviceCase{{"ZeroPlatformsReturnedWithSuccess"}, {}, "No OpenCL platforms found", {}},
                      NoDeviceCase{{"OnlyAcceleratorAndCustomDevices"},
                                   {platform("Accelerators", {device(CL_DEVICE_TYPE_ACCELERATOR, "Accelerator"),
                                                              device(CL_DEVICE_TYPE_CUSTOM, "Custom")})},
                                   "No suitable OpenCL devices found",
                                   {"clGetDeviceIDs(P0, GPU)", "clGetDeviceIDs(P0, CPU)"}},
                      NoDeviceCase{{"EveryDeviceQueryFails"},
                                   {platform("Broken GPU", {device(CL_DEVICE_TYPE_GPU, "GPU")}, CL_OUT_OF_HOST_MEMORY),
                                    platform("Broken CPU", {device(CL_DEVICE_TYPE_CPU, "CPU")}, CL_INVALID_PLATFORM)},
                                   "No suitable OpenCL devices found",
                                   {"clGetDeviceIDs(P0, GPU)", "clGetDeviceIDs(P1, GPU)", "clGetDeviceIDs(P0, CPU)",
                                    "clGetDeviceIDs(P1, CPU)"}},
                      NoDeviceCase{{"PlatformWithoutDevices"},
                                   {platform("Empty", {})},
                                   "No suitable OpenCL devices found",
                                   {"clGetDeviceIDs(P0, GPU)", "clGetDeviceIDs(P0, CPU)"}}),
    StandInNoDevice::rowName);

// ---- Failures after a device was chosen ----

struct FailureCase : Named {
    // The last one is the failure that leaves the constructor.
    std::vector<standin::Fault> faults;
    // What reached standard output before it.
    std::string out;
    // The build log the scenario scripts, and whether "Build log:" shows it before the error line.
    std::string buildLog;
    // Kept apart from buildLog because the two vary independently: BuildWithEmptyLog prints the
    // heading and a blank line for an empty log, while BuildAndBuildLogQuery scripts a log that
    // cannot be fetched and so is not shown.
    bool logShown;
};

// What follows from the failing call: the constructor's one error line naming it and its code, and
// the same call and code in the exception it rethrows (a cl::BuildError for the build itself).
Attempt expectedEnd(const FailureCase& c) {
    // A row therefore needs at least one fault, and their order matters. In BuildAndBuildLogQuery
    // the build fails first, but the failing log query comes last and is the error that leaves the
    // constructor.
    const standin::Fault& fault = c.faults.back();
    Attempt end;
    end.kind = fault.function == "clBuildProgram" ? "cl::BuildError" : "cl::Error";
    end.what = fault.function;
    end.code = fault.code;
    end.output.out = c.out;
    end.output.err = (c.logShown ? "Build log:\n" + c.buildLog + "\n" : "") + errorLine(fault.function, fault.code);
    // For a plain cl::Error the list stays empty, and the test compares that too, so a log
    // attached to the wrong kind of exception is noticed.
    if (end.kind == "cl::BuildError") end.buildLogs = {c.buildLog};
    return end;
}

using StandInFailure = Scripted<FailureCase>;

TEST_P(StandInFailure, WritesExactlyWhatWasReachedAndRethrows) {
    const FailureCase& c = GetParam();
    standin::Scenario scenario = onePlatform();
    scenario.faults = c.faults;
    scenario.buildLog = c.buildLog;
    standin::load(scenario);

    const Attempt a = attempt([] { OpenCL opencl; });

    const Attempt expected = expectedEnd(c);
    // Comparing field by field makes a failure name the part that differs.
    EXPECT_EQ(a.kind, expected.kind);
    EXPECT_EQ(a.what, expected.what);
    EXPECT_EQ(a.code, expected.code);
    EXPECT_EQ(a.output.out, expected.output.out);
    EXPECT_EQ(a.output.err, expected.output.err);
    EXPECT_EQ(a.buildLogs, expected.buildLogs);
}

// The log ends in a newline of its own and the runtime adds another, so a blank line stands
// between this log and the error line.
const std::string compileLog = "<source>:1:1: error: unknown type name 'kernal'\nkernal void k() {}\n^\n";

// A fault gives the function, its error code, the queried parameter and which matching call fails.
// DeviceNameQuery and DeviceNameText leave the same output, because the label is written before
// either call. Without a call number the fault also hits repeated calls: in BuildAndBuildLogQuery
// both log fetches fail, whereas the 1 in BuildLogQueryOnlyOnce lets the second one through.
// BuildLogQuery fails although the build works, since the bindings fetch the log after a
// successful build too.
INSTANTIATE_TEST_SUITE_P(
    Constructor, StandInFailure,
    ::testing::Values(
        FailureCase{{"PlatformCount"}, {{"clGetPlatformIDs", CL_OUT_OF_HOST_MEMORY}}, "", "", false},
        // The runtime's own count, then the bindings' count and list: the list fails.
        FailureCase{{"PlatformList"}, {{"clGetPlatformIDs", CL_OUT_OF_RESOURCES, 0, 3}}, "", "", false},
        FailureCase{{"ContextCreation"}, {{"clCreateContext", CL_OUT_OF_RESOURCES}}, "", "", false},
        FailureCase{
            {"QueueCreation"}, {{"clCreateCommandQueueWithProperties", CL_INVALID_QUEUE_PROPERTIES}}, "", "", false},
        // The size of the name, then the name itself.
        FailureCase{{"DeviceNameQuery"},
                    {{"clGetDeviceInfo", CL_INVALID_VALUE, CL_DEVICE_NAME}},
                    upTo(defaultReport, "Using device: "),
                    "",
                    false},
        FailureCase{{"DeviceNameText"},
                    {{"clGetDeviceInfo", CL_OUT_OF_HOST_MEMORY, CL_DEVICE_NAME, 2}},
                    upTo(defaultReport, "Using device: "),
                    "",
                    false},
        FailureCase{{"PlatformNameQuery"},
                    {{"clGetPlatformInfo", CL_OUT_OF_HOST_MEMORY, CL_PLATFORM_NAME}},
                    upTo(defaultReport, "Platform: "),
                    "",
                    false},
        FailureCase{{"ComputeUnitsQuery"},
                    {{"clGetDeviceInfo", CL_OUT_OF_RESOURCES, CL_DEVICE_MAX_COMPUTE_UNITS}},
                    upTo(defaultReport, "Compute units: "),
                    "",
                    false},
        FailureCase{{"GlobalMemoryQuery"},
                    {{"clGetDeviceInfo", CL_OUT_OF_RESOURCES, CL_DEVICE_GLOBAL_MEM_SIZE}},
                    upTo(defaultReport, "Global memory: "),
                    "",
                    false},
        FailureCase{
            {"ProgramCreation"}, {{"clCreateProgramWithSource", CL_OUT_OF_HOST_MEMORY}}, defaultReport, "", false},
        FailureCase{{"Build"}, {{"clBuildProgram", CL_BUILD_PROGRAM_FAILURE}}, defaultReport, compileLog, true},
        FailureCase{{"BuildWithEmptyLog"}, {{"clBuildProgram", CL_COMPILER_NOT_AVAILABLE}}, defaultReport, "", true},
        FailureCase{{"BuildLogQuery"},
                    {{"clGetProgramBuildInfo", CL_OUT_OF_RESOURCES, CL_PROGRAM_BUILD_LOG}},
                    defaultReport,
                    "",
                    false},
        FailureCase{{"BuildAndBuildLogQuery"},
                    {{"clBuildProgram", CL_BUILD_PROGRAM_FAILURE},
                     {"clGetProgramBuildInfo", CL_OUT_OF_RESOURCES, CL_PROGRAM_BUILD_LOG}},
                    defaultReport,
                    compileLog,
                    false},
        // The bindings' own log fetch fails, the second fetch works: the log is shown, the
        // original exception goes on.
        FailureCase{{"BuildLogQueryOnlyOnce"},
                    {{"clGetProgramBuildInfo", CL_OUT_OF_RESOURCES, CL_PROGRAM_BUILD_LOG, 1}},
                    defaultReport,
                    "warning: unused variable 'x'",
                    true}),
    StandInFailure::rowName);

// ---- The device description ----

struct DescriptionFaultCase : Named {
    // The query that fails, paired with the label from defaultDescription that is written just
    // before it.
    cl_device_info param;
    std::string label;
};

using StandInDescription = Scripted<DescriptionFaultCase>;

TEST_P(StandInDescription, FailedQueryStopsAfterItsLabelAndLeavesTheObjectUsable) {
    const DescriptionFaultCase& c = GetParam();
    standin::load(onePlatform());
    // Declared outside attempt(), so the same object survives the failing call and can be asked
    // again.
    std::optional<OpenCL> opencl;
    ASSERT_EQ(attempt([&] { opencl.emplace(); }).kind, "none");

    // Added only after construction, which already asks for some of the same values. The count
    // starts from here, so 1 means the first such query of printDeviceInfo, and the later call is
    // not affected.
    standin::addFault({"clGetDeviceInfo", CL_OUT_OF_RESOURCES, c.param, 1});
    const Attempt failed = attempt([&] { opencl->printDeviceInfo(); });
    EXPECT_EQ(failed.kind, "cl::Error");
    EXPECT_EQ(failed.what, "clGetDeviceInfo");
    EXPECT_EQ(failed.code, CL_OUT_OF_RESOURCES);
    // For the Vendor row this is the heading, the complete name line and "Vendor: " without a
    // value or a newline.
    EXPECT_EQ(failed.output.out, upTo(defaultDescription, c.label));
    EXPECT_EQ(failed.output.err, "");

    const Attempt again = attempt([&] { opencl->printDeviceInfo(); });
    EXPECT_EQ(again.kind, "none");
    EXPECT_EQ(again.output.out, defaultDescription);
    opencl.reset();
}

// One row for each of the seven values, in printing order. For the three texts the fault hits the
// query for the size, so the text itself is not asked for.
INSTANTIATE_TEST_SUITE_P(
    Queries, StandInDescription,
    ::testing::Values(DescriptionFaultCase{{"Name"}, CL_DEVICE_NAME, "Name: "},
                      DescriptionFaultCase{{"Vendor"}, CL_DEVICE_VENDOR, "Vendor: "},
                      DescriptionFaultCase{{"Version"}, CL_DEVICE_VERSION, "Version: "},
                      DescriptionFaultCase{{"ComputeUnits"}, CL_DEVICE_MAX_COMPUTE_UNITS, "Compute Units: "},
                      DescriptionFaultCase{{"GlobalMemory"}, CL_DEVICE_GLOBAL_MEM_SIZE, "Global Memory: "},
                      DescriptionFaultCase{{"LocalMemory"}, CL_DEVICE_LOCAL_MEM_SIZE, "Local Memory: "},
                      DescriptionFaultCase{
                          {"MaxWorkGroupSize"}, CL_DEVICE_MAX_WORK_GROUP_SIZE, "Max Work Group Size: "}),
    StandInDescription::rowName);

// Sizes are truncated, never rounded, and printed at their full unsigned width.
struct FiguresCase : Named {
    cl_uint computeUnits;
    cl_ulong globalMemSize;
    cl_ulong localMemSize;
    std::size_t maxWorkGroupSize;
    // The figures are written out as literal text instead of being computed, so the test does not
    // repeat the arithmetic it checks.
    std::string reportFigures;
    std::string descriptionFigures;
};

using StandInFigures = Scripted<FiguresCase>;

TEST_P(StandInFigures, ReportAndDescriptionTruncate) {
    const FiguresCase& c = GetParam();
    standin::Scenario scenario = onePlatform();
    standin::Device& d = scenario.platforms[0].devices[0];
    d.computeUnits = c.computeUnits;
    d.globalMemSize = c.globalMemSize;
    d.localMemSize = c.localMemSize;
    d.maxWorkGroupSize = c.maxWorkGroupSize;
    standin::load(scenario);

    const Attempt a = attempt([] {
        OpenCL opencl;
        opencl.printDeviceInfo();
    });

    ASSERT_EQ(a.kind, "none") << a.what;
    EXPECT_EQ(a.output.out, "Using device: Stand-in GPU\nPlatform: Stand-in Platform\n" + c.reportFigures + loadedLine +
                                "=== OpenCL Device Info ===\nName: Stand-in GPU\nVendor: Stand-in Vendor\n"
                                "Version: OpenCL 3.0 stand-in\n" +
                                c.descriptionFigures);
}

// 3 * 1048576 - 1 bytes is one short of 3 MB and prints as 2, and 1023 bytes prints as 0 KB. In
// the last row (2^64 - 1) / 2^20 gives 2^44 - 1 = 17592186044415; passing through a signed type
// would print a negative or zero figure instead. That row expects a 64-bit size_t.
INSTANTIATE_TEST_SUITE_P(
    Sizes, StandInFigures,
    ::testing::Values(
        FiguresCase{{"OneByteShortOfThreeMiBAndLocalUnderOneKiB"},
                    1,
                    3 * 1048576ull - 1,
                    1023,
                    1,
                    "Compute units: 1\nGlobal memory: 2 MB\n",
                    "Compute Units: 1\nGlobal Memory: 2 MB\nLocal Memory: 0 KB\nMax Work Group Size: 1\n"},
        FiguresCase{{"WholeMiBAndKiB"},
                    2,
                    1048576,
                    1024,
                    64,
                    "Compute units: 2\nGlobal memory: 1 MB\n",
                    "Compute Units: 2\nGlobal Memory: 1 MB\nLocal Memory: 1 KB\nMax Work Group Size: 64\n"},
        FiguresCase{{"Zeros"},
                    0,
                    1048575,
                    0,
                    0,
                    "Compute units: 0\nGlobal memory: 0 MB\n",
                    "Compute Units: 0\nGlobal Memory: 0 MB\nLocal Memory: 0 KB\nMax Work Group Size: 0\n"},
        FiguresCase{{"LargestValues"},
                    std::numeric_limits<cl_uint>::max(),
                    std::numeric_limits<cl_ulong>::max(),
                    std::numeric_limits<cl_ulong>::max(),
                    std::numeric_limits<std::size_t>::max(),
                    "Compute units: 4294967295\nGlobal memory: 17592186044415 MB\n",
                    "Compute Units: 4294967295\nGlobal Memory: 17592186044415 MB\n"
                    "Local Memory: 18014398509481983 KB\nMax Work Group Size: 18446744073709551615\n"}),
    StandInFigures::rowName);

using StandInTexts = StandIn;

TEST_F(StandInTexts, AnswersOfSizeZeroPrintAsEmptyTexts) {
    standin::Scenario scenario = onePlatform();
    standin::Device& d = scenario.platforms[0].devices[0];
    // A raw answer takes the place of the text field. It has zero bytes, not even the terminating
    // NUL that an ordinary empty text carries, so there is no last character to strip.
    d.raw[CL_DEVICE_NAME] = "";
    d.raw[CL_DEVICE_VENDOR] = "";
    d.raw[CL_DEVICE_VERSION] = "";
    standin::load(scenario);

    const Attempt a = attempt([] {
        OpenCL opencl;
        opencl.printDeviceInfo();
    });

    ASSERT_EQ(a.kind, "none") << a.what;
    EXPECT_EQ(a.output.out, "Using device: \nPlatform: Stand-in Platform\nCompute units: 8\nGlobal memory: 4096 MB\n" +
                                loadedLine +
                                "=== OpenCL Device Info ===\nName: \nVendor: \nVersion: \nCompute Units: 8\n"
                                "Global Memory: 4096 MB\nLocal Memory: 64 KB\nMax Work Group Size: 256\n");
}

// ---- The calls themselves ----

using StandInCalls = StandIn;

TEST_F(StandInCalls, ConstructionMakesTheseCallsInThisOrder) {
    standin::Scenario scenario;
    scenario.platforms = {platform("CPU Platform", {device(CL_DEVICE_TYPE_CPU, "Host CPU")}),
                          platform("GPU Platform", {device(CL_DEVICE_TYPE_GPU, "Discrete GPU")})};
    standin::load(scenario);

    ASSERT_EQ(attempt([] { OpenCL opencl; }).kind, "none");

    // Reference counting is left out here; the accounting checks it.
    std::vector<std::string> calls;
    // rfind with position 0 can match only at the start of the call, which makes it a prefix test.
    for (const std::string& call : standin::calls())
        if (call.rfind("clRetain", 0) != 0 && call.rfind("clRelease", 0) != 0) calls.push_back(call);
    // A text takes two calls, size and then content, while a number takes one. P0 is asked for
    // GPUs once because the count already fails to find any; P1 is asked for the count and then
    // the list. D1.0 is the first device of the second platform.
    const std::vector<std::string> expected = {
        "clGetPlatformIDs",  // the count, asked by the runtime itself
        "clGetPlatformIDs",
        "clGetPlatformIDs",
        "clGetDeviceIDs(P0, GPU)",
        "clGetDeviceIDs(P1, GPU)",
        "clGetDeviceIDs(P1, GPU)",
        "clCreateContext(properties=null, devices=[D1.0], callback=null, user_data=null)",
        "clCreateCommandQueueWithProperties(C1, D1.0, [0x1093, 0, 0])",
        "clGetDeviceInfo(D1.0, CL_DEVICE_NAME)",
        "clGetDeviceInfo(D1.0, CL_DEVICE_NAME)",
        "clGetPlatformInfo(P1, CL_PLATFORM_NAME)",
        "clGetPlatformInfo(P1, CL_PLATFORM_NAME)",
        "clGetDeviceInfo(D1.0, CL_DEVICE_MAX_COMPUTE_UNITS)",
        "clGetDeviceInfo(D1.0, CL_DEVICE_GLOBAL_MEM_SIZE)",
        "clCreateProgramWithSource(C1, count=1, lengths=given)",
        "clBuildProgram(G1, devices=[D1.0], options=null, callback=null, user_data=null)",
        "clGetProgramBuildInfo(G1, D1.0, CL_PROGRAM_BUILD_LOG)",
        "clGetProgramBuildInfo(G1, D1.0, CL_PROGRAM_BUILD_LOG)",
    };
    EXPECT_EQ(calls, expected);
}

TEST_F(StandInCalls, DestructionReleasesProgramQueueContextThenDevice) {
    standin::load(onePlatform());
    std::optional<OpenCL> opencl;
    ASSERT_EQ(attempt([&] { opencl.emplace(); }).kind, "none");
    // The number of calls so far marks where destruction begins, so the slice below holds only
    // what reset() causes.
    const std::size_t constructed = standin::calls().size();

    opencl.reset();

    const std::vector<std::string> all = standin::calls();
    const std::vector<std::string> released(all.begin() + static_cast<std::ptrdiff_t>(constructed), all.end());
    // One release per handle also means that temporary copies made during construction were given
    // back earlier. The device comes last, after the objects created on it.
    const std::vector<std::string> expected = {"clReleaseProgram(G1)", "clReleaseCommandQueue(Q1)",
                                               "clReleaseContext(C1)", "clReleaseDevice(D0.0)"};
    EXPECT_EQ(released, expected);
}

// Each end of line flushes, so a line is out before the next value is asked for; a label on its
// own is not flushed and so is not counted here.
TEST_F(StandInCalls, EveryEndedLineIsOutBeforeTheNextQuery) {
    standin::load(onePlatform());
    std::optional<OpenCL> opencl;
    // The device name is queried during construction as well, so the search for the description's
    // queries has to start at this index.
    std::size_t describedFrom = 0;
    ASSERT_EQ(attempt([&] {
                  opencl.emplace();
                  describedFrom = standin::calls().size();
                  opencl->printDeviceInfo();
              }).kind,
              "none");
    opencl.reset();

    const std::vector<std::string> calls = standin::calls();
    const std::vector<standin::Written> written = standin::written();
    // calls and written run in parallel: written[i].out is how much had reached standard output
    // when call i was made. The first match counts, which for a text is its size query.
    auto outAt = [&](const std::string& call, std::size_t from) -> long long {
        for (std::size_t i = from; i < calls.size(); ++i)
            if (calls[i] == call) return written[i].out;
        ADD_FAILURE() << "no call " << call;
        // Output sizes are not negative, so this value also fails the caller's comparison.
        return -2;
    };
    // At this call the whole report is out but the loaded line is not, so the expected size is
    // that of the report alone.
    EXPECT_EQ(outAt("clCreateProgramWithSource(C1, count=1, lengths=given)", 0),
              static_cast<long long>(defaultReport.size()));
    const std::string before = defaultReport + loadedLine;
    const std::pair<const char*, const char*> queries[] = {{"CL_DEVICE_NAME", "Name: "},
                                                           {"CL_DEVICE_VENDOR", "Vendor: "},
                                                           {"CL_DEVICE_VERSION", "Version: "},
                                                           {"CL_DEVICE_MAX_COMPUTE_UNITS", "Compute Units: "},
                                                           {"CL_DEVICE_GLOBAL_MEM_SIZE", "Global Memory: "},
                                                           {"CL_DEVICE_LOCAL_MEM_SIZE", "Local Memory: "},
                                                           {"CL_DEVICE_MAX_WORK_GROUP_SIZE", "Max Work Group Size: "}};
    for (const auto& [query, label] : queries) {
        SCOPED_TRACE(query);
        // Each label opens its line, so its position equals the length of the lines finished
        // before it. "Name: " is at 27, the length of the heading with its newline, and the label
        // itself is still unflushed when the query comes.
        const std::size_t lineStart = defaultDescription.find(label);
        EXPECT_EQ(outAt(std::string("clGetDeviceInfo(D0.0, ") + query + ")", describedFrom),
                  static_cast<long long>(before.size() + lineStart));
    }
}

// ---- The kernel source file ----

struct SourceCase : Named {
    std::string bytes;
};

// Built as an array because a std::string made from the plain literal would stop at the embedded
// NUL, after 26 bytes. The escapes end where intended: a slash follows \0, and \xff is the last
// character.
const char withNul[] = "__kernel void a(void) {}\r\n\0// after the NUL\r\n\xff";

using StandInSource = Scripted<SourceCase>;

TEST_P(StandInSource, ReachesTheApiByteForByteWithItsFullLength) {
    const SourceCase& c = GetParam();
    standin::load(onePlatform());
    // Takes precedence over the directory from SetUp until the end of the test, so the runtime
    // reads these bytes and not the fixture's kernel.
    WorkingDirectory here(c.bytes);

    const Attempt a = attempt([] { OpenCL opencl; });

    ASSERT_EQ(a.kind, "none") << a.what;
    EXPECT_EQ(a.output.out, defaultReport + loadedLine);
    const standin::SourceRecord record = standin::lastSource();
    EXPECT_EQ(record.count, 1u);
    // Without lengths OpenCL reads a source only up to its first NUL, which would cut the first
    // row short.
    ASSERT_TRUE(record.lengthsGiven);
    // The braces build a list with one element, the size; parentheses would build a vector of that
    // many zeros.
    EXPECT_EQ(record.lengths, std::vector<std::size_t>{c.bytes.size()});
    EXPECT_EQ(record.source, c.bytes);
}

// sizeof counts the NUL the compiler appends, hence the - 1; the embedded one stays. The Empty row
// shows that a file without content still counts as loaded, unlike one that cannot be opened.
INSTANTIATE_TEST_SUITE_P(
    Files, StandInSource,
    ::testing::Values(SourceCase{{"NulByteCrLfAndHighByte"}, std::string(withNul, sizeof withNul - 1)},
                      SourceCase{{"NoFinalNewline"}, "__kernel void b(void) {}"}, SourceCase{{"Empty"}, ""}),
    StandInSource::rowName);

// Shares the fixture but is not parameterised, so GetParam() must not be called here.
TEST_F(StandInSource, MissingFileThrowsAfterTheReportWithoutAnErrorLine) {
    standin::load(onePlatform());
    WorkingDirectory empty;

    const Attempt a = attempt([] { OpenCL opencl; });

    EXPECT_EQ(a.kind, "std::runtime_error");
    EXPECT_EQ(a.what, "Cannot open file: ./kernels/matrix.cl");
    EXPECT_EQ(a.output.out, defaultReport);
    EXPECT_EQ(a.output.err, "");
    // The file is read before the program is created, so a file that cannot be opened leaves no
    // program behind.
    EXPECT_TRUE(callsStartingWith("clCreateProgramWithSource").empty());
}

// ---- The accounting itself, so a silent teardown means something ----

using StandInAccounting = StandIn;

// Takes two extra references inside the lambda, one through the C API and one by copying the
// cl::Device. The runtime gives back its own when the lambda ends, so exactly one of each remains
// for leaks() to report.
TEST_F(StandInAccounting, SeesReferencesHeldPastTheObjectAndReleasesPastZero) {
    standin::load(onePlatform());
    cl_context context = nullptr;
    std::optional<cl::Device> kept;
    ASSERT_EQ(attempt([&] {
                  OpenCL opencl;
                  context = opencl.getContext()();
                  clRetainContext(context);
                  kept = opencl.getDevice();
              }).kind,
              "none");

    EXPECT_EQ(standin::leaks(),
              (std::vector<std::string>{"device D0.0: 1 reference(s) left", "context C1: 1 reference(s) left"}));
    // Giving both references back empties the leak list without causing misuse, so the next
    // release is the first one too many.
    kept.reset();
    clReleaseContext(context);
    EXPECT_TRUE(standin::leaks().empty());
    EXPECT_TRUE(standin::misuse().empty());

    clReleaseContext(context);
    EXPECT_EQ(standin::misuse(), std::vector<std::string>{"clReleaseContext on C1, which is not alive"});
    // This test's own misuse was the point; the teardown checks a clean slate.
    standin::load(standin::Scenario{});
}

}  // namespace
