/*
 * Keeps a Parameter's shape, labels, gradient buffer and value storage in step. set_dims and
 * set_dims_info check any shape change first, then resize the index, the gradient buffer and the
 * Parameter's own storage together. Labels are stored in two maps, one from position to label and
 * one from label to position. bind_data points reads at a caller's buffer and clears the gradients
 * and the expectation. retain_bound_values, which ScopedParameterBinding's destructor runs, later
 * moves that binding onto a copy the Parameter owns.
 */
#include "Core/Variational/Parameter.h"

#include "Core/Utilities/Error.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <unordered_set>

namespace Arvane3 {

void Parameter::resize_own_storage() {
    // Keeps the retained set as long as the shape, so every position below size() stays
    // readable after a reshape; new elements read 0.0.
    if (!bound_to_own_storage()) return;
    // Reserving at least one slot gives own_values a non-null data() even for a shape of zero
    // elements, so bound_to_own_storage still recognises the binding.
    own_values.reserve(std::max<std::uint64_t>(values_index.total, 1));
    own_values.resize(values_index.total, 0.0);
    // The resize may reallocate, so data is repointed; a caller's buffer is never resized, because
    // of the early return above.
    data = own_values.data();
}

void Parameter::check_dims_change(const std::vector<std::uint64_t> &dim_size_s, const char *operation) const {
    // An empty list leaves the shape as it was.
    if (!positions_in_use || dim_size_s.empty() || dim_size_s == values_index.dims) return;
    throw std::runtime_error(std::string("Parameter: Error, ") + operation + ", can't change the dims from " +
                             dims_text(values_index.dims) + " to " + dims_text(dim_size_s) +
                             " once placeholders or labels of its elements exist: they keep their flat positions, "
                             "which would name other elements. Set the dims before calling Param.");
}

void Parameter::set_dims(const std::vector<std::uint64_t> &dim_size_s) {
    // The check runs before anything changes, so a refused reshape leaves the index, labels and
    // gradients as they were.
    check_dims_change(dim_size_s, "set_dims");
    values_index.set_dims(dim_size_s);
    dim_label_s.resize(dim_size_s.size());
    gradient_buffer.set_dims(dim_size_s);
    resize_own_storage();
}

void Parameter::set_dims_info(const std::vector<std::uint64_t> &dim_size_s, const std::vector<std::string> &labels) {
    if (dim_size_s.size() != labels.size())
        throw std::runtime_error(
            "Parameter: Error, set_dims_info, dim_size_s.size() should be same with dim_label_s.size()");
    std::unordered_set<std::string> seen;
    for (const auto &label : labels)
        if (!seen.insert(label).second)
            throw std::runtime_error("Parameter: Error, set_dims_info, can't use same labels");
    // All three checks come before the first change; a failure leaves the Parameter untouched.
    check_dims_change(dim_size_s, "set_dims_info");

    values_index.set_dims(dim_size_s);
    gradient_buffer.set_dims(dim_size_s);
    resize_own_storage();
    dim_label_s.resize(dim_size_s.size());
    for (std::size_t i = 0; i < labels.size(); ++i) {
        dim_label_s[i] = labels[i];
        dim_by_label[labels[i]] = i;
    }
    // Unlike set_dims, this unbinds: value_at then reads 0.0 until bind_data is called again.
    bound = false;
}

std::uint64_t Parameter::offset_of(const std::vector<std::uint64_t> &indices) const {
    const std::uint64_t position = values_index.offset_of(indices);
    // An empty list on a Parameter without shape names no element.
    if (position >= values_index.total)
        throw IndexOutOfBoundsException("the parameter has no shape: no multi-index names an element of it");
    return position;
}

std::uint64_t Parameter::set_label(const std::vector<std::uint64_t> &indices, const std::string &label) {
    if (position_by_label.count(label))
        throw std::runtime_error("Can't set same label to different data element of the parameter");
    const std::uint64_t position = offset_of(indices);
    label_by_position[position] = label;
    position_by_label[label] = position;
    // From here on, check_dims_change refuses any dims other than the current ones.
    positions_in_use = true;
    return position;
}

std::uint64_t Parameter::pos_at(const std::string &label) const {
    auto it = position_by_label.find(label);
    if (it == position_by_label.end())
        throw std::runtime_error("Parameter: Error, pos_at, no element with label(" + label + ")");
    return it->second;
}

std::string Parameter::label_at(std::uint64_t position) const {
    auto it = label_by_position.find(position);
    return it == label_by_position.end() ? std::string() : it->second;
}

void Parameter::bind_data(const double *new_data) {
    bound = true;
    if (values_index.dims.empty()) throw std::runtime_error("NdArray: Before bind data,should set dims first");
    if (new_data == nullptr) throw std::runtime_error("NdArray: No data to bind");
    data = new_data;
    // Each binding starts a fresh gradient accumulation, since accumulate_gradient_at only adds.
    std::fill(gradient_buffer.values.begin(), gradient_buffer.values.end(), 0.0);
    expectation_value = 0.0;
}

void Parameter::retain_bound_values() noexcept {
    // Does nothing with no binding, or when already bound to own storage, so calling it twice
    // copies once.
    if (data == nullptr || bound_to_own_storage()) return;
    try {
        std::vector<double> copy;
        copy.reserve(std::max<std::uint64_t>(values_index.total, 1));
        copy.assign(data, data + values_index.total);
        // own_values is replaced only after the full copy succeeded; a failed allocation leaves it
        // as it was.
        own_values.swap(copy);
        data = own_values.data();
    } catch (...) {
        // Without room for the copy, pointing at nothing is the only safe state left: reads
        // then fail with "NdArray: No data is bound".
        data = nullptr;
    }
}

double Parameter::value_at(std::uint64_t position) const {
    // An unbound Parameter reads 0.0 before data is checked, so expressions can be printed or
    // evaluated without a binding.
    if (!bound) return 0.0;
    if (data == nullptr) throw std::runtime_error("NdArray: No data is bound");
    // A leaf made before a reshape may name a position the bound set does not hold.
    if (position >= values_index.total) throw_invalid_vector_subscript();
    return data[position];
}

void Parameter::accumulate_gradient_at(std::uint64_t position, double g) {
    vector_at(gradient_buffer.values, position) += g;
}

// Runs on normal exit and during unwinding alike, and retain_bound_values cannot throw out of it.
ScopedParameterBinding::~ScopedParameterBinding() { parameter_.retain_bound_values(); }

} // namespace Arvane3
