// The machine-wide device table across processes: layout, permissions, steering a second
// process to a free device, recovery after a holder died inside the lock, the bounded wait for a
// free device, and concurrent processes never holding one device together; the table around
// exit and fork with other threads inside it, retired device entries and interrupted waits.
#include "GpuTestUtil.h"

#include "CountingCheck.h"
#include "Core/Utilities/Interrupt.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

using namespace gpu_test;

namespace {

class GpuUsed : public ::testing::Test {
protected:
    void SetUp() override { use_fresh_block(); }
    void TearDown() override { GpuUsedTable::instance().set_wait_limit(std::chrono::milliseconds(2000)); }
};

/// A child process running `body`, which returns its exit status; gtest is not used in it.
pid_t spawn(const std::function<int()> &body) {
    const pid_t pid = fork();
    if (pid == 0) {
        int status = 1;
        try {
            status = body();
        } catch (...) {
            status = 2;
        }
        _exit(status);
    }
    return pid;
}

int wait_status(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/// The exit status of a child that must end by itself: one still running after `limit` is
/// killed and reported as -2 (it hangs), so that the test fails rather than waits for good.
int wait_status_or_hang(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return -2;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Pipe {
    int fd[2];
    Pipe() { EXPECT_EQ(pipe(fd), 0); }
    ~Pipe() {
        close(fd[0]);
        close(fd[1]);
    }
    void send(char c) const { EXPECT_EQ(write(fd[1], &c, 1), 1); }
    char receive() const {
        char c = 0;
        return read(fd[0], &c, 1) == 1 ? c : 0;
    }
};

/// Children that are killed however the test ends.
struct Reaper {
    std::vector<pid_t> pids;
    ~Reaper() {
        for (pid_t pid : pids) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    void end(pid_t pid) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pids.erase(std::find(pids.begin(), pids.end(), pid));
    }
};

/// Locks (F_WRLCK) or unlocks (F_UNLCK) the table lock's bytes of the open block `fd`, as a
/// holder of the lock does; true when done.
bool lock_bytes(int fd, short type) {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = offsetof(GpuUsedBlock, lock);
    range.l_len = sizeof(GpuUsedBlock::LockRoom);
    return fcntl(fd, F_OFD_SETLK, &range) == 0;
}

/// Takes one device and gives it back, so that the block exists and its table is filled.
void use_one_device_once() {
    DeviceQPU qpu(devices_holding({100}));
    qpu.init_state(2);
}

} // namespace

TEST_F(GpuUsed, BlockIsPrivateAndHasTheTableLayout) {
    auto devices = devices_holding({100, 100});
    DeviceQPU qpu(devices);
    qpu.init_state(3);
    const int fd = shm_open(block_name().c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    close(fd);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 224);
    const auto s = snapshot();
    EXPECT_EQ(s.table_filled, 1);
    EXPECT_EQ(s.attached, 1);
    EXPECT_EQ(s.free_slots, 1);
    EXPECT_EQ(s.slot[0], -1);
    EXPECT_EQ(s.slot[1], 1);
    for (int i = 2; i < 32; ++i) EXPECT_EQ(s.slot[i], -1);
}

TEST_F(GpuUsed, ASecondProcessIsSteeredToTheFreeDevice) {
    Pipe ready, done;
    const pid_t child = spawn([&] {
        DeviceQPU qpu(devices_holding({100, 100}));
        qpu.init_state(3);
        const bool on_zero = qpu.held_devices() == std::vector<int>{0};
        ready.send('A');
        done.receive();
        return on_zero ? 0 : 3;
    });
    ASSERT_EQ(ready.receive(), 'A');
    {
        auto s = snapshot();
        EXPECT_EQ(s.free_slots, 1);
        EXPECT_EQ(s.attached, 1);
        DeviceQPU qpu(devices_holding({100, 100}));
        qpu.init_state(3);
        EXPECT_EQ(qpu.held_devices(), std::vector<int>{1});
        s = snapshot();
        EXPECT_EQ(s.attached, 2);
        EXPECT_EQ(s.free_slots, 0);
        done.send('B');
        EXPECT_EQ(wait_status(child), 0);
        EXPECT_EQ(snapshot().attached, 1);
    }
    expect_every_device_free(2, 0);
}

TEST_F(GpuUsed, AProcessArrivingWhileEveryDeviceIsHeldWaitsThenGivesUp) {
    Pipe ready, done;
    const pid_t child = spawn([&] {
        DeviceQPU qpu(devices_holding({100}));
        qpu.init_state(3);
        ready.send('A');
        done.receive();
        return 0;
    });
    ASSERT_EQ(ready.receive(), 'A');
    GpuUsedTable::instance().set_wait_limit(std::chrono::milliseconds(100));
    {
        // The newcomer must not refill the table and take the held device a second time.
        DeviceQPU qpu(devices_holding({100}));
        const auto start = std::chrono::steady_clock::now();
        try {
            qpu.init_state(3);
            ADD_FAILURE() << "a held device was handed out again";
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "can't find a free gpu: every device is held by another process.");
        }
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
        EXPECT_EQ(snapshot().free_slots, 0);
    }
    done.send('B');
    EXPECT_EQ(wait_status(child), 0);
    // Once given back, the device can be taken.
    DeviceQPU qpu(devices_holding({100}));
    qpu.init_state(3);
    EXPECT_EQ(qpu.held_devices(), std::vector<int>{0});
}

TEST_F(GpuUsed, TwoStatesOfOneProcessDoNotShareADevice) {
    GpuUsedTable::instance().set_wait_limit(std::chrono::milliseconds(50));
    auto devices = devices_holding({100, 100});
    DeviceQPU first(devices), second(devices), third(devices);
    first.init_state(3);
    second.init_state(3);
    EXPECT_EQ(first.held_devices(), std::vector<int>{0});
    EXPECT_EQ(second.held_devices(), std::vector<int>{1});
    EXPECT_THROW(third.init_state(3), std::runtime_error);
    EXPECT_EQ(snapshot().attached, 1) << "one attachment per process";
}

TEST_F(GpuUsed, ALockHeldByADeadProcessIsRecovered) {
    // Fill the table of one device first.
    use_one_device_once();
    const pid_t child = spawn([] {
        GpuUsedTable &t = GpuUsedTable::instance();
        t.attach();
        new GpuUsedTable::Lock(t);  // dies holding it, half-way through taking device 0
        t.block()->slot[0] = -1;
        return 0;
    });
    ASSERT_EQ(wait_status(child), 0);
    GpuUsedTable &table = GpuUsedTable::instance();
    table.attach();
    {
        GpuUsedTable::Lock lock(table);
        EXPECT_TRUE(lock.recovered());
        // The count follows the table again; the dead holder's device stays marked taken.
        EXPECT_EQ(table.block()->free_slots, 0);
        table.block()->slot[0] = 0;
        table.block()->free_slots = 1;
    }
    {
        GpuUsedTable::Lock lock(table);
        EXPECT_FALSE(lock.recovered());
    }
    table.detach();
    // The table still works for a state.
    DeviceQPU qpu(devices_holding({100}));
    qpu.init_state(2);
    EXPECT_EQ(qpu.held_devices(), std::vector<int>{0});
}

TEST_F(GpuUsed, ForeignOrMalformedBlocksAreRefused) {
    struct Case {
        mode_t mode;
        off_t size;
    };
    for (const Case &c : {Case{0644, 224}, Case{0600, 100}, Case{0600, 4096}}) {
        shm_unlink(block_name().c_str());
        const int fd = shm_open(block_name().c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(fchmod(fd, c.mode), 0);
        ASSERT_EQ(ftruncate(fd, c.size), 0);
        close(fd);
        DeviceQPU qpu(devices_holding({100}));
        try {
            qpu.init_state(2);
            ADD_FAILURE() << "mode " << c.mode << " size " << c.size;
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()).rfind("shared memory error:" + block_name() + " is not a private block of this user", 0), 0u)
                << e.what();
        }
        EXPECT_FALSE(GpuUsedTable::instance().is_attached());
    }
    shm_unlink(block_name().c_str());
}

