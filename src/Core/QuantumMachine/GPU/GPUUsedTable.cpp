#include "Core/QuantumMachine/GPU/GPUUsedTable.h"

#include "Core/Utilities/Interrupt.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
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

/// Opens (or creates) the named block of this user, `bytes` long, and returns it open.
int open_block(const std::string &name, std::size_t bytes) {
    int fd = -1;
    // The creator sets the mode itself: shm_open's mode is reduced by the umask, and a block
    // without its owner's read and write permission would lock every later process out.
    for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
        fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, block_mode);
        if (fd >= 0) {
            if (fchmod(fd, block_mode) != 0) {
                const int code = errno;
                close(fd);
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
    // A new block is zero-filled by growing it; growing one already grown changes nothing.
    if (st.st_size == 0 && ftruncate(fd, off_t(bytes)) != 0) {
        const int code = errno;
        close(fd);
        fail_call("ftruncate", name, code);
    }
    return fd;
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

/// The calling thread, read once per thread (the name of a thread never changes).
const ThreadName &this_thread_name() {
    thread_local ThreadName name;
    const pid_t tid = pid_t(syscall(SYS_gettid));
    if (name.tid != tid) {
        name = ThreadName{};
        name.tid = tid;
        std::uint64_t start = 0;
        struct stat ns {};
        // Without its own entry in /proc the system's view of threads is not this process's:
        // the record then names no namespace, and nobody judges it.
        if (look_at_thread(tid, start) == ThreadLook::alive && stat("/proc/self/ns/pid", &ns) == 0) {
            name.start_time = start;
            name.pid_namespace = std::uint64_t(ns.st_ino);
        }
    }
    return name;
}

void write_holder(GpuUsedBlock::Holder &h, const ThreadName &who) {
    h.sequence.fetch_add(1);
    h.tid.store(who.tid);
    h.start_time.store(who.start_time);
    h.pid_namespace.store(who.pid_namespace);
    h.sequence.fetch_add(1);
}

/// A whole record, or false when it changed while it was read.
bool read_holder(const GpuUsedBlock::Holder &h, ThreadName &who) {
    const std::uint32_t before = h.sequence.load();
    if (before % 2 != 0) return false;
    who.tid = h.tid.load();
    who.start_time = h.start_time.load();
    who.pid_namespace = h.pid_namespace.load();
    return h.sequence.load() == before;
}

/// True when the mutex is held by a thread that no longer exists (or by one whose id a newer
/// thread has taken) and was not marked as dead: the system marks a robust mutex only when the
/// block is still mapped in the holder as it ends. Then it is marked here the way the system
/// marks it, so that the next try-lock recovers it. Only a holder whose record matches the
/// mutex, in this process's id namespace, is judged.
bool mark_gone_holder(GpuUsedBlock *b) {
#if defined(__GLIBC__)
    // The robust mutex's word: the holder's thread id, and the flags the system sets.
    int *word = reinterpret_cast<int *>(&b->lock.mutex.__data.__lock);
    const int seen = __atomic_load_n(word, __ATOMIC_ACQUIRE);
    const pid_t tid = pid_t(unsigned(seen) & FUTEX_TID_MASK);
    if (tid == 0 || (unsigned(seen) & FUTEX_OWNER_DIED) != 0) return false;
    ThreadName recorded;
    if (!read_holder(b->lock_holder, recorded) || recorded.tid != tid) return false;
    const std::uint64_t own_namespace = this_thread_name().pid_namespace;
    if (own_namespace == 0 || recorded.pid_namespace != own_namespace) return false;
    std::uint64_t start = 0;
    const ThreadLook look = look_at_thread(tid, start);
    if (look == ThreadLook::unknown || (look == ThreadLook::alive && start == recorded.start_time)) return false;
    int expected = seen;
    const int dead = int((unsigned(seen) & FUTEX_WAITERS) | FUTEX_OWNER_DIED);
    return __atomic_compare_exchange_n(word, &expected, dead, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
#else
    (void)b;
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
    // stay held in the child for good, and an attachment half made would leave the parent's block
    // open there. The fork waits for both guards instead.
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
    // descriptor is the parent's open block: closing this copy leaves the parent's marks in
    // place, and keeping it would keep them alive after the parent ends.
    // Its mappings hold the open block too: they go as well (the pointers are forgotten on the
    // next attach; an inherited state never uses them).
    GpuUsedTable &table = instance();
    if (table.view != nullptr) munmap(table.view, sizeof(GpuUsedBlock));
    if (table.devices != nullptr) munmap(table.devices, sizeof(GpuUsedDevices));
    if (table.fd >= 0) close(table.fd);
    table.view = nullptr;
    table.devices = nullptr;
    table.fd = -1;
    // The threads that were taking or holding the mutex are the parent's.
    table.lock_users.store(0);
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
    {
        std::lock_guard<std::mutex> hold(table.guard);
        // An attachment inherited through fork() is the parent's: nothing of it is given back.
        if (table.users == 0 || table.attacher != getpid()) return;
        for (const Held &h : table.process_held)
            if (h.taker == table.attacher) left.push_back(h.slot);
    }
    // A thread of this process that is taking or holding the mutex may stay inside it until the
    // process ends (a slow device query): it is not waited for. The slots then keep their marks,
    // which end with the process, and other processes take them back.
    if (table.lock_users.load() == 0) table.give_back(left);
    std::lock_guard<std::mutex> hold(table.guard);
    if (table.users == 0) return;
    table.users = 0;
    table.view->attached.fetch_sub(1);
    // The block stays mapped and open until the process ends. A thread that ends holding the
    // mutex is marked dead by the system only through a mapping that still exists then; and the
    // open block keeps the marks of slots that such a thread may still take.
}

void GpuUsedTable::forget_inherited() {
    if (view != nullptr) munmap(view, sizeof(GpuUsedBlock));
    if (devices != nullptr) munmap(devices, sizeof(GpuUsedDevices));
    if (fd >= 0) close(fd);
    view = nullptr;
    devices = nullptr;
    fd = -1;
    users = 0;
    attacher = 0;
    process_held.clear();
    entries_used = 0;
}

bool GpuUsedTable::rebuild_if_alone(bool counted) {
    // The attachment's mark turns exclusive only when no other process is attached; then nobody
    // else can be inside the mutex or setting it up.
    if (!set_mark(fd, attachment_start, attachment_length, F_WRLCK, false)) return false;
    try {
        std::memset(&view->lock, 0, sizeof(view->lock));
        write_holder(view->lock_holder, ThreadName{});
        init_mutex(view);
    } catch (...) {
        view->lock_state.store(lock_new);
        set_mark(fd, attachment_start, attachment_length, F_RDLCK, true);
        throw;
    }
    // The table is checked again under the new mutex (normalise_table); the slots of holders
    // that are gone come back through their marks.
    view->attached.store(counted ? 1 : 0);
    view->lock_state.store(lock_ready);
    rebuilds.fetch_add(1);
    set_mark(fd, attachment_start, attachment_length, F_RDLCK, true);
    return true;
}

void GpuUsedTable::attach() {
    std::lock_guard<std::mutex> hold(guard);
    if (users > 0 && attacher != getpid()) forget_inherited();
    if (users > 0) {
        ++users;
        return;
    }
    const std::string block_name = name();
    const int block_fd = open_block(block_name, sizeof(GpuUsedBlock));
    GpuUsedBlock *b = nullptr;
    GpuUsedDevices *d = nullptr;
    try {
        // The attachment's mark, held while the block is open here; a process rebuilding the
        // block holds it exclusively, and the attachment waits for it to finish.
        if (!set_mark(block_fd, attachment_start, attachment_length, F_RDLCK, true))
            fail_call("fcntl", block_name, errno);
        b = static_cast<GpuUsedBlock *>(map_block(block_fd, block_name, sizeof(GpuUsedBlock)));
        const std::string devices_name = block_name + ".devices";
        const int devices_fd = open_block(devices_name, sizeof(GpuUsedDevices));
        try {
            d = static_cast<GpuUsedDevices *>(map_block(devices_fd, devices_name, sizeof(GpuUsedDevices)));
        } catch (...) {
            close(devices_fd);
            throw;
        }
        close(devices_fd);
        fd = block_fd;
        view = b;
        devices = d;
        // The mutex is set up once, by the first process that claims the set-up; one left half
        // set up by a process that died in it (or a state that is none of the three) is set up
        // again when nobody else is attached.
        const auto deadline = clock_type::now() + wait_limit;
        for (;;) {
            std::uint32_t state = b->lock_state.load();
            if (state == lock_ready) break;
            if (state == lock_new && b->lock_state.compare_exchange_strong(state, lock_setting_up)) {
                try {
                    init_mutex(b);
                } catch (...) {
                    b->lock_state.store(lock_new);
                    throw;
                }
                b->lock_state.store(lock_ready);
                break;
            }
            if (state != lock_new) {
                std::lock_guard<std::mutex> once(rebuild_guard);
                if (rebuild_if_alone(false)) break;
            }
            if (clock_type::now() > deadline)
                fail("the lock of " + block_name + " is left half set up while other processes are attached.");
            check_interrupt();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    } catch (...) {
        if (d != nullptr) munmap(d, sizeof(GpuUsedDevices));
        if (b != nullptr) munmap(b, sizeof(GpuUsedBlock));
        close(block_fd);
        fd = -1;
        view = nullptr;
        devices = nullptr;
        throw;
    }
    b->attached.fetch_add(1);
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
    munmap(view, sizeof(GpuUsedBlock));
    munmap(devices, sizeof(GpuUsedDevices));
    view = nullptr;
    devices = nullptr;
    close(fd);
    fd = -1;
    attacher = 0;
    entries_used = 0;
}

bool GpuUsedTable::is_attached() const {
    std::lock_guard<std::mutex> hold(guard);
    return users > 0 && attacher == getpid();
}

void GpuUsedTable::set_name_prefix(const std::string &prefix) {
    std::lock_guard<std::mutex> hold(guard);
    if (users > 0 && attacher == getpid()) throw std::logic_error("GPU_USED is attached; its name cannot change.");
    if (prefix.size() < 2 || prefix[0] != '/' || prefix.find('/', 1) != std::string::npos)
        throw std::invalid_argument("shared memory names are '/' followed by a name without '/'.");
    name_prefix = prefix;
}

GpuUsedTable::Lock::Lock(GpuUsedTable &t) : table(&t), held(t.block()) {
    if (held == nullptr) throw std::logic_error("GPU_USED is not attached.");
    t.lock_users.fetch_add(1);
    try {
        acquire(t);
    } catch (...) {
        t.lock_users.fetch_sub(1);
        throw;
    }
    write_holder(held->lock_holder, this_thread_name());
}

GpuUsedTable::Lock::~Lock() {
    write_holder(held->lock_holder, ThreadName{});
    pthread_mutex_unlock(&held->lock.mutex);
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
    int damage = 0;  // the error of the try-lock that found the mutex damaged, when this process saw it
    for (unsigned look = 1;; ++look) {
        const std::uint64_t rebuilds_seen = t.rebuilds.load();
        bool found_damaged = false;
        if (held->lock_state.load() == lock_ready) {
            const int rc = try_take();
            if (rc == 0) return;
            if (rc == EBUSY) {
                // Now and then: is the holder still there? One that ended where the system could
                // not mark it is marked here, and the next try recovers the mutex.
                if (look % 16 == 0 && mark_gone_holder(held)) continue;
                if (clock_type::now() > deadline)
                    throw std::runtime_error("can't take the GPU_USED lock: another process keeps holding it.");
                check_interrupt();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            damage = rc;
            found_damaged = true;
        }
        {
            // Damaged, or being rebuilt: built again here when nobody else is attached. One thread
            // of this process at a time: another thread of this process that found the same damage
            // may have rebuilt the mutex (and taken it) since this one looked, and then this one
            // looks again instead.
            std::lock_guard<std::mutex> once(t.rebuild_guard);
            if (t.rebuilds.load() != rebuilds_seen) continue;
            // Marked so, so that no process uses it until it is built again.
            if (found_damaged) held->lock_state.store(lock_damaged);
            if (t.rebuild_if_alone(true)) continue;
        }
        if (clock_type::now() > deadline)
            fail("the lock of " + t.name() + " is damaged" +
                 (damage != 0 ? " (" + std::generic_category().message(damage) + ")" : std::string()) +
                 " while other processes are attached.");
        check_interrupt();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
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

void GpuUsedTable::give_back(const std::vector<int> &slots) noexcept {
    if (slots.empty()) return;
    const pid_t self = getpid();
    {
        std::lock_guard<std::mutex> hold(guard);
        // Slots recorded by a parent before fork() are the parent's to give back.
        if (view == nullptr || attacher != self) return;
        // Nothing to give back (given back already, at exit perhaps): the lock is not needed.
        const bool any = std::any_of(slots.begin(), slots.end(), [&](int s) { return held_here(s); });
        if (!any) return;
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
    } catch (...) {
    }
}

} // namespace Arvane3
