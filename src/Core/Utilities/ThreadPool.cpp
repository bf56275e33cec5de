// The library's own team threads: a pool of worker threads that help a calling thread through the
// chunks of one loop. The calling thread works too, and the others join as they get a processor.
// The chunks are cut into one part per member; a member works through its own part (the stretch
// of the state it worked on in the loop before, still in its cache) and then helps with the
// others: it takes the parts of members that have not come, and chunks from the ends of parts
// whose members are still at them. A loop therefore ends when its chunks are done: a worker that
// the system runs late (its processor is taken, it was asleep) finds its part taken and holds
// nobody up, and one that runs slowly is helped by every other member. The caller waits only for
// chunks that are running, and takes a stalled member's last chunks too.
//
// A loop is published in one of a few job slots, by one word that holds the whole loop (its
// generation, chunks, parts and team size): a worker that sees it change has all it needs. The
// claim words of the parts carry the generation of the loop that last claimed from them; a word
// of an older generation stands for a whole part of the loop, so publishing writes no claim word
// and the caller runs its first chunk at once. A worker that looks at a slot late can only claim
// a chunk of the loop it saw, never one of the slot's next loop; the loop's task and context are
// read only after a successful claim, and the caller waits for every claimed chunk to be counted
// before the slot takes its next loop. Workers that run out of work spin for a millisecond (the
// loops of one call, a gate after a gate, come within microseconds; a worker woken for every loop
// would make each wait for its wake-up), and on while loops keep coming if one of the last ten
// milliseconds had a place for them, offering their processor to other threads every 50 µs
// meanwhile; then they sleep on a futex word, each for its own bit,
// which a caller wakes when it publishes a loop with a place for them. Idle workers also take the
// samples of the free-processor estimate that callers ask for; while no team loop wakes them for
// a whole window of the estimate, the callers take the samples themselves.
//
// A caller with an interrupt check publishes its loop with a bit that says so. Its check is
// asked only on its own thread (in its chunks, and about every millisecond while it waits for
// the members' chunks); a report sets a flag of the slot, and each other member runs its chunks
// with a check of its own that answers that flag, so it stops at its next check as well. A check
// that ends the caller's thread sets the flag too, and the caller's unwinding waits in the loop
// until every chunk that had begun has ended: nothing of the loop stays on its stack.
#include "Core/Utilities/Threads.h"

#include "Core/Utilities/ThreadEnd.h"
#include "Core/Utilities/ThreadLocals.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

namespace Arvane3 {

// The estimate's side (Threads.cpp): takes a new sample of the free-processor estimate now.
void refresh_free_processor_estimate();
// The time of the team's timing rules (set_team_clock), where the steady clock reads `steady`
// now: that time itself unless a test has set a clock of its own.
std::int64_t team_time(std::int64_t steady);

namespace {

// A claim word: generation (28 bits) | next chunk (18 bits) | end of the part (18 bits). A claim
// word of an older generation than the slot's loop belongs to a part nobody has touched in this
// loop: it stands for the whole part, so publishing a loop writes no claim word.
// A join word holds the whole loop for its members: generation (28 bits) | chunks (18 bits) |
// 0 | the caller has an interrupt check (1 bit) | parts - 1 (6 bits) | member limit (9 bits) |
// 1 (a loop is open); 0 when no loop is open.
constexpr unsigned kFieldBits = 18;
constexpr std::uint64_t kFieldMask = (std::uint64_t(1) << kFieldBits) - 1;
constexpr unsigned kGenerationShift = 2 * kFieldBits;
constexpr std::uint64_t kGenerationMask = (std::uint64_t(1) << (64 - kGenerationShift)) - 1;
constexpr std::int64_t kMaxChunks = std::int64_t(kFieldMask);  // chunks of one published loop
constexpr std::size_t kMaxParts = 64;
constexpr std::size_t kSlots = 8;
constexpr std::size_t kMaxWorkers = 255;
constexpr std::uint64_t kLimitMask = 511;  // up to kMaxWorkers + 1 members
constexpr unsigned kInterruptibleBit = 16;

std::uint64_t pack(std::uint64_t generation, std::uint64_t high, std::uint64_t low) {
    return ((generation & kGenerationMask) << kGenerationShift) | (high << kFieldBits) | low;
}
std::uint64_t generation_of(std::uint64_t word) { return word >> kGenerationShift; }
std::uint64_t high_of(std::uint64_t word) { return (word >> kFieldBits) & kFieldMask; }
std::uint64_t low_of(std::uint64_t word) { return word & kFieldMask; }

/// One published loop, as its join word carries it.
struct Loop {
    std::uint64_t generation;  // masked to the word's width
    std::uint64_t chunks;
    std::size_t parts;
    std::size_t limit;  // members 0 .. limit - 1
    bool interruptible;  // the caller has an interrupt check: the members get the loop's flag

