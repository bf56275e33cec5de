// Gate-kind name tables, the i·Pauli constants, unique names and qubit registers.
#include "Core/QuantumCircuit/QuantumGate/QGate.h"
#include "Core/QuantumCircuit/QuantumRegister.h"

#include "GateModel/GateModelTestSupport.h"

#include <cmath>
#include <set>
#include <thread>

using namespace Arvane3;
using namespace gate_model_test;

// The list holds 43 kinds with 12 and 38 to 52 absent, so the loop also checks that
// gate_type_names iterates in signed order: GATE_NOP at -2, then GATE_UNDEFINED at -1, then P0 at
// 0.
TEST(GateNames, TablesHoldExactlyTheNamedKinds) {
    const std::vector<std::pair<int, std::string>> expected = {
        {-2, "GATE_NOP"}, {-1, "GATE_UNDEFINED"}, {0, "P0"},      {1, "P1"},         {2, "I"},        {3, "X"},
        {4, "Y"},         {5, "Z"},               {6, "X1"},      {7, "Y1"},         {8, "Z1"},       {9, "H"},
        {10, "T"},        {11, "S"},              {13, "P"},      {14, "RX"},        {15, "RY"},      {16, "RZ"},
        {17, "RPHI"},     {18, "U1"},             {19, "U2"},     {20, "U3"},        {21, "U4"},      {22, "P00"},
        {23, "P11"},      {24, "CNOT"},           {25, "CZ"},     {26, "CU"},        {27, "CP"},      {28, "MS"},
        {29, "RYY"},      {30, "RXX"},            {31, "RZZ"},    {32, "RZX"},       {33, "ISWAP"},   {34, "SQISWAP"},
        {35, "SWAP"},     {36, "ORACLE"},         {37, "TOFFOLI"}, {53, "BARRIER"},  {54, "Measure"}, {55, "ECHO"},
        {56, "IDLE"}};
    ASSERT_EQ(gate_type_names().size(), 43u);
    // The name-to-kind map holds one more entry than the kind-to-name map: the "RPhi" spelling
    // checked in RphiAliasWorksOneWay.
    ASSERT_EQ(gate_name_types().size(), 44u);
    auto it = gate_type_names().begin();
    for (const auto &e : expected) {
        // Ordered by signed value, every entry as listed.
        EXPECT_EQ(gate_type_value(it->first), e.first);
        EXPECT_EQ(it->second, e.second);
        ++it;
        EXPECT_EQ(gate_type_name(static_cast<GateType>(e.first)), e.second);
        // Round trip from name back to value; the streamed name labels the failing entry.
        EXPECT_EQ(gate_type_value(gate_name_type(e.second)), e.first) << e.second;
    }
}

// "RPhi" is accepted only as input; the kind prints back as "RPHI".
TEST(GateNames, RphiAliasWorksOneWay) {
    EXPECT_EQ(gate_name_type("RPhi"), GateType::RPHI);
    EXPECT_EQ(gate_name_type("RPHI"), GateType::RPHI);
    EXPECT_EQ(gate_type_name(GateType::RPHI), "RPHI");
}

TEST(GateNames, MissingKeysAreRefusedWithoutErrorLine) {
    // Lookup is exact and case-sensitive: "MEASURE" fails because the stored name is "Measure",
    // and "CRX" fails because that kind has no name. Both directions throw std::out_of_range with
    // the map's message and write nothing to stderr.
    for (const std::string name : {"MEASURE", "rx", "Rx", "rX", "", "CRX", "RPhI"}) {
        const auto e = catch_error<std::out_of_range>([&] { gate_name_type(name); });
        EXPECT_EQ(e.message, "invalid map<K, T> key") << name;
        EXPECT_EQ(e.stderr_text, "") << name;
    }
    // 12 and 38 to 52 are gaps between named values; 57, -3 and 1000 lie outside the named range.
    std::vector<int> nameless = {12, 57, -3, 1000};
    for (int v = 38; v <= 52; ++v) nameless.push_back(v);
    for (const int v : nameless) {
        const auto e = catch_error<std::out_of_range>([&] { gate_type_name(static_cast<GateType>(v)); });
        EXPECT_EQ(e.message, "invalid map<K, T> key") << v;
        EXPECT_EQ(e.stderr_text, "") << v;
    }
}

