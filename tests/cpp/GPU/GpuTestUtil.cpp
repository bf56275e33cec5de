/*
 * Gives this test program its own GPU_USED block and reads it from outside the table. A global
 * gtest environment sets the table's name prefix and a 2 s wait limit before any test, and removes
 * the block and its companion after all of them. The prefix and block name are each computed once
 * per process. use_fresh_block must run while nothing is attached; snapshot maps the block
 * read-only on its own, apart from the process's attachment.
 */
#include "GpuTestUtil.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace gpu_test {

namespace {

std::string make_block_prefix() {
    // The process id plus steady-clock ticks, reduced to at most ten digits, make up the name.
    const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
    return "/GPU_USED_test_" + std::to_string(getpid()) + "_" + std::to_string(ticks % 1000000007);
}

/// Gives the test program its own block and removes it at the end.
class BlockEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        GpuUsedTable::instance().set_name_prefix(block_prefix());
        GpuUsedTable::instance().set_wait_limit(std::chrono::milliseconds(2000));
    }
    void TearDown() override { unlink_blocks(block_name()); }
};

// Registered during static initialisation, so SetUp runs before the first test.
const auto *const environment = ::testing::AddGlobalTestEnvironment(new BlockEnvironment);

} // namespace

const std::string &block_prefix() {
    static const std::string prefix = make_block_prefix();
    return prefix;
}

const std::string &block_name() {
    static const std::string name = GpuUsedTable::user_block_name(block_prefix());
    return name;
}

void unlink_blocks(const std::string &name) {
    // Return values are ignored: a block that is already gone is fine.
    shm_unlink(name.c_str());
    shm_unlink((name + ".devices").c_str());
}

void use_fresh_block() {
    // A failed ASSERT returns from this function only, skipping the unlink.
    ASSERT_FALSE(GpuUsedTable::instance().is_attached());
    unlink_blocks(block_name());
}

BlockSnapshot snapshot() {
    BlockSnapshot s{};
    const int fd = shm_open(block_name().c_str(), O_RDONLY, 0);
    if (fd < 0) {
        ADD_FAILURE() << "no block " << block_name();
        return s;
    }
    void *view = mmap(nullptr, sizeof(GpuUsedBlock), PROT_READ, MAP_SHARED, fd, 0);
    // The mapping stays valid after its descriptor is closed.
    close(fd);
    if (view == MAP_FAILED) {
        ADD_FAILURE() << "cannot map " << block_name();
        return s;
    }
    // Fields are copied from fixed byte offsets, not read through GpuUsedBlock's members.
    const auto *bytes = static_cast<const unsigned char *>(view);
    std::memcpy(&s.free_slots, bytes + 0, 4);
    std::memcpy(&s.table_filled, bytes + 4, 1);
    std::memcpy(&s.attached, bytes + 8, 8);
    std::memcpy(s.slot, bytes + 96, 128);
    munmap(view, sizeof(GpuUsedBlock));
    return s;
}

void expect_every_device_free(int count, std::int64_t attached) {
    const auto s = snapshot();
    EXPECT_EQ(s.free_slots, count);
    EXPECT_EQ(s.attached, attached);
    // A free slot i holds its own index i.
    for (int i = 0; i < count; ++i) EXPECT_EQ(s.slot[i], i) << "slot " << i;
}

} // namespace gpu_test