    std::uint64_t word() const {
        return (generation << kGenerationShift) | (chunks << kFieldBits) |
               (std::uint64_t(interruptible) << kInterruptibleBit) | (std::uint64_t(parts - 1) << 10) |
               (std::uint64_t(limit) << 1) | 1;
    }
    static Loop of(std::uint64_t w) {
        return {generation_of(w), high_of(w), static_cast<std::size_t>(((w >> 10) & 63) + 1),
                static_cast<std::size_t>((w >> 1) & kLimitMask), ((w >> kInterruptibleBit) & 1) != 0};
    }
    /// The chunks [first, end) of part `part`: the first chunks % parts parts take one more.
    std::pair<std::uint64_t, std::uint64_t> range(std::size_t part) const {
        const std::uint64_t q = chunks / parts, r = chunks % parts;
        const std::uint64_t first = part * q + std::min<std::uint64_t>(part, r);
        return {first, first + q + (part < r ? 1 : 0)};
    }
};

/// A part's claim word, in a line of its own.
struct alignas(64) PaddedWord {
    std::atomic<std::uint64_t> word{0};
};

/// The chunks of a part that have run, over every loop the slot has had: the member that ran them
/// adds them once it has run all it could claim of the part. A word of its own, so that the
/// caller, which watches these words at the end of a loop, does not move the claim words.
struct alignas(64) PaddedCount {
    std::atomic<std::int64_t> done{0};
};

struct alignas(64) Slot {
    // Only the slot's owners touch this line: workers do not move it out of the caller's cache.
    std::atomic<bool> owned{false};
    std::uint64_t generation = 0;  // the owner's count
    // The loop as published, in one line: a worker that sees the join word change has the rest.
    // Written by the owner before the join word; task and context are read after a claim.
    alignas(64) std::atomic<std::uint64_t> join{0};
    TeamTask task = nullptr;
    void *context = nullptr;
    std::atomic<bool> failed{false};
    std::exception_ptr failure;  // written by the first failing member, read by the owner at the end
    // Set once the owner's interrupt check has reported during its loop (an interruptible one):
    // the members' checks answer it. Reset by the owner before its loop; read by the members
    // about every millisecond of their work, in a line of its own.
    alignas(64) std::atomic<bool> interrupted{false};
    PaddedWord next[kMaxParts];
    PaddedCount ran[kMaxParts];
    // The owner's count of the chunks each part has had over all loops: a loop is done when every
    // part's ran count has reached it.
    std::int64_t due[kMaxParts] = {};
    // The owner's record of the generation in which each part last had chunks (below).
    std::uint64_t used_in[kMaxParts] = {};
};

/// What a worker thread has of its own: its identity for the free-processor estimate, how its
/// start went, and the generation of the loop it last joined in each slot (a member that has run
/// out of chunks does not come back).
struct alignas(64) Worker {
    clockid_t clock;
    pid_t tid;
    std::atomic<bool> ready{false};
    std::atomic<bool> sleeping{false};
    std::atomic<int> start{0};  // kStarting, then kStarted or kNotStarted
    std::uint64_t joined[kSlots] = {};
    // The last time (of the pool's publications, below) at which this worker had a place in a loop,
    // or was woken for the light loops to come (wake_workers, on the caller's thread).
    std::atomic<std::int64_t> placed_at{0};
};

constexpr int kStarting = 0, kStarted = 1, kNotStarted = 2;

struct Pool {
    Slot slots[kSlots];
    alignas(64) std::mutex create_lock;  // held while workers are started
    std::atomic<std::size_t> workers{0};
    std::atomic<std::int64_t> retry_after_ns{0};  // no new worker before this time (creation failed)
    std::atomic<std::int64_t> warm_after_ns{0};   // workers woken from sleep are warm from this time
    // The futex word sleeping workers wait on, each for its own bit (worker w: bit w % 32), so
    // that one call wakes exactly the sleeping workers a loop has places for.
    alignas(64) std::atomic<std::uint32_t> wake{0};
    // A caller asks for a new sample of the free-processor estimate: an idle worker takes it, off
    // the caller's path (a sample reads a few files of the system, a fraction of a millisecond).
    // The time the open request was made (steady clock, nanoseconds; 0: none is open).
    alignas(64) std::atomic<std::int64_t> estimate_wanted_at{0};
    // Set when a request stayed open for a whole window of the estimate (the workers sleep and no
    // team loop wakes them): callers take the samples themselves until a worker takes the open
    // request again, once a team loop has woken it.
    std::atomic<bool> estimate_by_callers{false};
    // When a caller last published a loop (steady clock, nanoseconds), renewed at most every eighth
    // of a spin window, so that the callers seldom write the line the spinning workers read.
    alignas(64) std::atomic<std::int64_t> published_at{0};
    Worker ids[kMaxWorkers];
};

Pool &pool() {
    // Never destroyed: worker threads use it until the process ends.
    static Pool &p = *new Pool;
    return p;
}

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

/// Sleeps while `word` holds `expected`, until a wake for one of the bits of `bits`.
void futex_wait(std::atomic<std::uint32_t> &word, std::uint32_t expected, std::uint32_t bits) {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&word), FUTEX_WAIT_BITSET_PRIVATE, expected, nullptr, nullptr,
            bits);
}

/// Wakes every thread sleeping on `word` for one of the bits of `bits`.
void futex_wake(std::atomic<std::uint32_t> &word, std::uint32_t bits) {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&word), FUTEX_WAKE_BITSET_PRIVATE, INT32_MAX, nullptr, nullptr,
            bits);
}

inline void cpu_relax() { __builtin_ia32_pause(); }

/// How a chunk is claimed from a part.
enum class Claim {
    any,        // the next one: a member's own part (with one part, every member's)
    untouched,  // the next one, only while the part's member has not begun it
    spare,      // a part's member has not begun it: the next one; it has: the last one, while it
                // has two or more left (the member's own next chunk stays its own)
    last,       // the last one left: the caller takes the tail of a part whose member is slow
};

