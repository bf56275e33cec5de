/*
 * Holds the one-step gate conversions keyed by source kind, and builds from them the per-kind
 * chains that rewrite gates into a basic set. build_chains runs find_path once for each source
 * kind: a depth-first search that tries candidates in the order order_candidates gives and records
 * each chosen step before the steps that convert its output. It then drops duplicate steps with
 * remove_repeated_steps and turns the path into ChainSteps. apply_chain later pushes a single gate
 * through its kind's chain. The empty registration list and the two-qubit kind set are
 * function-local statics, built once at load time.
 */
#include "Transpiler/ConversionRegistry.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace Arvane3 {

namespace {

int kind_value(GateType kind) { return gate_type_value(kind); }

KindSet kinds_of(std::initializer_list<GateType> kinds) {
    KindSet set;
    for (const GateType k : kinds) set.insert(kind_value(k));
    return set;
}

/// Whether every member of `kinds` is in `targets` (true for an empty set).
bool all_in(const KindSet &kinds, const KindSet &targets) {
    // For an empty kinds set this is true, so find_path treats it as already satisfied.
    return std::all_of(kinds.begin(), kinds.end(), [&](int k) { return targets.count(k) != 0; });
}

/// Keeps the last of each group of repeated steps (same kind, same converter), so that every
/// step stays behind all the steps that produce its kind.
void remove_repeated_steps(std::vector<ConversionStep> &path) {
    std::vector<bool> repeated(path.size(), false);
    // Walks i from the last index down to 1, because index 0 has nothing before it. A step already
    // marked is skipped, since the later copy that marked it has already marked every earlier
    // copy.
    for (std::size_t i = path.size(); i-- > 1;) {
        if (repeated[i]) continue;
        for (std::size_t j = 0; j < i; ++j) {
            // For example, a path [A, B, A'] where A' has the same kind and converter as A marks
            // index 0, leaving [B, A'].
            if (path[j].kind == path[i].kind && path[j].converter == path[i].converter) repeated[j] = true;
        }
    }
    // This compaction keeps the order of the surviving steps.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (!repeated[i]) path[kept++] = path[i];
    }
    path.resize(kept);
}

} // namespace

std::size_t KindSetHash::operator()(const KindSet &kinds) const {
    // XOR ignores member order, so equal sets, which may iterate differently, always hash alike.
    // Collisions such as {1,2} and {3} (both 3) are separated by set equality.
    std::int64_t h = 0;
    for (const int k : kinds) h ^= static_cast<std::int64_t>(k);
    return static_cast<std::size_t>(h);
}

std::vector<QGate> ChainStep::operator()(const std::vector<QGate> &gates) const {
    std::vector<QGate> out;
    out.reserve(3 * gates.size());
    for (const QGate &g : gates) {
        // Only gates of this step's kind are rewritten; gates of other kinds, including those an
        // earlier step emitted, are copied as they are.
        if (g.gate_type() == kind) {
            std::vector<QGate> converted = converter(g);
            out.insert(out.end(), std::make_move_iterator(converted.begin()), std::make_move_iterator(converted.end()));
        } else {
            out.push_back(g);
        }
    }
    return out;
}

std::vector<QGate> apply_chain(const ConversionChains &chains, const QGate &gate) {
    std::vector<QGate> gates{gate};
    const auto it = chains.find(gate_type_value(gate.gate_type()));
    if (it == chains.end()) return gates;
    // Each step works on the whole list the previous step produced, so a kind emitted by an early
    // step can be rewritten by a later one.
    for (const ChainStep &step : it->second) gates = step(gates);
    return gates;
}

