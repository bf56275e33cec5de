#include "Core/QuantumMachine/GPU/GPUUsedTable.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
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
static_assert(offsetof(GpuUsedBlock, slot) == 96, "slots at 96");
static_assert(sizeof(pthread_mutex_t) <= 72, "the mutex fits its reserved bytes");
static_assert(sizeof(GpuUsedDevices) == 8 + 16 * GpuUsedBlock::slot_count, "the companion has no padding");
static_assert(std::atomic<std::uint8_t>::is_always_lock_free && std::atomic<std::int64_t>::is_always_lock_free &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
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

/// Opens (or creates) the named block of this user, `bytes` long, and returns it open.
int open_block(const std::string &name, std::size_t bytes) {
    const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT, S_IRUSR | S_IWUSR);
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
    // handler below gives back what is left.
    static GpuUsedTable *const table = new GpuUsedTable;
    return *table;
}

void GpuUsedTable::close_inherited_block() {
    // Only this thread exists in the child; the guard is not taken, as another thread of the
    // parent may have held it at the fork. The descriptor is the parent's open block: closing
    // this copy leaves the parent's marks in place, and keeping it would keep them alive after
    // the parent ends.
    // Its mappings hold the open block too: they go as well (the pointers are forgotten on the
    // next attach; an inherited state never uses them).
    GpuUsedTable &table = instance();
    if (table.view != nullptr) munmap(table.view, sizeof(GpuUsedBlock));
    if (table.devices != nullptr) munmap(table.devices, sizeof(GpuUsedDevices));
    if (table.fd >= 0) close(table.fd);
    table.view = nullptr;
    table.devices = nullptr;
    table.fd = -1;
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
    table.give_back(left);
    std::lock_guard<std::mutex> hold(table.guard);
    if (table.users == 0) return;
    table.users = 0;
    table.view->attached.fetch_sub(1);
    munmap(table.view, sizeof(GpuUsedBlock));
    munmap(table.devices, sizeof(GpuUsedDevices));
    table.view = nullptr;
    table.devices = nullptr;
    close(table.fd);
    table.fd = -1;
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
}

bool GpuUsedTable::rebuild_if_alone(bool counted) {
    // The attachment's mark turns exclusive only when no other process is attached; then nobody
    // else can be inside the mutex or setting it up.
    if (!set_mark(fd, attachment_start, attachment_length, F_WRLCK, false)) return false;
    try {
        std::memset(&view->lock, 0, sizeof(view->lock));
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
            if (state != lock_new && rebuild_if_alone(false)) break;
            if (clock_type::now() > deadline)
                fail("the lock of " + block_name + " is left half set up while other processes are attached.");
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
    static const bool exit_handler = std::atexit(release_at_exit) == 0;
    (void)exit_handler;
    static const bool fork_handler = pthread_atfork(nullptr, nullptr, close_inherited_block) == 0;
    (void)fork_handler;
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

GpuUsedTable::Lock::Lock(GpuUsedTable &table) : held(table.block()) {
    if (held == nullptr) throw std::logic_error("GPU_USED is not attached.");
    const auto deadline = clock_type::now() + table.get_wait_limit();
    int damage = 0;  // the error of the try-lock that found the mutex damaged, when this process saw it
    for (;;) {
        if (held->lock_state.load() == lock_ready) {
            const int rc = pthread_mutex_trylock(&held->lock.mutex);
            if (rc == 0) return;
            if (rc == EOWNERDEAD) {
                // The holder died inside the lock, perhaps between marking a slot and counting
                // it: count the free slots again from the table, and mark the mutex usable again.
                if (held->table_filled.load() != 0) {
                    std::int32_t free_count = 0;
                    for (int i = 0; i < GpuUsedBlock::slot_count; ++i) free_count += held->slot[i] == i ? 1 : 0;
                    held->free_slots = free_count;
                }
                pthread_mutex_consistent(&held->lock.mutex);
                owner_died = true;
                return;
            }
            if (rc == EBUSY) {
                if (clock_type::now() > deadline)
                    throw std::runtime_error("can't take the GPU_USED lock: another process keeps holding it.");
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            // Damaged: no longer a mutex, or left unrecoverable by a holder that died while
            // recovering it. Marked so, so that no process uses it until it is built again.
            damage = rc;
            held->lock_state.store(lock_damaged);
        }
        // Damaged, or being rebuilt: built again here when nobody else is attached.
        if (table.rebuild_if_alone(true)) continue;
        if (clock_type::now() > deadline)
            fail("the lock of " + table.name() + " is damaged" +
                 (damage != 0 ? " (" + std::generic_category().message(damage) + ")" : std::string()) +
                 " while other processes are attached.");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

GpuUsedTable::Lock::~Lock() { pthread_mutex_unlock(&held->lock.mutex); }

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
        if (i >= listed || (view->slot[i] != i && view->slot[i] != -1)) view->slot[i] = -1;
        if (view->slot[i] == i) ++free_count;
    }
    view->free_slots = free_count;
}

std::vector<int> GpuUsedTable::slots_for(const std::vector<DeviceIdentity> &identities) {
    normalise_table();
    std::vector<int> slots;
    slots.reserve(identities.size());
    for (const DeviceIdentity &identity : identities) {
        int found = -1;
        for (int s = 0; s < int(devices->count); ++s) {
            if (devices->identity[s] == identity) {
                found = s;
                break;
            }
        }
        if (found < 0 && devices->count < std::uint32_t(GpuUsedBlock::slot_count)) {
            // A device no process has listed yet: a new slot, free.
            found = int(devices->count);
            devices->identity[found] = identity;
            devices->count += 1;
            view->slot[found] = found;
            view->free_slots += 1;
        }
        slots.push_back(found);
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
    view->slot[slot] = -1;
    view->free_slots -= 1;
    std::lock_guard<std::mutex> hold(guard);
    set_mark(fd, slot_start(slot), slot_length, F_WRLCK, false);
    process_held.push_back(Held{slot, getpid()});
}

void GpuUsedTable::give_back(const std::vector<int> &slots) noexcept {
    if (slots.empty()) return;
    const pid_t self = getpid();
    {
        std::lock_guard<std::mutex> hold(guard);
        // Slots recorded by a parent before fork() are the parent's to give back.
        if (view == nullptr || attacher != self) return;
    }
    try {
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