/// Claims a chunk of part `part` of `loop`; -1 when the part has none left, the slot has moved on
/// to another loop, or (Claim::untouched) the part's member has begun it.
std::int64_t claim(Slot &s, std::size_t part, const Loop &loop, Claim how) {
    std::atomic<std::uint64_t> &counter = s.next[part].word;
    const auto [first, end] = loop.range(part);
    std::uint64_t w = counter.load(std::memory_order_acquire);
    for (;;) {
        std::uint64_t current = w;
        if (generation_of(w) != loop.generation) {
            // Nobody has claimed from this part in this loop, if the loop is still open: the part
            // is whole. (Claiming the loop's last chunks moves every part's word to its
            // generation, so this word cannot be stale once the loop has ended.)
            if (generation_of(s.join.load(std::memory_order_acquire)) != loop.generation) return -1;
            current = pack(loop.generation, first, end);
        }
        if (high_of(current) >= low_of(current)) return -1;
        const bool begun = high_of(current) != first;
        if (how == Claim::untouched && begun) return -1;
        if (how == Claim::spare && begun && low_of(current) - high_of(current) < 2) return -1;
        const bool from_end = how == Claim::last || (how == Claim::spare && begun);
        // The front moves up for the next chunk, the end down for the last one.
        const std::uint64_t taken = from_end ? current - 1 : current + (std::uint64_t(1) << kFieldBits);
        if (counter.compare_exchange_weak(w, taken, std::memory_order_acq_rel, std::memory_order_acquire))
            return static_cast<std::int64_t>(from_end ? low_of(current) - 1 : high_of(current));
    }
}

/// Chunks of `loop` that no member has claimed yet, over all parts.
std::uint64_t unclaimed(const Slot &s, const Loop &loop) {
    std::uint64_t left = 0;
    for (std::size_t part = 0; part < loop.parts; ++part) {
        const std::uint64_t w = s.next[part].word.load(std::memory_order_relaxed);
        if (generation_of(w) != loop.generation) {
            const auto [first, end] = loop.range(part);
            left += end - first;
        } else if (high_of(w) < low_of(w)) {
            left += low_of(w) - high_of(w);
        }
    }
    return left;
}

/// The calling thread's member index and team flag for the life of the object.
class Membership {
public:
    Membership(std::size_t member, bool team)
        : m_member(thread_locals().member_index), m_team(thread_locals().in_team) {
        thread_locals().member_index = member;
        thread_locals().in_team = team;
    }
    ~Membership() {
        thread_locals().member_index = m_member;
        thread_locals().in_team = m_team;
    }
    Membership(const Membership &) = delete;
    Membership &operator=(const Membership &) = delete;

private:
    std::size_t m_member;
    bool m_team;
};

/// The check a member of an interruptible loop asks (installed on it while it works on the loop):
/// whether the caller's check has reported.
struct MemberCheck {
    const std::atomic<bool> *interrupted;
    std::size_t member;

    static bool ask(void *self);
};

/// Test hook (set_team_check_observer).
std::atomic<TeamCheckObserver> team_check_observer{nullptr};

bool MemberCheck::ask(void *self) {
    const auto &check = *static_cast<const MemberCheck *>(self);
    const bool interrupted = check.interrupted->load(std::memory_order_relaxed);
    if (const TeamCheckObserver observer = team_check_observer.load(std::memory_order_relaxed))
        observer(check.member, interrupted);
    return interrupted;
}

/// Chunks run by one thread, added to a part's count when the object ends: when the run of the
/// part ends, and also when the unwinding that ends the thread leaves a chunk (which counts as
/// run, so that the loop can wait for the others' chunks).
struct ChunkCount {
    std::atomic<std::int64_t> &done;
    std::int64_t ran;
    ~ChunkCount() {
        if (ran > 0) done.fetch_add(ran, std::memory_order_acq_rel);
    }
};

/// Runs one claimed chunk. A claimed chunk pins the loop: its task and context stay valid until
/// it is counted as run.
void run_chunk(Slot &s, std::int64_t chunk) {
    if (s.failed.load(std::memory_order_relaxed)) return;
    try {
        s.task(s.context, chunk);
    } catch (const ThreadEnding &) {
        throw;  // the caller's thread is being ended: run_published stops the loop first
    } catch (...) {
        if (!s.failed.exchange(true, std::memory_order_acq_rel)) s.failure = std::current_exception();
    }
}

/// Runs chunks of `loop` as member `member` until none is left: its own part first, then the
/// others' in turn. `ran_first` chunks of its own part it has already run. Returns the number of
/// chunks it ran.
std::int64_t work_on(Slot &s, const Loop &loop, std::size_t member, bool take_begun = false,
                     std::int64_t ran_first = 0) {
    const Membership membership(member, true);
    const std::size_t parts = loop.parts;
    std::int64_t ran = 0;
    for (std::size_t i = 0; i < parts; ++i) {
        const std::size_t part = (member + i) % parts;
        // Another member's part: a member that has run out of work takes the part's next chunk
        // while its member has not come, and once it has, chunks from the end while two or more
        // are left (the member goes on from the front, over its stretch of the state still in
        // its cache, and keeps the last chunk, which another thread would take twice as long
        // over). A member that the system runs slowly is so helped by every other one. `take_begun`:
        // the caller takes the tail of a part whose member has stalled, its last chunk too.
        const Claim how = i == 0 ? Claim::any : take_begun ? Claim::last : Claim::spare;
        // Counted once per run of a part, not per chunk, on the part's own word: members adding
        // to one word for every chunk would move it between their caches all through the loop.
        ChunkCount count{s.ran[part].done, i == 0 ? ran_first : 0};
        for (std::int64_t chunk; (chunk = claim(s, part, loop, how)) >= 0;) {
            ++count.ran;
            run_chunk(s, chunk);
        }
        ran += count.ran;
    }
    return ran;
}

