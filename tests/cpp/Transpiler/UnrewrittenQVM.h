#pragma once
// The CPU simulator's run of a program as it is, gate by gate: the steps of a run without the
// rewrite and fusion that programs of 18 qubits or more go through. The reference of the tests of
// that road.
#include "Core/QuantumMachine/CPUQVM.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace ttest {

class UnrewrittenQVM : public Arvane3::CPUQVM<double> {
public:
    void run_as_is(Arvane3::QProg program, std::size_t shots) {
        reset_walker();
        const std::size_t n = program.qubits_num();
        const auto nodes = program.flatten_static();
        pre_process_operations(nodes);
        ASSERT_TRUE(m_sample_after_run);
        result.qubits.resize(n);
        for (std::size_t q = 0; q < n; ++q) result.qubits[q] = q;
        result.reset();
        state.set_qubit_num(n);
        state.init_state();
        process_operations(nodes, false);
        result.set_state(state.copy_state());
        sample_shots(shots);
    }
};

} // namespace ttest
