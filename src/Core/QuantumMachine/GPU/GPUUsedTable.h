#pragma once
// The device table shared by every process of one user that uses the GPU backend: a named
// POSIX shared-memory block of 224 bytes, "GPU_USED.<user id>", recording which devices are
// free, with the room of its lock inside it. A process takes devices under that lock and gives
// them back when its state is destroyed; a process that dies while holding the lock leaves it
// to the next one that takes it, which finds the table marked as being changed and puts it in
// order.
//
// Each user has a block of its own, so one user's block never locks another user out. The
// block is created with permissions 0600 and only a block of this user with those permissions
// is used (one that another user put under this name is refused, never trusted).
//
// A slot stands for one device of the machine, whatever device number a process gives it (the
// numbers depend on the visible-device selection of each process): a companion block
// "<name>.devices" names the device behind each slot by an identity that every process sees
// alike (the device's UUID, or its PCI bus id). A process enters the devices it sees that the
// table does not list yet, so each process can use every device it sees and no device is
// handed out twice. An entry that no slot holder and no attached process uses (each attached
// process marks the entries of the devices it sees) stands for the next new device once every
// entry is listed, so devices that come and go do not fill the table. The table is advisory: it
// steers processes to devices that others do not hold.
//
// Every taken slot carries its holder's mark, a lock on the slot's bytes of the block that the
// system drops when the holder ends in any way; whenever the free devices cannot hold a state,
// the slots whose holder is gone are given back first, so a killed process does not keep its
// devices. Every attached process also holds a shared lock on the block's `attached` field.
//
// The blocks are reserved in full when they are opened, so that a full shared-memory file
// system gives a clear error rather than a crash on first use; a block that could not be
// reserved, or that this attachment made before it failed, is removed again when no other
// process is attached, and only while its name still stands for the block this process opened.
//
// The table's lock is of the same kind: an exclusive lock on the lock's bytes of the open block,
// which the system drops when the holder's process ends, however it ends. Whether a holder still
// lives is never judged by anyone: the lock is held exactly as long as the system says. Between
// the threads of one process (which share the open block) a process-local flag decides. The
// holder marks the block "being changed" while it holds the lock; a holder that finds the mark
// set follows one whose process ended inside the lock, and first puts the table in order again.
// The lock is taken by trying it and sleeping a moment between tries, up to the wait limit. A
// child made by fork() closes its copy of the open block at once, so the lock stays with the
// holder's process alone.
//
// Slots whose give-back could not take the lock in time stop being this process's at once (their
// marks go, so any process that needs a device takes them back) and are marked free at the next
// use of the table in this process, or at its exit if it is still attached then. Once a give-back
// has timed out so, the next give-backs of the process (and its exit) try the lock once and do
// not wait the whole limit again, until the process has had the lock again. A give-back holds
// off the cancellation of its thread until it is done.
//
// The process records the id of the process that took each of its slots: a child made by
// fork() inherits the records, but gives back only what it took itself, and attaches anew. A
// fork waits until no thread of this process is inside the attachment's own bookkeeping, so the
// child never inherits it half changed, nor the parent's block open.
//
// Every wait (for the lock, for a free device) checks for an interrupt (Interrupt.h) between
// looks, and none holds the process-local guard of the attachment, so fork(), exit() and
// give-backs on other threads go on meanwhile.
#include "Core/QuantumMachine/GPU/DeviceRuntime.h"

#include <sys/types.h>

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
    // The 80 bytes of the lock. The lock itself is a lock on these bytes of the open block (see
    // the file's comment); they hold only the mark of a change in progress, at their end. The
    // rest is unused (an older build kept a process-shared mutex, its holder's record and its
    // set-up state there, and the mark takes none of their bytes).
    struct LockRoom {
        unsigned char unused[76];
        /// 1 from when a holder takes the lock until it gives it back: found set by the next
        /// holder, it tells that the previous holder's process ended inside the lock.
        std::atomic<std::uint32_t> changing;
    } lock;
    std::int32_t slot[slot_count];          // slot[i] = i when device i is free, -1 when taken or absent
};

