// The library's own team threads: a pool of worker threads that help a calling thread through the
// chunks of one loop. The calling thread works too, and the others join as they get a processor.
// The chunks are cut into one part per member; a member works through its own part (the stretch
// of the state it worked on in the loop before, still in its cache) and then takes the parts of
// members that have not come. A loop therefore ends when its chunks are done: a worker that the
// system runs late (its processor is taken, it was asleep) finds its part taken and holds nobody
// up. The caller waits only for parts that members have begun, and takes chunks from their ends
// (the member goes on from the front) once no chunk has ended for a while (a member is slow).
//
// A loop is published in one of a few job slots. Each slot's claim counters carry the slot's
// generation next to the chunk numbers, so a worker that looks at a slot late can only claim a
// chunk of the loop it saw, never one of the slot's next loop; the loop's task and context are
// read only after a successful claim, and the caller waits for every claimed chunk to be done
// before the slot takes its next loop. Workers that run out of work spin for a millisecond (the
// loops of one call, a gate after a gate, come within microseconds; a worker woken for every loop
// would make each wait for its wake-up) and then sleep on a futex word, each for its own bit,
// which a caller wakes when it publishes a loop with a place for them.
#include "Core/Utilities/Threads.h"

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
#include <vector>

namespace Arvane3 {

namespace {

// A claim counter word: generation (28 bits) | next chunk (18 bits) | end of the part (18 bits).
// A join word: generation (28 bits) | member limit (18 bits) | 1 (a loop is open).
constexpr unsigned kFieldBits = 18;
constexpr std::uint64_t kFieldMask = (std::uint64_t(1) << kFieldBits) - 1;
constexpr std::uint64_t kGenerationMask = (std::uint64_t(1) << (64 - 2 * kFieldBits)) - 1;
constexpr std::int64_t kMaxChunks = std::int64_t(kFieldMask);  // chunks of one published loop
constexpr std::size_t kMaxParts = 64;
constexpr std::size_t kSlots = 8;
constexpr std::size_t kMaxWorkers = 255;

std::uint64_t pack(std::uint64_t generation, std::uint64_t high, std::uint64_t low) {
    return ((generation & kGenerationMask) << (2 * kFieldBits)) | (high << kFieldBits) | low;
}
std::uint64_t generation_of(std::uint64_t word) { return word >> (2 * kFieldBits); }
std::uint64_t high_of(std::uint64_t word) { return (word >> kFieldBits) & kFieldMask; }
std::uint64_t low_of(std::uint64_t word) { return word & kFieldMask; }

struct alignas(64) PaddedWord {
    std::atomic<std::uint64_t> word{0};
    std::atomic<std::uint64_t> first{0};  // the part's first chunk, written before the word
};

struct alignas(64) Slot {
    std::atomic<bool> owned{false};
    std::atomic<std::uint64_t> join{0};
    // Written by the owner before the counters are published, read by members after a claim.
    TeamTask task = nullptr;
    void *context = nullptr;
    std::atomic<std::size_t> parts{1};  // also read by workers that join late, checked by the claims
    std::uint64_t generation = 0;  // the owner's count; only the slot's owner touches it
    alignas(64) std::atomic<std::int64_t> done{0};
    std::atomic<bool> failed{false};
    std::exception_ptr failure;  // written by the first failing member, read by the owner at the end
    PaddedWord next[kMaxParts];
};

/// A worker's identity for the free-processor estimate.
struct alignas(64) Worker {
    clockid_t clock;
    pid_t tid;
    std::atomic<bool> ready{false};
    std::atomic<bool> sleeping{false};
};

struct Pool {
    Slot slots[kSlots];
    alignas(64) std::mutex create_lock;  // held while workers are started
    std::atomic<std::size_t> workers{0};
    std::atomic<std::int64_t> retry_after_ns{0};  // no new worker before this time (creation failed)
    std::atomic<std::int64_t> warm_after_ns{0};   // workers woken from sleep are warm from this time
    // The futex word sleeping workers wait on, each for its own bit (worker w: bit w % 32), so
    // that one call wakes exactly the sleeping workers a loop has places for.
    alignas(64) std::atomic<std::uint32_t> wake{0};
    Worker ids[kMaxWorkers];
};

Pool &pool() {
    // Never destroyed: worker threads use it until the process ends.
    static Pool &p = *new Pool;
    return p;
}

thread_local std::size_t member_index = 0;
thread_local bool in_team = false;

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
    last,       // the last one left: the caller takes the tail of a part whose member is slow
};

/// Claims a chunk of part `part` of the loop of generation `generation`; -1 when the part has none
/// left, the slot has moved on to another loop, or (Claim::untouched) the part's member has begun
/// it.
std::int64_t claim(Slot &s, std::size_t part, std::uint64_t generation, Claim how) {
    std::atomic<std::uint64_t> &counter = s.next[part].word;
    std::uint64_t w = counter.load(std::memory_order_acquire);
    for (;;) {
        if (generation_of(w) != (generation & kGenerationMask) || high_of(w) >= low_of(w)) return -1;
        if (how == Claim::untouched && high_of(w) != s.next[part].first.load(std::memory_order_relaxed)) return -1;
        // The front moves up for the next chunk, the end down for the last one.
        const std::uint64_t taken = how == Claim::last ? w - 1 : w + (std::uint64_t(1) << kFieldBits);
        if (counter.compare_exchange_weak(w, taken, std::memory_order_acq_rel, std::memory_order_acquire))
            return static_cast<std::int64_t>(how == Claim::last ? low_of(w) - 1 : high_of(w));
    }
}

/// The calling thread's member index and team flag for the life of the object.
class Membership {
public:
    Membership(std::size_t member, bool team) : m_member(member_index), m_team(in_team) {
        member_index = member;
        in_team = team;
    }
    ~Membership() {
        member_index = m_member;
        in_team = m_team;
    }
    Membership(const Membership &) = delete;
    Membership &operator=(const Membership &) = delete;

private:
    std::size_t m_member;
    bool m_team;
};

/// Runs chunks of the slot's loop of generation `generation` as member `member` until none is
/// left: its own part first, then the others' in turn. Returns the number of chunks it ran.
std::int64_t work_on(Slot &s, std::uint64_t generation, std::size_t member, std::size_t parts,
                     bool take_begun = false) {
    const Membership membership(member, true);
    std::int64_t ran = 0;
    for (std::size_t i = 0; i < parts; ++i) {
        const std::size_t part = (member + i) % parts;
        // Chunks of another member's part are taken only while that member has not come: a part
        // stays with its member, and its stretch of the state in that member's cache (another
        // thread would take twice as long over it). `take_begun`: the caller takes the tail of a
        // part whose member is slow, from the end while the member goes on from the front.
        const Claim how = i == 0 ? Claim::any : take_begun ? Claim::last : Claim::untouched;
        for (std::int64_t chunk; (chunk = claim(s, part, generation, how)) >= 0;) {
            // A claimed chunk pins the loop: its task and context stay valid until it is done.
            if (!s.failed.load(std::memory_order_relaxed)) {
                try {
                    s.task(s.context, chunk);
                } catch (...) {
                    if (!s.failed.exchange(true, std::memory_order_acq_rel)) s.failure = std::current_exception();
                }
            }
            s.done.fetch_add(1, std::memory_order_acq_rel);
            ++ran;
        }
    }
    return ran;
}

/// Joins the slot's current loop as member `member` when the loop's team has that place and this
/// thread has not joined the loop yet; true when it joined. `joined` is the generation this
/// thread last joined in the slot (a member that has run out of chunks does not come back).
/// Worker w is always member w + 1, so it starts on the same part of every loop of a team of the
/// same size: the stretch of the state it worked on last, still in its cache.
bool try_join(Slot &s, std::uint64_t &joined, std::size_t member) {
    const std::uint64_t w = s.join.load(std::memory_order_acquire);
    if (member >= high_of(w) || generation_of(w) == joined) return false;  // no place, no loop, or done
    joined = generation_of(w);
    // The parts count is read behind the join word; every claim checks the generation and
    // fails once the slot has moved on to another loop.
    const std::size_t parts =
        std::min<std::size_t>(std::max<std::size_t>(s.parts.load(std::memory_order_relaxed), 1), kMaxParts);
    work_on(s, joined, member, parts);
    return true;
}

bool find_work(Pool &p, std::size_t member) {
    thread_local std::uint64_t joined[kSlots] = {};
    bool worked = false;
    for (std::size_t i = 0; i < kSlots; ++i)
        if (p.slots[i].join.load(std::memory_order_relaxed) != 0) worked = try_join(p.slots[i], joined[i], member) || worked;
    return worked;
}

// A loop none of whose chunks ended for twice the time a chunk took the caller, and at least this
// long, has a slow member (one that lost its processor, or whose processor is still waking up):
// the caller takes the tail of its part.
constexpr std::int64_t kStalledNs = 2000;

// Workers woken from sleep come late and run slowly for this long (their processors wake up).
constexpr std::int64_t kWarmUpNs = 5000000;

// A worker spins this long after its last work before it sleeps: the loops of one call follow
// each other within microseconds, the calls of a user's loop are far apart.
constexpr std::int64_t kSpinNs = 1000000;

void *worker_main(void *arg) {
    Pool &p = pool();
    const auto index = reinterpret_cast<std::uintptr_t>(arg);
    prepare_thread_data();
    clockid_t clock{};
    if (pthread_getcpuclockid(pthread_self(), &clock) == 0) {
        p.ids[index].clock = clock;
        p.ids[index].tid = static_cast<pid_t>(syscall(SYS_gettid));
        p.ids[index].ready.store(true, std::memory_order_release);
    }
    const std::size_t member = index + 1;  // the caller of a loop is member 0
    for (;;) {
        if (find_work(p, member)) continue;
        const std::int64_t spin_until = now_ns() + kSpinNs;
        bool worked = false;
        while (!worked && now_ns() < spin_until) {
            for (int i = 0; i < 64; ++i) cpu_relax();
            worked = find_work(p, member);
        }
        if (worked) continue;
        // Asleep until a loop that has a place for this worker is published: the caller sees the
        // flag, bumps the futex word and wakes this worker's bit, or this thread sees the loop in
        // its last look.
        Worker &self = p.ids[index];
        self.sleeping.store(true, std::memory_order_seq_cst);
        const std::uint32_t seen = p.wake.load(std::memory_order_seq_cst);
        if (!find_work(p, member)) futex_wait(p.wake, seen, std::uint32_t(1) << (index % 32));
        self.sleeping.store(false, std::memory_order_seq_cst);
    }
    return nullptr;
}

/// Starts workers until there are `wanted` (or none can be started now). A worker that cannot be
/// started (no memory for its stack, a thread limit) leaves the team smaller; the next try comes
/// a second later.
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
        pthread_t thread;
        if (pthread_create(&thread, &attr, &worker_main, reinterpret_cast<void *>(std::uintptr_t(n))) != 0) {
            p.retry_after_ns.store(now_ns() + 1000000000, std::memory_order_relaxed);
            break;
        }
        p.workers.store(n + 1, std::memory_order_release);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    pthread_attr_destroy(&attr);
}

