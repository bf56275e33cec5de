#pragma once
// The `params` arrays of Tessel: the values of a float64 array in row-major order of its shape,
// whatever its memory layout. A C-contiguous array is read in place; any other layout is copied
// once into a C-contiguous array. The values are only borrowed for the duration of one call.
#include <pybind11/numpy.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Core/Variational/NdArray.h"
#include "Core/Variational/VariationalQuantumCircuit.h"

namespace Arvane3 {

class RowMajorParams {
public:
    explicit RowMajorParams(const pybind11::array_t<double, pybind11::array::forcecast> &array)
        : array_(pybind11::array_t<double, pybind11::array::c_style | pybind11::array::forcecast>::ensure(array)) {
        if (!array_) throw pybind11::error_already_set();
    }

    const double *data() const { return array_.data(); }
    std::uint64_t size() const { return static_cast<std::uint64_t>(array_.size()); }
    std::uint64_t ndim() const { return static_cast<std::uint64_t>(array_.ndim()); }
    std::vector<std::size_t> shape() const {
        return std::vector<std::size_t>(array_.shape(), array_.shape() + array_.ndim());
    }

private:
    pybind11::array_t<double, pybind11::array::c_style | pybind11::array::forcecast> array_;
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