/// Joins the slot's current loop as member `member` when the loop's team has that place and this
/// thread has not joined the loop yet; true when it joined. `joined` is the generation this
/// thread last joined in the slot.
/// Worker w is always member w + 1, so it starts on the same part of every loop of a team of the
/// same size: the stretch of the state it worked on last, still in its cache.
bool try_join(Slot &s, std::uint64_t &joined, std::size_t member) {
    const std::uint64_t w = s.join.load(std::memory_order_acquire);
    const Loop loop = Loop::of(w);
    if (w == 0 || member >= loop.limit || loop.generation == joined) return false;  // no loop, no place, or done
    joined = loop.generation;
    Pool &p = pool();
    p.ids[member - 1].placed_at.store(p.published_at.load(std::memory_order_relaxed), std::memory_order_relaxed);
    // Every claim checks the generation and fails once the slot has moved on to another loop.
    if (!loop.interruptible) {
        work_on(s, loop, member);
        return true;
    }
    // The caller has an interrupt check, which only its own thread may call: this member asks the
    // loop's flag instead, at the checks of its chunks (their units of work, and about every
    // millisecond of a walk's work). Its work is counted from zero over all the chunks it runs;
    // the worker's own state (no check) is restored afterwards. The flag is read only inside a
    // chunk, which pins the loop.
    MemberCheck check{&s.interrupted, member};
    const ScopedInterruptCheck scope(&MemberCheck::ask, &check);
    work_on(s, loop, member);
    return true;
}

bool find_work(Pool &p, std::size_t member) {
    std::uint64_t *const joined = p.ids[member - 1].joined;
    bool worked = false;
    for (std::size_t i = 0; i < kSlots; ++i) {
        // A join word that has not changed stays in this thread's cache: looking costs nothing
        // until a loop is published.
        const std::uint64_t w = p.slots[i].join.load(std::memory_order_relaxed);
        if (w != 0 && member < Loop::of(w).limit && generation_of(w) != joined[i])
            worked = try_join(p.slots[i], joined[i], member) || worked;
    }
    return worked;
}

// A loop in which no chunk was claimed for twice the time a chunk took the caller, and at least
// this long, has a stalled member (one that lost its processor, or whose processor is still
// waking up): the caller takes the tail of its part, the last chunk too.
constexpr std::int64_t kStalledNs = 2000;

// Workers woken from sleep come late and run slowly for this long (their processors wake up).
constexpr std::int64_t kWarmUpNs = 5000000;

// The caller of an interruptible loop that waits for its members' chunks asks its own check this
// often, so that a report reaches the members while the caller has no work of its own.
constexpr std::int64_t kCallerAskNs = 1000000;

// A worker spins this long after its last work before it sleeps: the loops of one call follow
// each other within microseconds, the calls of a user's loop are far apart. (A test hook sets it.)
std::atomic<std::int64_t> spin_ns{1000000};

// A spinning worker offers its processor to other runnable threads this often. The system may
// run a worker that a caller wakes on the caller's own processor, and a worker that spins without
// yielding would keep the caller from it (and so keep its own loop from coming) for the whole
// spin window; a yield without another runnable thread returns at once.
constexpr std::int64_t kSpinYieldNs = 50000;

// A worker that had a place in a loop within this many spin windows keeps spinning while loops
// keep coming, also loops without a place for it (below).
constexpr std::int64_t kWantedWindows = 10;

/// Whether a worker that has spun `spin` since its last work goes on spinning: while callers keep
/// publishing loops and one of the last kWantedWindows windows had a place for it. The loops of a
/// call back to back take teams of different sizes (a gate takes two members, the sum after it
/// four): a worker that only the larger loops take would otherwise fall asleep between them and
/// miss every one it is wanted for, while the work keeps coming.
bool still_wanted(Pool &p, const Worker &self, std::int64_t now, std::int64_t spin) {
    return now - p.published_at.load(std::memory_order_relaxed) < spin &&
           now - self.placed_at.load(std::memory_order_relaxed) < kWantedWindows * spin;
}

/// Takes the sample of the free-processor estimate that a caller asked for, if nobody has yet.
bool refresh_if_wanted(Pool &p) {
    if (p.estimate_wanted_at.load(std::memory_order_relaxed) == 0 ||
        p.estimate_wanted_at.exchange(0, std::memory_order_acq_rel) == 0)
        return false;
    p.estimate_by_callers.store(false, std::memory_order_relaxed);
    refresh_free_processor_estimate();
    return true;
}

