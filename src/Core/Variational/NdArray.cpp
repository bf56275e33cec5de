/*
 * Shape arithmetic for row-major arrays. set_dims checks that the element count fits in 64 bits,
 * then derives the strides from the innermost dimension outwards. offset turns a multi-index into
 * a flat position, and unravel_index turns a position back by successive division. NdArray keeps
 * its values in step with the shape through set_dims, while set copies data and shape without
 * matching their sizes.
 */
#include "Core/Variational/NdArray.h"

#include "Core/Utilities/Error.h"

#include <limits>
#include <stdexcept>

namespace Arvane3 {

void NdArrayBase::set_dims(const std::vector<std::uint64_t> &dim_size_s) {
    if (dim_size_s.empty()) return;
    constexpr std::uint64_t max_value = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t product = dim_size_s[0];
    for (std::size_t i = 1; i < dim_size_s.size(); ++i) {
        // The test divides before multiplying, so the product itself never wraps. A zero size
        // before the last dimension is refused because the division would be undefined. A zero
        // last size passes and gives total 0.
        if (product == 0 || !(dim_size_s[i] < max_value / product))
            throw std::runtime_error("NdArrayBase : failed to set dim_size_s\n");
        product *= dim_size_s[i];
    }
    // Members are written only after every check has passed, so a refused shape leaves the old one
    // intact.
    total = product;
    dims = dim_size_s;
    strides.assign(dims.size(), 1);
    // Strides run from the second-to-last dimension down to the first, each the product of all
    // later sizes: dims [2, 3, 4] give strides [12, 4, 1] and total 24.
    for (std::size_t k = dims.size() - 1; k-- > 0;) strides[k] = dims[k + 1] * strides[k + 1];
}

std::uint64_t NdArrayBase::offset_of(const std::vector<std::uint64_t> &indices) const {
    return offset(indices, false);
}

std::uint64_t NdArrayBase::result_offset_of(const std::vector<std::uint64_t> &indices) const {
    return offset(indices, true);
}

namespace {

std::string count_text(std::uint64_t count) {
    return std::to_string(count) + (count == 1 ? " index" : " indices");
}

} // namespace

std::uint64_t NdArrayBase::offset(const std::vector<std::uint64_t> &indices, bool describe_count) const {
    // An empty list names the only element of a one-element array (an evaluation without
    // leading dimensions has the index [1]) and gives 0 for an array without dimensions.
    if (indices.empty() && (dims.empty() || total == 1)) return 0;
    // One index per dimension: a shorter or longer list would name some other element.
    if (indices.size() != dims.size()) {
        if (!describe_count || dims.empty()) throw_invalid_vector_subscript();
        throw std::out_of_range("invalid vector subscript: the multi-index " + dims_text(indices) + " has " +
                                count_text(indices.size()) + ", and this result takes " +
                                std::to_string(dims.size()) + " (one per dimension of " + dims_text(dims) + ")");
    }
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < indices.size(); ++i) {
        if (indices[i] >= dims[i])
            throw IndexOutOfBoundsException("index " + std::to_string(indices[i]) + " is out of range for dimension " +
                                            std::to_string(i) + " of size " + std::to_string(dims[i]) +
                                            " (multi-index " + dims_text(indices) + ")");
        // With dims [2, 3, 4], the multi-index [1, 2, 3] gives 1*12 + 2*4 + 3*1 = 23.
        offset += indices[i] * strides[i];
    }
    return offset;
}

std::vector<std::uint64_t> NdArrayBase::unravel_index(std::uint64_t position) const {
    std::vector<std::uint64_t> result;
    // A fresh NdArrayBase has total 0, so every position gives an empty result until a shape is
    // set.
    if (position >= total) return result;
    result.reserve(strides.size());
    for (const std::uint64_t stride : strides) {
        // Dividing by each stride in turn inverts offset: 23 with strides [12, 4, 1] gives 1
        // remainder 11, then 2 remainder 3, then 3, that is [1, 2, 3].
        result.push_back(position / stride);
        position %= stride;
    }
    return result;
}

void NdArray::set_dims(const std::vector<std::uint64_t> &dim_size_s) {
    index.set_dims(dim_size_s);
    values.resize(index.total, 0.0);
}

void NdArray::set(const std::vector<double> &data, const std::vector<std::uint64_t> &dim_size_s) {
    // The values are replaced before the shape is checked, so a refused shape still leaves the new
    // data in place.
    if (&data != &values) values = data;
    index.set_dims(dim_size_s);
}

std::string dims_text(const std::vector<std::uint64_t> &dims) {
    std::string text = "[";
    for (std::size_t i = 0; i < dims.size(); ++i) text += (i ? ", " : "") + std::to_string(dims[i]);
    return text + "]";
}

std::string shape_text(const std::vector<std::uint64_t> &shape) {
    std::string text = "(";
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + (shape.size() == 1 ? ",)" : ")");
}

} // namespace Arvane3
