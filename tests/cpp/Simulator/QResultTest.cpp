/*
 * Checks how QResult turns a state vector or recorded counts into probability lists, how shots
 * become outcome keys, and how reset and outcome_key behave. A result built from a state alone
 * answers get_prob_list from its amplitudes, and listed qubit j gives bit j of the outcome index.
 * A result with counts reads each key as a binary number and ignores the qubit list. Qubits
 * outside the state, and lists longer than its qubit count, raise a runtime error.
 */
#include "SimulatorTestUtil.h"

using namespace sim_test;

namespace {

// Gives a result that holds a state but no counts, so get_prob_list has to work from the
// amplitudes.
QResult with_state(Vec state) {
    QResult r;
    r.set_state(std::move(state));
    return r;
}

} // namespace

TEST(QResult, ProbabilitiesFromStateFollowTheListedQubitOrder) {
    const double h = 1 / std::sqrt(2.0);
    const Vec bell = {h, 0, 0, h};
    const Vec one_on_qubit0 = {0, 1, 0, 0};  // |01>: qubit 0 is 1
    Vec three(8, 0);
    // Amplitudes 0.6 and 0.8i give probabilities 0.36 and 0.64 on indices 110 and 011.
    three[0b110] = C(0.6, 0);
    three[0b011] = C(0, 0.8);  // qubits 0 and 1 set

    struct Case {
        Vec state;
        std::vector<size_t> qubits;
        std::vector<double> expected;
    };
    // Listed qubit j is bit j of the outcome index. For one_on_qubit0 with {1, 0}, qubit 0 is 1
    // and is bit 1, so all the weight lands on outcome 2. An empty list means every qubit, in
    // order.
    const std::vector<Case> cases = {
        {bell, {0, 1}, {0.5, 0, 0, 0.5}},
        {bell, {1, 0}, {0.5, 0, 0, 0.5}},
        {bell, {1}, {0.5, 0.5}},
        {bell, {}, {0.5, 0, 0, 0.5}},
        {one_on_qubit0, {1, 0}, {0, 0, 1, 0}},  // qubit 1 is the low bit of the outcome
        {one_on_qubit0, {0, 1}, {0, 1, 0, 0}},
        {three, {2}, {0.64, 0.36}},
        {three, {2, 0}, {0, 0.36, 0.64, 0}},  // index 011: q2=0, q0=1 -> 0b10; index 110: q2=1, q0=0 -> 0b01
        {three, {0, 2, 1}, {0, 0, 0, 0, 0, 0.64, 0.36, 0}},
        {three, {1, 1}, {0, 0, 0, 1}},              // a repeated qubit gives equal bits
    };
    for (const auto &c : cases) {
        const auto probs = with_state(c.state).get_prob_list(c.qubits);
        ASSERT_EQ(probs.size(), c.expected.size());
        for (size_t i = 0; i < probs.size(); ++i) EXPECT_NEAR(probs[i], c.expected[i], 1e-12) << i;
    }
}

TEST(QResult, QubitOutsideTheStateIsRefused) {
    const auto r = with_state(Vec(8, C(1 / std::sqrt(8.0), 0)));
    // The state has 8 entries, that is 3 qubits, so qubits 3 and above lie outside it.
    for (size_t q : {3, 5}) {
        try {
            r.get_prob_list({q});
            FAIL() << q;
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "qubits_list arg error.");
        }
    }
    EXPECT_EQ(r.get_prob_list({2}).size(), 2u);
    // Repeats can make a list longer than the state's qubit count: its 2^k entries would outgrow
    // the state (many GB from 34 entries, past the word from 64), so such lists are refused.
    for (size_t length : {4, 40, 64, 70}) {
        // The refusal also writes a line naming the function to stderr, and each pass checks it.
        testing::internal::CaptureStderr();
        expect_runtime_error([&] { r.get_prob_list(std::vector<size_t>(length, 1)); }, "qubits_list arg error.");
        const std::string line = testing::internal::GetCapturedStderr();
        EXPECT_NE(line.find(" Arvane3::QResult::get_prob_list qubits_list arg error.\n"), std::string::npos) << line;
    }
    // Three reads of qubit 1 are within the 3-qubit limit. The uniform state makes qubit 1 a fair
    // coin, so only outcomes 000 and 111 appear, each with 0.5.
    const auto repeated = r.get_prob_list({1, 1, 1});
    const std::vector<double> expected = {0.5, 0, 0, 0, 0, 0, 0, 0.5};
    ASSERT_EQ(repeated.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(repeated[i], expected[i], 1e-12) << i;
    // A result without a state has no qubits.
    EXPECT_THROW(QResult().get_prob_list({0}), std::runtime_error);
}

TEST(QResult, ProbabilitiesFromCountsIgnoreTheArgument) {
    QResult r;
    r.shots = 4;
    r.counts = {{"01", 3}, {"10", 1}};
    // Key "01" is index 1 with 3 of 4 shots (0.75) and "10" is index 2 with 0.25, in a list of 4
    // entries.
    const std::vector<double> expected = {0, 0.75, 0.25, 0};
    for (const std::vector<size_t> &qubits : {std::vector<size_t>{}, std::vector<size_t>{7}, std::vector<size_t>{0, 1, 2}}) {
        EXPECT_EQ(r.get_prob_list(qubits), expected);
    }
}

TEST(QResult, EmptyOutcomeKeyIsOutcomeZero) {
    QResult r;
    // With no classical bits set, each shot is recorded under the empty key, which reads as the
    // single outcome 0.
    for (int i = 0; i < 5; ++i) r.record_shot();
    EXPECT_EQ(r.counts.size(), 1u);
    EXPECT_EQ(count_of(r, ""), 5u);
    EXPECT_EQ(r.get_prob_list({}), std::vector<double>{1.0});
}

TEST(QResult, RecordShotSpellsTheClassicalBitsHighestFirst) {
    QResult r;
    // Only the listed bits appear, highest index first: bits 2 and 0 spell "01". Once bit 5 is
    // set, bits 5, 2 and 0 spell "101" for the next two shots.
    r.cbits = {{0, true}, {2, false}};
    r.record_shot();
    r.cbits[5] = true;
    r.record_shot();
    r.record_shot();
    EXPECT_EQ(r.shots, 3u);
    EXPECT_EQ(count_of(r, "01"), 1u);
    EXPECT_EQ(count_of(r, "101"), 2u);

    r.qubits = {0, 1};
    r.set_state({1, 0, 0, 0});
    // reset clears the shots, classical bits and counts but keeps the qubit list and the state.
    r.reset();
    EXPECT_EQ(r.shots, 0u);
    EXPECT_TRUE(r.cbits.empty());
    EXPECT_TRUE(r.counts.empty());
    EXPECT_EQ(r.qubits, (std::vector<size_t>{0, 1}));
    EXPECT_EQ(r.state.size(), 4u);
}

TEST(QResult, OutcomeKey) {
    // The value is written in the given width, highest bit first. A smaller width keeps the low
    // bits, so 5 in two bits is "01".
    EXPECT_EQ(outcome_key(5, 4), "0101");
    EXPECT_EQ(outcome_key(5, 2), "01");
    EXPECT_EQ(outcome_key(0, 0), "");
    EXPECT_EQ(outcome_key(6, 3), "110");
}
