// Times the dispatched edge operations on the images named on the command line
// and reports, per operation, the peak memory it allocates beyond its input.
//
//   bench_ops_kernels NAME=FILE:ROWS:COLS ... [benchmark flags]
//
// FILE holds ROWS x COLS native float32 values, row-major. The SIMD target the
// kernels run on is reported in the benchmark context as "simd_target".

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <new>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

#include "ops/ops.hpp"
#include "ops/simd.hpp"

namespace {

// Every allocation of the process is counted, so the peak seen while an
// operation runs is its result plus every temporary it makes.
std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_bytes{0};

constexpr std::size_t header = alignof(std::max_align_t);

void* counted_alloc(std::size_t size) {
    void* raw = std::malloc(size + header);
    if (!raw) throw std::bad_alloc();
    *static_cast<std::size_t*>(raw) = size;
    const std::size_t now = live_bytes.fetch_add(size) + size;
    std::size_t peak = peak_bytes.load();
    while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
    }
    return static_cast<char*>(raw) + header;
}

void counted_free(void* p) noexcept {
    if (!p) return;
    void* raw = static_cast<char*>(p) - header;
    live_bytes.fetch_sub(*static_cast<std::size_t*>(raw));
    std::free(raw);
}

struct image {
    std::string name;
    tensor::image_t pixels;
};

std::vector<image>& images() {
    static std::vector<image> all;
    return all;
}

image load(const std::string& arg) {
    const auto eq = arg.find('=');
    const auto c2 = arg.rfind(':');
    const auto c1 = arg.rfind(':', c2 - 1);
    if (eq == std::string::npos || c1 == std::string::npos || c1 <= eq)
        throw std::runtime_error("expected NAME=FILE:ROWS:COLS, got " + arg);
    const int rows = std::stoi(arg.substr(c1 + 1, c2 - c1 - 1));
    const int cols = std::stoi(arg.substr(c2 + 1));
    image img{arg.substr(0, eq), tensor::image_t(rows, cols)};
    std::ifstream in(arg.substr(eq + 1, c1 - eq - 1), std::ios::binary);
    in.read(reinterpret_cast<char*>(img.pixels.data), static_cast<std::streamsize>(sizeof(float)) * rows * cols);
    if (!in) throw std::runtime_error("cannot read " + arg);
    return img;
}

// Swallows the blur's progress lines while it is timed, so they neither cost a
// terminal write nor bury the report.
struct null_buffer : std::streambuf {
    int overflow(int c) override { return c; }
};

template <typename Op>
void run(benchmark::State& state, const tensor::image_t& input, Op op) {
    null_buffer sink;
    std::streambuf* const console = std::cout.rdbuf(&sink);
    for (auto _ : state) benchmark::DoNotOptimize(op(input));
    // One more call outside the timed loop measures the memory high-water mark.
    // Element arrays come from the tensor's own storage, which counts them;
    // everything else an operation allocates is counted here. The two peaks
    // are added, which can only overstate the high-water mark.
    const std::size_t before = live_bytes.load();
    peak_bytes.store(before);
    const std::size_t storage_before = tensor::detail::storage_live_bytes();
    tensor::detail::reset_storage_peak();
    {
        benchmark::DoNotOptimize(op(input));
    }
    const double extra = static_cast<double>(peak_bytes.load() - before) +
                         static_cast<double>(tensor::detail::storage_peak_bytes() - storage_before);
    const double image_bytes = static_cast<double>(input.length()) * sizeof(float);
    state.counters["peak_extra_MB"] = extra / (1024.0 * 1024.0);
    state.counters["peak_extra_images"] = extra / image_bytes;
    state.counters["pixels"] = static_cast<double>(input.length());
    std::cout.rdbuf(console);
}

}  // namespace

void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

int main(int argc, char** argv) {
    std::vector<char*> rest{argv[0]};
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            if (arg.rfind("--", 0) == 0)
                rest.push_back(argv[i]);
            else
                images().push_back(load(arg));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_ops_kernels: %s\n", e.what());
        return 2;
    }
    for (const image& img : images()) {
        const auto* pixels = &img.pixels;
        benchmark::RegisterBenchmark("gaussian_blur/" + img.name, [pixels](benchmark::State& s) {
            run(s, *pixels, [](const tensor::image_t& t) { return orvandel::ops::gaussian_blur(t, 1); });
        })->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("sobel_operator/" + img.name, [pixels](benchmark::State& s) {
            run(s, *pixels, [](const tensor::image_t& t) { return orvandel::ops::sobel_operator(t); });
        })->Unit(benchmark::kMillisecond);
    }
    int n = static_cast<int>(rest.size());
    benchmark::Initialize(&n, rest.data());
    benchmark::AddCustomContext("simd_target", orvandel::ops::simd_target());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
