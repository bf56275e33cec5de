/*
 * Looks up, names and prints gradient results, and holds one of them per parameter set.
 * ResGradients reads its flat values through the NdArray index header. ResGradientsAndExpectation
 * puts the expectation in front of the same gradient text. ResN keeps the elements in set order
 * and passes to_string and data on to each element, choosing the element_data overload by element
 * type. ResN is instantiated here only for its two element types.
 */
#include "Core/Variational/TesselResult.h"

#include "Core/Utilities/Error.h"

#include <sstream>
#include <stdexcept>

namespace Arvane3 {
namespace TesselResult {

namespace {

// ResN<T>::data picks one of these overloads for its element type: a plain gradient list, or the
// (expectation, gradients) pair.
std::vector<double> element_data(const ResGradients &element) { return element.gradients(); }

std::pair<double, std::vector<double>> element_data(const ResGradientsAndExpectation &element) {
    return element.data();
}

} // namespace

double ResGradients::at(const std::vector<std::uint64_t> &indices) const {
    return vector_at(values, index.result_offset_of(indices));
}

double ResGradients::at(std::uint64_t idx) const { return vector_at(values, idx); }

std::string ResGradients::to_string(bool header) const {
    std::ostringstream out;
    if (header) out << "{gradient(double):";
    out << "{";
    for (std::uint64_t i = 0; i < values.size(); ++i) {
        // The element's indices by successive division by the header's strides; the position is
        // not tested against the header's total, so every value gets a name.
        out << "Parameter.at([";
        // For strides {3,1} and i = 5: 5/3 = 1 leaves 2, then 2/1 = 2, which prints
        // Parameter.at([1,2]). A zero stride prints 0 and keeps the remainder for the next
        // dimension.
        std::uint64_t rest = i;
        for (std::size_t d = 0; d < index.strides.size(); ++d) {
            const std::uint64_t stride = index.strides[d];
            out << (d ? "," : "") << (stride ? rest / stride : 0);
            if (stride) rest %= stride;
        }
        out << "]):" << values[i];
        if (i + 1 < values.size()) out << ",";
    }
    out << "}";
    if (header) out << "}";
    return out.str();
}

std::string ResGradientsAndExpectation::to_string(bool header) const {
    std::ostringstream out;
    if (header) out << "(gradient and expectation)";
    // The gradients are written without their own header, for example
    // {"expectation":0.5,"gradients":{Parameter.at([0]):0.1}}.
    out << "{\"expectation\":" << expectation << ",\"gradients\":" << ResGradients::to_string(false) << "}";
    return out.str();
}

template <class T> const T &ResN<T>::at(std::uint64_t idx) const {
    // An index at or past the element count throws; the message carries the type name from
    // ResNTraits and the number of results held.
    if (idx >= elements.size())
        throw std::runtime_error(std::string(ResNTraits<T>::type_name) + "::at : idx out of range: the index " +
                                 std::to_string(idx) + " is not below the " + std::to_string(elements.size()) +
                                 (elements.size() == 1 ? " result" : " results") + " held\n");
    return elements[idx];
}

template <class T> std::vector<typename ResNTraits<T>::element_data> ResN<T>::data() const {
    std::vector<typename ResNTraits<T>::element_data> result;
    result.reserve(elements.size());
    for (const auto &element : elements) result.push_back(element_data(element));
    return result;
}

template <class T> std::string ResN<T>::to_string() const {
    std::string text = std::string("(") + ResNTraits<T>::results_name + "):[";
    // Elements are written without their headers, separated by commas, after the results name from
    // ResNTraits.
    for (std::size_t i = 0; i < elements.size(); ++i) {
        if (i) text += ",";
        text += elements[i].to_string(false);
    }
    return text + "]";
}

// These explicit instantiations match the extern declarations, so users link against the member
// definitions in this file.
template class ResN<ResGradients>;
template class ResN<ResGradientsAndExpectation>;

} // namespace TesselResult
} // namespace Arvane3
