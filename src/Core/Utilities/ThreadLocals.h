#pragma once
// The core library's per-thread data, in one record of each thread's static thread-local storage.
//
// Thread-local data of a library loaded at run time (Python loads the modules, and with them the
// core library, with dlopen) is normally allocated by the system when a thread first touches it,
// and where memory has run out by then the system ends the process instead of failing an
// allocation. The record is defined in a small library of its own (libarvane3_tls) and every
// access uses the initial-exec model: the system then places the record in the static
// thread-local block that every thread gets with its stack, and fills it in for the threads that
// run already when the library is loaded. No thread ever allocates it late: a thread that cannot
// have it is a thread that could not be started. (In a build with the GPU backend the core
// library's own thread-local block holds the GPU runtime's data, far larger than the room the
// system keeps for libraries loaded at run time, so the record cannot live there.) The record is
// small and every field starts as zero; only the core library's sources use it.
#include <cstddef>
#include <cstdint>
#include <random>

#include "Core/Utilities/Interrupt.h"

namespace Arvane3 {

struct ThreadLocals {
    // Threads.cpp: a SerialLoops object lives on this thread; the thread's data is ready; the
    // free-processor estimate counts this thread's CPU time as the process's own work.
    bool serial_scope;
    bool thread_data_ready;
    bool estimate_registered;
    // ThreadPool.cpp: this thread runs a team's chunk, as member `member_index`; the job slot it
    // took last as a caller.
    bool in_team;
    std::size_t member_index;
    std::size_t preferred_slot;
    // Interrupt.cpp: the interrupt check installed on this thread, its context, and the work
    // counted since the check was last asked by check_interrupt_after_work (below the interval);
    // whether the check reported while this thread waited for its team (ThreadPool.cpp), which
    // the thread's next check then reports without asking it again.
    InterruptCheck interrupt_check;
    void *interrupt_context;
    std::uint64_t interrupt_work;
    bool interrupt_reported;
    // Random.cpp: the shot engine installed on this thread.
    std::mt19937_64 *shot_engine;
    // Threads.cpp: this thread's run of loops below the team floor, when it began and when its
    // last work was seen (the team's time, in nanoseconds: a loop sized for a team counts until
    // its own expected end); work no further apart than the workers' spin window makes one run.
    // The work of loops too small for any team since the run was last brought up to date.
    std::int64_t light_run_began;
    std::int64_t light_run_last;
    std::uint64_t light_unseen_work;
    // Threads.cpp: a loop sized for a team below the floor has not yet reported its end
    // (light_loop_ended): its end is work of the run, however long the loop took.
    bool light_loop_open;
    // Threads.cpp: calls into the library (LightRunCall) that this thread is inside: the run has
    // no pause meanwhile.
    std::uint32_t light_call_depth;
    // Threads.cpp: what this thread's loops below the team floor cost alone and on a team, as
    // measured so far (allocated on the thread's first such loop; null until then, or when there
    // was no memory for it).
    void *light_loop_costs;
};

extern __thread ThreadLocals this_thread_locals __attribute__((tls_model("initial-exec")));

/// The calling thread's record.
inline ThreadLocals &thread_locals() { return this_thread_locals; }

} // namespace Arvane3
