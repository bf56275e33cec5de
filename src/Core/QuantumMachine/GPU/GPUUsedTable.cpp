#include "Core/QuantumMachine/GPU/GPUUsedTable.h"

#include "Core/Utilities/Interrupt.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace Arvane3 {

static_assert(sizeof(GpuUsedBlock) == 224, "GPU_USED is 224 bytes");
static_assert(offsetof(GpuUsedBlock, free_slots) == 0, "free_slots at 0");
static_assert(offsetof(GpuUsedBlock, table_filled) == 4, "table_filled at 4");
static_assert(offsetof(GpuUsedBlock, attached) == 8, "attached at 8");
static_assert(offsetof(GpuUsedBlock, lock) == 16, "lock at 16");
static_assert(offsetof(GpuUsedBlock, lock_holder) == 64 && sizeof(GpuUsedBlock::Holder) == 24,
              "the holder's record follows the mutex");
static_assert(offsetof(GpuUsedBlock, lock_state) == 88, "the set-up state ends the lock's 80 bytes");
static_assert(offsetof(GpuUsedBlock, slot) == 96, "slots at 96");
static_assert(sizeof(pthread_mutex_t) <= 48, "the mutex fits its reserved bytes");
static_assert(sizeof(GpuUsedDevices) == 8 + 16 * GpuUsedBlock::slot_count, "the companion has no padding");
static_assert(GpuUsedBlock::slot_count <= 32, "one bit of entries_used per slot");
static_assert(std::atomic<std::uint8_t>::is_always_lock_free && std::atomic<std::int64_t>::is_always_lock_free &&
                  std::atomic<std::uint32_t>::is_always_lock_free && std::atomic<std::uint64_t>::is_always_lock_free,
              "atomics shared between processes must be lock-free");

namespace {

using clock_type = std::chrono::steady_clock;

// The set-up states of the lock; `lock_damaged` marks a mutex found unusable, so that no
// process uses it again until it is rebuilt.
constexpr std::uint32_t lock_new = 0, lock_setting_up = 1, lock_ready = 2, lock_damaged = 3;

[[noreturn]] void fail(const std::string &what) { throw std::runtime_error("shared memory error:" + what); }

[[noreturn]] void fail_call(const char *call, const std::string &name, int code) {
    fail(std::string(call) + "(" + name + "): " + std::generic_category().message(code));
}

constexpr mode_t block_mode = S_IRUSR | S_IWUSR;

/// Opens the existing block `name` for reading and writing. A block of this user that is open to
/// nobody else but lacks its owner's write permission (created under a umask that took it away)
/// gets its mode again first. -1 with errno set when it cannot be opened.
int open_existing_block(const std::string &name) {
    int fd = shm_open(name.c_str(), O_RDWR, 0);
    if (fd >= 0 || errno != EACCES) return fd;
    const int readable = shm_open(name.c_str(), O_RDONLY, 0);
    if (readable < 0) {
        errno = EACCES;
        return -1;
    }
    struct stat st {};
    const bool mend = fstat(readable, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 077) == 0 &&
                      fchmod(readable, block_mode) == 0;
    close(readable);
    if (!mend) {
        errno = EACCES;
        return -1;
    }
    return shm_open(name.c_str(), O_RDWR, 0);
}

/// Opens (or creates) the named block of this user, `bytes` long or empty, and returns it open;
/// `created` tells whether this call made it. The block is not reserved yet (reserve_block).
int open_block(const std::string &name, std::size_t bytes, bool &created) {
    created = false;
    int fd = -1;
    // The creator sets the mode itself: shm_open's mode is reduced by the umask, and a block
    // without its owner's read and write permission would lock every later process out.
    for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
        fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, block_mode);
        if (fd >= 0) {
            created = true;
            if (fchmod(fd, block_mode) != 0) {
                const int code = errno;
                close(fd);
                shm_unlink(name.c_str());
                fail_call("fchmod", name, code);
            }
            break;
        }
        if (errno != EEXIST) break;
        // Another process made it first (or removes it at this instant: then it is made again).
        fd = open_existing_block(name);
        if (fd < 0 && errno != ENOENT) break;
    }
    if (fd < 0) fail_call("shm_open", name, errno);
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        const int code = errno;
        close(fd);
        fail_call("fstat", name, code);
    }
    // Only this user's private block is trusted: one another user put under this name, or one
    // that others could write, is refused.
    if (st.st_uid != geteuid() || (st.st_mode & 077) != 0 || (st.st_size != 0 && st.st_size != off_t(bytes))) {
        close(fd);
        char text[96];
        std::snprintf(text, sizeof text, " is not a private block of this user (owner %lu, mode %04o, %lld bytes)",
                      static_cast<unsigned long>(st.st_uid), unsigned(st.st_mode & 07777),
                      static_cast<long long>(st.st_size));
        fail(name + text);
    }
    return fd;
}

/// Gives the block its `bytes` in memory now (growing an empty one, zero-filled), so that no
/// later store into it can fail: a block only grown gets its pages on first touch, and on a full
/// file system that touch ends the process with SIGBUS. Pages it has already stay as they are.
/// 0, or the system's error.
int reserve_block(int fd, std::size_t bytes) {
    int code = 0;
    do {
        code = posix_fallocate(fd, 0, off_t(bytes));
    } while (code == EINTR);
    return code;
}

