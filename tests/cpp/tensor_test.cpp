#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "support.hpp"
#include "tensor/tensor.hpp"

using tensor::image_t;
using tensor::Tensor;

using orvandel::test::expect_runtime_error;

TEST(Tensor, DefaultIsAClearedScalar) {
    image_t t;
    EXPECT_EQ(t.rank, 0);
    EXPECT_EQ(t.dims, nullptr);
    ASSERT_NE(t.data, nullptr);
    EXPECT_EQ(t.length(), 1);
    EXPECT_EQ(t.data[0], 0.0f);
    EXPECT_EQ(t(), 0.0f);
}

TEST(Tensor, RankAndDimsValidation) {
    const int d[] = {2, 3};
    EXPECT_EQ(image_t(0, nullptr).rank, 0);
    EXPECT_EQ(image_t(0, d).dims, nullptr);
    expect_runtime_error([] { image_t(-1, nullptr); }, "Error: Null tensor, rank is invalid!");
    expect_runtime_error([&] { image_t(-1, d); }, "Error: Null tensor, rank is invalid!");
    expect_runtime_error([] { image_t(2, nullptr); }, "Error: Null tensor, dims is invalid!");
}

TEST(Tensor, RowMajorLayout) {
    const int d[] = {2, 3, 4};
    image_t t(3, d);
    EXPECT_EQ(t.length(), 24);
    for (int i = 0; i < 24; ++i) t.data[i] = static_cast<float>(i);
    EXPECT_EQ(&t(1, 2, 3), t.data + 23);
    EXPECT_EQ(t(1, 2, 3), 23.0f);

    image_t img(4, 5);
    EXPECT_EQ(img.rank, 2);
    EXPECT_EQ(&img(2, 3), img.data + 13);

    image_t v(5);
    EXPECT_EQ(&v(4), v.data + 4);
}

TEST(Tensor, FreshStorageIsZero) {
    image_t t(7, 9);
    for (int i = 0; i < t.length(); ++i) ASSERT_EQ(t.data[i], 0.0f);
}

// fork() copies only the calling thread. A child forked while another thread
// was taking or returning a recycled block must not inherit the block cache
// locked by a thread it does not have.
TEST(Tensor, ForkedChildAllocatesWhileAnotherThreadRecyclesBlocks) {
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        // Three blocks of 25 MB at once overflow the cache's resident share,
        // so the last one freed has its pages handed back with the cache held.
        while (!stop) {
            std::vector<image_t> held;
            for (int k = 0; k < 3; ++k) held.emplace_back(tensor::uninitialized, 2500, 2500);
        }
    });
    int failed = 0;
    for (int round = 0; round < 20; ++round) {
        // The child reports through a pipe rather than its exit status, which
        // a memory checker may replace (the churning thread's blocks are lost
        // to a child, which does not have that thread).
        int report[2];
        ASSERT_EQ(pipe(report), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(report[0]);
            alarm(10);  // a child that hangs is killed, and reports nothing
            const image_t t(tensor::uninitialized, 2500, 2500);
            const char done = t.data != nullptr ? 1 : 0;
            _exit(write(report[1], &done, 1) == 1 ? 0 : 1);
        }
        close(report[1]);
        char done = 0;
        if (read(report[0], &done, 1) != 1 || done != 1) ++failed;
        close(report[0]);
        waitpid(pid, nullptr, 0);
    }
    stop = true;
    churn.join();
    EXPECT_EQ(failed, 0);
}

// A recycled block may be larger than the array it holds: a 10 MiB mapping
// made for 9 MiB serves an 8 MiB array next. Whichever array held it last,
// the whole mapping goes back, so that once the cache lets go of the block
// none of its pages is left mapped. The kernel says which pages are mapped.
TEST(Tensor, ARecycledBlockIsUnmappedWhole) {
    constexpr int mib_of_floats = 1 << 18;
    constexpr std::size_t mib = std::size_t{1} << 20;
    tensor::detail::release_cached_blocks();  // so that the 9 MiB array gets a fresh mapping
    float* block = nullptr;
    {
        const image_t nine(tensor::uninitialized, 9, mib_of_floats);
        block = nine.data;
    }
    if (reinterpret_cast<std::uintptr_t>(block) % (2 * mib) != 0)
        GTEST_SKIP() << "arrays come from the ordinary allocator in this build";
    {
        const image_t eight(tensor::uninitialized, 8, mib_of_floats);
        ASSERT_EQ(eight.data, block) << "the 8 MiB array was meant to take the recycled 10 MiB block";
    }
    tensor::detail::release_cached_blocks();
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    unsigned char resident = 0;
    for (const std::size_t at : {std::size_t{0}, 7 * mib, 8 * mib, 10 * mib - page}) {
        SCOPED_TRACE(at);
        errno = 0;
        EXPECT_EQ(::mincore(reinterpret_cast<char*>(block) + at, page, &resident), -1);
        EXPECT_EQ(errno, ENOMEM) << "still mapped";
    }
}

