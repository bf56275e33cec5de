#pragma once
// Result containers of gradient runs: the gradients of one parameter set, the gradients with
// the expectation, and one such result per parameter set of a batched run.
#include "Core/Variational/NdArray.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Arvane3 {
namespace TesselResult {

/// One gradient per Parameter element in flat row-major order (`values`), with an index header
/// (`index`) for multi-index lookups and element names. The builder fills it with
/// `NdArray::set`; the header's total need not equal the number of values.
class ResGradients : public NdArray {
public:
    /// The gradient at the multi-index over the header.
    double at(const std::vector<std::uint64_t> &indices) const;
    /// The gradient at a flat position.
    double at(std::uint64_t idx) const;
    std::vector<double> gradients() const { return values; }
    std::uint64_t size() const { return values.size(); }
    /// "{Parameter.at([i,j]):g,...}", wrapped in "{gradient(double):" ... "}" with the header.
    std::string to_string(bool header) const;
};

class ResGradientsAndExpectation : public ResGradients {
public:
    double expectation_val() const { return expectation; }
    void set_expectation(double value) { expectation = value; }
    /// (expectation, gradient values).
    std::pair<double, std::vector<double>> data() const { return {expectation, values}; }
    std::string to_string(bool header) const;

private:
    double expectation = 0.0;
};

template <class T> struct ResNTraits;
template <> struct ResNTraits<ResGradients> {
    using element_data = std::vector<double>;
    static constexpr const char *type_name = "ResN<ResGradients>";
    static constexpr const char *results_name = "gradient(double)";
};
template <> struct ResNTraits<ResGradientsAndExpectation> {
    using element_data = std::pair<double, std::vector<double>>;
    static constexpr const char *type_name = "ResN<ResGradientsAndExpectation>";
    static constexpr const char *results_name = "(gradient and expectation)";
};

/// One result per parameter set, in set order.
template <class T> class ResN {
public:
    ResN() = default;
    explicit ResN(std::vector<T> results) : elements(std::move(results)) {}
    std::uint64_t size() const { return elements.size(); }
    /// Room for `count` results, so that appending them allocates nothing more.
    void reserve(std::uint64_t count) { elements.reserve(count); }
    const T &at(std::uint64_t idx) const;
    void append(T element) { elements.push_back(std::move(element)); }
    /// One gradient list per set, or one (expectation, gradients) pair per set.
    std::vector<typename ResNTraits<T>::element_data> data() const;
    std::string to_string() const;

private:
    std::vector<T> elements;
};

extern template class ResN<ResGradients>;
extern template class ResN<ResGradientsAndExpectation>;

} // namespace TesselResult
} // namespace Arvane3
