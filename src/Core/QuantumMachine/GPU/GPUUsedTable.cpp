#include "Core/QuantumMachine/GPU/GPUUsedTable.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstddef>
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
static_assert(std::atomic<std::uint8_t>::is_always_lock_free && std::atomic<std::int64_t>::is_always_lock_free &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "atomics shared between processes must be lock-free");

namespace {

using clock_type = std::chrono::steady_clock;

constexpr std::uint32_t lock_new = 0, lock_setting_up = 1, lock_ready = 2;

[[noreturn]] void throw_create_error() { throw std::runtime_error("shared memory error:CreateFileMappingW"); }

/// Opens (or creates) the named block of this user, sized 224 bytes, and maps it; `fd_out`
/// keeps the open block, on which the slots of the devices this process takes are locked.
GpuUsedBlock *map_block(const std::string &name, int &fd_out) {
    const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT, S_IRUSR | S_IWUSR);
    if (fd < 0) throw_create_error();
    struct stat st {};
    // Only this user's private block is trusted: a block another user could write is refused.
    bool ok = fstat(fd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 077) == 0 &&
              (st.st_size == 0 || st.st_size == off_t(sizeof(GpuUsedBlock)));
    // A new block is zero-filled by growing it; growing one already grown changes nothing.
    if (ok && st.st_size == 0) ok = ftruncate(fd, off_t(sizeof(GpuUsedBlock))) == 0;
    if (!ok) {
        close(fd);
        throw_create_error();
    }
    void *view = mmap(nullptr, sizeof(GpuUsedBlock), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) {
        close(fd);
        throw std::runtime_error("shared memory error:MapViewOfFile");
    }
    fd_out = fd;
    return static_cast<GpuUsedBlock *>(view);
}

/// The holder's mark on a taken slot: a lock on the slot's four bytes of the block, owned by the
/// holder's open block, which the system drops when the holder ends in any way (even killed).
struct flock slot_range(int id, short type) {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = off_t(offsetof(GpuUsedBlock, slot) + sizeof(std::int32_t) * std::size_t(id));
    range.l_len = off_t(sizeof(std::int32_t));
    return range;
}

void mark_slot(int fd, int id, short type) {
    struct flock range = slot_range(id, type);
    (void)fcntl(fd, F_OFD_SETLK, &range);
}

/// True when another open block holds the mark of slot `id`.
bool slot_marked_by_other(int fd, int id) {
    struct flock range = slot_range(id, F_WRLCK);
    if (fcntl(fd, F_OFD_GETLK, &range) != 0) return true;  // unknown: keep the slot taken
    return range.l_type != F_UNLCK;
}