void *worker_main(void *arg) {
    Pool &p = pool();
    const auto index = reinterpret_cast<std::uintptr_t>(arg);
    // A worker that cannot have its thread data ends before it counts as started: its creator
    // sees it did not start, as when the thread itself could not be made.
    if (!prepare_thread_data()) {
        p.ids[index].start.store(kNotStarted, std::memory_order_release);
        return nullptr;
    }
    clockid_t clock{};
    if (pthread_getcpuclockid(pthread_self(), &clock) == 0) {
        p.ids[index].clock = clock;
        p.ids[index].tid = static_cast<pid_t>(syscall(SYS_gettid));
        p.ids[index].ready.store(true, std::memory_order_release);
    }
    p.ids[index].start.store(kStarted, std::memory_order_release);
    const std::size_t member = index + 1;  // the caller of a loop is member 0
    for (;;) {
        if (find_work(p, member) || refresh_if_wanted(p)) continue;
        Worker &self = p.ids[index];
        // The spin window is read on the team's clock, the yields on the steady clock: a worker
        // offers its processor however the team's time moves.
        std::int64_t yielded_at = now_ns();
        const std::int64_t spin_from = team_time(yielded_at);
        bool worked = false;
        for (unsigned i = 1; !worked; ++i) {
            cpu_relax();
            worked = find_work(p, member) || refresh_if_wanted(p);
            if (i % 64 != 0) continue;
            const std::int64_t steady = now_ns(), spin = spin_ns.load(std::memory_order_relaxed);
            const std::int64_t now = team_time(steady);
            if (now - spin_from >= spin && !still_wanted(p, self, now, spin)) break;
            if (steady - yielded_at >= kSpinYieldNs) {
                sched_yield();
                yielded_at = steady;
            }
        }
        if (worked) continue;
        // Asleep until a loop that has a place for this worker is published: the caller sees the
        // flag, bumps the futex word and wakes this worker's bit, or this thread sees the loop in
        // its last look.
        self.sleeping.store(true, std::memory_order_seq_cst);
        const std::uint32_t wake_seen = p.wake.load(std::memory_order_seq_cst);
        if (!find_work(p, member) && p.estimate_wanted_at.load(std::memory_order_seq_cst) == 0)
            futex_wait(p.wake, wake_seen, std::uint32_t(1) << (index % 32));
        self.sleeping.store(false, std::memory_order_seq_cst);
    }
    return nullptr;
}

/// Starts workers until there are `wanted` (or none can be started now). A worker that cannot be
/// started (no memory for its stack or its thread data, a thread limit) leaves the team smaller;
/// the next try comes a second later. Each new worker is waited for until it has its thread data
/// (its first steps), so that a worker counts only once it can work.
void ensure_workers(Pool &p, std::size_t wanted) {
    wanted = std::min(wanted, kMaxWorkers);
    if (p.workers.load(std::memory_order_acquire) >= wanted) return;
    if (now_ns() < p.retry_after_ns.load(std::memory_order_relaxed)) return;
    std::lock_guard<std::mutex> hold(p.create_lock);
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return;
    // The kernels keep little on the stack; a smaller stack than the system's 8 MiB leaves the
    // address space to the states.
    pthread_attr_setstacksize(&attr, std::size_t(2) << 20);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // Workers take no signals: those go to the threads of the program.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    for (std::size_t n = p.workers.load(std::memory_order_relaxed); n < wanted; ++n) {
        Worker &w = p.ids[n];
        w.start.store(kStarting, std::memory_order_relaxed);
        pthread_t thread;
        bool started = pthread_create(&thread, &attr, &worker_main, reinterpret_cast<void *>(std::uintptr_t(n))) == 0;
        if (started) {
            int state;
            for (unsigned spins = 0; (state = w.start.load(std::memory_order_acquire)) == kStarting; ++spins) {
                if (spins < 64) cpu_relax();
                else sched_yield();
            }
            started = state == kStarted;
        }
        if (!started) {
            p.retry_after_ns.store(now_ns() + 1000000000, std::memory_order_relaxed);
            break;
        }
        p.workers.store(n + 1, std::memory_order_release);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    pthread_attr_destroy(&attr);
}

/// Wakes those of the first `count` workers that sleep, all with one call.
void wake_sleeping(Pool &p, std::size_t count) {
    const std::size_t workers = std::min(count, p.workers.load(std::memory_order_acquire));
    std::uint32_t asleep = 0;
    for (std::size_t w = 0; w < workers; ++w)
        if (p.ids[w].sleeping.load(std::memory_order_relaxed)) asleep |= std::uint32_t(1) << (w % 32);
    if (asleep == 0) return;
    p.wake.fetch_add(1, std::memory_order_seq_cst);
    futex_wake(p.wake, asleep);
    // Workers woken from sleep run late and slowly for a few milliseconds.
    p.warm_after_ns.store(now_ns() + kWarmUpNs, std::memory_order_relaxed);
}

Slot *take_slot(Pool &p) {
    std::size_t &preferred = thread_locals().preferred_slot;
    for (std::size_t i = 0; i < kSlots; ++i) {
        Slot &s = p.slots[(preferred + i) % kSlots];
        bool expected = false;
        if (!s.owned.load(std::memory_order_relaxed) &&
            s.owned.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
            preferred = (preferred + i) % kSlots;
            return &s;
        }
    }
    return nullptr;
}

void run_serially(std::int64_t chunks, TeamTask task, void *context) {
    for (std::int64_t c = 0; c < chunks; ++c) task(context, c);
}