/// Unmaps a block's two mappings and closes its descriptor, those it has, and forgets them.
void release_block(GpuUsedBlock *&view, GpuUsedDevices *&devices, int &fd) noexcept {
    if (view != nullptr) munmap(view, sizeof(GpuUsedBlock));
    if (devices != nullptr) munmap(devices, sizeof(GpuUsedDevices));
    if (fd >= 0) close(fd);
    view = nullptr;
    devices = nullptr;
    fd = -1;
}

void *map_block(int fd, const std::string &name, std::size_t bytes) {
    void *view = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) fail_call("mmap", name, errno);
    return view;
}

// Marks are locks on byte ranges of the open block, owned by the open block (not by a thread
// or a process), which the system drops when the last descriptor of it closes, however the
// process ends. The attachment's mark covers the `attached` field, a taken slot's its slot.
constexpr off_t attachment_start = off_t(offsetof(GpuUsedBlock, attached));
constexpr off_t attachment_length = off_t(sizeof(std::int64_t));

off_t slot_start(int slot) { return off_t(offsetof(GpuUsedBlock, slot) + sizeof(std::int32_t) * std::size_t(slot)); }
constexpr off_t slot_length = off_t(sizeof(std::int32_t));
// A process that uses the mutex (sets it up, takes it or holds it) marks its bytes shared; a
// rebuild marks them exclusive.
constexpr off_t use_start = off_t(offsetof(GpuUsedBlock, lock));
constexpr off_t use_length = off_t(sizeof(GpuUsedBlock::lock));
// An attached process marks (shared) the device entries it uses: one byte each, past the end of
// the block, where nothing else is marked.
off_t entry_use_start(int entry) { return off_t(4096 + entry); }
constexpr off_t entry_use_length = 1;
std::uint32_t entry_bit(int entry) { return std::uint32_t(1) << entry; }

bool set_mark(int fd, off_t start, off_t length, short type, bool wait) {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = start;
    range.l_len = length;
    for (;;) {
        if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &range) == 0) return true;
        if (errno != EINTR) return false;
    }
}

/// True when another open block holds a mark on the range.
bool marked_by_other(int fd, off_t start, off_t length) {
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = start;
    range.l_len = length;
    if (fcntl(fd, F_OFD_GETLK, &range) != 0) return true;  // unknown: keep the slot taken
    return range.l_type != F_UNLCK;
}

// The holder's record ----------------------------------------------------------------------

/// A thread as the system names it: its id, its start (clock ticks since boot) and the
/// namespace of its id; zeros where it cannot be told.
struct ThreadName {
    pid_t tid = 0;
    std::uint64_t start_time = 0;
    std::uint64_t pid_namespace = 0;
};

enum class ThreadLook { gone, alive, unknown };

/// Whether thread `tid` of this process's id namespace exists, and when it started. A thread
/// that has ended and only waits for its parent to collect it counts as gone.
ThreadLook look_at_thread(pid_t tid, std::uint64_t &start_time) {
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", static_cast<long>(tid));
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT || errno == ESRCH ? ThreadLook::gone : ThreadLook::unknown;
    char text[1024];
    const ssize_t n = read(fd, text, sizeof text - 1);
    const int code = errno;
    close(fd);
    if (n <= 0) return n < 0 && code == ESRCH ? ThreadLook::gone : ThreadLook::unknown;
    text[n] = '\0';
    // "pid (name) state ppid ...": the name may hold anything, so fields count from its last ')'.
    const char *p = std::strrchr(text, ')');
    if (p == nullptr || p[1] != ' ') return ThreadLook::unknown;
    p += 2;
    if (*p == 'Z' || *p == 'X' || *p == 'x') return ThreadLook::gone;
    for (int field = 3; field < 22; ++field) {  // the start time is field 22
        p = std::strchr(p, ' ');
        if (p == nullptr) return ThreadLook::unknown;
        ++p;
    }
    char *end = nullptr;
    start_time = std::strtoull(p, &end, 10);
    return end != p ? ThreadLook::alive : ThreadLook::unknown;
}

/// True when /proc shows this process's own pid namespace: /proc/self names it by the number
/// getpid() gives, and by that number alone (a /proc of an enclosing namespace names it by that
/// namespace's number, and lists one number per level). A process in a pid namespace of its own
/// that still sees another namespace's /proc would otherwise read other processes as its threads.
bool proc_is_own() {
    char link[32];
    const ssize_t n = readlink("/proc/self", link, sizeof link - 1);
    if (n <= 0) return false;
    link[n] = '\0';
    char *end = nullptr;
    const long self = std::strtol(link, &end, 10);
    if (end == link || *end != '\0' || self != long(getpid())) return false;
    const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[8192];
    std::size_t size = 0;
    for (ssize_t got; size < sizeof text - 1 && (got = read(fd, text + size, sizeof text - 1 - size)) != 0;) {
        if (got < 0) {
            if (errno == EINTR) continue;
            break;
        }
        size += std::size_t(got);
    }
    close(fd);
    text[size] = '\0';
    const char *line = std::strstr(text, "\nNSpid:");
    if (line == nullptr) return true;  // a system without the line has no nested namespaces to tell
    int numbers = 0;
    for (const char *p = line + 7; *p != '\0' && *p != '\n'; ++p)
        if (std::isdigit(static_cast<unsigned char>(*p)) && (p[-1] == ' ' || p[-1] == '\t' || p[-1] == ':')) ++numbers;
    return numbers == 1;
}

