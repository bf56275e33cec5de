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

#include "Core/Variational/NdArray.h"
#include "Core/Variational/VariationalQuantumCircuit.h"

namespace Arvane3 {

class RowMajorParams {
public:
    explicit RowMajorParams(const pybind11::array_t<double, pybind11::array::forcecast> &array) {
        const auto row_major =
            pybind11::array_t<double, pybind11::array::c_style | pybind11::array::forcecast>::ensure(array);
        if (!row_major) throw pybind11::error_already_set();
        shape_.assign(row_major.shape(), row_major.shape() + row_major.ndim());
        // Room for one value at least, so that data() is never null.
        values_.reserve(std::max<std::size_t>(static_cast<std::size_t>(row_major.size()), 1));
        values_.resize(static_cast<std::size_t>(row_major.size()));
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
