#pragma once
// The device table shared by every process of the machine that uses the GPU backend: a named
// POSIX shared-memory block "GPU_USED" of 224 bytes recording which devices are free, with a
// process-shared robust mutex inside it. A process takes devices under that mutex and gives
// them back when its state is destroyed; a process that dies while holding the mutex leaves it
// recoverable by the next one that takes it.
//
// The block is created with permissions 0600 and only a block of this user with those
// permissions is used; its mutex is set up exactly once, by whichever process first maps the
// new block; the slot table is filled once, under the mutex, by the first process that needs a
// device. The table is advisory: it steers processes to devices that others do not hold.
//
// Every taken slot also carries its holder's mark, a lock on the slot's bytes of the block that
// the system drops when the holder ends in any way; a process that finds no free slot first
// gives back the slots whose holder is gone, so a killed process does not keep its devices.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Arvane3 {

/// The layout of the block (little-endian, created zeroed).
struct GpuUsedBlock {
    static constexpr int slot_count = 32;
    std::int32_t free_slots;                // number of slots marked free
    std::atomic<std::uint8_t> table_filled; // 1 once a process has filled the slot table
    std::uint8_t padding[3];
    std::atomic<std::int64_t> attached;     // attachments not yet released
    // The 80 bytes of the lock: the mutex shared by all processes, then the state of its
    // one-time set-up (0 new, 1 being set up, 2 ready).
    union {
        pthread_mutex_t mutex;
        unsigned char reserved[72];
    } lock;
    std::atomic<std::uint32_t> lock_state;
    std::uint32_t lock_padding;
    std::int32_t slot[slot_count];          // slot[i] = i when device i is free, -1 when taken or absent
};

/// The process's attachment to the block. One per process, shared by every GPU state in it.
class GpuUsedTable {
public:
    static GpuUsedTable &instance();

    /// Maps the block (creating it when absent) and counts this process's attachment; further
    /// calls only count users inside the process. Throws "shared memory error:CreateFileMappingW"
    /// when the block cannot be created or opened (or is not this user's 0600 block of 224
    /// bytes) and "shared memory error:MapViewOfFile" when it cannot be mapped.
    void attach();
    /// Drops one user; the last one unmaps the block and counts the detachment.
    void detach();
    bool is_attached() const;
    GpuUsedBlock *block() const { return view; }

    /// The block's mutex, taken for the life of the object.
    class Lock {
    public:
        explicit Lock(GpuUsedTable &table);
        ~Lock();
        Lock(const Lock &) = delete;
        Lock &operator=(const Lock &) = delete;
        /// True when the previous holder died holding the mutex (the table was recovered).
        bool recovered() const { return owner_died; }

    private:
        GpuUsedBlock *held;
        bool owner_died = false;
    };

    /// Waits until the table has a free slot and returns holding the lock. The first process
    /// fills the table with devices 0 to min(device_count, 32) - 1. While every device is held by
    /// others it sleeps between looks and, past the wait limit, throws "can't find a free gpu:
    /// every device is held by another process.".
    std::unique_ptr<Lock> lock_with_free_slot(int device_count);

    /// Under the lock: the free device ids below `device_count`, ascending.
    std::vector<int> free_devices(int device_count) const;
    /// Under the lock: marks device `id` taken by this process.
    void take(int id);
    /// Takes the lock and marks free again those of the devices that this process holds; never
    /// throws (a failure to take the lock leaves them marked taken).
    void give_back(const std::vector<int> &ids) noexcept;

    // Test hooks: the block's name (must start with '/'; only while detached) and the longest
    // wait for the lock or for a free device.
    void set_name(const std::string &name);
    const std::string &name() const { return block_name; }
    void set_wait_limit(std::chrono::milliseconds limit) { wait_limit = limit; }
    std::chrono::milliseconds get_wait_limit() const { return wait_limit; }

private:
    GpuUsedTable() = default;
    /// At normal exit: gives back whatever the process still holds and detaches.
    static void release_at_exit();
    /// Under the lock: marks free again the slots taken by processes that ended without giving
    /// them back (killed, or crashed): a taken slot whose holder's mark is gone.
    void reclaim_abandoned(int device_count);

    mutable std::mutex guard;  // the fields below, between threads of this process
    std::string block_name = "/GPU_USED";
    GpuUsedBlock *view = nullptr;
    int fd = -1;  // the open block while attached; holds the marks of the devices taken
    std::size_t users = 0;
    std::vector<int> process_held;  // devices this process holds, in the order taken
    std::chrono::milliseconds wait_limit{60000};
};

} // namespace Arvane3
