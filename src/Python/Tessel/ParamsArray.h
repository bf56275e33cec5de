#pragma once
// The `params` arrays of Tessel: the values of a float64 array in row-major order of its shape,
// whatever its memory layout, copied while the interpreter lock is held. The native operation
// then reads the copy without the lock, so another Python thread that writes into the caller's
// array meanwhile cannot mix old and new values into one call.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Core/Utilities/Error.h"
#include "Core/Variational/NdArray.h"
#include "Core/Variational/VariationalQuantumCircuit.h"

namespace Arvane3 {

/// The message of running out of memory for a float64 copy of a `params` array of `shape`.
inline std::string params_copy_allocation_text(const std::vector<std::uint64_t> &shape) {
    std::uint64_t count = 1;
    for (const std::uint64_t size : shape) count *= size;
    return allocation_text("Tessel : cannot allocate a copy of params of shape " + shape_text(shape), count, "values",
                           sizeof(double));
}

/// `array` converted by numpy with `Flags` (always forcecast: any array-like, any real dtype).
/// Running out of memory on the way raises MemoryError, with the size of the copy when `array`
/// is a numpy array. Any other failure is raised as numpy raised it, or, when `refusal_is_null`,
/// gives a null array and leaves no Python error set.
template <int Flags>
pybind11::array_t<double, Flags> params_as_float64(pybind11::handle array, bool refusal_is_null) {
    try {
        return pybind11::array_t<double, Flags>(pybind11::reinterpret_borrow<pybind11::object>(array));
    } catch (pybind11::error_already_set &error) {
        if (!error.matches(PyExc_MemoryError)) {
            if (refusal_is_null) return pybind11::reinterpret_steal<pybind11::array_t<double, Flags>>(pybind11::handle());
            throw;
        }
        if (!pybind11::isinstance<pybind11::array>(array)) throw;
        const auto source = pybind11::reinterpret_borrow<pybind11::array>(array);
        throw AllocationFailure(params_copy_allocation_text(
            std::vector<std::uint64_t>(source.shape(), source.shape() + source.ndim())));
    }
}

/// The `params` argument of Tessel's methods: a float64 array made from any array-like as the
/// binding library makes numpy.ndarray[numpy.float64] arguments (and named alike in signatures),
/// except that running out of memory while numpy converts raises MemoryError; the library would
/// take it for an argument of another type and report a TypeError.
struct ParamsArgument {
    /// Null until converted: the converter's value is made before every conversion, which need
    /// not make an empty array first.
    pybind11::array_t<double, pybind11::array::forcecast> array =
        pybind11::reinterpret_steal<pybind11::array_t<double, pybind11::array::forcecast>>(pybind11::handle());
};

/// The values of a `params` array in row-major order, copied (see the file comment).
class RowMajorParams {
public:
    explicit RowMajorParams(const ParamsArgument &params) {
        const auto &array = params.array;
        shape_.assign(array.shape(), array.shape() + array.ndim());
        // numpy makes a row-major copy first when the array is not laid out so.
        const auto row_major =
            params_as_float64<pybind11::array::c_style | pybind11::array::forcecast>(array, false);
        const auto count = static_cast<std::size_t>(row_major.size());
        // Room for one value at least, so that data() is never null.
        described_allocation(
            [&] {
                values_.reserve(std::max<std::size_t>(count, 1));
                values_.resize(count);
            },
            [&] { return params_copy_allocation_text(shape_); });
        if (!values_.empty()) std::memcpy(values_.data(), row_major.data(), values_.size() * sizeof(double));
    }

    const double *data() const { return values_.data(); }
    std::uint64_t size() const { return values_.size(); }
    std::uint64_t ndim() const { return shape_.size(); }
    const std::vector<std::size_t> &shape() const { return shape_; }

private:
    std::vector<std::size_t> shape_;
    std::vector<double> values_;
};

/// The shapes a gradient method takes for `groups` parameter sets of a Parameter of `dims`
/// and total `total`, as they would be listed in a message: "(2, 3) or (6,)" for one set,
/// "(4, 2, 3), (4, 6) or (24,)" for four.
inline std::string expected_params_shapes(const std::vector<std::uint64_t> &dims, std::uint64_t total,
                                          std::uint64_t groups) {
    std::vector<std::string> shapes;
    auto add = [&shapes](const std::string &text) {
        for (const auto &known : shapes)
            if (known == text) return;
        shapes.push_back(text);
    };
    std::vector<std::uint64_t> with_dims, with_total;
    if (groups != 1) {
        with_dims.push_back(groups);
        with_total.push_back(groups);
    }
    with_dims.insert(with_dims.end(), dims.begin(), dims.end());
    with_total.push_back(total);
    add(shape_text(with_dims));
    add(shape_text(with_total));
    if (groups != 1) add(shape_text({groups * total}));
    std::string text;
    for (std::size_t i = 0; i < shapes.size(); ++i)
        text += (i == 0 ? "" : i + 1 == shapes.size() ? " or " : ", ") + shapes[i];
    return text;
}

/// Whether a `params` array of `shape` holding exactly `groups` × the Parameter's total values
/// is laid out as `groups` parameter sets: a 1-D array (the sets one after another), a
/// 0-dimensional value for a one-element Parameter, or an array whose leading axes count the
/// sets and whose trailing axes are the Parameter's dims or one axis of its total size.
inline bool params_layout_fits(const std::vector<std::uint64_t> &dims, const std::vector<std::uint64_t> &shape,
                               std::uint64_t groups) {
    if (shape.size() <= 1) return true;
    std::vector<std::uint64_t> leading;
    if (!params_leading_dims(dims, shape, leading)) return false;
    std::uint64_t sets = 1;
    for (const std::uint64_t size : leading) sets *= size;
    return sets == groups;
}

} // namespace Arvane3

namespace pybind11 {
namespace detail {

template <> struct type_caster<Arvane3::ParamsArgument> {
    using Array = array_t<double, array::forcecast>;
    PYBIND11_TYPE_CASTER(Arvane3::ParamsArgument, handle_type_name<Array>::name);

    bool load(handle src, bool convert) {
        if (!convert && !Array::check_(src)) return false;
        value.array = Arvane3::params_as_float64<array::forcecast>(src, true);
        return static_cast<bool>(value.array);
    }
};

} // namespace detail
} // namespace pybind11
