#pragma once
// The `params` arrays of Tessel: the values of a float64 array in row-major order of its shape,
// whatever its memory layout. A C-contiguous array is read in place; any other layout is copied
// once into a C-contiguous array. The values are only borrowed for the duration of one call.
#include <pybind11/numpy.h>

#include <cstdint>
#include <vector>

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

} // namespace Arvane3