/// Runs one published loop of at most kMaxChunks chunks; `interruptible`: the caller has an
/// interrupt check (installed as a CallerCheck of the slot).
void run_published(Pool &p, Slot &s, std::int64_t chunks, std::size_t threads, std::size_t parts, TeamTask task,
                   void *context, bool interruptible) {
    parts = std::max<std::size_t>(1, std::min<std::size_t>({parts, kMaxParts, static_cast<std::size_t>(chunks)}));
    const std::uint64_t generation = ++s.generation;
    const Loop loop{generation & kGenerationMask, static_cast<std::uint64_t>(chunks), parts,
                    std::min<std::size_t>(threads, kMaxWorkers + 1), interruptible};
    s.task = task;
    s.context = context;
    s.failed.store(false, std::memory_order_relaxed);
    s.failure = nullptr;
    for (std::size_t part = 0; part < parts; ++part) {
        const auto [first, end] = loop.range(part);
        s.due[part] += static_cast<std::int64_t>(end - first);
        // A part that has had no chunks for half the generations a word can tell apart gets a
        // word of an older generation written now: its word's generation, from so long ago,
        // could otherwise equal this loop's once the count has wrapped.
        if (generation - s.used_in[part] >= (kGenerationMask + 1) / 2)
            s.next[part].word.store(pack(loop.generation - 1, 0, 0), std::memory_order_relaxed);
        s.used_in[part] = generation;
    }
    // The caller is member 0 and takes the first chunk of its part as it publishes the loop: it
    // runs that chunk at once, while the stores of the loop travel to the workers (a claim, a
    // locked instruction, would first wait for them).
    const auto [first0, end0] = loop.range(0);
    s.next[0].word.store(pack(loop.generation, first0 + 1, end0), std::memory_order_relaxed);
    // A release store: the caller goes on to its own part while the stores travel. Without a full
    // fence the caller may miss a worker that is just falling asleep; that worker sleeps through
    // this loop, whose chunks the others take, and is woken by the next.
    s.join.store(loop.word(), std::memory_order_release);
    // Wake the sleeping workers that have a place in this loop.
    wake_sleeping(p, threads - 1);

    const auto all_ran = [&s, parts] {
        for (std::size_t part = 0; part < parts; ++part)
            if (s.ran[part].done.load(std::memory_order_acquire) != s.due[part]) return false;
        return true;
    };
    try {
        const std::int64_t started = now_ns();
        // The workers' spin rule reads the publication time on the team's clock.
        const std::int64_t published = team_time(started);
        if (published - p.published_at.load(std::memory_order_relaxed) > spin_ns.load(std::memory_order_relaxed) / 8)
            p.published_at.store(published, std::memory_order_relaxed);
        {
            const Membership membership(0, true);
            // Counted here only if the thread is ended in it; otherwise work_on counts it.
            ChunkCount first{s.ran[0].done, 1};
            run_chunk(s, static_cast<std::int64_t>(first0));
            first.ran = 0;
        }
        const std::int64_t ran = work_on(s, loop, 0, false, 1);
        // The parts that members have begun: wait for them while they go on, take chunks from
        // their ends once none has been claimed for twice the time a chunk took the caller (at
        // least kStalledNs). A member claims its next chunk when it has ended the one before, so
        // the chunks left unclaimed tell the caller whether the members move; it reads them only
        // when that time has passed, not while it spins, so that the members' claim words stay in
        // their caches.
        std::int64_t progress_at = now_ns();
        // While woken workers warm up, the caller waits for none of them: it takes chunks from
        // the ends of their parts at once, and waits only for chunks that are running.
        const std::int64_t stalled =
            progress_at < p.warm_after_ns.load(std::memory_order_relaxed)
                ? 0
                : std::max(kStalledNs, 2 * (progress_at - started) / std::max<std::int64_t>(ran, 1));
        std::uint64_t left = unclaimed(s, loop);
        // The members cannot ask the caller's check: while the caller waits, it asks it itself
        // about every kCallerAskNs. A report sets the loop's flag (CallerCheck), and each member
        // stops at its next check; it is kept for the caller's next check, and run_team ends
        // with OperationInterrupted once the chunks have run (they may ask no check).
        std::int64_t ask_at = interruptible ? progress_at + kCallerAskNs : 0;
        for (int spins = 0; !all_ran(); ++spins) {
            if (spins < 2000) cpu_relax();
            else sched_yield();
            if (interruptible && spins % 64 == 0 && !s.interrupted.load(std::memory_order_relaxed)) {
                const std::int64_t now = now_ns();
                if (now >= ask_at) {
                    ask_at = now + kCallerAskNs;
                    if (interrupt_pending()) {
                        s.interrupted.store(true, std::memory_order_relaxed);
                        thread_locals().interrupt_reported = true;
                    }
                }
            }
            if (left == 0 || now_ns() - progress_at <= stalled) continue;
            const std::uint64_t now_left = unclaimed(s, loop);
            if (now_left == left) {
                work_on(s, loop, 0, true);
                left = unclaimed(s, loop);
            } else {
                left = now_left;
            }
            progress_at = now_ns();
        }
    } catch (const ThreadEnding &) {
        // This thread is being ended in the loop (its interrupt check did it, in a chunk or while
        // it waited): the members stop at their next check and start no chunk, the chunks nobody
        // has claimed are claimed here and skipped, and the unwinding goes on once every claimed
        // chunk has ended, so that no member is left running on the caller's stack.
        s.failed.store(true, std::memory_order_relaxed);
        s.interrupted.store(true, std::memory_order_relaxed);
        for (int spins = 0; !all_ran(); ++spins) {
            work_on(s, loop, 0, true);
            if (spins < 2000) cpu_relax();
            else sched_yield();
        }
        s.join.store(0, std::memory_order_release);
        throw;
    }
    // No member joins the finished loop (one that joined late finds no chunk to claim).
    s.join.store(0, std::memory_order_release);
}

} // namespace

