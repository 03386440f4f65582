// Construction, copying, moving, element access and the text form of
// tensor::Tensor on fuzzer-chosen ranks, extents and elements.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support.hpp"
#include "tensor/text_form.hpp"

using orvandel::test::fail;
using orvandel::test::require;
using tensor::image_t;

namespace {

// Larger counts are legitimate requests for gigabytes, not faults: the
// fuzzer's memory limit would call them crashes.
constexpr std::int64_t max_elements = 1 << 14;

}  // namespace

// The harness works out for itself whether the rank and extents are acceptable, then holds the
// constructor to that verdict: success, or the one exception type that fits. A tensor that gets
// built then goes through copying, moving, indexing and scaling.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    FuzzedDataProvider in(bytes, size);
    const int rank = in.ConsumeIntegralInRange<int>(-2, 5);
    std::vector<int> dims;
    std::int64_t count = 1;
    bool negative = false, zero = false;
    for (int k = 0; k < rank; ++k) {
        // Mostly small extents, now and then any int at all.
        const int d = in.ConsumeBool() ? in.ConsumeIntegralInRange<int>(0, 6) : in.ConsumeIntegral<int>();
        dims.push_back(d);
        negative |= d < 0;
        zero |= d == 0;
        // Multiplying stops once the count passes INT32_MAX, so the 64-bit product cannot
        // overflow. A negative extent counts as 1 because its flag already settles the outcome.
        if (count <= INT32_MAX) count *= d < 0 ? 1 : d;
    }
    // A zero after the multiplication has stopped would otherwise be missed: 65536, 65536, 0
    // leaves count at 4294967296 although the tensor is empty.
    if (zero) count = 0;  // however large the other extents
    const bool fits = !negative && count <= INT32_MAX;
    // Counts beyond INT32_MAX go on, since the constructor has to refuse them.
    if (fits && rank > 0 && count > max_elements) return 0;

    const bool null_dims = rank > 0 && in.ConsumeProbability<float>() < 0.05f;
    try {
        image_t t(rank, null_dims ? nullptr : dims.data());
        require(rank >= 0 && !null_dims && fits, "construction accepted what it must refuse");
        // A tensor of rank 0 holds one element, the empty product.
        require(t.length() == (rank > 0 ? count : 1), "length is the product of the extents");
        orvandel::test::fill_from(in, t);

        const std::string text = t.repr();
        require(text.starts_with("tensor("), "a live tensor's text starts with its header");

        image_t copy(t);
        require(orvandel::test::same_bits(copy, t), "a copy holds the same elements");
        require(copy.repr() == text, "a copy prints the same");
        image_t moved(std::move(copy));
        // The moved-from tensor must still be printable, so repr is called on it as well as
        // checking its fields.
        require(copy.rank == -1 && copy.data == nullptr && copy.repr() == "tensor(null)", "a move leaves null");
        require(moved.repr() == text, "the moved-to tensor prints the same");

        if (rank == 2 && count > 0) {
            const int i = in.ConsumeIntegralInRange<int>(0, dims[0] - 1);
            const int j = in.ConsumeIntegralInRange<int>(0, dims[1] - 1);
            // Comparing addresses checks the offset even where elements are equal or NaN. In a 3 x
            // 4 tensor, (2, 1) lies at 2 * 4 + 1 = 9.
            require(&t(i, j) == t.data + static_cast<std::int64_t>(i) * dims[1] + j, "row-major offset");
        }
        try {
            (void)t(0, 0, 0, 0, 0, 0);
            fail("six indexes on a tensor of rank at most 5");
        } catch (const std::runtime_error&) {
        }
        // The factor may be any bit pattern, including zero and NaN, so only the shape is checked
        // afterwards.
        const image_t scaled =
            t.scalar_op(std::bit_cast<float>(in.ConsumeIntegral<std::uint32_t>()), in.ConsumeBool() ? "mul" : "div");
        require(scaled.rank == t.rank && scaled.length() == t.length(), "scalar_op keeps the shape");
    } catch (const std::bad_array_new_length&) {
        // Here !fits covers a negative extent as well as too large a count. Missing extents take
        // precedence and must give runtime_error, whatever dims holds.
        require(rank > 0 && !null_dims && !fits, "bad_array_new_length only for counts beyond the limit");
    } catch (const std::runtime_error&) {
        require(rank < 0 || null_dims, "runtime_error only for a negative rank or missing extents");
    }
    return 0;
}