Slot *take_slot(Pool &p) {
    thread_local std::size_t preferred = 0;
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

/// Runs one published loop of at most kMaxChunks chunks.
void run_published(Pool &p, Slot &s, std::int64_t chunks, std::size_t threads, std::size_t parts, TeamTask task,
                   void *context) {
    parts = std::max<std::size_t>(1, std::min<std::size_t>({parts, kMaxParts, static_cast<std::size_t>(chunks)}));
    const std::uint64_t generation = ++s.generation;
    s.task = task;
    s.context = context;
    s.parts.store(parts, std::memory_order_relaxed);
    s.done.store(0, std::memory_order_relaxed);
    s.failed.store(false, std::memory_order_relaxed);
    s.failure = nullptr;
    for (std::size_t part = 0; part < parts; ++part) {
        const auto count = static_cast<std::uint64_t>(chunks), q = count / parts, r = count % parts;
        const std::uint64_t first = part * q + std::min<std::uint64_t>(part, r);
        s.next[part].first.store(first, std::memory_order_relaxed);
        s.next[part].word.store(pack(generation, first, first + q + (part < r ? 1 : 0)), std::memory_order_release);
    }
    // The caller is member 0.
    s.join.store(pack(generation, std::min<std::size_t>(threads, kFieldMask), 1), std::memory_order_seq_cst);
    // Wake the sleeping workers that have a place in this loop, all with one call.
    const std::size_t helpers = std::min(threads - 1, p.workers.load(std::memory_order_acquire));
    std::uint32_t asleep = 0;
    for (std::size_t w = 0; w < helpers; ++w)
        if (p.ids[w].sleeping.load(std::memory_order_seq_cst)) asleep |= std::uint32_t(1) << (w % 32);
    if (asleep != 0) {
        p.wake.fetch_add(1, std::memory_order_seq_cst);
        futex_wake(p.wake, asleep);
        // Workers woken from sleep run late and slowly for a few milliseconds.
        p.warm_after_ns.store(now_ns() + kWarmUpNs, std::memory_order_relaxed);
    }

    const std::int64_t started = now_ns();
    const std::int64_t ran = work_on(s, generation, 0, parts);
    // The parts that members have begun: wait for them while they go on, take chunks from their
    // ends once none has ended for twice the time a chunk took the caller (at least kStalledNs).
    std::int64_t progress_at = now_ns();
    // While woken workers warm up, the caller waits for none of them: it takes chunks from the
    // ends of their parts at once, and waits only for chunks that are running.
    const std::int64_t stalled = progress_at < p.warm_after_ns.load(std::memory_order_relaxed) ? 0
                                 : ran > 0 ? std::max(kStalledNs, 2 * (progress_at - started) / ran)
                                           : 5 * kStalledNs;
    std::int64_t seen = s.done.load(std::memory_order_acquire);
    for (int spins = 0; seen < chunks; ++spins) {
        if (spins < 2000) cpu_relax();
        else sched_yield();
        const std::int64_t done = s.done.load(std::memory_order_acquire);
        if (done != seen) {
            seen = done;
            progress_at = now_ns();
        } else if (now_ns() - progress_at > stalled) {
            work_on(s, generation, 0, parts, true);
            seen = s.done.load(std::memory_order_acquire);
            progress_at = now_ns();
        }
    }
    // No member joins the finished loop (one that joined late finds no chunk to claim).
    s.join.store(0, std::memory_order_release);
}

} // namespace

