#pragma once
// The outcome of one run of a program on a simulator: how many shots were recorded, the qubits
// the run covered, the final state vector, the current value of every classical bit written and
// how often each outcome occurred.
#include <complex>
#include <cstddef>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace Arvane3 {

class QResult {
public:
    size_t shots = 0;
    std::vector<size_t> qubits;
    std::vector<std::complex<double>> state;
    /// The value of every classical bit written, by classical bit index. After a run whose shots
    /// are walked one by one: the bits of the last shot that kept an outcome, the same on any
    /// number of threads. A shot that a projector or a Kraus channel of one operator ended records
    /// no outcome and reports no bits, and every shot that keeps one has written every classical
    /// bit of the program; when no shot kept an outcome the map is empty. After a run sampled from
    /// its final state: the bits of the highest outcome recorded (outcomes are recorded in
    /// ascending order).
    std::map<size_t, bool> cbits;
    std::unordered_map<std::string, size_t> counts;

    /// Shots 0, classical bits and counts emptied; qubits and state kept.
    void reset();

    /// Takes the amplitudes as the final state.
    void set_state(std::vector<std::complex<double>> &&amplitudes);

    /// Counts one shot under the key spelt from the classical bits (highest bit first).
    void record_shot();
    /// Counts `count` shots under that key (none when count is 0).
    void record_shots(size_t count);

    /// Outcome probabilities: from the counts when there are any (the argument is then not
    /// read), otherwise from the state over the listed qubits (all qubits when the list is
    /// empty), the first listed qubit giving the least significant bit of the outcome.
    std::vector<double> get_prob_list(const std::vector<size_t> &qubits) const;
};

/// The lowest `width` bits of `value` as "0"/"1" characters, most significant first.
std::string outcome_key(size_t value, size_t width);

} // namespace Arvane3
