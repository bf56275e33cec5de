#pragma once
// The unwinding that ends a thread.
//
// pthread_exit() ends a thread by unwinding its stack, and so does a host that ends a thread from
// inside a call into it (an interpreter that exits ends every other thread that takes its lock
// back; an interrupt check of such a caller takes it). That unwinding runs the destructors on its
// way and passes through `catch (...)` like an exception, but it must not be kept: a handler that
// ends without rethrowing it aborts the process. So every `catch (...)` that keeps what it caught
// (for a team's loop, to rethrow after its chunks) first lets this one through with
// `catch (const ThreadEnding &) { ...; throw; }`, after it has done what the loop needs to be
// left safely (its other members stopped and their chunks ended).
#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

namespace Arvane3 {

#if defined(__GLIBCXX__)
using ThreadEnding = abi::__forced_unwind;
#else
/// Elsewhere a thread is not ended by unwinding: nothing throws this.
struct ThreadEnding {};
#endif

} // namespace Arvane3