/// The calling thread, read once per thread (the name of a thread never changes).
const ThreadName &this_thread_name() {
    thread_local ThreadName name;
    const pid_t tid = pid_t(syscall(SYS_gettid));
    if (name.tid != tid) {
        name = ThreadName{};
        name.tid = tid;
        std::uint64_t start = 0;
        struct stat ns {};
        // Without its own entry in its own namespace's /proc the system's view of threads is not
        // this process's: the record then names no namespace, and nobody judges it.
        if (proc_is_own() && look_at_thread(tid, start) == ThreadLook::alive && stat("/proc/self/ns/pid", &ns) == 0) {
            name.start_time = start;
            name.pid_namespace = std::uint64_t(ns.st_ino);
        }
    }
    return name;
}

/// Only the holder of the mutex (or a process rebuilding it alone) writes the record. The
/// sequence is set, not stepped: odd, and different from before, while the record changes, then
/// even; so a change that a writer left half done (killed between the steps) is followed by
/// whole records again. The namespace goes first: a record left half written names the
/// namespace of the thread that wrote it, as far as it can.
void write_holder(GpuUsedBlock::Holder &h, const ThreadName &who) {
    const std::uint32_t changing = (h.sequence.load() + 1) | 1;
    h.sequence.store(changing);
    h.pid_namespace.store(who.pid_namespace);
    h.tid.store(who.tid);
    h.start_time.store(who.start_time);
    h.sequence.store(changing + 1);
}

/// A whole record, or false when it changed while it was read (or was left half written);
/// `sequence` is the record's sequence as first read.
bool read_holder(const GpuUsedBlock::Holder &h, ThreadName &who, std::uint32_t &sequence) {
    const std::uint32_t before = h.sequence.load();
    sequence = before;
    if (before % 2 != 0) return false;
    who.tid = h.tid.load();
    who.start_time = h.start_time.load();
    who.pid_namespace = h.pid_namespace.load();
    return h.sequence.load() == before;
}

/// What a waiter makes of the holder of a busy mutex.
enum class HolderLook {
    keep,   // there, or cannot be told: wait on
    gone,   // ended where the system could not mark it: recover now
    stale,  // named by a record that may be a new holder's not yet written (a live thread with the
            // recorded id and another start time), or left half written by a thread that is gone:
            // recover only once it has stayed so for a while
};

/// The holder as a waiter sees it: the mutex word's thread id (`word`, as read) checked against
/// the holder's record (`sequence`: the record's sequence as read) and against /proc. The system
/// marks a robust mutex only when the block is still mapped in its holder as it ends; a holder
/// that ended otherwise is found here. Only a holder recorded in this process's pid namespace is
/// judged, and only where /proc shows that namespace.
HolderLook look_at_holder(const GpuUsedBlock *b, int &word, std::uint32_t &sequence) {
#if defined(__GLIBC__)
    // The robust mutex's word: the holder's thread id, and the flags the system sets.
    const int *w = reinterpret_cast<const int *>(&b->lock.mutex.__data.__lock);
    word = __atomic_load_n(w, __ATOMIC_ACQUIRE);
    const pid_t tid = pid_t(unsigned(word) & FUTEX_TID_MASK);
    if (tid == 0 || (unsigned(word) & FUTEX_OWNER_DIED) != 0) return HolderLook::keep;
    const std::uint64_t own_namespace = this_thread_name().pid_namespace;
    if (own_namespace == 0) return HolderLook::keep;
    ThreadName recorded;
    std::uint64_t start = 0;
    if (read_holder(b->lock_holder, recorded, sequence)) {
        if (recorded.tid != tid || recorded.pid_namespace != own_namespace) return HolderLook::keep;
        const ThreadLook look = look_at_thread(tid, start);
        if (look == ThreadLook::gone) return HolderLook::gone;
        if (look == ThreadLook::alive && start != recorded.start_time) return HolderLook::stale;
        return HolderLook::keep;
    }
    // Half written: by a holder that is writing it now, or by one killed while it wrote (then
    // the system marked the mutex, and the next holder writes it whole), or by one that ended
    // unmarked. The thread in the mutex word alone tells the last: judged when the namespace the
    // writer put first is this one, and the thread is gone.
    if (sequence % 2 == 0 || b->lock_holder.pid_namespace.load() != own_namespace) return HolderLook::keep;
    return look_at_thread(tid, start) == ThreadLook::gone ? HolderLook::stale : HolderLook::keep;
#else
    (void)b;
    (void)word;
    (void)sequence;
    return HolderLook::keep;
#endif
}