ConversionRegistry::ConversionRegistry() {
    using G = GateType;
    // The order matters: among candidates of equal score the earlier registration is tried first.
    add_conversion(G::U3, kinds_of({G::RZ, G::RX}), translate_u3_to_rz_rx);
    // For example, with targets {RZ, RX}, the three U3 entries score 2, 0 and 1, so they are tried
    // as RZ/RX first, then RPHI/RZ, then U4.
    add_conversion(G::U3, kinds_of({G::U4}), translate_u3_to_u4);
    add_conversion(G::H, kinds_of({G::RZ, G::X1}), translate_h_to_rz_x1);
    add_conversion(G::S, kinds_of({G::RZ}), translate_s_z1_to_rz);
    add_conversion(G::T, kinds_of({G::RZ}), translate_t_to_rz);
    add_conversion(G::P, kinds_of({G::RZ}), translate_p_to_rz);
    add_conversion(G::X, kinds_of({G::X1}), translate_x_to_x1);
    add_conversion(G::Y, kinds_of({G::RZ, G::X1}), translate_y_to_rz_x1);
    add_conversion(G::Z, kinds_of({G::RZ}), translate_z_to_rz);
    add_conversion(G::I, kinds_of({G::U1}), translate_i_to_u1);
    add_conversion(G::U3, kinds_of({G::RPHI, G::RZ}), translate_u3_to_rphi_rz);
    add_conversion(G::Y1, kinds_of({G::RZ, G::X1}), translate_y1_to_rz_x1);
    add_conversion(G::Z1, kinds_of({G::RZ}), translate_s_z1_to_rz);
    add_conversion(G::RX, kinds_of({G::RZ, G::X1}), translate_rx_to_rz_x1);
    add_conversion(G::RY, kinds_of({G::RZ, G::X1}), translate_ry_to_rz_x1);
    add_conversion(G::RPHI, kinds_of({G::U3}), translate_rphi_to_u3);
    add_conversion(G::RZ, kinds_of({G::U1}), translate_rz_p_to_u1);
    add_conversion(G::Z, kinds_of({G::U1}), translate_z_to_u1);
    add_conversion(G::T, kinds_of({G::U1}), translate_t_to_u1);
    add_conversion(G::P, kinds_of({G::U1}), translate_rz_p_to_u1);
    add_conversion(G::S, kinds_of({G::U1}), translate_s_to_u1);
    add_conversion(G::U1, kinds_of({G::U3}), translate_u1_to_u3);
    add_conversion(G::U2, kinds_of({G::U3}), translate_u2_to_u3);
    add_conversion(G::U4, kinds_of({G::U3}), translate_u4_to_u3);
    add_conversion(G::Y, kinds_of({G::U3}), translate_y_to_u3);
    add_conversion(G::RY, kinds_of({G::U3}), translate_ry_to_u3);
    add_conversion(G::X, kinds_of({G::U3}), translate_x_to_u3);
    add_conversion(G::RX, kinds_of({G::U3}), translate_rx_to_u3);
    add_conversion(G::H, kinds_of({G::U2}), translate_h_to_u2);
    add_conversion(G::X, kinds_of({G::RX}), translate_x_to_rx);
    add_conversion(G::X1, kinds_of({G::RX}), translate_x1_to_rx);
    add_conversion(G::Y, kinds_of({G::RY}), translate_y_to_ry);
    add_conversion(G::H, kinds_of({G::RX, G::RY}), translate_h_to_rx_ry);
    // One-control kinds, then the two-qubit kinds.
    add_conversion(G::GATE_TYPE_42, kinds_of({G::CNOT, G::H, G::P}), translate_ch_to_cx_h_p);
    add_conversion(G::GATE_TYPE_50, kinds_of({G::CNOT, G::U1}), translate_cu1_to_cx_u1);
    add_conversion(G::GATE_TYPE_51, kinds_of({G::CNOT, G::U1, G::U3}), translate_cu2_to_cx_u1_u3);
    add_conversion(G::GATE_TYPE_52, kinds_of({G::CNOT, G::U1, G::U3}), translate_cu3_to_cx_u1_u3);
    add_conversion(G::CU, kinds_of({G::CNOT, G::P, G::U3}), translate_cu_to_cx_p_u3);
    add_conversion(G::CP, kinds_of({G::CNOT, G::P}), translate_cp_ct_cs_to_cx_p);
    add_conversion(G::GATE_TYPE_43, kinds_of({G::CNOT, G::P}), translate_cp_ct_cs_to_cx_p);
    add_conversion(G::GATE_TYPE_44, kinds_of({G::CNOT, G::P}), translate_cp_ct_cs_to_cx_p);
    add_conversion(G::GATE_TYPE_38, kinds_of({G::CNOT, G::P}), translate_cy_to_cx_p);
    add_conversion(G::CZ, kinds_of({G::CNOT, G::H}), translate_cz_to_cx_h);
    add_conversion(G::CRX, kinds_of({G::CNOT, G::U1, G::U3}), translate_crx_cx1_to_cx_u1_u3);
    add_conversion(G::GATE_TYPE_39, kinds_of({G::CNOT, G::U1, G::U3}), translate_crx_cx1_to_cx_u1_u3);
    add_conversion(G::CRY, kinds_of({G::CNOT, G::RY}), translate_cry_cy1_to_cx_ry);
    add_conversion(G::GATE_TYPE_40, kinds_of({G::CNOT, G::RY}), translate_cry_cy1_to_cx_ry);
    add_conversion(G::CRZ, kinds_of({G::CNOT, G::RZ}), translate_crz_cz1_to_cx_rz);
    add_conversion(G::GATE_TYPE_41, kinds_of({G::CNOT, G::RZ}), translate_crz_cz1_to_cx_rz);
    add_conversion(G::GATE_TYPE_49, kinds_of({G::ORACLE}), translate_crphi_to_oracle);
    add_conversion(G::RXX, kinds_of({G::CNOT, G::RZ, G::H}), translate_rxx_to_cx_rz_h);
    add_conversion(G::RYY, kinds_of({G::CNOT, G::RX, G::RZ}), translate_ryy_to_cx_rx_rz);
    add_conversion(G::RZX, kinds_of({G::CNOT, G::RZ, G::H}), translate_rzx_to_cx_rz_h);
    add_conversion(G::RZZ, kinds_of({G::CNOT, G::RZ}), translate_rzz_to_cx_rz);
    add_conversion(G::ISWAP, kinds_of({G::CNOT, G::S, G::H}), translate_iswap_to_cx_s_h);
    add_conversion(G::SQISWAP, kinds_of({G::CZ, G::RZ, G::X1}), translate_sqiswap_to_cz_rz_x1);
    add_conversion(G::SWAP, kinds_of({G::CNOT}), translate_swap_to_cx);
    add_conversion(G::CNOT, kinds_of({G::CZ, G::RZ, G::X1}), translate_cx_to_cz_rz_x1);
    add_conversion(G::CNOT, kinds_of({G::CP, G::U3}), translate_cx_to_cp_u3);
    add_conversion(G::ORACLE, kinds_of({G::CZ, G::U4}), translate_oracle_to_cx_u4);
}

