#include "Core/QuantumMachine/GPU/GPUUsedTable.h"

#include "Core/Utilities/Interrupt.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace Arvane3 {

static_assert(sizeof(GpuUsedBlock) == 224, "GPU_USED is 224 bytes");
static_assert(offsetof(GpuUsedBlock, free_slots) == 0, "free_slots at 0");
static_assert(offsetof(GpuUsedBlock, table_filled) == 4, "table_filled at 4");
static_assert(offsetof(GpuUsedBlock, attached) == 8, "attached at 8");
static_assert(offsetof(GpuUsedBlock, lock) == 16, "lock at 16");
static_assert(sizeof(GpuUsedBlock::LockRoom) == 80 && offsetof(GpuUsedBlock::LockRoom, changing) == 76,
              "the lock's 80 bytes end with the mark of a change");
static_assert(offsetof(GpuUsedBlock, slot) == 96, "slots at 96");
static_assert(sizeof(GpuUsedDevices) == 8 + 16 * GpuUsedBlock::slot_count, "the companion has no padding");
static_assert(GpuUsedBlock::slot_count <= 32, "one bit of entries_used per slot");
static_assert(std::atomic<std::uint8_t>::is_always_lock_free && std::atomic<std::int64_t>::is_always_lock_free &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "atomics shared between processes must be lock-free");

namespace {

using clock_type = std::chrono::steady_clock;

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

std::atomic<GpuUsedTable::ReserveHook> reserve_hook{nullptr};

/// Gives the block its `bytes` in memory now (growing an empty one, zero-filled), so that no
/// later store into it can fail: a block only grown gets its pages on first touch, and on a full
/// file system that touch ends the process with SIGBUS. Pages it has already stay as they are.
/// 0, or the system's error.
int reserve_block(int fd, std::size_t bytes, const std::string &name) {
    if (const GpuUsedTable::ReserveHook hook = reserve_hook.load()) return hook(fd, bytes, name);
    int code = 0;
    do {
        code = posix_fallocate(fd, 0, off_t(bytes));
    } while (code == EINTR);
    return code;
}

/// Holds off the cancellation of the calling thread for its life: what it guards runs to its
/// end (a cancellation acted upon inside would unwind through code that cannot let it pass, or
/// leave the table's bookkeeping half changed). A pending cancellation is acted upon at the
/// thread's next cancellation point after.
class NoCancel {
public:
    NoCancel() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &before); }
    ~NoCancel() { pthread_setcancelstate(before, &before); }
    NoCancel(const NoCancel &) = delete;
    NoCancel &operator=(const NoCancel &) = delete;

private:
    int before = PTHREAD_CANCEL_ENABLE;
};

