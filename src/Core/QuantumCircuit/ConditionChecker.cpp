/*
 * Picks the branch index a control-flow checker takes for a measured value, with -1 when none is
 * taken. reset sets `remaining`, the selections left before the next reset: if and switch checkers
 * get one, which a value without a branch also uses up before falling back to the default key. A
 * for checker gets loop_count calls that each return branch 0. A while checker ignores the count
 * and answers every call from its branches.
 */
#include "Core/QuantumCircuit/ConditionChecker.h"

namespace Arvane3 {

namespace {
// If and switch checkers: one evaluation per reset, used up even when no branch is found.
std::int32_t select_once_with_default(ConditionCheckerBase &checker, std::uint64_t value) {
    if (checker.remaining == 0) return -1;
    --checker.remaining;
    auto it = checker.branches.find(value);
    if (it != checker.branches.end()) return it->second;
    it = checker.branches.find(ConditionCheckerBase::default_branch_key);
    if (it != checker.branches.end()) return it->second;
    return -1;
}
} // namespace

std::int32_t ConditionCheckerBase::select_branch(std::uint64_t value) {
    // Unlike the if and switch checkers, a value with no branch here leaves `remaining` as it was.
    if (remaining == 0) return -1;
    auto it = branches.find(value);
    if (it == branches.end()) return -1;
    --remaining;
    return it->second;
}

std::int32_t QIfChecker::select_branch(std::uint64_t value) { return select_once_with_default(*this, value); }
void QIfChecker::reset() { remaining = 1; }

std::int32_t QWhileChecker::select_branch(std::uint64_t value) {
    auto it = branches.find(value);
    return it == branches.end() ? -1 : it->second;
}
void QWhileChecker::reset() { remaining = 0; }

std::int32_t QSwitchChecker::select_branch(std::uint64_t value) { return select_once_with_default(*this, value); }
void QSwitchChecker::reset() { remaining = 1; }

std::int32_t QForChecker::select_branch(std::uint64_t) {
    if (remaining == 0) return -1;
    --remaining;
    return 0;
}
void QForChecker::reset() { remaining = loop_count; }

} // namespace Arvane3
