#pragma once
// Whether a program may take the rewrite-and-fuse road of the CPU simulator.
#include "Core/QuantumCircuit/QProg.h"

namespace Arvane3 {

/// Walks the program's gates in order as the unfused run would meet them. A gate that the
/// unfused run refuses raises here the same error (message, type and error line), so that a
/// fused run refuses exactly what an unfused one does. Returns false, so that the program runs
/// unfused, at the first gate that the rewriting and fusion would not carry over unchanged: a
/// gate whose matrix is not unitary (it runs as it is unfused), a gate kind that the fusion
/// keeps but the simulator skips, or a gate that cannot be rebuilt for the check.
bool fusion_keeps_meaning(const QProg &program);

} // namespace Arvane3