/// The companion block: the identity of the device behind each slot (written under the table's
/// lock). Slots at and above `count` stand for no device.
struct GpuUsedDevices {
    std::uint32_t count;
    std::uint32_t padding;
    DeviceIdentity identity[GpuUsedBlock::slot_count];
};

/// The process's attachment to the block. One per process, shared by every GPU state in it.
class GpuUsedTable {
public:
    static GpuUsedTable &instance();

    /// Maps the block of this user (creating it when absent) and counts this process's
    /// attachment; further calls only count users inside the process. A child made by fork()
    /// drops the attachment it inherited and attaches on its own. Throws "shared memory error:"
    /// followed by the failing call and the system's error when the block cannot be created,
    /// opened or mapped, or by why a block found under the name is not used (another owner,
    /// open to others, a wrong size).
    void attach();
    /// Drops one user; the last one unmaps the block and counts the detachment. Does nothing in
    /// a child made by fork() for an attachment it inherited.
    void detach();
    /// True when this process (not a parent it was forked from) is attached.
    bool is_attached() const;
    GpuUsedBlock *block() const { return view; }

    /// The table's lock, taken for the life of the object: held, against other processes, as a
    /// lock on the lock's bytes of the open block, which the system drops when the holder's
    /// process ends; and, against the other threads of this process, by a process-local flag.
    /// Past the wait limit the wait ends with "can't take the GPU_USED lock: another process
    /// keeps holding it."; it checks for an interrupt between tries.
    class Lock {
    public:
        explicit Lock(GpuUsedTable &table);
        ~Lock();
        Lock(const Lock &) = delete;
        Lock &operator=(const Lock &) = delete;
        /// True when the previous holder's process ended inside the lock (the table was put in
        /// order again).
        bool recovered() const { return owner_died; }

    private:
        friend class GpuUsedTable;
        /// As above, waiting until `deadline` at most (one try when it has passed).
        Lock(GpuUsedTable &table, std::chrono::steady_clock::time_point deadline);
        /// Tries until `deadline`; throws as the class says.
        void acquire(GpuUsedTable &table, std::chrono::steady_clock::time_point deadline);

        GpuUsedTable *table;
        GpuUsedBlock *held;
        int held_fd;          // the open block that carries the lock
        pid_t taker;          // the process that made it (a copy inherited through fork() is not)
        bool owner_died = false;
    };

    /// Waits until one of the devices `identities` (indexed by this process's device numbers)
    /// is free and returns holding the lock, with `slot_of[d]` the slot of device d (-1 for a
    /// device the table has no room for). Devices the table does not list yet are entered as
    /// free. When none is free, the slots of dead holders are given back first. While the
    /// devices are held by other processes it sleeps between looks and, past the wait limit,
    /// throws "can't find a free gpu: every device is held by another process."; when this
    /// process itself holds every one, it throws at once "can't find a free gpu: every device
    /// is held by this process's other GPU states.".
    std::unique_ptr<Lock> lock_with_free_slot(const std::vector<DeviceIdentity> &identities, std::vector<int> &slot_of);

    /// Under the lock: the free devices among `slot_of` (this process's device numbers),
    /// ascending.
    std::vector<int> free_devices(const std::vector<int> &slot_of) const;
    /// Under the lock: gives back the slots whose holder ended without giving them back;
    /// returns how many.
    int reclaim_abandoned();
    /// Under the lock: marks slot `slot` taken by this process. Throws "shared memory error:"
    /// and the system's error, leaving the slot as it was, when the slot's mark cannot be set.
    void take(int slot);
    /// Takes the lock and marks free again those of the slots that this process took (not a
    /// process it was forked from); never throws, is not interrupted and holds off the
    /// cancellation of its thread until it returns. When the lock cannot be had within the wait
    /// limit the slots stop being this process's at once (their marks go) and are marked free at
    /// the next use of the table here, or at exit while attached; until this process has the
    /// lock again, later give-backs try it only once.
    void give_back(const std::vector<int> &slots) noexcept;

