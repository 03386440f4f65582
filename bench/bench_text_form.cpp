// Times the text form of a 2048 x 2048 tensor against the plain loop it
// replaces, snprintf("%f") per element appended to one string, and checks
// that both give the same text. Prints one line per data set.

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <random>
#include <string>

#include "tensor/tensor.hpp"
#include "tensor/text_form.hpp"

namespace {

using tensor::image_t;

std::string snprintf_loop(const image_t& t) {
    std::string s = "tensor(" + std::to_string(t.rank) + "D)<f>:\n";
    const int n = t.length();
    const int row = t.dims[t.rank - 1];
    const int slice = row * t.dims[t.rank - 2];
    for (int i = 0; i < n; ++i) {
        if (i != 0 && i % row == 0) s += '\n';
        if (i != 0 && i % slice == 0) s += '\n';
        char buf[58];
        std::snprintf(buf, sizeof buf, "%f", static_cast<double>(t.data[i]));
        s += ' ';
        s += buf;
    }
    return s;
}

// CPU time of this thread, page faults included: steadier than wall time on
// a machine shared with other jobs.
double thread_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

template <typename F>
double best_seconds(F&& f, int repeats) {
    double best = 1e300;
    for (int r = 0; r < repeats; ++r) {
        const double t0 = thread_seconds();
        f();
        best = std::min(best, thread_seconds() - t0);
    }
    return best;
}

bool run(const char* name, const image_t& t) {
    std::string a, b;
    const double loop = best_seconds([&] { a = snprintf_loop(t); }, 3);
    const double fast = best_seconds([&] { b = t.repr(); }, 3);
    const bool same = a == b;
    std::printf("repr 2048x2048 %-22s snprintf loop %8.1f ms   repr %7.1f ms   %5.2fx   %zu chars   output %s\n", name,
                loop * 1e3, fast * 1e3, loop / fast, b.size(), same ? "identical" : "DIFFERS");
    return same;
}

}  // namespace

int main() {
    constexpr int side = 2048;
    std::mt19937 rng(42);
    image_t image(side, side), spread(side, side);
    std::uniform_int_distribution<int> gray(0, 255);
    std::uniform_real_distribution<float> any(-1000.0f, 1000.0f);
    for (int i = 0; i < image.length(); ++i) image.data[i] = static_cast<float>(gray(rng));
    for (int i = 0; i < spread.length(); ++i) spread.data[i] = any(rng);
    bool ok = run("(gray levels 0-255)", image);
    ok = run("(uniform -1000..1000)", spread) && ok;
    return ok ? 0 : 1;
}