/// Unmaps a block's two mappings and closes its descriptor, those it has, and forgets them
/// (close() is a cancellation point: held off, so that no pointer outlives its mapping).
void release_block(GpuUsedBlock *&view, GpuUsedDevices *&devices, int &fd) noexcept {
    const NoCancel whole;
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
// The table's lock: the lock's bytes, exclusive.
constexpr off_t lock_start = off_t(offsetof(GpuUsedBlock, lock));
constexpr off_t lock_length = off_t(sizeof(GpuUsedBlock::LockRoom));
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

/// True when the name `name` stands for the open block `fd` (the same file): not for a block
/// that another process made under the name after this one was removed.
bool names_open_block(const std::string &name, int fd) {
    struct stat open_one {}, named {};
    if (fstat(fd, &open_one) != 0) return false;
    const int again = shm_open(name.c_str(), O_RDONLY, 0);
    if (again < 0) return false;
    const bool same = fstat(again, &named) == 0 && named.st_dev == open_one.st_dev && named.st_ino == open_one.st_ino;
    close(again);
    return same;
}

/// Removes the name of the open block `fd` while it still stands for that block. The caller
/// holds the exclusive attachment mark of the table's open block, as every process does that
/// removes a block by name: by this protocol the name cannot change between the look and the
/// removal.
void unlink_if_same(const std::string &name, int fd) {
    if (names_open_block(name, fd)) shm_unlink(name.c_str());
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
    // The child gets only the forking thread: the guard held by another thread at the fork would
    // stay held in the child for good, and the attachment's fields half changed. The fork waits
    // for it instead; it is never held across a wait.
    instance().guard.lock();
}

void GpuUsedTable::after_fork_in_parent() { instance().guard.unlock(); }

void GpuUsedTable::close_inherited_block() {
    // Only this thread exists in the child, holding the guard since before the fork. The
    // descriptors are the parent's open blocks: closing these copies leaves the parent's marks
    // and its lock in place, and keeping them would keep them alive after the parent ends. That
    // includes an attachment another thread of the parent is making now.
    // Its mappings hold the open block too: they go as well (the pointers are forgotten on the
    // next attach; an inherited state never uses them).
    GpuUsedTable &table = instance();
    release_block(table.view, table.devices, table.fd);
    table.drop_pending();
    table.attaching = false;
    // The threads that were taking or holding the lock are the parent's; so was a give-back that
    // timed out.
    table.lock_users.store(0);
    table.lock_taken.store(false);
    table.lock_overdue.store(false);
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
    // A thread of this process that is taking or holding the lock may stay inside it until the
    // process ends (a slow device query): it is not waited for. The slots then keep their marks,
    // and the lock stays held, until the process ends; other processes take the slots back.
    if (table.lock_users.load() == 0 && (!left.empty() || owing)) table.give_back(left);
    std::lock_guard<std::mutex> hold(table.guard);
    if (table.users == 0) return;
    table.users = 0;
    table.view->attached.fetch_sub(1);
    // The block stays mapped and open until the process ends: a thread may still be inside the
    // lock, and the open block keeps the lock and the marks of slots that such a thread may
    // still take.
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
            const int code = reserve_block(pending_fd, sizeof(GpuUsedBlock), block_name);
            if (code != 0) {
                // Nothing was stored into a block that has no pages: with nobody else attached,
                // removing it loses nothing. Whoever opened it meanwhile opens the name again. A
                // name that stands for another block by now (this one was removed, and another
                // process made a new one) is that process's.
                if (set_mark(pending_fd, attachment_start, attachment_length, F_WRLCK, false))
                    unlink_if_same(block_name, pending_fd);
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
            const int code = reserve_block(devices_fd, sizeof(GpuUsedDevices), devices_name);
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
            // process is attached (the companion is opened only by attached processes), and
            // only while the names stand for the blocks opened here. Once the block's own name
            // stands for another block, the companion's name is that block's processes'.
            if ((made || made_devices || devices_unreserved) &&
                set_mark(pending_fd, attachment_start, attachment_length, F_WRLCK, false)) {
                const bool current = names_open_block(block_name, pending_fd);
                if (current && devices_fd >= 0 && (made_devices || devices_unreserved))
                    unlink_if_same(devices_name, devices_fd);
                if (current && made) unlink_if_same(block_name, pending_fd);
            }
            if (devices_fd >= 0) close(devices_fd);
            drop_pending();
            throw;
        }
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
        if (clock_type::now() > deadline) fail(name() + " is being attached by another thread for too long.");
        pause_between_looks();
    }
    const std::string block_name = name();
    try {
        // Only this thread changes the pending fields in this process (a fork clears them in the
        // child only).
        open_pending(block_name, deadline);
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

void GpuUsedTable::set_reserve_hook(ReserveHook hook) { reserve_hook.store(hook); }

GpuUsedTable::Lock::Lock(GpuUsedTable &t) : Lock(t, clock_type::now() + t.get_wait_limit()) {}

GpuUsedTable::Lock::Lock(GpuUsedTable &t, clock_type::time_point deadline)
    : table(&t), held(t.block()), held_fd(t.fd), taker(getpid()) {
    if (held == nullptr) throw std::logic_error("GPU_USED is not attached.");
    t.lock_users.fetch_add(1);
    try {
        acquire(t, deadline);
    } catch (...) {
        t.lock_users.fetch_sub(1);
        throw;
    }
    // This process has the lock: a give-back that timed out before no longer stands in the way.
    t.lock_overdue.store(false);
    // The mark set by a holder whose process ended inside the lock: it may have left the table
    // half changed (a slot marked but not counted, a device entry half written).
    owner_died = held->lock.changing.load() != 0;
    if (owner_died) t.normalise_table();
    held->lock.changing.store(1);
}

GpuUsedTable::Lock::~Lock() {
    // A copy inherited through fork() is the parent's thread's lock: the child leaves it alone.
    if (taker != getpid()) return;
    held->lock.changing.store(0);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    set_mark(held_fd, lock_start, lock_length, F_UNLCK, false);
    table->lock_taken.store(false, std::memory_order_release);
    table->lock_users.fetch_sub(1);
}

void GpuUsedTable::Lock::acquire(GpuUsedTable &t, clock_type::time_point deadline) {
    // The flag first (the threads of this process share the open block, and with it the lock on
    // its bytes), then the lock on the bytes; both are tried, with a short sleep between tries.
    bool here = false;
    try {
        for (;;) {
            if (!here) here = !t.lock_taken.exchange(true, std::memory_order_acquire);
            if (here) {
                if (set_mark(held_fd, lock_start, lock_length, F_WRLCK, false)) {
                    std::atomic_thread_fence(std::memory_order_seq_cst);
                    return;
                }
                if (errno != EAGAIN && errno != EACCES) fail_call("fcntl", t.name(), errno);
            }
            if (clock_type::now() > deadline)
                throw std::runtime_error("can't take the GPU_USED lock: another process keeps holding it.");
            pause_between_looks();
        }
    } catch (...) {
        if (here) t.lock_taken.store(false, std::memory_order_release);
        throw;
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
    // Run to the end whatever the thread is told meanwhile: a cancellation acted upon in the wait
    // for the lock would unwind through this function, which lets nothing out, and leave the
    // slots neither given back nor given up.
    const NoCancel whole;
    const pid_t self = getpid();
    {
        std::lock_guard<std::mutex> hold(guard);
        // Slots recorded by a parent before fork() are the parent's to give back.
        if (view == nullptr || attacher != self) return;
        // Nothing to give back (given back already, at exit perhaps): the lock is not needed.
        const bool any = std::any_of(slots.begin(), slots.end(), [&](int s) { return held_here(s); });
        if (!any && owed.empty()) return;
    }
    bool locked = false;
    try {
        // Giving back is not abandoned on an interrupt: the slots would stay taken by this live
        // process. It waits for the lock like any other taker, up to the wait limit; after a
        // give-back of this process timed out, and until this process has had the lock since,
        // it tries once: the holder that kept it then likely keeps it still, and each state
        // would otherwise wait the whole limit again (at exit, one after another).
        const ScopedInterruptCheck uninterrupted(nullptr, nullptr);
        const auto now = clock_type::now();
        Lock lock(*this, lock_overdue.load() ? now : now + wait_limit);
        locked = true;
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
        if (!locked) lock_overdue.store(true);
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