    /// The block name of the current user for a name prefix: "<prefix>.<effective user id>".
    static std::string user_block_name(const std::string &prefix);
    /// The name of this user's block; the companion block adds ".devices".
    std::string name() const;

    // Test hooks: the prefix of the block's name (must start with '/'; only while detached), the
    // longest wait for the lock or for a free device, and a stand-in for the reservation of a
    // block (given the open block, its size and its name; returns 0 or the system's error;
    // nullptr: the reservation itself).
    void set_name_prefix(const std::string &prefix);
    void set_wait_limit(std::chrono::milliseconds limit) { wait_limit = limit; }
    std::chrono::milliseconds get_wait_limit() const { return wait_limit; }
    using ReserveHook = int (*)(int fd, std::size_t bytes, const std::string &name);
    static void set_reserve_hook(ReserveHook hook);

private:
    GpuUsedTable() = default;
    struct Held {
        int slot;
        pid_t taker;  // the process that took it
    };
    /// At normal exit: gives back whatever the process took and still holds, and counts the
    /// detachment. The block stays mapped (other threads may still be inside the lock).
    static void release_at_exit();
    /// Around fork(): the parent waits for the process-local guards and keeps them over the fork;
    /// both sides then release them.
    static void before_fork();
    static void after_fork_in_parent();
    /// In a child made by fork(), at once: closes the inherited open block.
    static void close_inherited_block();
    /// The attachment inherited from the parent through fork(): unmapped and forgotten, without
    /// touching the block (the parent still uses it).
    void forget_inherited();
    /// The wait for the lock or for a free device goes on: checks for an interrupt and sleeps a
    /// moment.
    static void pause_between_looks();
    /// attach(): opens, reserves and maps the blocks into the pending fields, removing what could
    /// not be reserved or was made here when that fails and no other process is attached.
    void open_pending(const std::string &block_name, std::chrono::steady_clock::time_point deadline);
    /// Under the guard: unmaps and closes the pending attachment.
    void drop_pending() noexcept;
    /// Under the lock and the guard: marks free the slots whose give-back did not finish and that
    /// nobody took since.
    void settle_owed();
    /// Under the lock: the slots of `identities`, entering the missing ones.
    std::vector<int> slots_for(const std::vector<DeviceIdentity> &identities);
    /// Under the lock: an entry for a device the table does not list, or -1 when every entry is
    /// in use.
    int enter_device(const DeviceIdentity &identity);
    /// Under the lock: no holder holds the slot of entry `s` and no attached process uses it.
    bool retirable(int s) const;
    /// Under the lock: slots outside the listed devices absent, `free_slots` counted again.
    void normalise_table();
    bool held_here(int slot) const;
    int reclaim_locked();

    mutable std::mutex guard;  // the fields below, between threads of this process
    std::atomic<bool> lock_taken{false};  // a thread of this process holds the lock, or tries it
    std::atomic<int> lock_users{0};  // threads of this process taking or holding the lock
    // A give-back timed out behind a lock kept past the wait limit, and this process has not had
    // the lock since: give-backs try it once.
    std::atomic<bool> lock_overdue{false};
    bool attaching = false;    // a thread of this process is making the attachment
    // The attachment being made: its open block and mappings (closed in a child made by fork()).
    int pending_fd = -1;
    GpuUsedBlock *pending_view = nullptr;
    GpuUsedDevices *pending_devices = nullptr;
    std::string name_prefix = "/GPU_USED";
    GpuUsedBlock *view = nullptr;
    GpuUsedDevices *devices = nullptr;
    int fd = -1;  // the open block while attached; holds the attachment's and the slots' marks
    pid_t attacher = 0;  // the process that made the attachment
    std::size_t users = 0;
    std::vector<Held> process_held;  // slots this process holds, in the order taken
    std::vector<int> owed;  // slots given up by a give-back that could not take the lock
    std::uint32_t entries_used = 0;  // entries this attachment has marked used, one bit each
    std::chrono::milliseconds wait_limit{60000};
};

} // namespace Arvane3
