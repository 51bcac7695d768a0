#pragma once
// The stand-alone driver of the fuzz targets when they are built without libFuzzer (g++):
// replays the seeds and any files named on the command line, then mutates inputs for a time
// budget. Each target supplies its seeds and the tokens that steer mutations into its paths.
//   ./fuzz_x [-seconds=N] [-seed=N] [files...]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace fuzzdriver {

inline std::string Mutate(std::string s, std::mt19937_64& rng, const std::vector<std::string>& pool,
                          std::span<const std::string_view> tokens, size_t maxRepeat) {
    const int rounds = 1 + static_cast<int>(rng() % 8);
    for (int r = 0; r < rounds; ++r) {
        const size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
        switch (rng() % 7) {
            case 0:
                if (!s.empty()) s[pos % s.size()] ^= static_cast<char>(1u << (rng() % 8));
                break;
            case 1: s.insert(pos, 1, static_cast<char>(rng() % 256)); break;
            case 2:
                if (!s.empty()) s.erase(pos % s.size(), 1 + rng() % 16);
                break;
            case 3: s.insert(pos, tokens[rng() % tokens.size()]); break;
            case 4: {  // repeat a slice: nesting, long runs, many parts or parameters
                if (s.empty()) break;
                const size_t from = rng() % s.size();
                const std::string slice = s.substr(from, 1 + rng() % 64);
                const size_t times = 1 + rng() % maxRepeat;
                std::string rep;
                for (size_t i = 0; i < times; ++i) rep += slice;
                s.insert(pos, rep);
                break;
            }
            case 5: {  // splice with another input
                const std::string& other = pool[rng() % pool.size()];
                s = s.substr(0, pos) + other.substr(other.empty() ? 0 : rng() % other.size());
                break;
            }
            default: s.resize(pos); break;
        }
        if (s.size() > (1u << 20)) s.resize(1u << 20);
    }
    return s;
}

inline int RunStandalone(int argc, char** argv, const std::vector<std::string>& seeds,
                         std::span<const std::string_view> tokens, size_t maxRepeat) {
    double seconds = 10;
    uint64_t seed = std::random_device{}();
    std::vector<std::string> pool = seeds;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with("-seconds=")) {
            seconds = std::atof(argv[i] + 9);
        } else if (arg.starts_with("-seed=")) {
            seed = std::strtoull(argv[i] + 6, nullptr, 10);
        } else {
            std::ifstream f(argv[i], std::ios::binary);
            pool.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        }
    }
    for (const std::string& input : pool) LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
    std::mt19937_64 rng(seed);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    uint64_t runs = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        std::string input = Mutate(pool[rng() % pool.size()], rng, pool, tokens, maxRepeat);
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
        ++runs;
        // Keep a few mutants around so mutations compound.
        if (rng() % 64 == 0 && input.size() < (1u << 16)) {
            if (pool.size() < 256) {
                pool.push_back(std::move(input));
            } else {
                pool[seeds.size() + rng() % (pool.size() - seeds.size())] = std::move(input);
            }
        }
    }
    std::printf("seed %llu: %llu mutated inputs, no failures\n", static_cast<unsigned long long>(seed),
                static_cast<unsigned long long>(runs));
    return 0;
}

}  // namespace fuzzdriver
