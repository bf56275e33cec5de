#pragma once
// How the gradient of an expectation is computed.
#include <cstdint>

namespace Arvane3 {

/// Adjoint differentiation is the only method; the gradient operations take the value and pass
/// it along without reading it.
enum class DiffMethod : std::int32_t { ADJOINT_DIFF = 0 };

} // namespace Arvane3
