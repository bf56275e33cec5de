// The machine-wide device table across processes: layout, permissions, steering a second
// process to a free device, recovery after a holder died inside the lock, the bounded wait for a
// free device, and concurrent processes never holding one device together.
#include "GpuTestUtil.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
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
    struct Reaper {
        std::vector<pid_t> pids;
        ~Reaper() {
            for (pid_t pid : pids) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    } reaper;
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
