// Runs of fashion on a small separable data set, alone and under mpirun, with their saved networks.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

class FashionRuns : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        writeData(dir, 1);
    }

    // 300 training images (the last batch of 16 is short) and 50 test images of ten classes, each
    // lighting its own band of rows above a noise drawn from `seed`; plain IDX files in `folder`.
    static void writeData(const std::string& folder, std::uint32_t seed) {
        for (const auto& [name, count] : {std::pair<std::string, std::uint32_t>{"train", 300}, {"t10k", 50}}) {
            std::string pixels, labels;
            std::uint32_t state = seed + (name == "train" ? 0u : 1u);
            for (std::uint32_t i = 0; i < count; ++i) {
                labels.push_back(static_cast<char>(i % 10));
                for (int p = 0; p < 784; ++p) {
                    state = state * 1664525u + 1013904223u;
                    const int row = p / 28;
                    const bool lit = row == 4 + 2 * static_cast<int>(i % 10) || row == 5 + 2 * static_cast<int>(i % 10);
                    pixels.push_back(static_cast<char>(lit ? 160 + (state >> 26) : state >> 26));
                }
            }
            const auto header = [](const std::vector<std::uint32_t>& words) {
                std::string text;
                for (std::uint32_t w : words)
                    for (int shift = 24; shift >= 0; shift -= 8) text.push_back(static_cast<char>(w >> shift));
                return text;
            };
            std::string images = folder, labelFile = folder;
            images.append("/").append(name).append("-images-idx3-ubyte");
            labelFile.append("/").append(name).append("-labels-idx1-ubyte");
            std::ofstream(images, std::ios::binary) << header({0x803, count, 28, 28}) << pixels;
            std::ofstream(labelFile, std::ios::binary) << header({0x801, count}) << labels;
        }
    }

    ProcessRun fashion(std::vector<std::string> args) const {
        args.insert(args.begin(), {"--data", dir});
        return runProcess(NNCORE_FASHION, args);
    }

#ifdef NNCORE_MPIEXEC
    // mpirun with one group of ranks per entry: {count, arguments} (MPMD when more than one).
    static ProcessRun mpirun(const std::vector<std::pair<int, std::vector<std::string>>>& groups) {
        std::vector<std::string> args = {"--oversubscribe"};
        if (geteuid() == 0) args.emplace_back("--allow-run-as-root");
        for (size_t g = 0; g < groups.size(); ++g) {
            if (g > 0) args.emplace_back(":");
            // The test hook's variable goes to every rank, on every host.
            if (std::getenv("NNCORE_FASHION_KILL")) args.insert(args.end(), {"-x", "NNCORE_FASHION_KILL"});
            args.insert(args.end(), {"-np", std::to_string(groups[g].first), NNCORE_FASHION});
            args.insert(args.end(), groups[g].second.begin(), groups[g].second.end());
        }
        return runProcess(NNCORE_MPIEXEC, args);
    }

    ProcessRun ranks(int count, std::vector<std::string> args) const {
        args.insert(args.begin(), {"--data", dir});
        return mpirun({{count, args}});
    }
#endif

    // The output without the seconds of each epoch line.
    static std::string withoutSeconds(const std::string& out) {
        std::string result;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) {
            const size_t last = line.rfind("  ");
            if (line.rfind("epoch ", 0) == 0 && last != std::string::npos) line.replace(last, std::string::npos, "  - s");
            result += line + "\n";
        }
        return result;
    }
};
