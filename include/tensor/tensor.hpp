#pragma once
// tensor::Tensor<T>: the dense, row-major value type every orvandel operation
// takes and returns. It owns its extents and its elements exclusively; copies
// are deep and a move leaves the null tensor (rank -1, no arrays) behind.

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace tensor {

namespace detail {

// Marks the constructors that leave the elements unwritten. Only code that
// overwrites every element of its result (the image operations) uses them, so
// uninitialised heap memory never reaches Python.
struct uninitialized_t {
    explicit uninitialized_t() = default;
};

// Element count of `rank` extents, or throws std::bad_array_new_length when it
// does not fit a 32-bit signed int. Counting in 64 bits keeps an overflowing
// product from wrapping round to a small positive count; a negative extent
// is no size at all and is refused the same way.
inline int checked_count(int rank, const int* dims) {
    std::int64_t n = 1;
    bool zero = false;
    for (int k = 0; k < rank; ++k) {
        if (dims[k] < 0) throw std::bad_array_new_length();
        if (dims[k] == 0) zero = true;
    }
    if (zero) return 0;
    for (int k = 0; k < rank; ++k) {
        n *= dims[k];
        if (n > INT_MAX) throw std::bad_array_new_length();
    }
    return static_cast<int>(n);
}

// Element storage (storage.cpp): image-sized arrays are recycled mappings on
// huge pages, small ones come from the ordinary allocator. The byte counts of
// live mapped blocks are kept for the benchmarks' memory figures.
void* allocate_elements(std::size_t bytes, bool clear);
void release_elements(void* p, std::size_t bytes) noexcept;
// Unmaps the freed blocks kept for reuse, for a program (or a test) that wants
// its memory back at once rather than when the next arrays take them.
void release_cached_blocks() noexcept;
std::size_t storage_live_bytes() noexcept;
std::size_t storage_peak_bytes() noexcept;
void reset_storage_peak() noexcept;

template <typename T>
T* allocate_array(int n, bool clear) {
    return static_cast<T*>(allocate_elements(static_cast<std::size_t>(n > 0 ? n : 0) * sizeof(T), clear));
}

}  // namespace detail

inline constexpr detail::uninitialized_t uninitialized{};

template <typename T>
class Tensor {
    static_assert(std::is_arithmetic_v<T>, "Tensor holds plain numbers");

public:
    int rank = -1;
    int* dims = nullptr;
    T* data = nullptr;

    // A scalar: rank 0, no extents, one element.
    Tensor() : rank(0), data(detail::allocate_array<T>(1, true)) {}

    Tensor(int r, const int* d) { init(r, d, true); }
    Tensor(detail::uninitialized_t, int r, const int* d) { init(r, d, false); }

    // One extent per argument; the system uses it as Tensor(rows, cols).
    template <typename... Ds>
        requires(sizeof...(Ds) >= 1 && (std::is_same_v<Ds, int> && ...))
    explicit Tensor(Ds... ds) {
        const int d[] = {ds...};
        init(static_cast<int>(sizeof...(Ds)), d, true);
    }
    template <typename... Ds>
        requires(sizeof...(Ds) >= 1 && (std::is_same_v<Ds, int> && ...))
    Tensor(detail::uninitialized_t, Ds... ds) {
        const int d[] = {ds...};
        init(static_cast<int>(sizeof...(Ds)), d, false);
    }

    // Rank 2 from rows of equal length, for literal kernels.
    Tensor(std::initializer_list<std::initializer_list<T>> rows) {
        const int d[2] = {static_cast<int>(rows.size()), rows.size() ? static_cast<int>(rows.begin()->size()) : 0};
        init(2, d, true);
        T* out = data;
        for (const auto& row : rows) {
            if (static_cast<int>(row.size()) != d[1])
                throw std::runtime_error("Error: rows of a nested list must have the same length");
            for (T v : row) *out++ = v;
        }
    }

    Tensor(const Tensor& other) : rank(other.rank) {
        if (other.rank < 0) {  // copying the null tensor gives the null tensor
            return;
        }
        const int n = other.length();
        if (rank > 0 && other.dims) {
            dims = new int[rank];
            for (int k = 0; k < rank; ++k) dims[k] = other.dims[k];
        }
        try {
            data = detail::allocate_array<T>(n, false);
        } catch (...) {
            delete[] dims;
            throw;
        }
        if (n > 0) std::memcpy(data, other.data, static_cast<std::size_t>(n) * sizeof(T));
    }

    Tensor(Tensor&& other) noexcept : rank(other.rank), dims(other.dims), data(other.data) {
        other.rank = -1;
        other.dims = nullptr;
        other.data = nullptr;
    }

    Tensor& operator=(Tensor&& other) noexcept {
        release();
        rank = other.rank;
        dims = other.dims;
        data = other.data;
        other.rank = -1;
        other.dims = nullptr;
        other.data = nullptr;
        return *this;
    }

    // A tensor is replaced by moving a new one in; copy assignment would hide
    // a full element copy behind an innocent-looking `=`.
    Tensor& operator=(const Tensor&) = delete;

    ~Tensor() { release(); }

    int get_rank() const noexcept { return rank; }

    // Recomputed on every call: the count is deliberately not stored.
    int length() const noexcept {
        if (rank <= 0) return 1;
        // Construction bounds the product by INT_MAX unless an extent is 0:
        // then the others may be anything, and multiplying them first could
        // overflow even 64 bits.
        for (int k = 0; k < rank; ++k)
            if (dims[k] == 0) return 0;
        std::int64_t n = 1;
        for (int k = 0; k < rank; ++k) n *= dims[k];
        return static_cast<int>(n);
    }

    // Row-major element access; only the number of indexes is checked.
    template <typename... Is>
        requires(std::is_convertible_v<Is, int> && ...)
    T& operator()(Is... is) {
        return data[offset(is...)];
    }
    template <typename... Is>
        requires(std::is_convertible_v<Is, int> && ...)
    const T& operator()(Is... is) const {
        return data[offset(is...)];
    }

    void fill(T value) noexcept {
        const int n = length();
        for (int i = 0; i < n; ++i) data[i] = value;
    }

    // The text form that repr() shows from Python; defined with the
    // formatter in tensor/text_form.hpp.
    std::string repr() const;

    // Element-wise "mul" or "div" by one value, one operation per element.
    Tensor scalar_op(T value, const std::string& op) const {
        const bool mul = op == "mul";
        if (!mul && op != "div") throw std::runtime_error("Error: unknown scalar operation '" + op + "'");
        Tensor out(detail::uninitialized_t{}, rank, dims);
        const int n = length();
        if (mul)
            for (int i = 0; i < n; ++i) out.data[i] = data[i] * value;
        else
            for (int i = 0; i < n; ++i) out.data[i] = data[i] / value;
        return out;
    }

private:
    void init(int r, const int* d, bool clear) {
        if (r < 0) throw std::runtime_error("Error: Null tensor, rank is invalid!");
        if (r == 0) {
            rank = 0;
            data = detail::allocate_array<T>(1, clear);
            return;
        }
        if (d == nullptr) throw std::runtime_error("Error: Null tensor, dims is invalid!");
        const int n = detail::checked_count(r, d);
        int* own = new int[r];
        for (int k = 0; k < r; ++k) own[k] = d[k];
        try {
            data = detail::allocate_array<T>(n, clear);
        } catch (...) {
            delete[] own;
            throw;
        }
        rank = r;
        dims = own;
    }

    void release() noexcept {
        if (data) detail::release_elements(data, static_cast<std::size_t>(length()) * sizeof(T));
        rank = -1;
        data = nullptr;
        delete[] dims;
        dims = nullptr;
    }

    template <typename... Is>
    std::int64_t offset(Is... is) const {
        if (static_cast<int>(sizeof...(Is)) != rank) throw std::runtime_error("Error: incorrect number of indexes");
        if constexpr (sizeof...(Is) == 0) {
            return 0;
        } else {
            const int idx[] = {static_cast<int>(is)...};
            std::int64_t off = idx[0];
            for (int k = 1; k < static_cast<int>(sizeof...(Is)); ++k) off = off * dims[k] + idx[k];
            return off;
        }
    }
};

// Every layer above works on images of single-precision gray values.
using image_t = Tensor<float>;

}  // namespace tensor
