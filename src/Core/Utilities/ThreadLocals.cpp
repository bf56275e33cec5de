// The definition of the per-thread record (ThreadLocals.h), the only content of libarvane3_tls.
#include "Core/Utilities/ThreadLocals.h"

namespace Arvane3 {

__thread ThreadLocals this_thread_locals __attribute__((tls_model("initial-exec")));

} // namespace Arvane3