/// Marks the mutex, whose word was read as `word`, as the system marks that of a holder that
/// died, so that the next try-lock recovers it. False when the word changed since.
bool mark_holder_dead(GpuUsedBlock *b, int word) {
#if defined(__GLIBC__)
    int *w = reinterpret_cast<int *>(&b->lock.mutex.__data.__lock);
    int expected = word;
    const int dead = int((unsigned(word) & FUTEX_WAITERS) | FUTEX_OWNER_DIED);
    return __atomic_compare_exchange_n(w, &expected, dead, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
#else
    (void)b;
    (void)word;
    return false;
#endif
}

void init_mutex(GpuUsedBlock *b) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    const int rc = pthread_mutex_init(&b->lock.mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) fail("pthread_mutex_init: " + std::generic_category().message(rc));
}

} // namespace

GpuUsedTable &GpuUsedTable::instance() {
    // Never destroyed: states destroyed during static destruction still reach it; the exit
    // handler below gives back what is left. The fork handlers are in place before any thread
    // can take the guards.
    static GpuUsedTable *const table = [] {
        auto *made = new GpuUsedTable;
        pthread_atfork(before_fork, after_fork_in_parent, close_inherited_block);
        return made;
    }();
    return *table;
}

namespace {
// Made (not attached) while the library is loaded (Core/Utilities/ForkSafe.h): a fork while
// another thread made it on first use would leave it half made for good in the child.
[[maybe_unused]] const bool table_made = (GpuUsedTable::instance(), true);
} // namespace

void GpuUsedTable::before_fork() {
    // The child gets only the forking thread: a guard held by another thread at the fork would
    // stay held in the child for good, and the attachment's fields half changed. The fork waits
    // for both guards instead; neither is held across a wait.
    GpuUsedTable &table = instance();
    table.guard.lock();
    table.rebuild_guard.lock();
}

void GpuUsedTable::after_fork_in_parent() {
    GpuUsedTable &table = instance();
    table.rebuild_guard.unlock();
    table.guard.unlock();
}

void GpuUsedTable::close_inherited_block() {
    // Only this thread exists in the child, holding both guards since before the fork. The
    // descriptors are the parent's open blocks: closing these copies leaves the parent's marks in
    // place, and keeping them would keep them alive after the parent ends. That includes an
    // attachment another thread of the parent is making now.
    // Its mappings hold the open block too: they go as well (the pointers are forgotten on the
    // next attach; an inherited state never uses them).
    GpuUsedTable &table = instance();
    release_block(table.view, table.devices, table.fd);
    table.drop_pending();
    table.attaching = false;
    // The threads that were taking, holding or using the mutex are the parent's.
    table.lock_users.store(0);
    table.mutex_users = 0;
    table.rebuild_guard.unlock();
    table.guard.unlock();
}

std::string GpuUsedTable::user_block_name(const std::string &prefix) {
    return prefix + "." + std::to_string(static_cast<unsigned long>(geteuid()));
}

std::string GpuUsedTable::name() const { return user_block_name(name_prefix); }

void GpuUsedTable::release_at_exit() {
    GpuUsedTable &table = instance();
    std::vector<int> left;
    bool owing = false;
    {
        std::lock_guard<std::mutex> hold(table.guard);
        // An attachment inherited through fork() is the parent's: nothing of it is given back.
        if (table.users == 0 || table.attacher != getpid()) return;
        for (const Held &h : table.process_held)
            if (h.taker == table.attacher) left.push_back(h.slot);
        owing = !table.owed.empty();
    }
    // A thread of this process that is taking or holding the mutex may stay inside it until the
    // process ends (a slow device query): it is not waited for. The slots then keep their marks,
    // which end with the process, and other processes take them back.
    if (table.lock_users.load() == 0 && (!left.empty() || owing)) table.give_back(left);
    std::lock_guard<std::mutex> hold(table.guard);
    if (table.users == 0) return;
    table.users = 0;
    table.view->attached.fetch_sub(1);
    // The block stays mapped and open until the process ends. A thread that ends holding the
    // mutex is marked dead by the system only through a mapping that still exists then; and the
    // open block keeps the marks of slots that such a thread may still take.
}

void GpuUsedTable::forget_inherited() {
    release_block(view, devices, fd);
    users = 0;
    attacher = 0;
    process_held.clear();
    owed.clear();
    entries_used = 0;
}

