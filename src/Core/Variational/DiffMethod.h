#pragma once
// How the gradient of an expectation is computed.
#include <cstdint>

namespace Arvane3 {

/// Adjoint differentiation is the only method; the gradient operations take the value and pass
/// it along without reading it. An unscoped 32-bit enumeration: Python sees its values as
/// integers (ADJOINT_DIFF == 1).
enum DiffMethod : std::int32_t { ADJOINT_DIFF = 1 };

} // namespace Arvane3
