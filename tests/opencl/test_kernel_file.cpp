// What the runtime accepts as its kernel file: only a readable regular file, read whole. Anything
// else at ./kernels/matrix.cl is a file that cannot be opened, reported after the device report.
// A program may name another kernel folder instead.

#include "attempt.hpp"
#include "output.hpp"
#include "platform.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

using namespace testing_support;

namespace {

struct KernelFileCase {
    const char* name;
    // Puts something at ./kernels/matrix.cl in the current (throw-away) directory.
    std::function<void()> place;
};

void PrintTo(const KernelFileCase& c, std::ostream* os) { *os << c.name; }

void linkTo(const char* target) { std::filesystem::create_symlink(target, kernelPath); }

class KernelFile : public ::testing::TestWithParam<KernelFileCase> {};

TEST_P(KernelFile, AnythingButARegularFileCannotBeOpened) {
    const Choice choice = policyChoice();
    ASSERT_NE(choice.device, nullptr) << "no OpenCL GPU or CPU device is installed";
    WorkingDirectory directory;
    std::filesystem::create_directory("kernels");
    GetParam().place();

    const Attempt a = attempt([] { OpenCL opencl; });

    EXPECT_EQ(a.kind, "std::runtime_error");
    EXPECT_EQ(a.what, "Cannot open file: ./kernels/matrix.cl");
    EXPECT_EQ(a.output.out, expectedReport(choice));
    EXPECT_EQ(a.output.err, "");
}

INSTANTIATE_TEST_SUITE_P(Files, KernelFile,
                         ::testing::Values(
                             // Read as a file it gives no bytes, and an empty program builds.
                             KernelFileCase{"Directory", [] { std::filesystem::create_directory(kernelPath); }},
                             // Opening it for reading would wait for a writer forever.
                             KernelFileCase{"Fifo", [] { ASSERT_EQ(mkfifo(kernelPath, 0600), 0); }},
                             // Never ends: read until memory runs out.
                             KernelFileCase{"LinkToDevZero", [] { linkTo("/dev/zero"); }},
                             // A regular file whose read fails (address 0 is not mapped): nothing short may be built.
                             KernelFileCase{"ReadError", [] { linkTo("/proc/self/mem"); }}),
                         [](const ::testing::TestParamInfo<KernelFileCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(KernelFileLink, ToARegularFileIsReadThrough) {
    const Choice choice = policyChoice();
    ASSERT_NE(choice.device, nullptr) << "no OpenCL GPU or CPU device is installed";
    // The project's own source, which the platform has likely built before.
    const std::string source = readFile(kernelPath);
    WorkingDirectory directory(source);
    std::filesystem::rename(kernelPath, "./kernels/real.cl");
    linkTo("real.cl");

    const Attempt a = attempt([] { OpenCL opencl; });

    ASSERT_EQ(a.kind, "none") << a.what;
    EXPECT_EQ(a.output.out, expectedReport(choice) + "Loaded program: ./kernels/matrix.cl\n");
}

// A program that names the kernel folder reads it from there, and only from there.
void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream file(path, std::ios::binary);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(file.good()) << path;
}

TEST(KernelFolder, IsReadInsteadOfTheWorkingDirectorysKernels) {
    const Choice choice = policyChoice();
    ASSERT_NE(choice.device, nullptr) << "no OpenCL GPU or CPU device is installed";
    const std::string source = readFile(kernelPath);
    // ./kernels/matrix.cl does not build: loading it instead of the named folder's file fails the run.
    WorkingDirectory directory("this is not OpenCL C\n");
    const std::filesystem::path folder = std::filesystem::current_path() / "share" / "nncore" / "kernels";
    writeFile(folder / "matrix.cl", source);

    const struct {
        std::string folder;
        std::string registered;
    } cases[] = {
        {folder.string(), folder.string() + "/matrix.cl"},
        {folder.string() + "/", folder.string() + "/matrix.cl"},
        {"share/nncore/kernels", "share/nncore/kernels/matrix.cl"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        const Attempt a = attempt([&] { OpenCL opencl(c.folder); });
        ASSERT_EQ(a.kind, "none") << a.what;
        EXPECT_EQ(a.output.out, expectedReport(choice) + "Loaded program: " + c.registered + "\n");
        EXPECT_EQ(a.output.err, "");
    }
}

TEST(KernelFolder, WithoutTheFileFailsEvenWhenKernelsHasIt) {
    const Choice choice = policyChoice();
    ASSERT_NE(choice.device, nullptr) << "no OpenCL GPU or CPU device is installed";
    WorkingDirectory directory(readFile(kernelPath));
    std::filesystem::create_directory("empty");

    const Attempt a = attempt([] { OpenCL opencl("empty"); });

    EXPECT_EQ(a.kind, "std::runtime_error");
    EXPECT_EQ(a.what, "Cannot open file: empty/matrix.cl");
    EXPECT_EQ(a.output.out, expectedReport(choice));
    EXPECT_EQ(a.output.err, "");
}

}  // namespace