// CRX, CRY and CRZ sit inside the 38 to 52 gap, so they have values but no names, and
// gate_type_name throws on them.
TEST(GateNames, FixedValuesOfTheNamelessKinds) {
    EXPECT_EQ(gate_type_value(GateType::CRX), 46);
    EXPECT_EQ(gate_type_value(GateType::CRY), 47);
    EXPECT_EQ(gate_type_value(GateType::CRZ), 48);
    EXPECT_EQ(gate_type_value(GateType::GATE_TYPE_12), 12);
    // The size of GateType is checked at compile time, so a change of its underlying type breaks
    // the build rather than a test.
    static_assert(sizeof(GateType) == 4, "GateType is a signed 32-bit value");
}

TEST(PauliGenerators, ExactEntriesAndAlgebra) {
    const auto &g = pauli_generators();
    // Stored column by column.
    const cd *iy = g.iY.data();
    // iY = i·[[0,-i],[i,0]] = [[0,1],[-1,0]]; read column by column that gives 0, -1, 1, 0.
    EXPECT_EQ(iy[0], cd(0, 0));
    EXPECT_EQ(iy[1], cd(-1, 0));
    EXPECT_EQ(iy[2], cd(1, 0));
    EXPECT_EQ(iy[3], cd(0, 0));
    EXPECT_TRUE(matrices_near(g.iX, rows({{0, I_UNIT}, {I_UNIT, 0}}), 0));
    EXPECT_TRUE(matrices_near(g.iZ, rows({{I_UNIT, 0}, {0, -I_UNIT}}), 0));
    // -0.0 and 0.0 compare equal, so matrices_near cannot see the sign of a zero real part; it is
    // checked here: -i in iZ(1,1) carries a negative zero, i in iZ(0,0) a positive one.
    EXPECT_TRUE(std::signbit(g.iZ(1, 1).real()));
    EXPECT_EQ(g.iZ(1, 1).imag(), -1.0);
    EXPECT_FALSE(std::signbit(g.iZ(0, 0).real()));
    const Eigen::Matrix2cd id = Eigen::Matrix2cd::Identity();
    // Each generator squares to -I since (iσ)² = -σ² and σ² = I; the products below follow from XY
    // = iZ and its cyclic forms, e.g. iX·iY = -XY = -iZ.
    for (const auto *m : {&g.iX, &g.iY, &g.iZ}) EXPECT_TRUE(matrices_near(*m * *m, -id, 0));
    EXPECT_TRUE(matrices_near(g.iX * g.iY, -g.iZ, 0));
    EXPECT_TRUE(matrices_near(g.iY * g.iZ, -g.iX, 0));
    EXPECT_TRUE(matrices_near(g.iZ * g.iX, -g.iY, 0));
}

TEST(UniqueNames, CountPerBase) {
    // Bases unused elsewhere in this program, so the counts start at 0.
    EXPECT_EQ(make_unique_name("TestCircuitBase"), "TestCircuitBase_0");
    EXPECT_EQ(make_unique_name("TestCircuitBase"), "TestCircuitBase_1");
    EXPECT_EQ(make_unique_name("TestProgBase"), "TestProgBase_0");
    EXPECT_EQ(make_unique_name("TestCircuitBase"), "TestCircuitBase_2");
    // An empty base keeps its own count and still gets the underscore, giving "_0" and then "_1".
    EXPECT_EQ(make_unique_name(""), "_0");
    EXPECT_EQ(make_unique_name(""), "_1");
}

TEST(UniqueNames, WrapAroundTextIsSignedThirtyTwoBit) {
    // The count is passed as unsigned but printed as a signed 32-bit value: 2147483648 appears as
    // -2147483648 and 4294967295 as -1.
    EXPECT_EQ(detail::unique_name_text("Q", 0u), "Q_0");
    EXPECT_EQ(detail::unique_name_text("Q", 2147483647u), "Q_2147483647");
    EXPECT_EQ(detail::unique_name_text("Q", 2147483647u + 1u), "Q_-2147483648");
    EXPECT_EQ(detail::unique_name_text("Q", 4294967295u), "Q_-1");
}

