#pragma once
// Condition checkers: decide, from a 64-bit condition value, which branch of a dynamic program
// runs next (if/else, while, switch or counted loop). Every program holds one, by value.
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace Arvane3 {

/// Common state and the plain lookup of every checker. Checkers live by value inside
/// `ConditionChecker` and are never destroyed through a base pointer.
class ConditionCheckerBase {
public:
    /// The key that stands for the default (else) branch of if and switch checkers.
    static constexpr std::uint64_t default_branch_key = 2147483647u;

    ConditionCheckerBase() = default;
    ConditionCheckerBase(const ConditionCheckerBase &) = default;
    ConditionCheckerBase &operator=(const ConditionCheckerBase &) = default;

    /// Branch to run for `value`, or -1 for none. Uses up an evaluation only when a branch is found.
    virtual std::int32_t select_branch(std::uint64_t value);
    /// Restores `remaining` for a new series of evaluations.
    virtual void reset() = 0;

    std::vector<std::pair<std::uint64_t, std::uint64_t>> conditions;
    std::unordered_map<std::uint64_t, std::int32_t> branches;
    std::int32_t remaining = 1;
    std::int32_t checker_kind = 0;

protected:
    ~ConditionCheckerBase() = default;
};

/// Answers once per reset; falls back to the default branch when the value has none.
class QIfChecker : public ConditionCheckerBase {
public:
    std::int32_t select_branch(std::uint64_t value) override;
    void reset() override;
};

/// Answers every time with a plain lookup.
class QWhileChecker : public ConditionCheckerBase {
public:
    std::int32_t select_branch(std::uint64_t value) override;
    void reset() override;
};

/// Same answers as the if checker.
class QSwitchChecker : public ConditionCheckerBase {
public:
    std::int32_t select_branch(std::uint64_t value) override;
    void reset() override;
};

/// Answers branch 0 `loop_count` times per reset, then -1.
class QForChecker : public ConditionCheckerBase {
public:
    std::int32_t select_branch(std::uint64_t value) override;
    void reset() override;

    std::int32_t loop_count = 0;
};

/// The checker of a program; a default one is an if checker ready for one evaluation.
using ConditionChecker = std::variant<QIfChecker, QWhileChecker, QSwitchChecker, QForChecker>;

} // namespace Arvane3