std::size_t team_member() { return thread_locals().member_index; }

std::size_t awake_workers(std::size_t limit) {
    Pool &p = pool();
    const std::size_t workers = std::min({limit, kMaxWorkers, p.workers.load(std::memory_order_acquire)});
    std::size_t awake = 0;
    while (awake < workers && p.ids[awake].ready.load(std::memory_order_acquire) &&
           !p.ids[awake].sleeping.load(std::memory_order_relaxed))
        ++awake;
    return awake;
}

void keep_workers_wanted(std::int64_t now);

void wake_workers(std::size_t count) {
    Pool &p = pool();
    ensure_workers(p, count);
    // The workers are woken for the light loops to come, not for one that is published now: each
    // counts as placed now, so that it spins on while the caller's work keeps coming
    // (keep_workers_wanted) until those loops take it, as a worker placed in a loop would. A call
    // whose only team loop is its last one may be longer than a spin window.
    const std::int64_t now = team_time(now_ns());
    const std::size_t workers = std::min(count, p.workers.load(std::memory_order_acquire));
    for (std::size_t w = 0; w < workers; ++w) p.ids[w].placed_at.store(now, std::memory_order_relaxed);
    keep_workers_wanted(now);
    wake_sleeping(p, count);
}

std::int64_t worker_spin_ns() { return spin_ns.load(std::memory_order_relaxed); }


void keep_workers_wanted(std::int64_t now) {
    Pool &p = pool();
    // As a publication does, at most every eighth of a spin window: workers placed in a loop of
    // the last ten windows go on spinning.
    if (now - p.published_at.load(std::memory_order_relaxed) > spin_ns.load(std::memory_order_relaxed) / 8)
        p.published_at.store(now, std::memory_order_relaxed);
}

std::int64_t set_worker_spin_ns(std::int64_t ns) { return spin_ns.exchange(ns, std::memory_order_relaxed); }

bool request_estimate_refresh(bool wake, std::int64_t now, std::int64_t window) {
    Pool &p = pool();
    if (p.workers.load(std::memory_order_acquire) == 0) return false;
    // A worker that is awake takes the request when it runs out of work, a sleeping one when the
    // next team loop wakes it. A request that nobody took for a whole window shows that no team
    // loop comes: the callers take the samples from then on, and leave the request open, so that
    // the first worker that a team loop wakes takes it and gives the samples back to the workers.
    std::int64_t open = p.estimate_wanted_at.load(std::memory_order_acquire);
    if (open == 0) {
        p.estimate_wanted_at.compare_exchange_strong(open, std::max<std::int64_t>(now, 1), std::memory_order_seq_cst);
    } else if (now - open >= window) {
        p.estimate_by_callers.store(true, std::memory_order_relaxed);
    }
    if (p.estimate_by_callers.load(std::memory_order_relaxed)) return false;
    // `wake`: no team loop may come (the estimate leaves teams of one), so worker 0 is woken for
    // the sample now.
    if (wake && p.ids[0].sleeping.load(std::memory_order_seq_cst)) {
        p.wake.fetch_add(1, std::memory_order_seq_cst);
        futex_wake(p.wake, 1u);
    }
    return true;
}

bool inside_team() { return thread_locals().in_team; }

TeamCheckObserver set_team_check_observer(TeamCheckObserver observer) {
    return team_check_observer.exchange(observer, std::memory_order_relaxed);
}

namespace {

/// The caller's side of an interruptible loop: while the loop runs, the caller's own check is
/// asked through this one, which sets the slot's flag when it reports. Installed on the calling
/// thread in place of its check (the check's work count and kept report go on as they are), and
/// the check restored when the loop ends.
class CallerCheck {
public:
    CallerCheck(ThreadLocals &locals, Slot &s)
        : m_locals(locals), m_check(locals.interrupt_check), m_context(locals.interrupt_context), m_slot(s) {
        // A report kept from a loop before holds for this one as well.
        s.interrupted.store(locals.interrupt_reported, std::memory_order_relaxed);
        locals.interrupt_check = &CallerCheck::ask;
        locals.interrupt_context = this;
    }
    ~CallerCheck() {
        m_locals.interrupt_check = m_check;
        m_locals.interrupt_context = m_context;
    }
    CallerCheck(const CallerCheck &) = delete;
    CallerCheck &operator=(const CallerCheck &) = delete;

private:
    static bool ask(void *self) {
        auto &c = *static_cast<CallerCheck *>(self);
        if (!c.m_check(c.m_context)) return false;
        c.m_slot.interrupted.store(true, std::memory_order_relaxed);
        return true;
    }

    ThreadLocals &m_locals;
    InterruptCheck m_check;
    void *m_context;
    Slot &m_slot;
};

} // namespace