/// Sets the block's mutex up exactly once: the first process to claim the set-up builds a
/// process-shared robust mutex; every other one waits until it is ready.
void set_up_lock_once(GpuUsedBlock *b, std::chrono::milliseconds limit) {
    std::uint32_t expected = lock_new;
    if (b->lock_state.compare_exchange_strong(expected, lock_setting_up)) {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
        pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
        const int rc = pthread_mutex_init(&b->lock.mutex, &attr);
        pthread_mutexattr_destroy(&attr);
        if (rc != 0) {
            b->lock_state.store(lock_new);
            throw std::system_error(rc, std::generic_category());
        }
        b->lock_state.store(lock_ready);
        return;
    }
    const auto deadline = clock_type::now() + limit;
    while (b->lock_state.load() != lock_ready) {
        if (clock_type::now() > deadline)
            throw std::runtime_error("shared memory error: the GPU_USED lock was never set up.");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace

GpuUsedTable &GpuUsedTable::instance() {
    // Never destroyed: states destroyed during static destruction still reach it; the exit
    // handler below gives back what is left.
    static GpuUsedTable *const table = new GpuUsedTable;
    return *table;
}

void GpuUsedTable::release_at_exit() {
    GpuUsedTable &table = instance();
    std::vector<int> left;
    {
        std::lock_guard<std::mutex> hold(table.guard);
        left = table.process_held;
    }
    table.give_back(left);
    std::lock_guard<std::mutex> hold(table.guard);
    if (table.users == 0) return;
    table.users = 0;
    table.view->attached.fetch_sub(1);
    munmap(table.view, sizeof(GpuUsedBlock));
    table.view = nullptr;
    close(table.fd);
    table.fd = -1;
}

void GpuUsedTable::attach() {
    std::lock_guard<std::mutex> hold(guard);
    if (users > 0) {
        ++users;
        return;
    }
    int block_fd = -1;
    GpuUsedBlock *b = map_block(block_name, block_fd);
    try {
        set_up_lock_once(b, wait_limit);
    } catch (...) {
        munmap(b, sizeof(GpuUsedBlock));
        close(block_fd);
        throw;
    }
    fd = block_fd;
    b->attached.fetch_add(1);
    view = b;
    users = 1;
    static const bool exit_handler = std::atexit(release_at_exit) == 0;
    (void)exit_handler;
}

void GpuUsedTable::detach() {
    std::lock_guard<std::mutex> hold(guard);
    if (users == 0) return;
    if (--users > 0) return;
    view->attached.fetch_sub(1);
    munmap(view, sizeof(GpuUsedBlock));
    view = nullptr;
    close(fd);
    fd = -1;
}

bool GpuUsedTable::is_attached() const {
    std::lock_guard<std::mutex> hold(guard);
    return users > 0;
}

void GpuUsedTable::set_name(const std::string &name) {
    std::lock_guard<std::mutex> hold(guard);
    if (users > 0) throw std::logic_error("GPU_USED is attached; its name cannot change.");
    if (name.size() < 2 || name[0] != '/' || name.find('/', 1) != std::string::npos)
        throw std::invalid_argument("shared memory names are '/' followed by a name without '/'.");
    block_name = name;
}

GpuUsedTable::Lock::Lock(GpuUsedTable &table) : held(table.block()) {
    if (held == nullptr) throw std::logic_error("GPU_USED is not attached.");
    const auto deadline = clock_type::now() + table.get_wait_limit();
    for (;;) {
        const int rc = pthread_mutex_trylock(&held->lock.mutex);
        if (rc == 0) return;
        if (rc == EOWNERDEAD) {
            // The holder died inside the lock, perhaps between marking a slot and counting it:
            // count the free slots again from the table, and mark the mutex usable again.
            if (held->table_filled.load() != 0) {
                std::int32_t free_count = 0;
                for (int i = 0; i < GpuUsedBlock::slot_count; ++i) free_count += held->slot[i] == i ? 1 : 0;
                held->free_slots = free_count;
            }
            pthread_mutex_consistent(&held->lock.mutex);
            owner_died = true;
            return;
        }
        if (rc != EBUSY) throw std::system_error(rc, std::generic_category());
        if (clock_type::now() > deadline)
            throw std::runtime_error("can't take the GPU_USED lock: another process keeps holding it.");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

GpuUsedTable::Lock::~Lock() { pthread_mutex_unlock(&held->lock.mutex); }

std::unique_ptr<GpuUsedTable::Lock> GpuUsedTable::lock_with_free_slot(int device_count) {
    const auto deadline = clock_type::now() + wait_limit;
    for (;;) {
        auto lock = std::make_unique<Lock>(*this);
        GpuUsedBlock *b = view;
        if (b->table_filled.load() == 0) {
            const int n = device_count < GpuUsedBlock::slot_count ? device_count : GpuUsedBlock::slot_count;
            for (int i = 0; i < GpuUsedBlock::slot_count; ++i) b->slot[i] = i < n ? i : -1;
            b->free_slots = n > 0 ? n : 0;
            b->table_filled.store(1);
        }
        if (b->free_slots == 0) reclaim_abandoned(device_count);
        if (b->free_slots > 0) return lock;
        lock.reset();
        if (clock_type::now() > deadline)
            throw std::runtime_error("can't find a free gpu: every device is held by another process.");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::vector<int> GpuUsedTable::free_devices(int device_count) const {
    std::vector<int> ids;
    const int n = device_count < GpuUsedBlock::slot_count ? device_count : GpuUsedBlock::slot_count;
    for (int i = 0; i < n; ++i)
        if (view->slot[i] == i) ids.push_back(i);
    return ids;
}

void GpuUsedTable::reclaim_abandoned(int device_count) {
    std::lock_guard<std::mutex> hold(guard);
    const int n = device_count < GpuUsedBlock::slot_count ? device_count : GpuUsedBlock::slot_count;
    for (int id = 0; id < n; ++id) {
        if (view->slot[id] != -1) continue;
        // This process's own marks are not seen as another's: skip the devices it holds.
        if (std::find(process_held.begin(), process_held.end(), id) != process_held.end()) continue;
        if (slot_marked_by_other(fd, id)) continue;
        view->slot[id] = id;
        view->free_slots += 1;
    }
}

void GpuUsedTable::take(int id) {
    if (id < 0 || id >= GpuUsedBlock::slot_count || view->slot[id] != id) return;
    view->slot[id] = -1;
    view->free_slots -= 1;
    std::lock_guard<std::mutex> hold(guard);
    mark_slot(fd, id, F_WRLCK);
    process_held.push_back(id);
}

void GpuUsedTable::give_back(const std::vector<int> &ids) noexcept {
    if (ids.empty() || view == nullptr) return;
    try {
        Lock lock(*this);
        std::lock_guard<std::mutex> hold(guard);
        for (int id : ids) {
            // Only a device this process holds: one given back already may be another's now.
            auto it = std::find(process_held.begin(), process_held.end(), id);
            if (it == process_held.end()) continue;
            process_held.erase(it);
            mark_slot(fd, id, F_UNLCK);
            view->slot[id] = id;
            view->free_slots += 1;
        }
    } catch (...) {
    }
}

} // namespace Arvane3