void ConversionRegistry::add_conversion(GateType source, KindSet targets, GateConverter converter) {
    // operator[] creates the source's list on its first registration.
    m_conversions[kind_value(source)].push_back(Registration{std::move(targets), converter});
}

namespace {

const std::vector<ConversionRegistry::Registration> &no_registrations() {
    // Never destroyed: a call still running on another thread while the process exits uses it.
    static const auto &none = *new const std::vector<ConversionRegistry::Registration>;
    return none;
}

const KindSet &two_qubit_kinds() {
    // Never destroyed: a call still running on another thread while the process exits uses it.
    static const KindSet &kinds = *new const KindSet(kinds_of({GateType::CNOT, GateType::CP, GateType::CZ}));
    return kinds;
}

// Built while the library is loaded (Core/Utilities/ForkSafe.h): a fork while another thread
// built one on first use would leave it half built for good in the child.
[[maybe_unused]] const bool tables_built = (no_registrations(), two_qubit_kinds(), true);

} // namespace

const std::vector<ConversionRegistry::Registration> &ConversionRegistry::registrations(GateType source) const {
    const std::vector<Registration> &none = no_registrations();
    const auto it = m_conversions.find(kind_value(source));
    // Returning a reference to a static empty list gives callers a reference that outlives the
    // call even when nothing is registered.
    return it == m_conversions.end() ? none : it->second;
}

