#pragma once
// The catalogue of one-step gate conversions and the search for conversion chains.
//
// Translating gates into a set of basic kinds goes kind by kind: for every kind present, a chain
// of steps is worked out once, each step rewriting every gate of one kind into gates of other
// kinds, so that after the last step only basic kinds remain. The registry holds the available
// conversions (source kind, the kinds its converter emits, the converter) and finds the chains
// by a depth-first search that tries the conversions with the most basic output kinds first.
//
// Gate kinds are handled as the int values of `GateType`.
#include "Core/QuantumCircuit/QuantumGate/GateType.h"
#include "Core/QuantumCircuit/QuantumGate/QGate.h"
#include "Transpiler/GateConverters.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace Arvane3 {

/// A set of gate kinds; equal sets hold the same members.
using KindSet = std::unordered_set<int>;

/// The hash of a kind set: the XOR of its members, each widened to a signed 64-bit value.
struct KindSetHash {
    std::size_t operator()(const KindSet &kinds) const;
};

/// One step of a conversion path: every gate of `kind` is replaced by what `converter` returns.
struct ConversionStep {
    GateType kind;
    GateConverter converter;
};

/// A step of a conversion chain, applied to a whole gate list: each gate of `kind` is replaced by
/// its converter's output, in order; every other gate is copied unchanged.
struct ChainStep {
    GateType kind;
    GateConverter converter;

    explicit ChainStep(const ConversionStep &step) : kind(step.kind), converter(step.converter) {}
    std::vector<QGate> operator()(const std::vector<QGate> &gates) const;
};

/// The conversion chain of every source kind that needs one, steps in application order. A kind
/// without an entry needs no conversion; look entries up with find() (the chains are shared
/// read-only between threads, and operator[] would insert).
using ConversionChains = std::unordered_map<int, std::vector<ChainStep>>;

/// The gate passed through every step of its kind's chain, in order; [gate] unchanged when the
/// kind has no chain. The gate's dagger flag is not looked at.
std::vector<QGate> apply_chain(const ConversionChains &chains, const QGate &gate);

class ConversionRegistry {
public:
    /// One available conversion: the kinds its converter emits, and the converter.
    struct Registration {
        KindSet targets;
        GateConverter converter;
    };

    /// While a kind set is being expanded by the search (it lies on the recursion stack) it maps
    /// to true.
    using VisitingMap = std::unordered_map<KindSet, bool, KindSetHash>;

    /// Candidates by descending score; equal scores keep registration order.
    using CandidateOrder = std::multimap<std::uint64_t, Registration, std::greater<std::uint64_t>>;

    /// The registry with every built-in conversion, registered in a fixed order (the order breaks
    /// ties between candidates of equal score).
    ConversionRegistry();

    /// Appends a conversion at the end of the source kind's list; no duplicate check.
    void add_conversion(GateType source, KindSet targets, GateConverter converter);

    /// The chain of every kind of `sources` into the kinds of `basic_kinds` (the caller lists
    /// there, after the basic gate kinds, the kinds to pass through unchanged). Throws
    /// std::runtime_error "gate type<name> cannot convert to the current basic gates" for a
    /// source kind that is not basic and has no conversion, and "Cannot convert to the current
    /// basic gates" when a source kind has conversions but no path; the first failing source kind
    /// in the set's iteration order decides.
    ConversionChains build_chains(KindSet sources, std::vector<int> basic_kinds) const;

    /// The depth-first search: whether every kind of `kinds` can be brought into `targets`; the
    /// steps it commits to are appended to `path`, each before the steps that convert its output.
    bool find_path(const KindSet &kinds, const KindSet &targets, VisitingMap &visiting,
                   std::vector<ConversionStep> &path) const;

    /// The candidates in trial order: a candidate scores 100 for each of CNOT, CP and CZ among its
    /// output kinds that is in `targets`, and 1 for each other output kind in `targets`.
    CandidateOrder order_candidates(const std::vector<Registration> &candidates, const KindSet &targets) const;

    /// The conversions registered for a source kind, in registration order (empty when none).
    const std::vector<Registration> &registrations(GateType source) const;

private:
    std::unordered_map<int, std::vector<Registration>> m_conversions;
};

} // namespace Arvane3