TEST_F(GpuUsed, ConcurrentProcessesNeverHoldOneDeviceTogether) {
    // Shared counters of holders per device, outside the block under test.
    auto *holders = static_cast<std::atomic<int> *>(
        mmap(nullptr, 2 * sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(holders, MAP_FAILED);
    new (&holders[0]) std::atomic<int>(0);
    new (&holders[1]) std::atomic<int>(0);
    GpuUsedTable::instance().set_wait_limit(std::chrono::milliseconds(20000));
    std::vector<pid_t> children;
    for (int c = 0; c < 4; ++c) {
        children.push_back(spawn([holders] {
            for (int round = 0; round < 40; ++round) {
                DeviceQPU qpu(devices_holding({100, 100}));
                qpu.init_state(2);
                const int id = qpu.held_devices().at(0);
                if (holders[id].fetch_add(1) != 0) return 4;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                holders[id].fetch_sub(1);
            }
            return 0;
        }));
    }
    for (pid_t child : children) EXPECT_EQ(wait_status(child), 0);
    expect_every_device_free(2, 0);
    munmap(holders, 2 * sizeof(std::atomic<int>));
}

TEST_F(GpuUsed, NormalExitGivesBackWhatAStillLiveStateHolds) {
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        auto *leaked = new DeviceQPU(devices_holding({100, 100}));
        leaked->init_state(3);
        std::exit(leaked->held_devices() == std::vector<int>{0} ? 0 : 3);
    }
    ASSERT_EQ(wait_status(child), 0);
    const auto s = snapshot();
    EXPECT_EQ(s.attached, 0);
    EXPECT_EQ(s.free_slots, 2);
    EXPECT_EQ(s.slot[0], 0);
}

TEST_F(GpuUsed, DevicesOfAKilledProcessAreTakenAgain) {
    // A holder killed outright gives nothing back; the next process that finds no free slot sees
    // that the holder's mark is gone and takes the device, while a live holder keeps its own.
    Pipe ready;
    // The children wait until killed; they are killed however the test ends.
    Reaper reaper;
    // A child that takes one device, reports whether it is `expected`, and waits.
    auto holder = [&](int expected) {
        return spawn([&ready, expected] {
            DeviceQPU qpu(devices_holding({100, 100}));
            try {
                qpu.init_state(3);
            } catch (...) {
                ready.send('x');
                return 2;
            }
            ready.send(qpu.held_devices() == std::vector<int>{expected} ? 'y' : 'x');
            pause();
            return 0;
        });
    };
    const pid_t live = holder(0);
    reaper.pids.push_back(live);
    ASSERT_EQ(ready.receive(), 'y');
    const pid_t killed = holder(1);
    reaper.pids.push_back(killed);
    ASSERT_EQ(ready.receive(), 'y');
    kill(killed, SIGKILL);
    waitpid(killed, nullptr, 0);
    reaper.pids.pop_back();
    EXPECT_EQ(snapshot().free_slots, 0);
    GpuUsedTable::instance().set_wait_limit(std::chrono::milliseconds(100));
    {
        DeviceQPU qpu(devices_holding({100, 100}));
        qpu.init_state(3);
        EXPECT_EQ(qpu.held_devices(), std::vector<int>{1});
        DeviceQPU second(devices_holding({100, 100}));
        EXPECT_THROW(second.init_state(3), std::runtime_error) << "the live holder's device stays taken";
    }
    kill(live, SIGKILL);
    waitpid(live, nullptr, 0);
    reaper.pids.clear();
    // The free device first; the killed holder's one once none is free.
    DeviceQPU first(devices_holding({100, 100})), second(devices_holding({100, 100}));
    first.init_state(3);
    second.init_state(3);
    EXPECT_EQ(first.held_devices(), std::vector<int>{1});
    EXPECT_EQ(second.held_devices(), std::vector<int>{0});
}

TEST_F(GpuUsed, AttachingNeverTakesOverALockThatIsHeld) {
    // The block exists; then this process holds the lock through an open block of its own,
    // which is not counted as an attachment. A process that attaches next counts the first
    // attachment, but must find the lock held rather than start over with a free one.
    use_one_device_once();
    ASSERT_EQ(snapshot().attached, 0);
    const int fd = shm_open(block_name().c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(lock_bytes(fd, F_WRLCK));
    const pid_t child = spawn([] {
        GpuUsedTable &t = GpuUsedTable::instance();
        t.set_wait_limit(std::chrono::milliseconds(100));
        t.attach();
        try {
            GpuUsedTable::Lock lock(t);
            return 3;  // taken while held
        } catch (const std::runtime_error &e) {
            return std::string(e.what()) == "can't take the GPU_USED lock: another process keeps holding it." ? 0 : 4;
        }
    });
    EXPECT_EQ(wait_status(child), 0);
    close(fd);
}

TEST_F(GpuUsed, UsingTheDevicesInstallsNoSignalHandler) {
    // Recovery after a crash comes from the robust lock and the holders' marks; the process's
    // own signal handling stays as the program set it.
    const int signals[] = {SIGFPE, SIGILL, SIGINT, SIGABRT, SIGSEGV, SIGTERM};
    // Every signal to its default first (restored at the end), so that nothing installed earlier
    // in this program hides a handler the devices would install again.
    std::vector<struct sigaction> saved(std::size(signals)), before(std::size(signals));
    for (std::size_t i = 0; i < std::size(signals); ++i) {
        struct sigaction plain {};
        plain.sa_handler = SIG_DFL;
        sigemptyset(&plain.sa_mask);
        sigaction(signals[i], &plain, &saved[i]);
        sigaction(signals[i], nullptr, &before[i]);
    }
    {
        DeviceQPU qpu(devices_holding({100, 100}));
        qpu.init_state(3);
        qpu.exec_gate(GateType::H, {}, {0}, 1, false);
        qpu.measure(0);
        for (std::size_t i = 0; i < std::size(signals); ++i) {
            struct sigaction now {};
            sigaction(signals[i], nullptr, &now);
            EXPECT_EQ(now.sa_handler, before[i].sa_handler) << "signal " << signals[i];
            EXPECT_EQ(now.sa_flags & SA_SIGINFO, before[i].sa_flags & SA_SIGINFO) << "signal " << signals[i];
        }
    }
    for (std::size_t i = 0; i < std::size(signals); ++i) sigaction(signals[i], &saved[i], nullptr);
}

namespace {

/// The message of what `body` throws ("" when it returns).
std::string error_of(const std::function<void()> &body) {
    try {
        body();
    } catch (const std::exception &e) {
        return e.what();
    }
    return "";
}

/// A raw mapping of the test block, created zeroed when absent (not an attachment).
GpuUsedBlock *map_raw_block() {
    const int fd = shm_open(block_name().c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0) return nullptr;
    if (ftruncate(fd, sizeof(GpuUsedBlock)) != 0) {
        close(fd);
        return nullptr;
    }
    void *view = mmap(nullptr, sizeof(GpuUsedBlock), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    return view == MAP_FAILED ? nullptr : static_cast<GpuUsedBlock *>(view);
}

} // namespace

namespace {

/// Runs `body` in a child as user `other` (root only): 77 when the child cannot become it.
int as_user(uid_t other, const std::function<int()> &body) {
    return wait_status(spawn([&]() -> int {
        if (setgroups(0, nullptr) != 0 || setgid(other) != 0 || setuid(other) != 0) return 77;
        return body();
    }));
}

/// A process of this user that takes the table's lock, reports its id through `ready`, and
/// keeps the lock until killed; `before` runs first.
pid_t lock_holder(const Pipe &ready, const std::function<void()> &before = [] {}) {
    return spawn([&ready, before]() -> int {
        before();
        GpuUsedTable &t = GpuUsedTable::instance();
        t.attach();
        new GpuUsedTable::Lock(t);
        const pid_t self = getpid();
        if (write(ready.fd[1], &self, sizeof self) != ssize_t(sizeof self)) return 3;
        for (;;) pause();
    });
}

pid_t receive_pid(const Pipe &ready) {
    pid_t pid = 0;
    return read(ready.fd[0], &pid, sizeof pid) == ssize_t(sizeof pid) ? pid : 0;
}

const char *const kept_lock = "can't take the GPU_USED lock: another process keeps holding it.";

} // namespace

TEST_F(GpuUsed, EachUserHasABlockOfItsOwn) {
    const std::string name = block_name();
    EXPECT_EQ(name, block_prefix() + "." + std::to_string(geteuid()));
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    const uid_t other = 65534;
    const std::string others_block = block_prefix() + "." + std::to_string(other);
    struct Cleanup {
        std::string name;
        ~Cleanup() { unlink_blocks(name); }
    } cleanup{others_block};

    // This user holds a device; another user then uses the backend too: it gets a block of its
    // own (not this user's, which it may not open) and finds both devices free there.
    auto *mine = new DeviceQPU(devices_holding({100, 100}));
    mine->init_state(3);
    const pid_t child = spawn([other] {
        if (setgroups(0, nullptr) != 0 || setgid(other) != 0 || setuid(other) != 0) return 5;
        DeviceQPU qpu(devices_holding({100, 100}));
        qpu.init_state(3);
        return qpu.held_devices() == std::vector<int>{0} ? 0 : 3;
    });
    EXPECT_EQ(wait_status(child), 0);
    struct stat st {};
    const int fd = shm_open(others_block.c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0) << "the other user's block";
    ASSERT_EQ(fstat(fd, &st), 0);
    close(fd);
    EXPECT_EQ(st.st_uid, other);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(snapshot().slot[0], -1) << "this user's device stays held";
    delete mine;

    // A block another user put under this user's name is refused, never used.
    use_fresh_block();
    const int squat = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(squat, 0);
    ASSERT_EQ(ftruncate(squat, sizeof(GpuUsedBlock)), 0);
    ASSERT_EQ(fchown(squat, other, other), 0);
    close(squat);
    DeviceQPU qpu(devices_holding({100}));
    EXPECT_EQ(error_of([&] { qpu.init_state(2); }),
              "shared memory error:" + name + " is not a private block of this user (owner 65534, mode 0600, 224 bytes)");
    EXPECT_FALSE(GpuUsedTable::instance().is_attached());
    unlink_blocks(name);
}

TEST_F(GpuUsed, AForkedChildGivesBackOnlyWhatItTookItself) {
    // The parent holds device 0 of two; a child made by fork() inherits its state and its
    // attachment, then ends normally in one of three ways.
    enum class Child { exits, destroys_inherited_state, uses_a_device_of_its_own };
    for (Child how : {Child::exits, Child::destroys_inherited_state, Child::uses_a_device_of_its_own}) {
        SCOPED_TRACE(int(how));
        use_fresh_block();
        auto *parent_state = new DeviceQPU(devices_holding({100, 100}));
        parent_state->init_state(3);
        ASSERT_EQ(parent_state->held_devices(), std::vector<int>{0});
        std::fflush(nullptr);
        const pid_t child = fork();
        if (child == 0) {
            int status = 0;
            try {
                if (how == Child::destroys_inherited_state) delete parent_state;
                if (how == Child::uses_a_device_of_its_own) {
                    auto *own = new DeviceQPU(devices_holding({100, 100}));
                    own->init_state(3);
                    if (own->held_devices() != std::vector<int>{1}) status = 3;
                }
            } catch (...) {
                status = 2;
            }
            std::exit(status);  // runs the exit handlers
        }
        ASSERT_EQ(wait_status(child), 0);
        auto s = snapshot();
        EXPECT_EQ(s.slot[0], -1) << "the parent's device was given back by its child";
        EXPECT_EQ(s.slot[1], 1);
        EXPECT_EQ(s.free_slots, 1);
        EXPECT_EQ(s.attached, 1);
        // The parent's mark on its device is still there: another process finds only device 1.
        const pid_t other = spawn([] {
            GpuUsedTable::instance().set_wait_limit(std::chrono::milliseconds(50));
            DeviceQPU first(devices_holding({100, 100})), second(devices_holding({100, 100}));
            first.init_state(3);
            if (first.held_devices() != std::vector<int>{1}) return 3;
            try {
                second.init_state(3);
                return 4;
            } catch (const std::runtime_error &) {
                return 0;
            }
        });
        EXPECT_EQ(wait_status(other), 0);
        delete parent_state;
        expect_every_device_free(2, 0);
    }
}

TEST_F(GpuUsed, AChildOfAKilledHolderDoesNotKeepItsDevices) {
    // A holder forks a child that lives on; the holder is killed. Its device comes back although
    // the child still has the holder's block open.
    Pipe ready;
    Reaper reaper;
    const pid_t holder = spawn([&ready] {
        DeviceQPU qpu(devices_holding({100}));
        qpu.init_state(2);
        const pid_t grandchild = fork();
        if (grandchild == 0) {
            pause();
            _exit(0);
        }
        if (write(ready.fd[1], &grandchild, sizeof grandchild) != sizeof grandchild) return 3;
        pause();
        return 0;
    });
    reaper.pids.push_back(holder);
    pid_t grandchild = 0;
    ASSERT_EQ(read(ready.fd[0], &grandchild, sizeof grandchild), ssize_t(sizeof grandchild));
    struct Grandchild {
        pid_t pid;
        ~Grandchild() { kill(pid, SIGKILL); }  // not our child: the holder's init reaps it
    } end_grandchild{grandchild};
    reaper.end(holder);
    GpuUsedTable::instance().set_wait_limit(std::chrono::milliseconds(100));
    DeviceQPU qpu(devices_holding({100}));
    EXPECT_EQ(error_of([&] { qpu.init_state(2); }), "");
    EXPECT_EQ(qpu.held_devices(), std::vector<int>{0});
}

TEST_F(GpuUsed, ProcessesSeeingDifferentDevicesShareOneTable) {
    // A machine of two devices. Another process sees only device 1, or both in the order 1, 0,
    // and takes its device 0 (machine device 1); this process sees both in machine order.
    const std::vector<std::uint64_t> machine{holding(8), holding(8)};
    for (const std::vector<int> &visible : {std::vector<int>{1}, std::vector<int>{1, 0}}) {
        SCOPED_TRACE(visible.size());
        use_fresh_block();
        Pipe ready, done;
        const pid_t child = spawn([&] {
            DeviceQPU qpu(std::make_shared<EmulatedDevices>(machine, visible));
            qpu.init_state(3);
            ready.send(qpu.held_devices() == std::vector<int>{0} ? 'y' : 'x');
            done.receive();
            return 0;
        });
        ASSERT_EQ(ready.receive(), 'y');
        GpuUsedTable::instance().set_wait_limit(std::chrono::milliseconds(100));
        {
            auto mine = std::make_shared<EmulatedDevices>(machine, std::vector<int>{0, 1});
            DeviceQPU first(mine);
            first.init_state(3);
            EXPECT_EQ(first.held_devices(), std::vector<int>{0}) << "machine device 1 is the other process's";
            DeviceQPU second(mine);
            EXPECT_EQ(error_of([&] { second.init_state(3); }),
                      "can't find a free gpu: every device is held by another process.");
        }
        done.send('z');
        EXPECT_EQ(wait_status(child), 0);
        // Both devices listed, both free: a state that needs both gets them.
        DeviceQPU both(std::make_shared<EmulatedDevices>(machine, std::vector<int>{0, 1}));
        both.init_state(4);
        EXPECT_EQ(both.held_devices(), (std::vector<int>{0, 1}));
    }
}

TEST_F(GpuUsed, DevicesOfDeadHoldersAreReclaimedWhenTheFreeOnesCannotHoldTheState) {
    // Two devices of 8 amplitudes; a holder takes device 0 and then lives on or is killed. A
    // state of 16 amplitudes needs both devices while device 1 is free.
    for (bool killed : {true, false}) {
        SCOPED_TRACE(killed);
        use_fresh_block();
        Pipe ready;
        Reaper reaper;
        const pid_t holder = spawn([&ready] {
            DeviceQPU qpu(devices_holding({8, 8}));
            qpu.init_state(3);
            ready.send(qpu.held_devices() == std::vector<int>{0} ? 'y' : 'x');
            pause();
            return 0;
        });
        reaper.pids.push_back(holder);
        ASSERT_EQ(ready.receive(), 'y');
        if (killed) reaper.end(holder);
        DeviceQPU qpu(devices_holding({8, 8}));
        if (killed) {
            EXPECT_EQ(error_of([&] { qpu.init_state(4); }), "");
            EXPECT_EQ(qpu.held_devices(), (std::vector<int>{0, 1}));
        } else {
            EXPECT_EQ(error_of([&] { qpu.init_state(4); }), "memory out of range");
            EXPECT_EQ(snapshot().slot[0], -1) << "a live holder keeps its device";
        }
    }
}

TEST_F(GpuUsed, ASecondStateFailsAtOnceWhenThisProcessHoldsEveryDevice) {
    // Waiting cannot help: the devices are this process's own. (A wait would end with the other
    // message.)
    GpuUsedTable::instance().set_wait_limit(std::chrono::milliseconds(3000));
    auto devices = devices_holding({100});
    auto first = std::make_unique<DeviceQPU>(devices);
    DeviceQPU second(devices);
    first->init_state(2);
    EXPECT_EQ(error_of([&] { second.init_state(2); }),
              "can't find a free gpu: every device is held by this process's other GPU states.");
    EXPECT_EQ(second.held_devices(), std::vector<int>{});
    // Once the first gives its device back, the second gets it.
    first.reset();
    EXPECT_EQ(error_of([&] { second.init_state(2); }), "");
    EXPECT_EQ(second.held_devices(), std::vector<int>{0});
}

TEST_F(GpuUsed, TheLocksBytesMayHoldAnything) {
    // The lock's room holds what an older build kept there (a mutex, held or half set up, and
    // its records), or anything at all. Only the mark of a change in progress means something:
    // left set, the next holder puts the table in order and reports it, once.
    enum class Room { older_builds_bytes, all_bytes };
    for (Room room : {Room::older_builds_bytes, Room::all_bytes}) {
        SCOPED_TRACE(int(room));
        use_fresh_block();
        use_one_device_once();
        GpuUsedBlock *b = map_raw_block();
        ASSERT_NE(b, nullptr);
        std::memset(static_cast<void *>(&b->lock), 0xa5,
                    room == Room::all_bytes ? sizeof b->lock : offsetof(GpuUsedBlock::LockRoom, changing));
        b->free_slots = 7;  // as a holder that died inside might leave it
        munmap(b, sizeof(GpuUsedBlock));
        GpuUsedTable &table = GpuUsedTable::instance();
        table.set_wait_limit(std::chrono::milliseconds(200));
        table.attach();
        for (bool first : {true, false}) {
            GpuUsedTable::Lock lock(table);
            EXPECT_EQ(lock.recovered(), first && room == Room::all_bytes) << first;
        }
        table.detach();
        EXPECT_EQ(snapshot().free_slots, room == Room::all_bytes ? 1 : 7) << "put in order after a change left half done";
        {
            DeviceQPU qpu(devices_holding({100}));
            EXPECT_EQ(error_of([&] { qpu.init_state(2); }), "");
            EXPECT_EQ(qpu.held_devices(), std::vector<int>{0});
            EXPECT_EQ(snapshot().attached, 1);
        }
        expect_every_device_free(1, 0);
    }
}

TEST_F(GpuUsed, ALiveHolderKeepsTheLockWhateverItsBytesSay) {
    // Another process is inside the lock; its room is overwritten (the mark of a change cleared
    // or set, the rest anything). Nobody takes the lock from it; once it has gone, the lock is
    // had again.
    for (std::uint32_t mark : {0u, 1u}) {
        SCOPED_TRACE(mark);
        use_fresh_block();
        use_one_device_once();
        Pipe ready, done;
        const pid_t child = spawn([&] {
            GpuUsedTable &t = GpuUsedTable::instance();
            t.attach();
            auto *lock = new GpuUsedTable::Lock(t);
            ready.send('y');
            done.receive();
            delete lock;
            return 0;
        });
        ASSERT_EQ(ready.receive(), 'y');
        GpuUsedBlock *b = map_raw_block();
        ASSERT_NE(b, nullptr);
        std::memset(static_cast<void *>(&b->lock), 0x5a, sizeof b->lock);
        b->lock.changing.store(mark);
        munmap(b, sizeof(GpuUsedBlock));
        GpuUsedTable::instance().set_wait_limit(std::chrono::milliseconds(100));
        {
            DeviceQPU qpu(devices_holding({100}));
            EXPECT_EQ(error_of([&] { qpu.init_state(2); }),
                      "can't take the GPU_USED lock: another process keeps holding it.");
            EXPECT_TRUE(qpu.held_devices().empty());
        }
        done.send('z');
        EXPECT_EQ(wait_status(child), 0);
        DeviceQPU qpu(devices_holding({100}));
        EXPECT_EQ(error_of([&] { qpu.init_state(2); }), "");
        EXPECT_EQ(qpu.held_devices(), std::vector<int>{0});
    }
}

TEST_F(GpuUsed, MessagesNameThePlatformsCallsAndTheSystemError) {
    // A name the system refuses: the call and its error follow the quoted prefix.
    GpuUsedTable &table = GpuUsedTable::instance();
    table.set_name_prefix("/" + std::string(300, 'n'));
    DeviceQPU qpu(devices_holding({100}));
    const std::string message = error_of([&] { qpu.init_state(2); });
    table.set_name_prefix(block_prefix());
    const std::string call = "shared memory error:shm_open(" + GpuUsedTable::user_block_name("/" + std::string(300, 'n')) + "): ";
    EXPECT_EQ(message.rfind(call, 0), 0u) << message;
    EXPECT_GT(message.size(), call.size()) << "the system's error follows";
    EXPECT_EQ(message.find("CreateFileMapping"), std::string::npos);
}

// Exit and fork with other threads inside the table ------------------------------------------

namespace {

/// Emulated devices whose free-memory query (made under the table's lock) reports that it has
/// begun, then never returns: a first device query that takes its time.
struct StuckQuery : EmulatedDevices {
    using EmulatedDevices::EmulatedDevices;
    std::promise<void> inside;
    void mem_get_info(std::uint64_t &, std::uint64_t &) override {
        inside.set_value();
        for (;;) pause();
    }
};

/// A raw mapping of the test block's device entries (not an attachment).
GpuUsedDevices device_entries() {
    GpuUsedDevices d{};
    const std::string name = block_name() + ".devices";
    const int fd = shm_open(name.c_str(), O_RDONLY, 0);
    if (fd < 0) {
        ADD_FAILURE() << "no block " << name;
        return d;
    }
    void *view = mmap(nullptr, sizeof d, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (view == MAP_FAILED) {
        ADD_FAILURE() << "cannot map " << name;
        return d;
    }
    std::memcpy(&d, view, sizeof d);
    munmap(view, sizeof d);
    return d;
}

/// True when this process has the test block open or mapped.
bool test_block_open_here() {
    const std::string name = block_name().substr(1);
    if (DIR *dir = opendir("/proc/self/fd")) {
        bool found = false;
        while (dirent *e = readdir(dir)) {
            char target[512] = {};
            const std::string path = std::string("/proc/self/fd/") + e->d_name;
            if (readlink(path.c_str(), target, sizeof target - 1) > 0 && std::strstr(target, name.c_str()) != nullptr)
                found = true;
        }
        closedir(dir);
        if (found) return true;
    }
    FILE *maps = std::fopen("/proc/self/maps", "r");
    if (maps == nullptr) return false;
    char line[1024];
    bool found = false;
    while (std::fgets(line, sizeof line, maps) != nullptr) found = found || std::strstr(line, name.c_str()) != nullptr;
    std::fclose(maps);
    return found;
}

} // namespace

TEST_F(GpuUsed, AnExitWhileAnotherThreadIsInsideTheLockLeavesItToTheNextProcess) {
    // A thread is inside the lock, in a slow device query, when the main thread calls exit():
    // the process ends inside the lock, which the system then drops; the next holder finds the
    // mark of a change in progress and puts the table in order, as after any holder that ends
    // inside it.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        auto devices = std::make_shared<StuckQuery>(std::vector<std::uint64_t>{holding(100)});
        std::future<void> inside = devices->inside.get_future();
        std::thread([devices] {
            DeviceQPU qpu(devices);
            qpu.init_state(2);
        }).detach();
        inside.wait();
        std::exit(0);
    }
    ASSERT_EQ(wait_status_or_hang(child), 0);
    EXPECT_EQ(snapshot().attached, 0);
    GpuUsedTable &table = GpuUsedTable::instance();
    table.set_wait_limit(std::chrono::milliseconds(300));
    table.attach();
    EXPECT_EQ(error_of([&] {
                  GpuUsedTable::Lock lock(table);
                  EXPECT_TRUE(lock.recovered()) << "the ended thread's change is not noticed";
              }),
              "");
    table.detach();
    DeviceQPU qpu(devices_holding({100}));
    EXPECT_EQ(error_of([&] { qpu.init_state(2); }), "");
    EXPECT_EQ(qpu.held_devices(), std::vector<int>{0});
}

TEST_F(GpuUsed, AHolderEndedInAnyWayIsRecoveredOnceAndALiveOneKeepsTheLock) {
    // The holder's process ends inside the lock in one of several ways (or had unmapped the
    // block first); the lock is had again at once, reported recovered by the next holder only.
    // A holder that lives on, even stopped, keeps it.
    enum class End { killed, killed_while_stopped, returns, aborts, crashes, unmapped_and_ended, lives_stopped };
    for (End how : {End::killed, End::killed_while_stopped, End::returns, End::aborts, End::crashes,
                    End::unmapped_and_ended, End::lives_stopped}) {
        SCOPED_TRACE(int(how));
        use_fresh_block();
        use_one_device_once();
        Pipe ready;
        Reaper reaper;
        const pid_t holder = spawn([&ready, how]() -> int {
            GpuUsedTable &t = GpuUsedTable::instance();
            t.attach();
            new GpuUsedTable::Lock(t);
            t.block()->slot[0] = -1;  // half-way through taking device 0
            if (how == End::unmapped_and_ended) munmap(t.block(), sizeof(GpuUsedBlock));
            if (how == End::returns || how == End::unmapped_and_ended) return 0;
            if (how == End::aborts) std::abort();
            if (how == End::crashes) {
                signal(SIGSEGV, SIG_DFL);
                raise(SIGSEGV);
            }
            ready.send('y');
            for (;;) pause();
        });
        reaper.pids.push_back(holder);
        if (how == End::killed || how == End::killed_while_stopped || how == End::lives_stopped) {
            ASSERT_EQ(ready.receive(), 'y');
            if (how != End::killed) {
                kill(holder, SIGSTOP);
                int status = 0;
                waitpid(holder, &status, WUNTRACED);
            }
            if (how != End::lives_stopped) reaper.end(holder);
        } else {
            waitpid(holder, nullptr, 0);
            reaper.pids.clear();
        }
        GpuUsedTable &table = GpuUsedTable::instance();
        table.set_wait_limit(std::chrono::milliseconds(300));
        table.attach();
        std::vector<bool> recovered;
        const std::string error = error_of([&] {
            for (int round = 0; round < 2; ++round) recovered.push_back(GpuUsedTable::Lock(table).recovered());
        });
        table.detach();
        if (how == End::lives_stopped) {
            EXPECT_EQ(error, "can't take the GPU_USED lock: another process keeps holding it.");
            continue;
        }
        EXPECT_EQ(error, "");
        EXPECT_EQ(recovered, (std::vector<bool>{true, false}));
        EXPECT_EQ(snapshot().free_slots, 0) << "counted again after the change left half done";
        // The half-taken device has no holder's mark: it comes back to the next state.
        DeviceQPU qpu(devices_holding({100}));
        EXPECT_EQ(error_of([&] { qpu.init_state(2); }), "");
        EXPECT_EQ(qpu.held_devices(), std::vector<int>{0});
    }
}

TEST_F(GpuUsed, AForkWhileAnotherThreadWorksOnTheTableGivesTheChildATableOfItsOwn) {
    // A thread takes and gives back a device in a loop (attaching, locking, detaching) while the
    // main thread forks. Each child must have nothing of the parent's block open, then use a
    // device and exit normally without hanging on what the thread held at the fork.
    std::atomic<bool> stop{false};
    std::thread worker([&stop] {
        auto devices = devices_holding({100, 100});
        while (!stop.load()) {
            DeviceQPU qpu(devices);
            qpu.init_state(2);
        }
    });
    int open_in_child = 0, hung = 0, failed = 0;
    for (int round = 0; round < 300; ++round) {
        std::fflush(nullptr);
        const pid_t child = fork();
        if (child == 0) {
            if (test_block_open_here()) _exit(3);
            int status = 0;
            try {
                DeviceQPU qpu(devices_holding({100, 100}));
                qpu.init_state(2);
            } catch (...) {
                status = 4;
            }
            std::exit(status);
        }
        const int status = wait_status_or_hang(child);
        open_in_child += status == 3;
        hung += status == -2;
        failed += status != 0 && status != 3 && status != -2;
    }
    stop.store(true);
    worker.join();
    EXPECT_EQ(open_in_child, 0);
    EXPECT_EQ(hung, 0);
    EXPECT_EQ(failed, 0);
    expect_every_device_free(2, 0);
}

TEST_F(GpuUsed, ThreadsOfOneProcessHoldTheLockOneAtATime) {
    // Eight threads of one process (which share the open block, and with it the lock on its
    // bytes) take the lock at the same instant, its room overwritten before: one at a time
    // is inside.
    GpuUsedTable &table = GpuUsedTable::instance();
    int together = 0;
    for (int round = 0; round < 20; ++round) {
        table.attach();
        std::memset(static_cast<void *>(&table.block()->lock), 0xa5, sizeof table.block()->lock);
        std::atomic<int> waiting{8}, inside{0}, most{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&] {
                waiting.fetch_sub(1);
                while (waiting.load() > 0) std::this_thread::yield();
                try {
                    GpuUsedTable::Lock lock(table);
                    const int now = inside.fetch_add(1) + 1;
                    int seen = most.load();
                    while (now > seen && !most.compare_exchange_weak(seen, now)) {}
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                    inside.fetch_sub(1);
                } catch (...) {
                    most.store(100);
                }
            });
        }
        for (auto &t : threads) t.join();
        table.detach();
        together = std::max(together, most.load());
    }
    EXPECT_EQ(together, 1) << "threads inside the lock at once (100: a thread could not take it)";
}

// Permissions, entries, waits ----------------------------------------------------------------

TEST_F(GpuUsed, TheBlocksAreReadableAndWritableByTheirOwnerWhateverTheUmask) {
    const mode_t saved = umask(0277);
    {
        DeviceQPU qpu(devices_holding({100}));
        EXPECT_EQ(error_of([&] { qpu.init_state(2); }), "");
    }
    umask(saved);
    for (const std::string &name : {block_name(), block_name() + ".devices"}) {
        struct stat st {};
        const int fd = shm_open(name.c_str(), O_RDONLY, 0);
        ASSERT_GE(fd, 0) << name;
        ASSERT_EQ(fstat(fd, &st), 0);
        close(fd);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
    // Permissions bind a user without root's powers: a later process of such a user opens the
    // block that an earlier one made under that umask, and one that an older build left 0400.
    if (geteuid() != 0) return;
    const uid_t other = 65534;
    struct Cleanup {
        std::string name;
        ~Cleanup() { unlink_blocks(name); }
    } cleanup{block_prefix() + "." + std::to_string(other)};
    for (bool left_read_only : {false, true}) {
        SCOPED_TRACE(left_read_only);
        unlink_blocks(cleanup.name);
        const pid_t child = spawn([other, left_read_only] {
            if (setgroups(0, nullptr) != 0 || setgid(other) != 0 || setuid(other) != 0) return 5;
            umask(0277);
            auto use = [] {
                return spawn([] {
                    DeviceQPU qpu(devices_holding({100}));
                    qpu.init_state(2);
                    return 0;
                });
            };
            if (wait_status(use()) != 0) return 6;
            if (left_read_only) {
                const std::string own = GpuUsedTable::instance().name();
                for (const std::string &name : {own, own + ".devices"}) {
                    const int fd = shm_open(name.c_str(), O_RDONLY, 0);
                    if (fd < 0 || fchmod(fd, 0400) != 0) return 7;
                    close(fd);
                }
            }
            return wait_status(use());
        });
        EXPECT_EQ(wait_status(child), 0);
    }
}

TEST_F(GpuUsed, EntriesOfDevicesNobodyUsesAreRetired) {
    // Devices come and go over one long-lived block (partitions made anew): 48 distinct devices
    // one after another, more than the table has entries. Machine device 0 stays held by a live
    // process and machine device 1 is seen by another attached process: their entries stay.
    const std::vector<std::uint64_t> machine(48, holding(8));
    auto seeing = [&machine](int m) { return std::make_shared<EmulatedDevices>(machine, std::vector<int>{m}); };
    Pipe ready;
    Reaper reaper;
    reaper.pids.push_back(spawn([&]() -> int {
        DeviceQPU qpu(seeing(0));
        qpu.init_state(2);
        ready.send('y');
        for (;;) pause();
    }));
    ASSERT_EQ(ready.receive(), 'y');
    reaper.pids.push_back(spawn([&]() -> int {
        GpuUsedTable::instance().attach();
        {
            DeviceQPU qpu(seeing(1));
            qpu.init_state(2);
        }
        ready.send('y');
        for (;;) pause();
    }));
    ASSERT_EQ(ready.receive(), 'y');
    for (int m = 2; m < 48; ++m) {
        DeviceQPU qpu(seeing(m));
        ASSERT_EQ(error_of([&] { qpu.init_state(2); }), "") << "machine device " << m;
    }
    const GpuUsedDevices entries = device_entries();
    for (int m : {0, 1}) EXPECT_EQ(entries.identity[m], seeing(m)->device_identity(0)) << m;
    EXPECT_EQ(snapshot().slot[0], -1) << "machine device 0 is still held";
    // The held device is not handed out meanwhile, and an earlier device comes back.
    GpuUsedTable::instance().set_wait_limit(std::chrono::milliseconds(50));
    DeviceQPU again(seeing(0)), earlier(seeing(2));
    EXPECT_EQ(error_of([&] { again.init_state(2); }), "can't find a free gpu: every device is held by another process.");
    EXPECT_EQ(error_of([&] { earlier.init_state(2); }), "");
}

TEST_F(GpuUsed, TheTablesWaitsEndOnAnInterrupt) {
    // Each wait (for the lock held by another process or by another thread of this one, for a
    // free device) checks for an interrupt between looks, long before its limit.
    enum class Wait { lock, free_device, lock_held_here };
    for (Wait wait : {Wait::lock, Wait::free_device, Wait::lock_held_here}) {
        SCOPED_TRACE(int(wait));
        use_fresh_block();
        Pipe ready;
        Reaper reaper;
        reaper.pids.push_back(spawn([&ready, wait]() -> int {
            GpuUsedTable &t = GpuUsedTable::instance();
            t.attach();
            if (wait == Wait::lock) new GpuUsedTable::Lock(t);
            if (wait == Wait::free_device) (new DeviceQPU(devices_holding({100})))->init_state(2);
            ready.send('y');
            for (;;) pause();
        }));
        ASSERT_EQ(ready.receive(), 'y');
        GpuUsedTable &table = GpuUsedTable::instance();
        table.set_wait_limit(std::chrono::milliseconds(5000));
        DeviceQPU qpu(devices_holding({100}));
        // For the lock held here: a thread of this process holds it until the wait has ended.
        std::promise<void> held, done;
        std::thread holder;
        if (wait == Wait::lock_held_here) {
            table.attach();
            holder = std::thread([&] {
                GpuUsedTable::Lock lock(table);
                held.set_value();
                done.get_future().wait();
            });
            held.get_future().wait();
        }
        CountingCheck check{3};
        {
            const ScopedInterruptCheck scope(&CountingCheck::check, &check);
            if (wait == Wait::lock_held_here)
                EXPECT_THROW(GpuUsedTable::Lock lock(table), OperationInterrupted);
            else
                EXPECT_THROW(qpu.init_state(2), OperationInterrupted);
        }
        if (wait == Wait::lock_held_here) {
            done.set_value();
            holder.join();
            table.detach();
        }
        EXPECT_EQ(check.calls.load(), 3);
        EXPECT_TRUE(qpu.held_devices().empty());
    }
}

TEST_F(GpuUsed, GivingDevicesBackIsNotInterrupted) {
    // A state is destroyed while another process holds the lock for a moment and an interrupt
    // is pending: its device is still given back (else this live process would keep it).
    auto qpu = std::make_unique<DeviceQPU>(devices_holding({100}));
    qpu->init_state(2);
    Pipe ready;
    Reaper reaper;
    reaper.pids.push_back(spawn([&ready]() -> int {
        GpuUsedTable &t = GpuUsedTable::instance();
        t.attach();
        auto *lock = new GpuUsedTable::Lock(t);
        ready.send('y');
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        delete lock;
        for (;;) pause();
    }));
    ASSERT_EQ(ready.receive(), 'y');
    CountingCheck check{1};
    {
        const ScopedInterruptCheck scope(&CountingCheck::check, &check);
        qpu.reset();
    }
    EXPECT_EQ(check.calls.load(), 0);
    EXPECT_EQ(snapshot().slot[0], 0);
}

TEST_F(GpuUsed, ASlotWhoseMarkCannotBeSetIsNotTaken) {
    // Another open block locks the bytes of slot 0 (nothing of the table does): the holder's mark
    // cannot be set there, and the slot must not be taken without it, as a slot without its mark
    // is given to the next process that finds no free device.
    use_one_device_once();
    const int fd = shm_open(block_name().c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = offsetof(GpuUsedBlock, slot);
    range.l_len = sizeof(std::int32_t);
    ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &range), 0);
    DeviceQPU qpu(devices_holding({100}));
    const std::string message = error_of([&] { qpu.init_state(2); });
    EXPECT_EQ(message.rfind("shared memory error:fcntl(" + block_name() + "): ", 0), 0u) << message;
    EXPECT_TRUE(qpu.held_devices().empty());
    EXPECT_EQ(snapshot().slot[0], 0) << "the slot stays free";
    close(fd);
    EXPECT_EQ(error_of([&] { qpu.init_state(2); }), "");
    EXPECT_EQ(qpu.held_devices(), std::vector<int>{0});
}

// Give-backs that time out, a full file system, holder records, rebuilds together ------------

TEST_F(GpuUsed, ADeviceWhoseGiveBackTimedOutIsNoLongerCountedAsThisProcesss) {
    // A state is destroyed while another process keeps the lock past the wait limit, so its
    // give-back gives up. The device is free, and must be had again: by this process's next
    // state, or by another process; at the exit of a process still attached it is marked free.
    enum class Next { this_process, another_process, exit };
    for (Next next : {Next::this_process, Next::another_process, Next::exit}) {
        for (bool stays_attached : {false, true}) {
            if (next == Next::exit && !stays_attached) continue;
            SCOPED_TRACE(std::to_string(int(next)) + (stays_attached ? " attached" : " detached"));
            use_fresh_block();
            GpuUsedTable::instance().set_wait_limit(std::chrono::milliseconds(100));
            Pipe take, ready, go, released;
            Reaper reaper;
            // A process taking the lock when told, and keeping it until told.
            reaper.pids.push_back(spawn([&]() -> int {
                GpuUsedTable &t = GpuUsedTable::instance();
                t.attach();
                if (take.receive() != 't') return 3;
                GpuUsedTable::Lock *lock = nullptr;
                error_of([&] { lock = new GpuUsedTable::Lock(t); });
                ready.send(lock != nullptr ? 'y' : 'x');
                if (lock == nullptr) return 4;
                go.receive();
                delete lock;
                t.detach();
                released.send('r');
                return 0;
            }));
            // This process, or a child of it that ends normally for Next::exit.
            auto run = [&]() -> std::string {
                GpuUsedTable &table = GpuUsedTable::instance();
                if (stays_attached) table.attach();
                auto first = std::make_unique<DeviceQPU>(devices_holding({100}));
                std::string error = error_of([&] { first->init_state(2); });
                if (!error.empty()) return "first: " + error;
                take.send('t');
                if (ready.receive() != 'y') return "no lock holder";
                first.reset();  // the give-back gives up after the wait limit
                go.send('z');
                if (released.receive() != 'r') return "the lock holder failed";
                if (next == Next::exit) return "";
                if (next == Next::another_process) {
                    // Another process takes the device at once; meanwhile this process's next
                    // state waits for it like any other.
                    Pipe taken, done;
                    const pid_t other = spawn([&] {
                        DeviceQPU qpu(devices_holding({100}));
                        const bool took = error_of([&] { qpu.init_state(2); }).empty();
                        taken.send(took && qpu.held_devices() == std::vector<int>{0} ? 'y' : 'x');
                        done.receive();
                        return 0;
                    });
                    const char got = taken.receive();
                    DeviceQPU waiting(devices_holding({100}));
                    error = error_of([&] { waiting.init_state(2); });
                    done.send('z');
                    wait_status(other);
                    if (got != 'y') return "another process could not take the device";
                    if (error != "can't find a free gpu: every device is held by another process.")
                        return "while another process holds it: " + error;
                }
                DeviceQPU second(devices_holding({100}));
                error = error_of([&] { second.init_state(2); });
                if (!error.empty()) return "second: " + error;
                if (second.held_devices() != std::vector<int>{0}) return "second holds another device";
                return "";
            };
            if (next == Next::exit) {
                Pipe report;
                std::fflush(nullptr);
                const pid_t child = fork();
                if (child == 0) {
                    const std::string problem = run();
                    if (write(report.fd[1], problem.data(), problem.size()) != ssize_t(problem.size())) _exit(4);
                    std::exit(problem.empty() ? 0 : 3);  // runs the exit handler
                }
                EXPECT_EQ(wait_status(child), 0);
                close(report.fd[1]);
                report.fd[1] = -1;
                char text[256] = {};
                EXPECT_EQ(read(report.fd[0], text, sizeof text - 1), 0) << text;
                reaper.end(reaper.pids.back());
                const auto s = snapshot();
                EXPECT_EQ(s.slot[0], 0) << "marked free at exit";
                EXPECT_EQ(s.free_slots, 1);
            } else {
                EXPECT_EQ(run(), "");
                reaper.end(reaper.pids.back());
                if (stays_attached) GpuUsedTable::instance().detach();
                expect_every_device_free(1, 0);
            }
        }
    }
}

namespace {

/// The names in /dev/shm other than `except`.
std::vector<std::string> shared_memory_names(const std::string &except) {
    std::vector<std::string> names;
    if (DIR *dir = opendir("/dev/shm")) {
        while (dirent *e = readdir(dir)) {
            const std::string name = e->d_name;
            if (name != "." && name != ".." && name != except) names.push_back(name);
        }
        closedir(dir);
    }
    return names;
}

} // namespace

TEST_F(GpuUsed, AFullSharedMemoryFileSystemGivesAClearErrorAndLeavesNothingBehind) {
    // In a mount namespace of its own a child puts a 16 KB file system on /dev/shm and fills it:
    // with no room at all, with room for the block but not its companion, and with a block left
    // behind that was only grown. Each time the attachment fails with the system's error, not
    // with a crash on first touch, and no block stays; once there is room, the table works.
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount of its own";
    Pipe report;
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tessel-test", "/dev/shm", "tmpfs", 0, "size=16k,mode=1777") != 0)
            _exit(77);
        std::string problems;
        auto problem = [&](const std::string &text) { problems += text + "\n"; };
        const int filler = open("/dev/shm/filler", O_RDWR | O_CREAT, 0600);
        char page[4096] = {};
        auto fill = [&] {
            while (write(filler, page, sizeof page) == ssize_t(sizeof page)) {}
        };
        const std::string no_space = std::generic_category().message(ENOSPC);
        auto expect_refused = [&](const std::string &block, const char *what) {
            DeviceQPU qpu(devices_holding({100}));
            const std::string error = error_of([&] { qpu.init_state(2); });
            if (error != "shared memory error:posix_fallocate(" + block + "): " + no_space)
                problem(std::string(what) + ": " + error);
            if (GpuUsedTable::instance().is_attached()) problem(std::string(what) + ": attached");
            for (const std::string &name : shared_memory_names("filler")) problem(std::string(what) + ": left " + name);
        };
        fill();
        expect_refused(block_name(), "no room");
        struct stat st {};
        fstat(filler, &st);
        if (ftruncate(filler, st.st_size - off_t(sizeof page)) != 0) problem("cannot free a page");
        expect_refused(block_name() + ".devices", "room for the block only");
        const int left = shm_open(block_name().c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        if (left < 0 || ftruncate(left, sizeof(GpuUsedBlock)) != 0) problem("cannot leave a grown block");
        close(left);
        fill();
        expect_refused(block_name(), "a grown block left");
        close(filler);
        unlink("/dev/shm/filler");
        {
            DeviceQPU qpu(devices_holding({100}));
            const std::string error = error_of([&] { qpu.init_state(2); });
            if (!error.empty() || qpu.held_devices() != std::vector<int>{0}) problem("with room: " + error);
        }
        if (write(report.fd[1], problems.data(), problems.size()) != ssize_t(problems.size())) _exit(4);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace of its own here";
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    close(report.fd[1]);
    report.fd[1] = -1;
    std::string problems;
    char text[512];
    for (ssize_t n; (n = read(report.fd[0], text, sizeof text)) > 0;) problems.append(text, std::size_t(n));
    EXPECT_EQ(problems, "");
}

namespace {

// The reservation stand-in of a process whose reservation of the test block fails: at once, or
// only once told (after reporting that the block is open), as on a file system whose room comes
// and goes. Other blocks are reserved as usual.
const Pipe *reservation_opened = nullptr;
const Pipe *reservation_go = nullptr;

int failing_reservation(int fd, std::size_t bytes, const std::string &name) {
    if (name != block_name()) return posix_fallocate(fd, 0, off_t(bytes));
    if (reservation_opened != nullptr) reservation_opened->send('o');
    if (reservation_go != nullptr) reservation_go->receive();
    return ENOSPC;
}

} // namespace

TEST_F(GpuUsed, AReservationThatFailsLateRemovesNoOtherProcesssBlock) {
    // Y opens the new block and is slow to reserve it. Meanwhile X opens it too, fails to
    // reserve it at once, and removes it (nobody is attached); Z makes a block anew under the
    // name and takes the only device. Y's reservation then fails: the name is Z's block's now,
    // and must stay, so that W finds the device held.
    const std::string no_space =
        "shared memory error:posix_fallocate(" + block_name() + "): " + std::generic_category().message(ENOSPC);
    Pipe opened, go, ready;
    Reaper reaper;
    const pid_t y = spawn([&] {
        reservation_opened = &opened;
        reservation_go = &go;
        GpuUsedTable::set_reserve_hook(failing_reservation);
        DeviceQPU qpu(devices_holding({100}));
        return error_of([&] { qpu.init_state(2); }) == no_space ? 0 : 3;
    });
    reaper.pids.push_back(y);
    ASSERT_EQ(opened.receive(), 'o');
    const pid_t x = spawn([&] {
        GpuUsedTable::set_reserve_hook(failing_reservation);
        DeviceQPU qpu(devices_holding({100}));
        return error_of([&] { qpu.init_state(2); }) == no_space ? 0 : 3;
    });
    EXPECT_EQ(wait_status(x), 0);
    reaper.pids.push_back(spawn([&ready]() -> int {
        DeviceQPU qpu(devices_holding({100}));
        qpu.init_state(2);
        ready.send(qpu.held_devices() == std::vector<int>{0} ? 'y' : 'x');
        for (;;) pause();
    }));
    ASSERT_EQ(ready.receive(), 'y');
    go.send('g');
    EXPECT_EQ(wait_status(y), 0);
    reaper.pids.erase(reaper.pids.begin());
    GpuUsedTable::instance().set_wait_limit(std::chrono::milliseconds(100));
    DeviceQPU w(devices_holding({100}));
    EXPECT_EQ(error_of([&] { w.init_state(2); }), "can't find a free gpu: every device is held by another process.");
    EXPECT_EQ(snapshot().slot[0], -1) << "the block under the name is the holder's";
}

TEST_F(GpuUsed, HoldersEndingOneAfterAnotherInsideTheLockAreEachRecoveredOnce) {
    // Three holders end inside the lock in turn, each after recovering from the one before (a
    // holder that ends while putting the table in order included); then a holder that gives the
    // lock back. Each of them is followed by one recovery, and the last by none.
    use_one_device_once();
    auto *seen = static_cast<std::atomic<int> *>(
        mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(seen, MAP_FAILED);
    new (seen) std::atomic<int>(0);  // one bit per holder that reported a recovery
    for (int h = 0; h < 4; ++h) {
        const pid_t holder = spawn([h, seen]() -> int {
            GpuUsedTable &t = GpuUsedTable::instance();
            t.attach();
            auto *lock = new GpuUsedTable::Lock(t);
            if (lock->recovered()) seen->fetch_or(1 << h);
            t.block()->free_slots = 5 + h;  // a change left half done
            if (h == 3) {
                t.block()->free_slots = 1;
                delete lock;
                return 0;
            }
            if (h == 1) raise(SIGKILL);
            return 0;
        });
        EXPECT_EQ(waitpid(holder, nullptr, 0), holder);
    }
    EXPECT_EQ(seen->load(), 0b1110) << "the holders after the first three each recovered once";
    GpuUsedTable &table = GpuUsedTable::instance();
    table.attach();
    EXPECT_FALSE(GpuUsedTable::Lock(table).recovered());
    table.detach();
    munmap(seen, sizeof(std::atomic<int>));
    DeviceQPU qpu(devices_holding({100}));
    EXPECT_EQ(error_of([&] { qpu.init_state(2); }), "");
    EXPECT_EQ(qpu.held_devices(), std::vector<int>{0});
}

TEST_F(GpuUsed, AWaiterGetsTheLockOnlyOnceItsHolderGivesItBack) {
    // A holder keeps the lock for a while, its room overwritten meanwhile as a confused process
    // might: a waiter with a long limit is not let in before the holder gives the lock back.
    use_one_device_once();
    auto *inside = static_cast<std::atomic<int> *>(
        mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(inside, MAP_FAILED);
    new (inside) std::atomic<int>(0);
    Pipe ready;
    Reaper reaper;
    reaper.pids.push_back(spawn([&ready, inside]() -> int {
        GpuUsedTable &t = GpuUsedTable::instance();
        t.attach();
        auto *lock = new GpuUsedTable::Lock(t);
        inside->fetch_add(1);
        ready.send('y');
        std::memset(static_cast<void *>(&t.block()->lock), 0, sizeof t.block()->lock);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        inside->fetch_sub(1);
        delete lock;
        for (;;) pause();
    }));
    ASSERT_EQ(ready.receive(), 'y');
    GpuUsedTable &table = GpuUsedTable::instance();
    table.set_wait_limit(std::chrono::milliseconds(6000));
    table.attach();
    const std::string error = error_of([&] {
        GpuUsedTable::Lock lock(table);
        EXPECT_EQ(inside->load(), 0) << "taken from a live holder";
        EXPECT_FALSE(lock.recovered());
    });
    table.detach();
    EXPECT_EQ(error, "");
    munmap(inside, sizeof(std::atomic<int>));
}

TEST_F(GpuUsed, AHolderInAPidNamespaceOfItsOwnKeepsTheLockUntilItEnds) {
    // The holder's process ids (and its /proc) are those of a pid namespace of its own, which a
    // waiter outside does not share, nor a waiter inside that still sees the /proc around it.
    // Both wait; once the holder is killed, the next holder recovers the lock.
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a pid namespace of its own";
    use_one_device_once();
    GpuUsedTable::instance().set_wait_limit(std::chrono::milliseconds(300));
    Pipe report;
    const pid_t child = spawn([&report]() -> int {
        if (unshare(CLONE_NEWPID) != 0) return 77;
        Pipe ready;
        const pid_t holder = lock_holder(ready);
        if (holder < 0 || receive_pid(ready) != 1) return 5;  // the first process of the namespace
        if (write(report.fd[1], &holder, sizeof holder) != ssize_t(sizeof holder)) return 6;
        const pid_t waiter = spawn([] {
            GpuUsedTable &t = GpuUsedTable::instance();
            t.attach();
            return error_of([&] { GpuUsedTable::Lock lock(t); }) == kept_lock ? 0 : 3;
        });
        const int status = wait_status(waiter);
        if (write(report.fd[1], &status, sizeof status) != ssize_t(sizeof status)) return 6;
        for (;;) pause();  // killed by the test, after the holder
    });
    Reaper reaper;
    reaper.pids.push_back(child);
    pid_t holder = 0;
    if (read(report.fd[0], &holder, sizeof holder) != ssize_t(sizeof holder)) {
        reaper.end(child);
        GTEST_SKIP() << "no pid namespace of its own here";
    }
    int inside = -1;
    EXPECT_EQ(read(report.fd[0], &inside, sizeof inside), ssize_t(sizeof inside));
    EXPECT_EQ(inside, 0) << "3: taken from its live holder by a waiter inside";
    GpuUsedTable &table = GpuUsedTable::instance();
    table.attach();
    EXPECT_EQ(error_of([&] { GpuUsedTable::Lock lock(table); }), kept_lock) << "taken from its live holder outside";
    kill(holder, SIGKILL);
    reaper.end(child);
    table.set_wait_limit(std::chrono::milliseconds(2000));
    bool recovered = false;
    EXPECT_EQ(error_of([&] { recovered = GpuUsedTable::Lock(table).recovered(); }), "");
    EXPECT_TRUE(recovered);
    table.detach();
}

TEST_F(GpuUsed, ACrowdOfProcessesAfterAHolderThatEndedInsideAllGetTheLockInTurn) {
    // The lock's holder ended inside it (its room perhaps overwritten too); eight processes start
    // at once (and another one is attached without using the lock). One of them recovers the
    // lock, and each then takes it in turn; nobody fails or is inside together with another.
    enum class Left { holder_ended, holder_ended_and_room_overwritten };
    auto *counts = static_cast<std::atomic<int> *>(
        mmap(nullptr, 3 * sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(counts, MAP_FAILED);
    for (Left left : {Left::holder_ended, Left::holder_ended_and_room_overwritten}) {
        SCOPED_TRACE(int(left));
        use_fresh_block();
        use_one_device_once();
        new (&counts[0]) std::atomic<int>(0);  // inside the lock now
        new (&counts[1]) std::atomic<int>(0);  // most inside at once
        new (&counts[2]) std::atomic<int>(0);  // recoveries reported
        Pipe ready, go;
        Reaper reaper;
        reaper.pids.push_back(spawn([&ready]() -> int {
            GpuUsedTable::instance().attach();
            ready.send('y');
            for (;;) pause();
        }));
        ASSERT_EQ(ready.receive(), 'y');
        const pid_t ended = spawn([left] {
            GpuUsedTable &t = GpuUsedTable::instance();
            t.attach();
            new GpuUsedTable::Lock(t);
            if (left == Left::holder_ended_and_room_overwritten)
                std::memset(static_cast<void *>(&t.block()->lock), 0xa5, sizeof t.block()->lock);
            return 0;
        });
        ASSERT_EQ(wait_status(ended), 0);
        GpuUsedTable::instance().set_wait_limit(std::chrono::milliseconds(5000));
        std::vector<pid_t> starters;
        for (int p = 0; p < 8; ++p) {
            starters.push_back(spawn([&go, counts] {
                if (go.receive() != 'g') return 5;
                GpuUsedTable &t = GpuUsedTable::instance();
                t.attach();
                GpuUsedTable::Lock lock(t);
                if (lock.recovered()) counts[2].fetch_add(1);
                const int now = counts[0].fetch_add(1) + 1;
                int seen = counts[1].load();
                while (now > seen && !counts[1].compare_exchange_weak(seen, now)) {}
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                counts[0].fetch_sub(1);
                return 0;
            }));
        }
        for (std::size_t p = 0; p < starters.size(); ++p) go.send('g');
        int failed = 0;
        for (pid_t p : starters) failed += wait_status_or_hang(p, std::chrono::seconds(20)) != 0;
        EXPECT_EQ(failed, 0);
        EXPECT_EQ(counts[1].load(), 1) << "processes inside the lock at once";
        EXPECT_EQ(counts[2].load(), 1) << "recoveries";
    }
    munmap(counts, 3 * sizeof(std::atomic<int>));
}

TEST_F(GpuUsed, AWaitForTheLockHoldsUpNoOtherThread) {
    // Another process holds the lock, so a thread here waits for it. Meanwhile fork(), exit()
    // and the table's calls on other threads of this process go on.
    use_one_device_once();
    Pipe ready;
    Reaper reaper;
    reaper.pids.push_back(spawn([&ready]() -> int {
        GpuUsedTable &t = GpuUsedTable::instance();
        t.attach();
        new GpuUsedTable::Lock(t);
        ready.send('y');
        for (;;) pause();
    }));
    ASSERT_EQ(ready.receive(), 'y');
    GpuUsedTable &table = GpuUsedTable::instance();
    table.set_wait_limit(std::chrono::milliseconds(10000));
    // The wait's interrupt check tells that it waits, and ends the wait when told.
    struct Probe {
        std::atomic<bool> waiting{false}, stop{false};
        static bool check(void *self) {
            auto &p = *static_cast<Probe *>(self);
            p.waiting.store(true);
            return p.stop.load();
        }
    } probe;
    std::atomic<bool> returned{false};
    std::string error;
    table.attach();
    std::thread waiter([&] {
        const ScopedInterruptCheck scope(&Probe::check, &probe);
        error = error_of([&] { GpuUsedTable::Lock lock(table); });
        returned.store(true);
    });
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!probe.waiting.load() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(probe.waiting.load());
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) _exit(0);
    const int status = wait_status_or_hang(child, std::chrono::seconds(20));
    const bool attached = table.is_attached();
    EXPECT_FALSE(returned.load()) << "fork() and is_attached() waited for the lock";
    probe.stop.store(true);
    waiter.join();
    table.detach();
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(attached);
    EXPECT_EQ(error, "operation interrupted");
    EXPECT_FALSE(table.is_attached());
    // A process ends by exit() while one of its threads waits so.
    const pid_t exiting = spawn([&]() -> int {
        GpuUsedTable &t = GpuUsedTable::instance();
        t.set_wait_limit(std::chrono::milliseconds(60000));
        t.attach();
        Probe in_child;
        std::thread([&in_child, &t] {
            const ScopedInterruptCheck scope(&Probe::check, &in_child);
            error_of([&] { GpuUsedTable::Lock lock(t); });
        }).detach();
        while (!in_child.waiting.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::exit(0);
    });
    EXPECT_EQ(wait_status_or_hang(exiting, std::chrono::seconds(20)), 0) << "-2: exit() waited for the lock";
}


// The lock's holder as the system knows it: hidden by /proc, in another time namespace --------

TEST_F(GpuUsed, AHolderThatProcDoesNotShowKeepsTheLock) {
    // The holder cannot be dumped (as after a change of user, or in a sandbox) and the waiter,
    // of the same user, reads a /proc that shows it other processes of the user only when it
    // may trace them (hidepid=2), or shows them all (hidepid=1, the default). The holder keeps
    // the lock in every case.
    if (geteuid() != 0) GTEST_SKIP() << "needs root for namespaces of its own";
    const uid_t other = 65534;
    struct Cleanup {
        std::string name;
        ~Cleanup() { unlink_blocks(name); }
    } cleanup{block_prefix() + "." + std::to_string(other)};
    for (const char *options : {"hidepid=2", "hidepid=1", ""}) {
        SCOPED_TRACE(options);
        unlink_blocks(cleanup.name);
        // A /proc of its own, in a mount and a pid namespace of its own (so that its options
        // are never those of the machine's /proc, whatever the kernel).
        const int status = wait_status(spawn([&]() -> int {
            if (unshare(CLONE_NEWNS | CLONE_NEWPID) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                return 77;
            return wait_status(spawn([&]() -> int {
                if (mount("proc", "/proc", "proc", 0, options) != 0) return 77;
                return as_user(other, [options]() -> int {
                    Pipe ready;
                    const pid_t holder = lock_holder(ready, [] { prctl(PR_SET_DUMPABLE, 0); });
                    const pid_t seen = receive_pid(ready);
                    if (seen != holder) return 5;
                    // hidepid=2 must hide it, for the case to be what it claims.
                    const std::string stat = "/proc/" + std::to_string(holder) + "/stat";
                    const bool hidden = access(stat.c_str(), F_OK) != 0;
                    int result = std::strcmp(options, "hidepid=2") == 0 && !hidden ? 6 : 0;
                    if (result == 0) {
                        GpuUsedTable &t = GpuUsedTable::instance();
                        t.set_wait_limit(std::chrono::milliseconds(400));
                        t.attach();
                        const std::string error = error_of([&] { GpuUsedTable::Lock lock(t); });
                        t.detach();
                        if (error != kept_lock) result = error.empty() ? 3 : 4;
                    }
                    kill(holder, SIGKILL);
                    waitpid(holder, nullptr, 0);
                    return result;
                });
            }));
        }));
        if (status == 77) GTEST_SKIP() << "no mount or pid namespace, or second user, here";
        EXPECT_EQ(status, 0) << "3: the lock was taken from its live holder";
    }
}

TEST_F(GpuUsed, AHolderInAnotherTimeNamespaceKeepsTheLock) {
    // The holder runs with its boot-time clock 1000 s ahead (start times it reads of itself
    // differ from those the waiter reads). It keeps the lock past the waiter's limit.
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a time namespace of its own";
    use_one_device_once();
    const int status = wait_status(spawn([]() -> int {
        // The namespace is for the children made from now on: the holder.
        if (unshare(CLONE_NEWTIME) != 0) return 77;
        const int offsets = open("/proc/self/timens_offsets", O_WRONLY);
        const char text[] = "boottime 1000 0\n";
        const bool set = offsets >= 0 && write(offsets, text, sizeof text - 1) == ssize_t(sizeof text - 1);
        if (offsets >= 0) close(offsets);
        if (!set) return 77;
        Pipe ready;
        const pid_t holder = lock_holder(ready);
        if (receive_pid(ready) != holder) return 5;
        GpuUsedTable &t = GpuUsedTable::instance();
        t.set_wait_limit(std::chrono::milliseconds(1500));
        t.attach();
        const std::string error = error_of([&] { GpuUsedTable::Lock lock(t); });
        t.detach();
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
        return error == kept_lock ? 0 : error.empty() ? 3 : 4;
    }));
    if (status == 77) GTEST_SKIP() << "no time namespace of its own here";
    EXPECT_EQ(status, 0) << "3: the lock was taken from its live holder";
}

// Give-backs: cancelled threads, a lock kept past the wait limit ------------------------------

TEST_F(GpuUsed, CancellingAThreadThatWaitsForTheLockEndsItCleanly) {
    // A thread waits for the lock that another process holds, to give its device back (its
    // state is destroyed) or to take one, and is cancelled meanwhile: the process goes on (no
    // abort), the thread ends (a give-back first runs to its end), and no device is lost.
    enum class Waits { to_give_back, to_take };
    for (Waits waits : {Waits::to_give_back, Waits::to_take}) {
        SCOPED_TRACE(int(waits));
        use_fresh_block();
        Pipe ready;
        std::fflush(nullptr);
        const pid_t child = fork();
        if (child == 0) {
            GpuUsedTable::instance().set_wait_limit(std::chrono::milliseconds(300));
            std::atomic<int> step{0};
            std::thread worker([&step, waits] {
                auto qpu = std::make_unique<DeviceQPU>(devices_holding({100}));
                const bool took = waits == Waits::to_take || error_of([&] { qpu->init_state(2); }).empty();
                step.store(took ? 1 : -1);
                while (step.load() == 1) std::this_thread::yield();  // no cancellation point
                // Waits for the lock: the pending cancel finds it there.
                if (waits == Waits::to_give_back) qpu.reset();
                if (waits == Waits::to_take) error_of([&] { qpu->init_state(2); });
                step.store(3);
                pthread_testcancel();
            });
            while (step.load() == 0) std::this_thread::yield();
            if (step.load() != 1) _exit(5);
            Pipe holder_ready;
            const pid_t holder = lock_holder(holder_ready);
            if (receive_pid(holder_ready) != holder || write(ready.fd[1], &holder, sizeof holder) != ssize_t(sizeof holder))
                _exit(6);
            pthread_cancel(worker.native_handle());
            step.store(2);
            worker.join();
            kill(holder, SIGKILL);
            waitpid(holder, nullptr, 0);
            // A give-back runs to its end (and gives up after the wait limit); a wait to take a
            // device unwinds at once.
            _exit(step.load() == (waits == Waits::to_give_back ? 3 : 2) ? 0 : 7);
        }
        const pid_t holder = receive_pid(ready);
        const int status = wait_status_or_hang(child, std::chrono::seconds(30));
        if (holder > 0) kill(holder, SIGKILL);  // left behind when the process aborted
        EXPECT_EQ(status, 0) << "-1: the process ended by a signal (aborted)";
        // The device is there for the next state.
        DeviceQPU qpu(devices_holding({100}));
        EXPECT_EQ(error_of([&] { qpu.init_state(2); }), "");
        EXPECT_EQ(qpu.held_devices(), std::vector<int>{0});
    }
}

TEST_F(GpuUsed, AfterAGiveBackTimedOutTheNextOnesAndTheExitDoNotWaitTheWholeLimitAgain) {
    // Four states hold a device each; another process keeps the lock. The first give-back waits
    // the limit and gives up; then the limit is long, and two more give-backs and the exit (with
    // the fourth state still there) must settle their devices at once, not wait it each.
    Pipe ready;
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        GpuUsedTable &t = GpuUsedTable::instance();
        t.set_wait_limit(std::chrono::milliseconds(200));
        std::vector<std::unique_ptr<DeviceQPU>> states;
        auto devices = devices_holding({100, 100, 100, 100});
        for (int s = 0; s < 4; ++s) {
            states.push_back(std::make_unique<DeviceQPU>(devices));
            if (!error_of([&] { states.back()->init_state(2); }).empty()) _exit(5);
        }
        Pipe holder_ready;
        const pid_t holder = lock_holder(holder_ready);
        if (receive_pid(holder_ready) != holder || write(ready.fd[1], &holder, sizeof holder) != ssize_t(sizeof holder))
            _exit(6);
        states[0].reset();  // waits the limit, gives up
        t.set_wait_limit(std::chrono::milliseconds(600000));
        states[1].reset();
        states[2].reset();
        states[3].release();
        std::exit(0);
    }
    const pid_t holder = receive_pid(ready);
    const int status = wait_status_or_hang(child, std::chrono::seconds(60));
    EXPECT_EQ(status, 0) << "-2: a give-back or the exit waited the whole limit again";
    if (holder > 0) kill(holder, SIGKILL);  // not this process's child
    // The holder is gone: every device comes back to a state that needs all four.
    GpuUsedTable::instance().set_wait_limit(std::chrono::milliseconds(2000));
    DeviceQPU qpu(std::make_shared<EmulatedDevices>(std::vector<std::uint64_t>(4, holding(4))));
    EXPECT_EQ(error_of([&] { qpu.init_state(4); }), "");
    EXPECT_EQ(qpu.held_devices(), (std::vector<int>{0, 1, 2, 3}));
}