void GpuUsedTable::pause_between_looks() {
    check_interrupt();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::chrono::milliseconds GpuUsedTable::stale_grace() const {
    // Half the wait, at most 10 s: a waiter still acts on a record that stays stale well before
    // its own limit, while a new holder held up between its try-lock and its record (preempted,
    // or stopped for a moment) has long written it by then.
    return std::min(wait_limit / 2, std::chrono::milliseconds(10000));
}

bool GpuUsedTable::enter_use(int on_fd) {
    std::lock_guard<std::mutex> once(rebuild_guard);
    if (mutex_users == 0 && !set_mark(on_fd, use_start, use_length, F_RDLCK, false)) {
        if (errno == EAGAIN || errno == EACCES) return false;  // being rebuilt
        fail_call("fcntl", name(), errno);
    }
    ++mutex_users;
    return true;
}

void GpuUsedTable::leave_use(int on_fd) noexcept {
    std::lock_guard<std::mutex> once(rebuild_guard);
    if (mutex_users > 0 && --mutex_users == 0) set_mark(on_fd, use_start, use_length, F_UNLCK, false);
}

bool GpuUsedTable::rebuild_unused(int on_fd, GpuUsedBlock *b, bool counted) {
    // No thread of this process uses the mutex, and the mutex's bytes turn exclusive only when no
    // other process uses it: nobody is inside it, sets it up or tries it then, and nobody starts
    // to until they are released. Processes that merely wait for the rebuild use nothing.
    if (mutex_users != 0 || !set_mark(on_fd, use_start, use_length, F_WRLCK, false)) return false;
    // Another process may have rebuilt it since this one looked.
    if (b->lock_state.load() != lock_ready) {
        try {
            std::memset(&b->lock, 0, sizeof(b->lock));
            write_holder(b->lock_holder, ThreadName{});
            init_mutex(b);
        } catch (...) {
            b->lock_state.store(lock_new);
            set_mark(on_fd, use_start, use_length, F_UNLCK, false);
            throw;
        }
        // With no other process attached the count of attachments starts again; the table is
        // checked again under the new mutex (normalise_table), and the slots of holders that are
        // gone come back through their marks.
        if (set_mark(on_fd, attachment_start, attachment_length, F_WRLCK, false)) {
            b->attached.store(counted ? 1 : 0);
            set_mark(on_fd, attachment_start, attachment_length, F_RDLCK, true);
        }
        b->lock_state.store(lock_ready);
    }
    set_mark(on_fd, use_start, use_length, F_UNLCK, false);
    return true;
}

void GpuUsedTable::drop_pending() noexcept {
    release_block(pending_view, pending_devices, pending_fd);
}

void GpuUsedTable::open_pending(const std::string &block_name, clock_type::time_point deadline) {
    const std::string devices_name = block_name + ".devices";
    for (;;) {
        bool made = false, made_devices = false, devices_unreserved = false;
        {
            // Under the guard from open to record: a fork meanwhile would leave the open block in
            // the child, out of reach of its handler.
            std::lock_guard<std::mutex> hold(guard);
            pending_fd = open_block(block_name, sizeof(GpuUsedBlock), made);
            const int code = reserve_block(pending_fd, sizeof(GpuUsedBlock));
            if (code != 0) {
                // Nothing was stored into a block that has no pages: with nobody else attached,
                // removing it loses nothing. Whoever opened it meanwhile opens the name again.
                if (set_mark(pending_fd, attachment_start, attachment_length, F_WRLCK, false))
                    shm_unlink(block_name.c_str());
                drop_pending();
                fail_call("posix_fallocate", block_name, code);
            }
        }
        // The attachment's mark, held while the block is open here. A process that removes the
        // block, or finds itself alone to count the attachments again, holds it exclusively for
        // a moment.
        while (!set_mark(pending_fd, attachment_start, attachment_length, F_RDLCK, false)) {
            if (errno != EAGAIN && errno != EACCES) fail_call("fcntl", block_name, errno);
            if (clock_type::now() > deadline) fail(block_name + " is kept exclusive by another process.");
            pause_between_looks();
        }
        struct stat st {};
        if (fstat(pending_fd, &st) != 0) fail_call("fstat", block_name, errno);
        if (st.st_nlink == 0) {
            // Removed by a process that could not reserve it, before this one marked it.
            std::lock_guard<std::mutex> hold(guard);
            drop_pending();
            continue;
        }
        std::lock_guard<std::mutex> hold(guard);
        int devices_fd = -1;
        try {
            pending_view = static_cast<GpuUsedBlock *>(map_block(pending_fd, block_name, sizeof(GpuUsedBlock)));
            devices_fd = open_block(devices_name, sizeof(GpuUsedDevices), made_devices);
            const int code = reserve_block(devices_fd, sizeof(GpuUsedDevices));
            if (code != 0) {
                devices_unreserved = true;
                fail_call("posix_fallocate", devices_name, code);
            }
            pending_devices =
                static_cast<GpuUsedDevices *>(map_block(devices_fd, devices_name, sizeof(GpuUsedDevices)));
            close(devices_fd);
            return;
        } catch (...) {
            // What this attachment made, and a block without pages, go again when no other
            // process is attached (the companion is opened only by attached processes).
            if ((made || made_devices || devices_unreserved) &&
                set_mark(pending_fd, attachment_start, attachment_length, F_WRLCK, false)) {
                if (made_devices || devices_unreserved) shm_unlink(devices_name.c_str());
                if (made) shm_unlink(block_name.c_str());
            }
            if (devices_fd >= 0) close(devices_fd);
            drop_pending();
            throw;
        }
    }
}

void GpuUsedTable::set_up_lock(int on_fd, GpuUsedBlock *b, clock_type::time_point deadline) {
    // The mutex is set up once, by the first process that claims the set-up, using it meanwhile;
    // one left half set up by a process that died in it (or a state that is none of the known
    // ones) is set up again by one process once nobody uses it.
    for (;;) {
        std::uint32_t state = b->lock_state.load();
        if (state == lock_ready) return;
        if (state == lock_new) {
            if (enter_use(on_fd)) {
                const bool mine = b->lock_state.compare_exchange_strong(state, lock_setting_up);
                if (mine) {
                    try {
                        init_mutex(b);
                    } catch (...) {
                        b->lock_state.store(lock_new);
                        leave_use(on_fd);
                        throw;
                    }
                    b->lock_state.store(lock_ready);
                }
                leave_use(on_fd);
                if (mine) return;
                continue;
            }
        } else {
            std::lock_guard<std::mutex> once(rebuild_guard);
            if (rebuild_unused(on_fd, b, false)) continue;
        }
        if (clock_type::now() > deadline)
            fail("the lock of " + name() + " is left half set up while other processes are attached.");
        pause_between_looks();
    }
}

void GpuUsedTable::attach() {
    const auto deadline = clock_type::now() + wait_limit;
    // One thread of this process makes the attachment; the others wait for it without the
    // guard, and then count themselves in (or make it, if it failed).
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(guard);
            if (users > 0 && attacher != getpid()) forget_inherited();
            if (users > 0) {
                ++users;
                return;
            }
            if (!attaching) {
                attaching = true;
                break;
            }
        }
        if (clock_type::now() > deadline)
            fail("the lock of " + name() + " is left half set up while other processes are attached.");
        pause_between_looks();
    }
    const std::string block_name = name();
    try {
        open_pending(block_name, deadline);
        // Only this thread changes the pending fields in this process (a fork clears them in the
        // child only).
        set_up_lock(pending_fd, pending_view, deadline);
    } catch (...) {
        std::lock_guard<std::mutex> hold(guard);
        drop_pending();
        attaching = false;
        throw;
    }
    std::lock_guard<std::mutex> hold(guard);
    fd = pending_fd;
    view = pending_view;
    devices = pending_devices;
    pending_fd = -1;
    pending_view = nullptr;
    pending_devices = nullptr;
    attaching = false;
    view->attached.fetch_add(1);
    attacher = getpid();
    users = 1;
    entries_used = 0;
    static const bool exit_handler = std::atexit(release_at_exit) == 0;
    (void)exit_handler;
}

