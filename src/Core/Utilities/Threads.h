#pragma once
// Process-wide services of the library's threads and of the machine it runs on: the thread-count
// rules of its loops, the estimate of the processors free for this process, sums in fixed
// blocks, the memory still available, and the processor feature test that selects the AVX2/FMA
// kernels.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

namespace Arvane3 {

/// Threads for a loop of `count` iterations: 1 up to 512, otherwise half of
/// omp_get_max_threads(), and never fewer than one. Always 1 inside an active OpenMP team (and
/// under serial_loops()): work already shared out over a team (one shot or one parameter set per
/// thread) runs every loop on its own thread instead of opening a team inside the team. Loops
/// whose sums depend on how the iterations are shared out take this count, which no load
/// changes, so that their results do not change with the load of the machine.
std::size_t omp_thread_count(std::size_t count);
/// The same rule with another serial limit: 1 up to `serial_limit` iterations (and inside an
/// active team), otherwise half of omp_get_max_threads(). For loops whose iterations are so
/// light that a team pays only from many more of them.
std::size_t omp_thread_count(std::size_t count, std::size_t serial_limit);

/// True inside a team's chunk (run_team), inside an active OpenMP team and while a SerialLoops
/// object lives on the calling thread: work already shared out whole (one shot or one parameter
/// set per thread) runs every loop on its own thread.
bool serial_loops();

/// One chunk of a team's loop: task(context, chunk).
using TeamTask = void (*)(void *context, std::int64_t chunk);

/// Runs task(context, c) for every chunk c < `chunks` on a team of at most `threads` threads: the
/// calling thread, which always works, and up to threads - 1 of the library's worker threads,
/// each of which joins when it gets a processor. The chunks are cut into `parts` contiguous parts
/// (at most 64): member m works through part m, so a whole team keeps each member on its own
/// stretch of memory from one loop to the next, and then helps with the other parts: it takes the
/// parts that no member has begun, and chunks from the ends of begun parts while two or more are
/// left there (the part's member goes on from the front); with one part every member claims the
/// next chunk in ascending order. The call returns as soon as every chunk has run: a member that
/// the system runs late finds its part taken and delays nobody, one that runs slowly is helped by
/// the others; the caller waits for chunks that are running, and takes the last chunks of a part
/// once none has been claimed there for twice the time a chunk took the caller (its member lost
/// its processor, or its processor is still waking up). One thread, a single chunk, or a call from inside a team's chunk
/// runs the chunks in order on the calling thread; so does a call when no worker thread can be
/// started (no memory for its stack, a thread limit): a team runs with the threads it can have,
/// down to the caller alone. After all chunks have run, the first exception a chunk threw is
/// rethrown; chunks not yet started when it was thrown are skipped. Worker threads are started
/// on first need, take no signals, and live until the process ends; a child made by fork()
/// starts workers of its own.
/// When the calling thread has an interrupt check (Interrupt.h), the loop has a flag that its
/// report sets: the check is still asked only on the calling thread (in its chunks, and about
/// every millisecond while it waits for the members' chunks), and each other member runs its
/// chunks with a check of its own that answers the flag, so it stops at its next check
/// (check_interrupt, check_interrupt_after_work) once the caller's check has reported. A report
/// the caller gets while it waits is kept for its next check, and ends the loop with
/// OperationInterrupted once its chunks have run (the chunks may ask no check; an exception a
/// chunk threw comes first). A report kept from before the loop (the check's scope goes on after
/// an interrupted loop) only answers the chunks' checks. A check that ends the calling thread
/// (ThreadEnd.h), in a chunk or while the caller waits, stops the loop: no chunk starts any more,
/// the members stop at their next check, and the unwinding leaves run_team only once every chunk
/// that had begun has ended.
void run_team(std::int64_t chunks, std::size_t threads, std::size_t parts, TeamTask task, void *context);

/// Test hook: `observer` (null: none) is called on every check that a member other than the
/// caller asks in a team loop whose caller has an interrupt check, with the member's index and
/// the check's answer (whether the caller's check has reported). Returns the previous observer.
using TeamCheckObserver = void (*)(std::size_t member, bool interrupted);
TeamCheckObserver set_team_check_observer(TeamCheckObserver observer);

/// The index of the calling thread in the team whose chunk it runs: 0 for the thread that called
/// run_team, below the team's `threads` for the others (a team's scratch space is indexed by
/// it); 0 outside a team.
std::size_t team_member();

/// run_team with a callable: f(chunk).
template <class F>
void team_chunks(std::int64_t chunks, std::size_t threads, std::size_t parts, F &&f) {
    using Fn = std::remove_reference_t<F>;
    run_team(
        chunks, threads, parts, [](void *c, std::int64_t chunk) { (*static_cast<Fn *>(c))(chunk); },
        const_cast<void *>(static_cast<const void *>(&f)));
}

/// body(first, last) over contiguous pieces that cover [0, count), on a team of `threads`
/// (run_team: four chunks per thread, one part per thread); with one thread, body(0, count) as a
/// team of one.
template <class F>
void parallel_for(std::int64_t count, std::size_t threads, F &&body) {
    if (count <= 0) return;
    if (threads <= 1 || count == 1) {
        // As a team of one (team_member() is 0 in the body, also inside another team's chunk).
        team_chunks(1, 1, 1, [&](std::int64_t) { body(std::int64_t(0), count); });
        return;
    }
    const std::int64_t chunks = std::min<std::int64_t>(count, static_cast<std::int64_t>(threads) * 4);
    const std::int64_t q = count / chunks, r = count % chunks;
    team_chunks(chunks, threads, threads, [&](std::int64_t c) {
        const std::int64_t first = c * q + (c < r ? c : r);
        body(first, first + q + (c < r ? 1 : 0));
    });
}

/// While an object of this type lives, every loop of the constructing thread runs on that thread
/// alone, as it does inside an active team. Work shared out whole over a team sets it in each
/// member, so that a team cut down to one thread (by the free processors) computes exactly what a
/// larger team computes.
class SerialLoops {
public:
    SerialLoops();
    ~SerialLoops();
    SerialLoops(const SerialLoops &) = delete;
    SerialLoops &operator=(const SerialLoops &) = delete;

private:
    bool m_previous;
};

/// True in a process made by fork() from a process that had loaded the library. The library's
/// teams (run_team) start worker threads of their own there, so a child has full teams; the
/// linear algebra library, whose products would open teams of the OpenMP runtime (which keeps
/// the parent's thread pool in its state, but a child has none of the parent's threads), is set
/// to one thread in a child.
bool forked_child();

/// Readies the calling thread's thread-local data: the C++ runtime's exception state, which a
/// thread gets only when it first throws. (The library's own per-thread data is in every thread's
/// static block from its start.) The system allocates the runtime's when a thread first touches
/// it, and where memory has run out by then it ends the process instead of failing an
/// allocation; a thread that got it before can throw std::bad_alloc like any other exception.
/// False, with nothing touched, when memory has run out: the thread must then not throw (a
/// worker of the library ends before it counts as started, an entry from Python raises
/// MemoryError by the interpreter's own means). Every entry into the library (each call from
/// Python, each thread the library starts) calls this first; after the first call on a thread it
/// costs one read of a thread-local flag.
bool prepare_thread_data() noexcept;

/// Processors free for this process now: the processors it may run on (its affinity mask) less
/// those kept busy by other work (other processes, and threads of this process other than the
/// callers that open teams and their team members), measured from the system's per-processor
/// busy time over windows of about 80 ms; when this process's own threads waited for a processor
/// in a window, for long each time (they shared it with other runnable threads, rather than
/// waking from sleep), no more than the processors they got count as free. A window in which team
/// threads were first counted only starts the next one. The largest load of the windows of the
/// last 400 ms counts. At least 1. The estimate is cached; the first call after its window has
/// passed asks an idle worker of the team pool for the next sample (the pool's next team loop
/// wakes the workers; an estimate of one wakes one for it) and answers with the estimate of the
/// last window, so a call costs a clock read. A thread's first call, or any call before the pool
/// has workers, takes the sample itself; so does every call after the window while no worker
/// has taken a request for a whole window (no team loop woke them: the callers only ask), until
/// a team loop wakes the workers again. A forked child starts its estimate anew.
/// Where the system's busy time per processor cannot be read (no "cpuN" lines in /proc/stat, as in
/// some containers), no sample is taken and the estimate stays where the last sample left it:
/// every processor of the affinity mask when none was ever taken. Where the threads' waits for a
/// processor cannot be read (/proc/self/task/<tid>/schedstat), the busy time alone decides.
std::size_t free_processors();

/// Test hook: the team's workers spin `ns` nanoseconds after their last work before they sleep (1 ms
/// unless set, also for a worker that spins now), and on while callers keep publishing team loops
/// less than `ns` apart, if one of the last ten windows of `ns` had a place for the worker (so
/// that the loops of calls back to back that leave it out, a gate's team of two between sums of
/// four, do not put it to sleep); light_loop_team's spin window is the same (0: no light loop
/// wakes the team, no worker spins). Returns the previous setting.
std::int64_t set_worker_spin_ns(std::int64_t ns);

/// Test hook: the clock, in nanoseconds, that the team's timing rules read (null: the steady
/// clock, as without the hook): how long a worker spins after its last work and whether the loops
/// it is wanted for keep coming (set_worker_spin_ns), the pauses and runs of light loops
/// (light_loop_team), and when the free-processor estimate is due for a sample and whether a
/// request for one has waited a whole window. A clock that a test moves decides these spans
/// whatever the machine's load. The team's time must not go back: a clock set starts no earlier
/// than the steady clock reads then, and is cleared once the steady clock has reached it (times
/// the rules kept from it would otherwise lie ahead: workers would spin on until the steady clock
/// got there). What the rules measure reads the steady clock always: the estimate's busy time per
/// window, a caller's wait for a stalled member, how often a spinning worker offers its
/// processor, and the interrupt checks of a waiting caller. Returns the previous clock.
using TeamClock = std::int64_t (*)();
TeamClock set_team_clock(TeamClock clock);

/// Test hook: the samples of the free-processor estimate taken so far in this process.
std::uint64_t free_processor_samples();

/// Test hook: `count` > 0 makes free_processors() answer `count` (a count above the processors
/// of the machine leaves every team at its size by the rules alone); 0 returns to the measured
/// estimate. Returns the previous setting.
std::size_t set_free_processor_override(std::size_t count);

/// Threads for a loop whose result does not depend on how its iterations are shared out (each
/// iteration writes its own outputs, nothing is summed across iterations): omp_thread_count(count,
/// serial_limit), and no more than free_processors(). A team with more members than there are
/// free processors waits at its join for the members that the system runs last.
std::size_t team_thread_count(std::size_t count, std::size_t serial_limit = 512);

/// Every OpenMP thread, and no more than free_processors(): for teams that share out whole
/// tasks (shots, parameter sets, blocks) and for the dense kernels. At least 1.
std::size_t available_threads();

/// Threads of a team of `team` (the thread rule's count) that shares out `tasks` whole tasks (shots,
/// parameter sets) in small chunks, each thread taking the next chunk when it is done: the whole
/// team from 8 tasks per thread on, otherwise no more than free_processors(), at least 1. With
/// many tasks per thread a thread that the system runs late takes fewer of them and holds the
/// others up by one chunk at most, so every thread adds its share of the processors; with few
/// tasks the team waits for one that has started a task.
std::size_t task_team_size(std::size_t team, std::uint64_t tasks);

/// The team of a loop below the team floor whose thread rule gives `team` threads (before the free
/// processors limit them), for `work` (in amplitudes that a one-qubit gate updates): the calling
/// thread and the workers of the team, no more than free_processors(), that are awake, spinning
/// after the loops before (the loops of one call, and of calls that follow each other within a
/// worker's spin window); a sleeping worker is not woken for such a loop. A loop after a pause
/// longer than the spin window so runs alone. Once the calling thread has kept such loops coming
/// for ten spin windows without that pause (calls back to back), they wake the team's sleeping
/// workers without waiting for them, and the loops after that take them as they come awake.
/// Counted are workers 1, 2, ... up to the first that sleeps, so that the team's places go to
/// awake members. Each member gets an eighth of the floor's work at least (a team loop costs every
/// member a microsecond or two, however little it does): a one-qubit gate on 2^12 amplitudes runs
/// alone, on 2^14 amplitudes on four. A loop with work for fewer than three members (a one-qubit
/// gate on 2^13 amplitudes) wakes no worker (a team of two saves too little of so short a loop to
/// pay for the worker it would keep): it takes workers that larger loops keep awake. Nor does a
/// loop whose `may_wake` is false, whatever its work. Both wake the team as other loops do on a
/// thread whose loops have had a team since the measurements began. 1 for a team of one. While no
/// worker is awake and none is to be woken, the free-processor estimate is not asked.
/// Whether a team pays for such loops depends on the machine and its load, so each calling thread
/// measures it: it times its loops below the floor (from the sizing of one to the sizing of the
/// next) in epochs of at least 64 loops and 4 ms, alternately with teams by the rule above and
/// alone (no team, no worker woken, none kept spinning: alone runs as it runs when it is chosen,
/// and the teams after it pay for waking the workers), and runs the next epoch the way that took
/// less time per unit of work, teams only where they took at most 0.9 of the time alone (a team
/// costs the machine a processor a member), trying the other way again after 4 epochs, then after
/// 8, up to every 16th while the answer stays the same (after 64 while one way takes 1.25 times
/// the other's time or more). Times above 32 ns per unit of work
/// (a pause, not a loop) and of the first 16 loops after a change of way are not counted, nor an
/// epoch of teams in which most loops had none. Until both ways are measured, the loops take teams
/// by the rule. A team speeds up only the loops themselves: the thread also measures the share of
/// its time that its loops take when they run alone as its way (from their sizing to their end,
/// over the time to the next loop's sizing; in epochs alone, before its first team, and while no
/// team can pay; over 8 loops and 4 ms at least, averaged), and once that share times
/// (1 - 1/team) is below 0.25, two and a half times the saving the 0.9 asks for, the loops run
/// alone, as in an epoch alone, whatever the costs (teams save from nothing to three quarters of
/// that bound, the less the smaller it is: no more than the scatter of the measurements), until it
/// reaches 0.3125. The measurements
/// start anew when a test hook changes the spin window, the floor or the free processors. The
/// result of a loop does not depend on its team (sums keep their parts). The pause that begins a
/// new run is the time since the run's last work: a loop sized for a team counts until its end
/// (light_loop_ended), and at least until its expected end alone (its work times the measured
/// cost, 1 ns a unit before that, held to an hour), so that a long loop run alone does not end its
/// run; a call into the library (LightRunCall) has no pause inside it. Loops too small for any team (a
/// thread rule of one, or less work than two members' share: the gates of a call on a small
/// state) are work of the run too: they take no team and are not measured, but their work is
/// added up and, every 2^14 units, the run is brought up to date (a clock read) and, while the
/// thread's light loops may take teams (not in an epoch alone, nor where no team could pay), the
/// workers placed in the last ten spin windows spin on, as a
/// team loop would keep them; not inside a team's chunk. So calls back to back whose only loop
/// that could take a team is a sum at their end make one run however long each call is. Workers
/// woken for the loops to come count as placed then.
std::size_t light_loop_team(std::size_t team, std::uint64_t work, bool may_wake = true);

/// Marks the end of the loop that light_loop_team last sized on the calling thread (nothing when
/// that loop's end was marked already, or inside a team's chunk): the run of light loops has work
/// until now, so the time a loop took, however much longer than its estimate, is no pause of its
/// run. run_team marks it for every loop it runs; a loop run inline (a sum whose team is one
/// thread) marks it itself.
void light_loop_ended();

/// While an object of this type lives, the constructing thread is inside one call into the
/// library (a call from Python): its run of light loops (light_loop_team) has no pause meanwhile,
/// whatever stretch of the call runs no light loop (building a circuit, walking a program, loops
/// above the floor), and the call's end is the run's last work. A pause longer than the spin
/// window before the call begins a new run, as before a loop. Objects may nest; one inside a
/// team's chunk does nothing.
class LightRunCall {
public:
    LightRunCall();
    ~LightRunCall();
    LightRunCall(const LightRunCall &) = delete;
    LightRunCall &operator=(const LightRunCall &) = delete;
};

/// Threads of a dense `k`-qubit kernel (3 to 5) over `groups` groups: 1 up to 512 groups and under
/// serial_loops(); below the work of the team floor (a group costs 4^k complex products, a
/// one-qubit gate's amplitude about one: groups * 4^k below 4 * small_gate_team_floor()),
/// light_loop_team(available_threads(), groups * 4^k / 4); otherwise available_threads().
std::size_t dense_thread_count(std::uint64_t groups, std::size_t k);

/// The iterations [first, last) of part `part` of a loop of `count` iterations cut into `parts`
/// contiguous parts as an OpenMP static schedule without chunk size cuts it over `parts` threads:
/// the first count % parts parts take one iteration more.
inline std::pair<std::int64_t, std::int64_t> static_part(std::int64_t count, std::int64_t part, std::int64_t parts) {
    const std::int64_t q = count / parts, r = count % parts;
    const std::int64_t first = part * q + std::min(part, r);
    return {first, first + q + (part < r ? 1 : 0)};
}

/// Threads that compute the `parts` parts of a loop over `amplitudes` amplitudes (or index
/// groups): min(parts, free_processors()), at least 1, and below the team floor
/// (small_gate_team_floor()) only the awake part of that team (light_loop_team, a summed
/// amplitude counted as four of a gate's: it is read from two vectors, or as a pair, and
/// multiplied). A loop that walks the amplitudes `passes` times (the sums of several Pauli strings
/// in one loop) has that much more work for the light rule; the floor is judged by one pass.
/// Each part of a sum keeps its own sum, so the result depends on the number of parts
/// (chosen by omp_thread_count, which no load changes) and not on the number of threads.
std::size_t part_team_size(std::size_t parts, std::uint64_t amplitudes, std::uint64_t passes = 1);

/// Threads for a sum in `parts` parts over a state of `state_amplitudes` amplitudes that walks
/// `amplitudes` of them `passes` times (part_team_size's arguments): part_team_size, except that on
/// a state below half the team floor (2^14 amplitudes), where the gates of a call are too small to
/// wake a team as well, the sum wakes no worker (light_loop_team's `may_wake` false): it takes
/// workers that larger loops keep awake, and otherwise runs alone.
std::size_t state_sum_team_size(std::size_t parts, std::uint64_t state_amplitudes, std::uint64_t amplitudes,
                                std::uint64_t passes = 1);

/// The sum of a loop of `count` iterations in `parts` parts (static_part): `body(acc, i)` adds
/// iteration i into the part's accumulator, which starts from Acc{}; the parts run in ascending
/// order of i, and their sums are added in ascending part order to Acc{}. One part is the plain
/// ascending sum on the calling thread. The result is the same on any number of threads (the
/// parts run on a team of part_team_size(parts, count), one part a chunk); it is the result of
/// an OpenMP sum reduction with a static schedule over `parts` threads, its partial sums combined
/// in thread order. sum_ranges_in_parts takes a body that adds a whole range: `body(acc, first,
/// last)` adds iterations [first, last) in ascending order (one call per part, or one call for
/// all iterations with one part), with the same sums. The state_ forms sum over a state of
/// `state_amplitudes` amplitudes, on a team of state_sum_team_size(parts, state_amplitudes, count).
template <class Acc, class TeamSize, class Body>
Acc sum_ranges_in_parts_on(TeamSize &&team_size, std::int64_t count, std::size_t parts, Body &&body) {
    Acc total{};
    if (parts <= 1 || count <= 0) {
        if (count > 0) body(total, std::int64_t(0), count);
        return total;
    }
    const std::size_t team = team_size(parts, static_cast<std::uint64_t>(count));
    const auto part_count = static_cast<std::int64_t>(parts);
    if (team <= 1) {
        // The same parts in order on this thread, without a team's bookkeeping.
        for (std::int64_t p = 0; p < part_count; ++p) {
            const auto [first, last] = static_part(count, p, part_count);
            Acc acc{};
            body(acc, first, last);
            total += acc;
        }
        light_loop_ended();
        return total;
    }
    std::vector<Acc> partial(parts, Acc{});
    team_chunks(part_count, team, team, [&](std::int64_t p) {
        const auto [first, last] = static_part(count, p, part_count);
        Acc acc{};
        body(acc, first, last);
        partial[static_cast<std::size_t>(p)] = acc;
    });
    for (const Acc &acc : partial) total += acc;
    return total;
}

template <class Acc, class Body>
Acc sum_ranges_in_parts(std::int64_t count, std::size_t parts, Body &&body) {
    return sum_ranges_in_parts_on<Acc>([](std::size_t p, std::uint64_t c) { return part_team_size(p, c); }, count,
                                       parts, std::forward<Body>(body));
}

template <class Acc, class Body>
Acc state_sum_ranges_in_parts(std::uint64_t state_amplitudes, std::int64_t count, std::size_t parts, Body &&body) {
    return sum_ranges_in_parts_on<Acc>(
        [state_amplitudes](std::size_t p, std::uint64_t c) { return state_sum_team_size(p, state_amplitudes, c); },
        count, parts, std::forward<Body>(body));
}

/// A range body for sum_ranges_in_parts that adds iterations [first, last) one by one with
/// `body(acc, i)`.
template <class Acc, class Body>
auto iteration_by_iteration(Body &body) {
    return [&body](Acc &acc, std::int64_t first, std::int64_t last) {
        for (std::int64_t i = first; i < last; ++i) body(acc, i);
    };
}

/// The sum of a loop in parts, as above, with `body(acc, i)` adding one iteration.
template <class Acc, class Body>
Acc sum_in_parts(std::int64_t count, std::size_t parts, Body &&body) {
    return sum_ranges_in_parts<Acc>(count, parts, iteration_by_iteration<Acc>(body));
}

template <class Acc, class Body>
Acc state_sum_in_parts(std::uint64_t state_amplitudes, std::int64_t count, std::size_t parts, Body &&body) {
    return state_sum_ranges_in_parts<Acc>(state_amplitudes, count, parts, iteration_by_iteration<Acc>(body));
}

/// Bytes of memory the system can still give to this process without swapping (MemAvailable),
/// or 0 when unknown.
std::size_t available_memory_bytes();

/// Threads for a one- or two-qubit gate that updates `amplitudes` amplitudes in `groups` index
/// groups: team_thread_count(groups), and below the team floor only its awake part
/// (light_loop_team): waking a team costs more than it saves on less work than that, and far more
/// when the cores are shared, but workers still spinning from the loop before cost little.
std::size_t small_gate_thread_count(std::uint64_t amplitudes, std::uint64_t groups);

/// The team floor, in amplitudes: of small_gate_thread_count, part_team_size (sums in parts) and,
/// times four, of dense_thread_count's work; loops below it take only awake workers
/// (light_loop_team). The setter is a test hook that lets the threaded loops run on small states;
/// it returns the previous floor.
std::uint64_t small_gate_team_floor();
std::uint64_t set_small_gate_team_floor(std::uint64_t amplitudes);

/// True when the processor has AVX2 and FMA and the operating system saves the AVX register
/// state. Tested once per process; the answer is cached.
bool has_avx2_fma();

/// Test hook: `force_scalar_kernels(true)` makes has_avx2_fma() answer false until it is called
/// with false, so both kernel families can run and be compared on one machine.
void force_scalar_kernels(bool force);

} // namespace Arvane3
