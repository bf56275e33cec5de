#pragma once
// Row-major array index and an owned array of doubles.
//
// NdArrayBase describes the shape of a row-major array: the size of each dimension (outermost
// first), the strides (last stride 1) and the element count. NdArray adds owned values to it.
// The Parameter, the gradient result containers and the evaluated-circuit container all index
// their data through an NdArrayBase.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace Arvane3 {

/// Raised when a multi-index falls outside an array. Its description (what) is the generic
/// "Unknown exception"; detail() says which index and which dimension, for callers that report
/// the error to a user (the Python module raises IndexError with it).
class IndexOutOfBoundsException : public std::exception {
public:
    IndexOutOfBoundsException() = default;
    explicit IndexOutOfBoundsException(std::string detail) : detail_(std::move(detail)) {}
    const char *what() const noexcept override { return "Unknown exception"; }
    const std::string &detail() const noexcept { return detail_; }

private:
    std::string detail_;
};

class NdArrayBase {
public:
    std::vector<std::uint64_t> dims;
    std::vector<std::uint64_t> strides;
    std::uint64_t total = 0;

    /// Sets the shape. An empty list changes nothing. A product that would overflow, or a zero
    /// size anywhere before the last dimension, is refused with
    /// "NdArrayBase : failed to set dim_size_s\n" and leaves the shape as it was.
    void set_dims(const std::vector<std::uint64_t> &dim_size_s);

    /// Flat offset of a multi-index with one index per dimension. A list of another length fails
    /// with the out-of-range error "invalid vector subscript" (an empty list is taken for the
    /// only element of a one-element array); an index at or past its own dimension throws
    /// IndexOutOfBoundsException.
    std::uint64_t offset_of(const std::vector<std::uint64_t> &indices) const;

    /// offset_of for the lookups of a result (evaluated circuits, stored expectations, gradients),
    /// where the caller picks one element by its multi-index: a list of the wrong length fails
    /// with an out-of-range error that says how many indices were given and how many the result
    /// takes. An array without dimensions (an empty result) has no element to pick, and fails
    /// with "invalid vector subscript" as offset_of does.
    std::uint64_t result_offset_of(const std::vector<std::uint64_t> &indices) const;

    /// Multi-index of a flat position; empty for a position not below `total`.
    std::vector<std::uint64_t> unravel_index(std::uint64_t position) const;

private:
    std::uint64_t offset(const std::vector<std::uint64_t> &indices, bool describe_count) const;
};

class NdArray {
public:
    NdArrayBase index;
    std::vector<double> values;

    /// Reshapes; `values` is kept exactly `total` long (new entries 0.0, old ones kept).
    void set_dims(const std::vector<std::uint64_t> &dim_size_s);

    /// Copies `data` into `values` (unless they are the same vector), then reshapes the index.
    /// The value count is left as copied and may differ from `total`.
    void set(const std::vector<double> &data, const std::vector<std::uint64_t> &dim_size_s);
};

/// A list of sizes as "[2, 3]" (the form dims are given in).
std::string dims_text(const std::vector<std::uint64_t> &dims);
/// An array shape as NumPy writes it: "(4, 6)", "(6,)", "()".
std::string shape_text(const std::vector<std::uint64_t> &shape);

} // namespace Arvane3
