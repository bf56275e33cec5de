#pragma once
// The multi-dimensional parameter array of one variational circuit.
//
// The Parameter holds the shape, the dimension and element labels, a gradient buffer and an
// expectation accumulator. Its values are not copied in for an evaluation: the caller binds a
// row-major buffer of doubles and expression leaves read their element from it. When the call
// that bound a caller's buffer ends, the last bound set is copied into storage the Parameter
// owns (`retain_bound_values`, or a ScopedParameterBinding around the call), so a later read,
// for instance an expression evaluated directly by the user, never reaches a released buffer.
#include "Core/Utilities/ForkSafe.h"
#include "Core/Variational/NdArray.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace Arvane3 {

class Parameter {
public:
    // A Parameter is shared and compared by identity; it is never copied.
    Parameter() = default;
    Parameter(const Parameter &) = delete;
    Parameter &operator=(const Parameter &) = delete;

    /// Shape without labels: kept dimension labels stay, new ones are empty. Does not unbind.
    /// Once a placeholder or a label names one of its elements, the dims can no longer change
    /// (the same dims again, or an empty list, are still accepted).
    void set_dims(const std::vector<std::uint64_t> &dim_size_s);
    /// Shape with one label per dimension; unbinds.
    void set_dims_info(const std::vector<std::uint64_t> &dim_size_s, const std::vector<std::string> &dim_label_s);

    std::uint64_t size() const { return values_index.total; }
    const NdArrayBase &values() const { return values_index; }
    const std::vector<std::string> &dim_labels() const { return dim_label_s; }

    /// Position of the element at `indices` (one index per dimension).
    std::uint64_t offset_of(const std::vector<std::uint64_t> &indices) const;
    /// Records that a placeholder or a label now names an element by its flat position; from
    /// then on a change of dims would silently move it onto another element, so it is refused.
    void mark_positions_in_use() { positions_in_use = true; }
    bool has_positions_in_use() const { return positions_in_use; }
    /// Gives the element at `indices` the label and returns its position.
    std::uint64_t set_label(const std::vector<std::uint64_t> &indices, const std::string &label);
    std::uint64_t pos_at(const std::string &label) const;
    std::string label_at(std::uint64_t position) const;

    /// Binds a caller's row-major buffer of at least size() doubles; zeroes the gradients and
    /// the expectation.
    void bind_data(const double *data);
    /// Copies the bound set into the Parameter's own storage and binds that instead, so that
    /// nothing keeps pointing into the caller's buffer. Does nothing when no caller buffer is
    /// bound.
    void retain_bound_values() noexcept;
    bool is_bound() const { return bound; }

    /// 0.0 while not bound; otherwise the bound value at `position`.
    double value_at(std::uint64_t position) const;
    void accumulate_gradient_at(std::uint64_t position, double g);
    const std::vector<double> &gradients() const { return gradient_buffer.values; }
    const NdArray &gradient_array() const { return gradient_buffer; }

    void accumulate_expectation(double x) { expectation_value += x; }
    double expectation() const { return expectation_value; }

    /// A Parameter's binding, gradient buffer and expectation, and the cached values of the
    /// expressions over it, change during every evaluation and gradient run: everything that
    /// shares the Parameter (its circuit, placeholders, expressions) serves one operation at a
    /// time. Callers that may reach it from several threads hold this mutex for each operation.
    CallMutex &call_mutex() const { return call_mutex_; }

private:
    bool bound_to_own_storage() const { return data != nullptr && data == own_values.data(); }
    void resize_own_storage();
    /// Refuses new dims that differ from the current ones once positions are in use.
    void check_dims_change(const std::vector<std::uint64_t> &dim_size_s, const char *operation) const;

    std::unordered_map<std::uint64_t, std::string> label_by_position;
    std::unordered_map<std::string, std::uint64_t> position_by_label;
    std::vector<std::string> dim_label_s;
    std::unordered_map<std::string, std::uint64_t> dim_by_label;
    NdArrayBase values_index;
    const double *data = nullptr;
    NdArray gradient_buffer;
    bool bound = false;
    double expectation_value = 0.0;
    // The last bound set, once the call that bound it has ended.
    std::vector<double> own_values;
    bool positions_in_use = false;
    mutable CallMutex call_mutex_;
};

/// Keeps a caller's buffer bound to a Parameter only for the scope of one call: on leaving the
/// scope, normally or by an exception, the last bound set is copied into the Parameter.
class ScopedParameterBinding {
public:
    explicit ScopedParameterBinding(Parameter &parameter) : parameter_(parameter) {}
    ~ScopedParameterBinding();
    ScopedParameterBinding(const ScopedParameterBinding &) = delete;
    ScopedParameterBinding &operator=(const ScopedParameterBinding &) = delete;

private:
    Parameter &parameter_;
};

} // namespace Arvane3