ConversionRegistry::CandidateOrder ConversionRegistry::order_candidates(const std::vector<Registration> &candidates,
                                                                        const KindSet &targets) const {
    const KindSet &two_qubit = two_qubit_kinds();
    CandidateOrder order;
    for (const Registration &candidate : candidates) {
        std::uint64_t score = 0;
        for (const int k : candidate.targets) {
            if (targets.count(k) == 0) continue;
            // For example, with targets {CNOT, U3}, a candidate emitting {CNOT, U1, U3} scores 101
            // and one emitting {CNOT, U1} scores 100. A candidate with score 0 is still kept and
            // is tried last.
            score += two_qubit.count(k) != 0 ? 100 : 1;
        }
        // A multimap inserts an equal key after the ones already present.
        order.emplace(score, candidate);
    }
    return order;
}

bool ConversionRegistry::find_path(const KindSet &kinds, const KindSet &targets, VisitingMap &visiting,
                                   std::vector<ConversionStep> &path) const {
    visiting[kinds] = true;
    if (all_in(kinds, targets)) {
        // The entry is set back to false rather than erased; false means "not on the stack", so
        // the same set may be expanded again on another branch.
        visiting[kinds] = false;
        return true;
    }
    bool ok = true;
    for (const int k : kinds) {
        if (targets.count(k) != 0) continue;
        const auto found = m_conversions.find(k);
        // A non-basic kind with no registrations throws at once, which unwinds the whole search
        // and the build_chains call.
        if (found == m_conversions.end() || found->second.empty()) {
            throw std::runtime_error("gate type" + gate_type_name(static_cast<GateType>(k)) +
                                     " cannot convert to the current basic gates");
        }
        // Every step pushed while trying a candidate, including the steps of deeper recursion,
        // lies past this mark, so resizing to it drops a failed candidate entirely.
        const std::size_t mark = path.size();
        bool satisfied = false;
        for (const auto &[score, candidate] : order_candidates(found->second, targets)) {
            (void)score;
            const auto on_stack = visiting.find(candidate.targets);
            if (on_stack != visiting.end() && on_stack->second) continue;
            // The step goes on before the recursion, so it precedes every step that converts its
            // output kinds.
            path.push_back(ConversionStep{static_cast<GateType>(k), candidate.converter});
            if (find_path(candidate.targets, targets, visiting, path)) {
                satisfied = true;
                break;
            }
            path.resize(mark);
        }
        // The remaining kinds are still searched after a failure; the caller drops their steps.
        ok = ok && satisfied;
    }
    visiting[kinds] = false;
    return ok;
}

ConversionChains ConversionRegistry::build_chains(KindSet sources, std::vector<int> basic_kinds) const {
    // Duplicate basic kinds collapse in the set.
    const KindSet targets(basic_kinds.begin(), basic_kinds.end());
    ConversionChains chains;
    for (const int source : sources) {
        // A fresh visiting map and path for each source kind keep each chain independent of the
        // others.
        VisitingMap visiting;
        std::vector<ConversionStep> path;
        // When the source kind is itself basic, find_path returns true with an empty path, and the
        // check after the next line adds no chain entry.
        if (!find_path(KindSet{source}, targets, visiting, path)) {
            throw std::runtime_error("Cannot convert to the current basic gates");
        }
        remove_repeated_steps(path);
        if (path.empty()) continue;
        std::vector<ChainStep> &steps = chains[source];
        steps.reserve(path.size());
        for (const ConversionStep &step : path) steps.emplace_back(step);
    }
    return chains;
}

} // namespace Arvane3