void GpuUsedTable::detach() {
    std::lock_guard<std::mutex> hold(guard);
    if (users == 0 || attacher != getpid()) return;
    if (--users > 0) return;
    view->attached.fetch_sub(1);
    release_block(view, devices, fd);
    attacher = 0;
    entries_used = 0;
}

bool GpuUsedTable::is_attached() const {
    std::lock_guard<std::mutex> hold(guard);
    return users > 0 && attacher == getpid();
}

void GpuUsedTable::set_name_prefix(const std::string &prefix) {
    std::lock_guard<std::mutex> hold(guard);
    if ((users > 0 && attacher == getpid()) || attaching)
        throw std::logic_error("GPU_USED is attached; its name cannot change.");
    if (prefix.size() < 2 || prefix[0] != '/' || prefix.find('/', 1) != std::string::npos)
        throw std::invalid_argument("shared memory names are '/' followed by a name without '/'.");
    name_prefix = prefix;
}

GpuUsedTable::Lock::Lock(GpuUsedTable &t) : table(&t), held(t.block()), held_fd(t.fd), taker(getpid()) {
    if (held == nullptr) throw std::logic_error("GPU_USED is not attached.");
    t.lock_users.fetch_add(1);
    try {
        acquire(t);
    } catch (...) {
        if (in_use) t.leave_use(held_fd);
        t.lock_users.fetch_sub(1);
        throw;
    }
    write_holder(held->lock_holder, this_thread_name());
}

GpuUsedTable::Lock::~Lock() {
    // A copy inherited through fork() is the parent's thread's lock: the child leaves it alone.
    if (taker != getpid()) return;
    write_holder(held->lock_holder, ThreadName{});
    pthread_mutex_unlock(&held->lock.mutex);
    table->leave_use(held_fd);
    table->lock_users.fetch_sub(1);
}

int GpuUsedTable::Lock::try_take() {
    const int rc = pthread_mutex_trylock(&held->lock.mutex);
    if (rc != EOWNERDEAD) return rc;
    // The holder died inside the lock, perhaps between marking a slot and counting it: count the
    // free slots again from the table, and mark the mutex usable again.
    if (held->table_filled.load() != 0) {
        std::int32_t free_count = 0;
        for (int i = 0; i < GpuUsedBlock::slot_count; ++i) free_count += held->slot[i] == i ? 1 : 0;
        held->free_slots = free_count;
    }
    pthread_mutex_consistent(&held->lock.mutex);
    owner_died = true;
    return 0;
}