std::size_t team_member() { return member_index; }

bool inside_team() { return in_team; }

void run_team(std::int64_t chunks, std::size_t threads, std::size_t parts, TeamTask task, void *context) {
    if (chunks <= 0) return;
    if (threads <= 1 || chunks == 1 || in_team) {
        // On this thread alone, as the only member of its team (a loop inside a team's chunk
        // runs here too).
        const Membership membership(0, in_team);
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
    std::exception_ptr failure;
    for (std::int64_t first = 0; first < chunks && !failure; first += kMaxChunks) {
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
        run_published(p, *s, count, threads, parts, run, ctx);
        if (s->failed.load(std::memory_order_acquire)) failure = s->failure;
    }
    s->failure = nullptr;
    s->owned.store(false, std::memory_order_release);
    if (failure) std::rethrow_exception(failure);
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
    }
    p.retry_after_ns.store(0, std::memory_order_relaxed);
    for (Slot &s : p.slots) {
        s.join.store(0, std::memory_order_relaxed);
        s.owned.store(false, std::memory_order_relaxed);
        s.failure = nullptr;
    }
    in_team = false;
    member_index = 0;
}

[[maybe_unused]] const bool pool_fork_handlers = [] {
    pool();
    return pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child) == 0;
}();

} // namespace

} // namespace Arvane3
