#include "Core/QuantumCircuit/QuantumGate/GateType.h"

#include "Core/Utilities/Error.h"

#include <utility>
#include <vector>

namespace Arvane3 {

namespace {

// The one list from which both tables are built.
const std::vector<std::pair<GateType, const char *>> &named_gate_types() {
    // Never destroyed: a call still running on another thread while the process exits uses it.
    static const auto &list = *new const std::vector<std::pair<GateType, const char *>>{
        {GateType::GATE_NOP, "GATE_NOP"},
        {GateType::GATE_UNDEFINED, "GATE_UNDEFINED"},
        {GateType::P0, "P0"},
        {GateType::P1, "P1"},
        {GateType::I, "I"},
        {GateType::X, "X"},
        {GateType::Y, "Y"},
        {GateType::Z, "Z"},
        {GateType::X1, "X1"},
        {GateType::Y1, "Y1"},
        {GateType::Z1, "Z1"},
        {GateType::H, "H"},
        {GateType::T, "T"},
        {GateType::S, "S"},
        {GateType::P, "P"},
        {GateType::RX, "RX"},
        {GateType::RY, "RY"},
        {GateType::RZ, "RZ"},
        {GateType::RPHI, "RPHI"},
        {GateType::U1, "U1"},
        {GateType::U2, "U2"},
        {GateType::U3, "U3"},
        {GateType::U4, "U4"},
        {GateType::P00, "P00"},
        {GateType::P11, "P11"},
        {GateType::CNOT, "CNOT"},
        {GateType::CZ, "CZ"},
        {GateType::CU, "CU"},
        {GateType::CP, "CP"},
        {GateType::MS, "MS"},
        {GateType::RYY, "RYY"},
        {GateType::RXX, "RXX"},
        {GateType::RZZ, "RZZ"},
        {GateType::RZX, "RZX"},
        {GateType::ISWAP, "ISWAP"},
        {GateType::SQISWAP, "SQISWAP"},
        {GateType::SWAP, "SWAP"},
        {GateType::ORACLE, "ORACLE"},
        {GateType::TOFFOLI, "TOFFOLI"},
        {GateType::BARRIER, "BARRIER"},
        {GateType::Measure, "Measure"},
        {GateType::ECHO, "ECHO"},
        {GateType::IDLE, "IDLE"},
    };
    return list;
}

} // namespace

const std::map<GateType, std::string> &gate_type_names() {
    // Never destroyed: a call still running on another thread while the process exits uses it.
    static const std::map<GateType, std::string> &table = *[] {
        auto *t = new std::map<GateType, std::string>;
        for (const auto &entry : named_gate_types()) t->emplace(entry.first, entry.second);
        return t;
    }();
    return table;
}

const std::map<std::string, GateType> &gate_name_types() {
    // Never destroyed: a call still running on another thread while the process exits uses it.
    static const std::map<std::string, GateType> &table = *[] {
        auto *t = new std::map<std::string, GateType>;
        for (const auto &entry : named_gate_types()) t->emplace(entry.second, entry.first);
        // The alias works one way only: the name of RPHI stays "RPHI".
        t->emplace("RPhi", GateType::RPHI);
        return t;
    }();
    return table;
}

const std::string &gate_type_name(GateType type) { return table_at(gate_type_names(), type); }

GateType gate_name_type(const std::string &name) { return table_at(gate_name_types(), name); }

namespace {
// Built while the library is loaded (Core/Utilities/ForkSafe.h): a fork while another thread
// built one on first use would leave it half built for good in the child.
[[maybe_unused]] const bool tables_built = (gate_type_names(), gate_name_types(), true);
} // namespace

} // namespace Arvane3