void GpuUsedTable::Lock::acquire(GpuUsedTable &t) {
    const auto deadline = clock_type::now() + t.get_wait_limit();
    const auto grace = t.stale_grace();
    // A holder seen stale: the mutex word and the record's sequence as seen, and since when.
    struct {
        bool seen = false;
        int word = 0;
        std::uint32_t sequence = 0;
        clock_type::time_point since;
    } stale;
    int damage = 0;  // the error of the try-lock that found the mutex damaged, when this thread saw it
    for (unsigned look = 1;; ++look) {
        if (held->lock_state.load() == lock_ready) {
            if (!in_use) in_use = t.enter_use(held_fd);
            if (in_use) {
                const int rc = try_take();
                if (rc == 0) return;
                if (rc == EBUSY) {
                    const auto now = clock_type::now();
                    const bool last = now > deadline;
                    // Now and then, and once more before giving up: is the holder still there? One
                    // that ended where the system could not mark it is marked here, and the next
                    // try recovers the mutex; one that may be a new holder not yet recorded only
                    // once it has stayed so for the grace period.
                    if (look % 16 == 0 || last) {
                        int word = 0;
                        std::uint32_t sequence = 0;
                        const HolderLook verdict = look_at_holder(held, word, sequence);
                        const bool same = stale.seen && stale.word == word && stale.sequence == sequence;
                        if (verdict == HolderLook::stale && !same) stale = {true, word, sequence, now};
                        if (verdict != HolderLook::stale) stale.seen = false;
                        const bool act = verdict == HolderLook::gone ||
                                         (verdict == HolderLook::stale && now - stale.since >= grace);
                        if (act && mark_holder_dead(held, word)) continue;
                    }
                    if (last) throw std::runtime_error("can't take the GPU_USED lock: another process keeps holding it.");
                    pause_between_looks();
                    continue;
                }
                // Damaged. Marked so while this thread still uses the mutex, so that no rebuild
                // can come between its look and the mark; no process uses it until it is rebuilt.
                held->lock_state.store(lock_damaged);
                damage = rc;
            }
        }
        // Damaged, or being rebuilt: a thread that waits for the rebuild does not use the mutex,
        // and the first one that finds nobody using it rebuilds it.
        if (in_use) {
            t.leave_use(held_fd);
            in_use = false;
        }
        {
            std::lock_guard<std::mutex> once(t.rebuild_guard);
            if (t.rebuild_unused(held_fd, held, true)) continue;
        }
        if (clock_type::now() > deadline)
            fail("the lock of " + t.name() + " is damaged" +
                 (damage != 0 ? " (" + std::generic_category().message(damage) + ")" : std::string()) +
                 " while other processes are attached.");
        pause_between_looks();
    }
}

bool GpuUsedTable::held_here(int slot) const {
    const pid_t self = getpid();
    return std::any_of(process_held.begin(), process_held.end(),
                       [&](const Held &h) { return h.slot == slot && h.taker == self; });
}

void GpuUsedTable::normalise_table() {
    // A table nobody has filled lists no device, whatever an older companion block says.
    if (view->table_filled.load() == 0 || devices->count > std::uint32_t(GpuUsedBlock::slot_count)) devices->count = 0;
    const int listed = int(devices->count);
    std::int32_t free_count = 0;
    for (int i = 0; i < GpuUsedBlock::slot_count; ++i) {
        // A slot that stands for no device is absent; a value that is neither state counts as
        // taken (and comes back through its holder's mark).
        if (i >= listed || (view->slot[i] != i && view->slot[i] != -1))
            view->slot[i] = -1;
        if (view->slot[i] == i) ++free_count;
    }
    view->free_slots = free_count;
}

bool GpuUsedTable::retirable(int s) const {
    // Not used by this process, held by no holder that is still there, and marked used by no
    // other attached process.
    if ((entries_used & entry_bit(s)) != 0 || held_here(s)) return false;
    if (view->slot[s] == -1 && marked_by_other(fd, slot_start(s), slot_length)) return false;
    return !marked_by_other(fd, entry_use_start(s), entry_use_length);
}

int GpuUsedTable::enter_device(const DeviceIdentity &identity) {
    int entry = -1;
    if (devices->count < std::uint32_t(GpuUsedBlock::slot_count)) {
        entry = int(devices->count++);
    } else {
        // Every entry is listed: one that nobody uses now is retired and stands for this device
        // from now on. Its device (perhaps one that no longer exists) gets an entry again when a
        // process sees it again.
        for (int s = 0; s < int(devices->count) && entry < 0; ++s) {
            if (!retirable(s)) continue;
            if (view->slot[s] == s) view->free_slots -= 1;
            view->slot[s] = -1;
            entry = s;
        }
        if (entry < 0) return -1;
    }
    // A device no process has listed yet: a new slot, free.
    devices->identity[entry] = identity;
    view->slot[entry] = entry;
    view->free_slots += 1;
    return entry;
}

std::vector<int> GpuUsedTable::slots_for(const std::vector<DeviceIdentity> &identities) {
    normalise_table();
    std::vector<int> slots(identities.size(), -1);
    // The devices already listed first, marked used, so that entering the others retires none
    // of them.
    for (int pass = 0; pass < 2; ++pass) {
        for (std::size_t d = 0; d < identities.size(); ++d) {
            if (slots[d] >= 0) continue;
            if (pass == 0) {
                for (int s = 0; s < int(devices->count); ++s) {
                    if (devices->identity[s] == identities[d]) {
                        slots[d] = s;
                        break;
                    }
                }
            } else {
                slots[d] = enter_device(identities[d]);
            }
            const int s = slots[d];
            if (s >= 0 && (entries_used & entry_bit(s)) == 0 &&
                set_mark(fd, entry_use_start(s), entry_use_length, F_RDLCK, false))
                entries_used |= entry_bit(s);
        }
    }
    view->table_filled.store(1);
    return slots;
}

