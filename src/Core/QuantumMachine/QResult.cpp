#include "Core/QuantumMachine/QResult.h"

#include "Core/Utilities/Error.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace Arvane3 {

void QResult::reset() {
    shots = 0;
    cbits.clear();
    counts.clear();
}

void QResult::set_state(std::vector<std::complex<double>> &&amplitudes) {
    if (&amplitudes == &state) return;
    state = std::move(amplitudes);
}

void QResult::record_shot() { record_shots(1); }

void QResult::record_shots(size_t count) {
    if (count == 0) return;
    std::string key;
    key.reserve(cbits.size());
    for (auto it = cbits.rbegin(); it != cbits.rend(); ++it) key.push_back(it->second ? '1' : '0');
    shots += count;
    counts[key] += count;
}

std::vector<double> QResult::get_prob_list(const std::vector<size_t> &qubits_list) const {
    if (!counts.empty()) {
        // Every key of one run has the same length; the empty key (a run that measured
        // nothing) is the single outcome 0.
        const size_t width = counts.begin()->first.size();
        if (width >= 8 * sizeof(size_t) - 1) {
            ARVANE_ERROR_AND_THROW(std::runtime_error, "outcome keys are too long for a probability list.");
        }
        std::vector<double> probs(size_t(1) << width, 0.0);
        for (const auto &[key, count] : counts) {
            const size_t value = key.empty() ? 0 : std::stoull(key, nullptr, 2);
            probs[value] = double(count) / double(shots);
        }
        return probs;
    }

    // The state's qubit count; an empty state has none.
    const size_t total = state.empty() ? 0 : size_t(std::log2(double(state.size())));
    for (size_t q : qubits_list) {
        if (q >= total) ARVANE_ERROR_AND_THROW(std::runtime_error, "qubits_list arg error.");
    }
    std::vector<size_t> listed = qubits_list;
    if (listed.empty()) {
        listed.resize(total);
        for (size_t q = 0; q < total; ++q) listed[q] = q;
    }
    // A list longer than the state's qubit count (only repeats make one) would ask for more
    // entries than the state has amplitudes, and from 64 entries on for more than a word holds.
    const size_t k = listed.size();
    if (k > total) ARVANE_ERROR_AND_THROW(std::runtime_error, "qubits_list arg error.");
    const bool ascending = std::is_sorted(listed.begin(), listed.end());
    std::vector<double> probs(size_t(1) << k, 0.0);
    for (size_t i = 0; i < state.size(); ++i) {
        size_t outcome = 0;
        for (size_t m = 0; m < k; ++m) {
            const size_t shifted = i >> listed[m];
            // Ascending lists: no listed qubit above the index's highest set bit can add a bit.
            if (ascending && shifted == 0) break;
            outcome |= (shifted & 1) << m;
        }
        const auto &a = state[i];
        probs[outcome] += a.real() * a.real() + a.imag() * a.imag();
    }
    return probs;
}

std::string outcome_key(size_t value, size_t width) {
    std::string key(width, '0');
    for (size_t i = width; i-- > 0;) {
        key[i] = (value & 1) ? '1' : '0';
        value >>= 1;
    }
    return key;
}

} // namespace Arvane3
