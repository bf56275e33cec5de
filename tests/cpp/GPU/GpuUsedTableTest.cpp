// The machine-wide device table across processes: layout, permissions, steering a second
// process to a free device, recovery after a holder died inside the lock, the bounded wait for a
// free device, and concurrent processes never holding one device together.
#include "GpuTestUtil.h"

#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <sys/mman.h>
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
    {
        DeviceQPU qpu(devices_holding({100}));
        qpu.init_state(2);
    }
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

TEST_F(GpuUsed, AttachingNeverRebuildsALockThatIsHeld) {
    // The block exists and its lock is set up; then this process holds the lock through a mapping
    // of its own, which is not counted as an attachment. A process that attaches next counts the
    // first attachment, but must find the lock held rather than build a fresh one over it.
    {
        DeviceQPU qpu(devices_holding({100}));
        qpu.init_state(2);
    }
    ASSERT_EQ(snapshot().attached, 0);
    const int fd = shm_open(block_name().c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    auto *b = static_cast<GpuUsedBlock *>(
        mmap(nullptr, sizeof(GpuUsedBlock), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    close(fd);
    ASSERT_NE(b, MAP_FAILED);
    ASSERT_EQ(pthread_mutex_lock(&b->lock.mutex), 0);
    const pid_t child = spawn([] {
        GpuUsedTable &t = GpuUsedTable::instance();
        t.set_wait_limit(std::chrono::milliseconds(100));
        t.attach();
        try {
            GpuUsedTable::Lock lock(t);
            return 3;  // taken: the lock was rebuilt while held
        } catch (const std::runtime_error &e) {
            return std::string(e.what()) == "can't take the GPU_USED lock: another process keeps holding it." ? 0 : 4;
        }
    });
    EXPECT_EQ(wait_status(child), 0);
    pthread_mutex_unlock(&b->lock.mutex);
    munmap(b, sizeof(GpuUsedBlock));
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

TEST_F(GpuUsed, ABlockLeftHalfSetUpOrWithADamagedLockIsSetUpAgain) {
    enum class Damage { half_set_up, not_a_mutex, unrecoverable_mutex };
    for (Damage damage : {Damage::half_set_up, Damage::not_a_mutex, Damage::unrecoverable_mutex}) {
        SCOPED_TRACE(int(damage));
        use_fresh_block();
        {
            DeviceQPU qpu(devices_holding({100}));
            qpu.init_state(2);
        }
        GpuUsedBlock *b = map_raw_block();
        ASSERT_NE(b, nullptr);
        if (damage == Damage::half_set_up) {
            // Its creator died while setting the lock up.
            std::memset(&b->lock, 0xa5, sizeof b->lock);
            b->lock_state.store(1);
        } else if (damage == Damage::not_a_mutex) {
            std::memset(&b->lock, 0xa5, sizeof b->lock);
        } else {
            // A holder died holding the lock, and the one that found it died too before making it
            // consistent again.
            const pid_t first = spawn([b] { return pthread_mutex_lock(&b->lock.mutex) == 0 ? 0 : 3; });
            ASSERT_EQ(wait_status(first), 0);
            const pid_t second = spawn([b] {
                if (pthread_mutex_trylock(&b->lock.mutex) != EOWNERDEAD) return 3;
                return pthread_mutex_unlock(&b->lock.mutex) == 0 ? 0 : 4;
            });
            ASSERT_EQ(wait_status(second), 0);
        }
        munmap(b, sizeof(GpuUsedBlock));
        GpuUsedTable::instance().set_wait_limit(std::chrono::milliseconds(200));
        {
            DeviceQPU qpu(devices_holding({100}));
            EXPECT_EQ(error_of([&] { qpu.init_state(2); }), "");
            EXPECT_EQ(qpu.held_devices(), std::vector<int>{0});
            EXPECT_EQ(snapshot().attached, 1);
        }
        expect_every_device_free(1, 0);
    }
}

TEST_F(GpuUsed, ALockLeftHalfSetUpIsNotRebuiltUnderAnAttachedProcess) {
    // Another process is attached (it could be setting the lock up): the block is not rebuilt
    // under it; once it has gone, it is.
    {
        DeviceQPU qpu(devices_holding({100}));
        qpu.init_state(2);
    }
    Pipe ready, done;
    const pid_t child = spawn([&] {
        GpuUsedTable::instance().attach();
        ready.send('y');
        done.receive();
        return 0;
    });
    ASSERT_EQ(ready.receive(), 'y');
    GpuUsedBlock *b = map_raw_block();
    ASSERT_NE(b, nullptr);
    b->lock_state.store(1);
    munmap(b, sizeof(GpuUsedBlock));
    GpuUsedTable::instance().set_wait_limit(std::chrono::milliseconds(100));
    {
        DeviceQPU qpu(devices_holding({100}));
        EXPECT_EQ(error_of([&] { qpu.init_state(2); }),
                  "shared memory error:the lock of " + block_name() +
                      " is left half set up while other processes are attached.");
        EXPECT_FALSE(GpuUsedTable::instance().is_attached());
    }
    done.send('z');
    EXPECT_EQ(wait_status(child), 0);
    DeviceQPU qpu(devices_holding({100}));
    EXPECT_EQ(error_of([&] { qpu.init_state(2); }), "");
    EXPECT_EQ(qpu.held_devices(), std::vector<int>{0});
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