std::unique_ptr<GpuUsedTable::Lock> GpuUsedTable::lock_with_free_slot(const std::vector<DeviceIdentity> &identities,
                                                                      std::vector<int> &slot_of) {
    const auto deadline = clock_type::now() + wait_limit;
    for (;;) {
        {
            auto lock = std::make_unique<Lock>(*this);
            std::lock_guard<std::mutex> hold(guard);
            slot_of = slots_for(identities);
            settle_owed();
            if (free_devices(slot_of).empty()) reclaim_locked();
            if (!free_devices(slot_of).empty()) return lock;
            bool listed = false, all_here = true;
            for (int s : slot_of) {
                if (s < 0) continue;
                listed = true;
                all_here = all_here && held_here(s);
            }
            if (!listed) throw std::runtime_error("can't find a free gpu: the device table has no room for this process's devices.");
            // Waiting cannot help when this process itself holds every device.
            if (all_here)
                throw std::runtime_error("can't find a free gpu: every device is held by this process's other GPU states.");
        }
        if (clock_type::now() > deadline)
            throw std::runtime_error("can't find a free gpu: every device is held by another process.");
        check_interrupt();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::vector<int> GpuUsedTable::free_devices(const std::vector<int> &slot_of) const {
    std::vector<int> ids;
    for (int d = 0; d < int(slot_of.size()); ++d) {
        const int s = slot_of[std::size_t(d)];
        if (s >= 0 && view->slot[s] == s) ids.push_back(d);
    }
    return ids;
}

int GpuUsedTable::reclaim_abandoned() {
    std::lock_guard<std::mutex> hold(guard);
    return reclaim_locked();
}

int GpuUsedTable::reclaim_locked() {
    int given = 0;
    for (int s = 0; s < int(devices->count) && s < GpuUsedBlock::slot_count; ++s) {
        if (view->slot[s] != -1) continue;
        // This process's own marks are not seen as another's: skip the slots it holds.
        if (held_here(s)) continue;
        if (marked_by_other(fd, slot_start(s), slot_length)) continue;
        view->slot[s] = s;
        view->free_slots += 1;
        ++given;
    }
    return given;
}

void GpuUsedTable::take(int slot) {
    if (slot < 0 || slot >= GpuUsedBlock::slot_count || view->slot[slot] != slot) return;
    std::lock_guard<std::mutex> hold(guard);
    // The mark first: a slot taken without its holder's mark looks abandoned, and would be given
    // to another process while this one uses the device.
    if (!set_mark(fd, slot_start(slot), slot_length, F_WRLCK, false)) {
        const int code = errno;
        fail_call("fcntl", name(), code);
    }
    view->slot[slot] = -1;
    view->free_slots -= 1;
    process_held.push_back(Held{slot, getpid()});
}

void GpuUsedTable::settle_owed() {
    for (int s : owed) {
        // Only a slot still taken and unmarked: one that another process took back and took again
        // since is its; one taken back and left free is free already.
        if (s < 0 || s >= int(devices->count) || s >= GpuUsedBlock::slot_count || view->slot[s] != -1) continue;
        if (held_here(s) || marked_by_other(fd, slot_start(s), slot_length)) continue;
        view->slot[s] = s;
        view->free_slots += 1;
    }
    owed.clear();
}

void GpuUsedTable::give_back(const std::vector<int> &slots) noexcept {
    const pid_t self = getpid();
    {
        std::lock_guard<std::mutex> hold(guard);
        // Slots recorded by a parent before fork() are the parent's to give back.
        if (view == nullptr || attacher != self) return;
        // Nothing to give back (given back already, at exit perhaps): the lock is not needed.
        const bool any = std::any_of(slots.begin(), slots.end(), [&](int s) { return held_here(s); });
        if (!any && owed.empty()) return;
    }
    try {
        // Giving back is not abandoned on an interrupt: the slots would stay taken by this live
        // process. It waits for the lock like any other taker, up to the wait limit.
        const ScopedInterruptCheck uninterrupted(nullptr, nullptr);
        Lock lock(*this);
        std::lock_guard<std::mutex> hold(guard);
        for (int s : slots) {
            // Only a slot this process took and holds: one given back already may be another's now.
            auto it = std::find_if(process_held.begin(), process_held.end(),
                                   [&](const Held &h) { return h.slot == s && h.taker == self; });
            if (it == process_held.end()) continue;
            process_held.erase(it);
            set_mark(fd, slot_start(s), slot_length, F_UNLCK, false);
            view->slot[s] = s;
            view->free_slots += 1;
        }
        settle_owed();
    } catch (...) {
        // The lock cannot be had now (another process keeps it past the wait limit). The devices
        // are free here already: the slots stop being this process's at once, so that neither
        // this process's later states nor its exit count them as held. Without their marks they
        // look like those of a holder that has gone, and any process that needs a device takes
        // them back; the next use of the table here, or the exit, marks them free.
        try {
            std::lock_guard<std::mutex> hold(guard);
            if (view == nullptr || attacher != self) return;
            for (int s : slots) {
                auto it = std::find_if(process_held.begin(), process_held.end(),
                                       [&](const Held &h) { return h.slot == s && h.taker == self; });
                if (it == process_held.end()) continue;
                process_held.erase(it);
                set_mark(fd, slot_start(s), slot_length, F_UNLCK, false);
                owed.push_back(s);
            }
        } catch (...) {
        }
    }
}

} // namespace Arvane3