TEST(Tensor, IndexCountIsChecked) {
    image_t v(5);
    const int d3[] = {2, 2, 2};
    image_t c(3, d3);
    for (auto f : {+[](image_t& x) { (void)x(0, 0); }, +[](image_t& x) { (void)x(7, 9); }}) {
        expect_runtime_error([&] { f(v); }, "Error: incorrect number of indexes");
        expect_runtime_error([&] { f(c); }, "Error: incorrect number of indexes");
    }
}

TEST(Tensor, ZeroExtentHasNoElements) {
    const int d[] = {3, 0};
    image_t t(2, d);
    EXPECT_EQ(t.length(), 0);
    image_t copy(t);
    EXPECT_EQ(copy.length(), 0);
    EXPECT_EQ(copy.dims[1], 0);
}

TEST(Tensor, ZeroLastExtentAfterHugeOnes) {
    // The product of the extents before the 0 does not fit even 64 bits.
    const int d[] = {2147483647, 2147483647, 2147483647, 0};
    image_t t(4, d);
    EXPECT_EQ(t.length(), 0);
    EXPECT_EQ(image_t(t).length(), 0);
    EXPECT_EQ(t.repr(), "tensor(4D)<f>:\n");
}

TEST(Tensor, AllocationLimit) {
    const int cases[][4] = {{2, 65536, 65536}, {2, 50000, 50000}, {3, 2048, 2048, 1024}, {2, -1, -1}};
    for (const auto& c : cases) {
        EXPECT_THROW(image_t(c[0], c + 1), std::bad_array_new_length) << c[1] << " x " << c[2];
    }
    EXPECT_THROW(image_t(65536, 65536), std::bad_array_new_length);
    // The largest count still fits the limit (not allocated here: 8 GiB).
    const int edge[] = {INT_MAX, 1};
    EXPECT_EQ(tensor::detail::checked_count(2, edge), INT_MAX);
}

TEST(Tensor, CopiesAreDeep) {
    image_t s;
    s.data[0] = 4.5f;
    image_t sc(s);
    EXPECT_EQ(sc.rank, 0);
    EXPECT_EQ(sc.dims, nullptr);
    EXPECT_EQ(sc(), 4.5f);

    image_t a(2, 3);
    for (int i = 0; i < 6; ++i) a.data[i] = static_cast<float>(i);
    image_t b(a);
    ASSERT_NE(b.data, a.data);
    ASSERT_NE(b.dims, a.dims);
    b(1, 2) = 99.0f;
    EXPECT_EQ(a(1, 2), 5.0f);
    EXPECT_EQ(b.dims[0], 2);
    EXPECT_EQ(b.dims[1], 3);
}

TEST(Tensor, MovesLeaveTheNullTensor) {
    image_t a(2, 3);
    float* data = a.data;
    image_t b(std::move(a));
    EXPECT_EQ(b.data, data);
    EXPECT_EQ(a.rank, -1);
    EXPECT_EQ(a.dims, nullptr);
    EXPECT_EQ(a.data, nullptr);

    image_t c(4, 4);
    c = std::move(b);
    EXPECT_EQ(c.data, data);
    EXPECT_EQ(c.dims[1], 3);
    EXPECT_EQ(b.rank, -1);
    a = std::move(c);  // a null tensor comes back to life by move assignment
    EXPECT_EQ(a.rank, 2);
}

TEST(Tensor, NestedListConstructor) {
    image_t k{{1, 2, 3}, {4, 5, 6}};
    EXPECT_EQ(k.rank, 2);
    EXPECT_EQ(k.dims[0], 2);
    EXPECT_EQ(k.dims[1], 3);
    EXPECT_EQ(k(1, 0), 4.0f);
}

TEST(Tensor, FillAndScalarOp) {
    image_t s;
    s.fill(3.0f);
    EXPECT_EQ(s(), 3.0f);

    image_t w{{2, 15}, {159, 1}};
    image_t n = w.scalar_op(159.0f, "div");
    EXPECT_EQ(n(0, 0), 2.0f / 159.0f);
    EXPECT_EQ(n(0, 1), 15.0f / 159.0f);
    EXPECT_EQ(n(1, 0), 1.0f);
    EXPECT_EQ(n.dims[1], 2);
    image_t m = w.scalar_op(0.5f, "mul");
    EXPECT_EQ(m(0, 1), 7.5f);
    EXPECT_THROW(w.scalar_op(1.0f, "add"), std::runtime_error);
}