TEST(UniqueNames, ConcurrentCallsFormAnUnbrokenSequence) {
    // 8 threads × 500 calls give 4000 names on one base; a set of size 4000 rules out duplicates,
    // and finding each of Concurrent_0 to Concurrent_3999 rules out gaps.
    constexpr int threads = 8, per_thread = 500;
    std::vector<std::vector<std::string>> names(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (int k = 0; k < per_thread; ++k) names[t].push_back(make_unique_name("Concurrent"));
        });
    for (auto &th : pool) th.join();
    std::set<std::string> all;
    for (const auto &v : names) all.insert(v.begin(), v.end());
    ASSERT_EQ(all.size(), static_cast<std::size_t>(threads * per_thread));
    for (int k = 0; k < threads * per_thread; ++k) EXPECT_EQ(all.count("Concurrent_" + std::to_string(k)), 1u) << k;
}

namespace {
// Reads the number after the "QuantumRegister" prefix of a default name; rfind at position 0 tests
// only for a prefix, and stoull throws if no digits follow.
std::uint64_t register_number(const QuantumRegister &r) {
    const std::string prefix = "QuantumRegister";
    EXPECT_EQ(r.name.rfind(prefix, 0), 0u) << r.name;
    return std::stoull(r.name.substr(prefix.size()));
}
} // namespace

TEST(QuantumRegisterTest, ConstructionCases) {
    QuantumRegister empty(0, "", {});
    EXPECT_TRUE(empty.qubits.empty());
    EXPECT_EQ(empty.size, 0u);
    EXPECT_FALSE(empty.up_to_date);
    EXPECT_EQ(empty.scanned_operations, 0u);
    // Later checks are relative to this number, not to a fixed value.
    const auto first = register_number(empty);

    // With an empty qubit list the register takes qubits 0 to n-1 and the next number.
    QuantumRegister three(3, "", {});
    EXPECT_EQ(three.qubits, (Qubits{0, 1, 2}));
    EXPECT_EQ(three.size, 3u);
    EXPECT_EQ(register_number(three), first + 1);

    QuantumRegister named(2, "q", {7, 9});
    EXPECT_EQ(named.name, "q");
    EXPECT_EQ(named.qubits, (Qubits{7, 9}));
    EXPECT_EQ(named.size, 2u);

    // A copy takes no number.
    QuantumRegister copy = three;
    EXPECT_EQ(copy.name, three.name);

    // Failed constructions write the error line and take no number.
    for (const auto &bad : {std::make_pair(2, Qubits{7}), std::make_pair(0, Qubits{0})}) {
        const auto e = catch_error<std::runtime_error>([&] { QuantumRegister r(bad.first, "", bad.second); });
        EXPECT_EQ(e.message, "error number of qubits provided.");
        EXPECT_TRUE(is_error_line(e.stderr_text, "QuantumRegister", "Arvane3::QuantumRegister::QuantumRegister",
                                  "error number of qubits provided."));
    }
    // next is only two past first, so the named register, the copy and both failed constructions
    // took no number.
    QuantumRegister next(0, "", {});
    EXPECT_EQ(register_number(next), first + 2);
}

TEST(QuantumRegisterTest, ConcurrentConstructionTakesDistinctNumbers) {
    // 2400 constructions across 8 threads; distinct numbers plus max - min + 1 == 2400 show that
    // the numbers form one unbroken run.
    constexpr int threads = 8, per_thread = 300;
    std::vector<std::vector<std::uint64_t>> numbers(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            // The temporary register is destroyed right after its name is read; only its number is
            // kept.
            for (int k = 0; k < per_thread; ++k) numbers[t].push_back(register_number(QuantumRegister(1, "", {})));
        });
    for (auto &th : pool) th.join();
    std::set<std::uint64_t> all;
    for (const auto &v : numbers) all.insert(v.begin(), v.end());
    ASSERT_EQ(all.size(), static_cast<std::size_t>(threads * per_thread));
    EXPECT_EQ(*all.rbegin() - *all.begin() + 1, static_cast<std::uint64_t>(threads * per_thread));
}
