#pragma once
// Gate kinds and their two name tables.
//
// The numeric values are fixed: simulators, decompositions and the transpiler dispatch on them
// and may compare a kind with a number. GateType is a scoped enumeration so that its
// enumerators (X, H, RX, CNOT, ...) do not clash with the gate factories of the same names.
#include <cstdint>
#include <map>
#include <string>

namespace Arvane3 {

enum class GateType : std::int32_t {
    GATE_NOP = -2,
    GATE_UNDEFINED = -1,
    P0 = 0,
    P1 = 1,
    I = 2,
    X = 3,
    Y = 4,
    Z = 5,
    X1 = 6,
    Y1 = 7,
    Z1 = 8,
    H = 9,
    T = 10,
    S = 11,
    GATE_TYPE_12 = 12,  // valid value without a name
    P = 13,
    RX = 14,
    RY = 15,
    RZ = 16,
    RPHI = 17,
    U1 = 18,
    U2 = 19,
    U3 = 20,
    U4 = 21,
    P00 = 22,
    P11 = 23,
    CNOT = 24,
    CZ = 25,
    CU = 26,
    CP = 27,
    MS = 28,
    RYY = 29,
    RXX = 30,
    RZZ = 31,
    RZX = 32,
    ISWAP = 33,
    SQISWAP = 34,
    SWAP = 35,
    ORACLE = 36,
    TOFFOLI = 37,
    // 38 to 45: valid values without a name.
    GATE_TYPE_38 = 38,
    GATE_TYPE_39 = 39,
    GATE_TYPE_40 = 40,
    GATE_TYPE_41 = 41,
    GATE_TYPE_42 = 42,
    GATE_TYPE_43 = 43,
    GATE_TYPE_44 = 44,
    GATE_TYPE_45 = 45,
    // The one-control rotations; they have no entry in the name tables.
    CRX = 46,
    CRY = 47,
    CRZ = 48,
    // 49 to 52: valid values without a name.
    GATE_TYPE_49 = 49,
    GATE_TYPE_50 = 50,
    GATE_TYPE_51 = 51,
    GATE_TYPE_52 = 52,
    // Markers without a matrix.
    BARRIER = 53,
    Measure = 54,
    ECHO = 55,
    IDLE = 56,
};

/// The kind's value as a signed integer.
constexpr std::int32_t gate_type_value(GateType type) { return static_cast<std::int32_t>(type); }

/// Kind -> name for the 43 named kinds, ordered by value. Built once, never changed.
const std::map<GateType, std::string> &gate_type_names();

/// Name -> kind: the inverse of gate_type_names() plus the alias "RPhi" for RPHI (44 entries).
const std::map<std::string, GateType> &gate_name_types();

/// The name of a kind; std::out_of_range "invalid map<K, T> key" for a kind without a name.
const std::string &gate_type_name(GateType type);

/// The kind of a name (case-sensitive); std::out_of_range "invalid map<K, T> key" when unknown.
GateType gate_name_type(const std::string &name);

} // namespace Arvane3
