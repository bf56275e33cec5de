#include "Core/QuantumMachine/GPU/DeviceRuntime.h"

#include "Core/Utilities/ForkSafe.h"

#include <mutex>
#include <utility>

namespace Arvane3 {

namespace {

/// The factory set by set_device_runtime_factory and its lock. The lock is held across fork(), so
/// that no child waits for a thread it does not have; nothing but the copy or the exchange of the
/// factory runs under it. Never destroyed: a call still running on another thread while the
/// process exits uses it; made while the library is loaded (Core/Utilities/ForkSafe.h).
struct FactorySlot {
    ForkSafeMutex guard{ForkSafeMutex::AtFork::hold};
    std::function<std::shared_ptr<DeviceRuntime>()> factory;
};

FactorySlot &factory_slot() {
    static FactorySlot &slot = *new FactorySlot;
    return slot;
}

[[maybe_unused]] const bool factory_slot_built = (factory_slot(), true);

} // namespace

std::shared_ptr<DeviceRuntime> default_device_runtime() {
    std::function<std::shared_ptr<DeviceRuntime>()> factory;
    {
        FactorySlot &slot = factory_slot();
        const std::lock_guard<ForkSafeMutex> hold(slot.guard);
        factory = slot.factory;
    }
    return factory ? factory() : platform_device_runtime();
}

void set_device_runtime_factory(std::function<std::shared_ptr<DeviceRuntime>()> factory) {
    FactorySlot &slot = factory_slot();
    {
        const std::lock_guard<ForkSafeMutex> hold(slot.guard);
        std::swap(slot.factory, factory);
    }
    // The one replaced is destroyed here, without the lock: what it holds may take other locks.
}

} // namespace Arvane3