void run_team(std::int64_t chunks, std::size_t threads, std::size_t parts, TeamTask task, void *context) {
    // The end of a light loop (however it leaves: done, refused, interrupted) is work of its run.
    struct EndOfLightLoop {
        ~EndOfLightLoop() {
            if (thread_locals().light_loop_open) light_loop_ended();
        }
    } const end_of_light_loop;
    if (chunks <= 0) return;
    if (threads <= 1 || chunks == 1 || thread_locals().in_team) {
        // On this thread alone, as the only member of its team (a loop inside a team's chunk
        // runs here too).
        const Membership membership(0, thread_locals().in_team);
        run_serially(chunks, task, context);
        return;
    }
    Pool &p = pool();
    ensure_workers(p, threads - 1);
    Slot *s = p.workers.load(std::memory_order_acquire) > 0 ? take_slot(p) : nullptr;
    if (s == nullptr) {
        // No worker could be started, or every slot serves another caller: this thread alone.
        run_team(chunks, 1, 1, task, context);
        return;
    }
    // The slot is given back when the loop ends, also by the unwinding that ends this thread in
    // the loop (run_published lets it through once the loop's chunks have ended).
    struct GiveBack {
        Slot &s;
        ~GiveBack() {
            s.failure = nullptr;
            s.owned.store(false, std::memory_order_release);
        }
    } const give_back{*s};
    std::exception_ptr failure;
    // The calling thread's interrupt check (if any) reaches the members through the slot's flag.
    ThreadLocals &locals = thread_locals();
    const bool interruptible = locals.interrupt_check != nullptr;
    // A report kept from before this loop (cleanup after an interrupted loop) stops only the
    // chunks that ask a check, as before; one that comes while the caller waits ends this loop.
    const bool reported_before = locals.interrupt_reported;
    const auto reported_here = [&] { return interruptible && !reported_before && locals.interrupt_reported; };
    std::optional<CallerCheck> caller_check;
    if (interruptible) caller_check.emplace(locals, *s);
    for (std::int64_t first = 0; first < chunks && !failure && !reported_here(); first += kMaxChunks) {
        // Loops of more chunks than a counter holds run in rounds (chunk numbers offset).
        const std::int64_t count = std::min(kMaxChunks, chunks - first);
        struct Offset {
            TeamTask task;
            void *context;
            std::int64_t first;
        } offset{task, context, first};
        TeamTask run = task;
        void *ctx = context;
        if (first > 0) {
            run = [](void *c, std::int64_t chunk) {
                const auto *o = static_cast<const Offset *>(c);
                o->task(o->context, o->first + chunk);
            };
            ctx = &offset;
        }
        run_published(p, *s, count, threads, parts, run, ctx, interruptible);
        if (s->failed.load(std::memory_order_acquire)) failure = s->failure;
    }
    caller_check.reset();
    if (failure) std::rethrow_exception(failure);
    // The caller's check reported while it waited for the members: the chunks ran to their end
    // (or to their next check), and what they computed is not returned.
    if (reported_here()) throw OperationInterrupted();
}

std::size_t team_worker_threads(clockid_t *clocks, pid_t *tids, std::size_t capacity) {
    Pool &p = pool();
    const std::size_t workers = std::min(p.workers.load(std::memory_order_acquire), kMaxWorkers);
    std::size_t count = 0;
    for (std::size_t i = 0; i < workers && count < capacity; ++i) {
        if (!p.ids[i].ready.load(std::memory_order_acquire)) continue;
        clocks[count] = p.ids[i].clock;
        tids[count] = p.ids[i].tid;
        ++count;
    }
    return count;
}

namespace {

// Around fork(): no worker is half started while the process is copied, and the child, which has
// none of the parent's workers, starts with an empty pool and free slots; its first loop starts
// workers of its own.
void before_fork() { pool().create_lock.lock(); }
void after_fork_in_parent() { pool().create_lock.unlock(); }
void after_fork_in_child() {
    Pool &p = pool();
    new (&p.create_lock) std::mutex;
    p.workers.store(0, std::memory_order_relaxed);
    for (Worker &w : p.ids) {
        w.ready.store(false, std::memory_order_relaxed);
        w.sleeping.store(false, std::memory_order_relaxed);
        w.start.store(kStarting, std::memory_order_relaxed);
        for (std::uint64_t &g : w.joined) g = 0;
        w.placed_at.store(0, std::memory_order_relaxed);
    }
    p.published_at.store(0, std::memory_order_relaxed);
    p.retry_after_ns.store(0, std::memory_order_relaxed);
    p.estimate_wanted_at.store(0, std::memory_order_relaxed);
    p.estimate_by_callers.store(false, std::memory_order_relaxed);
    for (Slot &s : p.slots) {
        s.join.store(0, std::memory_order_relaxed);
        s.owned.store(false, std::memory_order_relaxed);
        s.failure = nullptr;
        // A loop that another thread of the parent had open is gone with that thread.
        for (std::size_t part = 0; part < kMaxParts; ++part) s.due[part] = s.ran[part].done.load(std::memory_order_relaxed);
    }
    thread_locals().in_team = false;
    thread_locals().member_index = 0;
}

[[maybe_unused]] const bool pool_fork_handlers = [] {
    pool();
    return pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child) == 0;
}();

} // namespace

} // namespace Arvane3
