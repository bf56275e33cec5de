#include "Core/QuantumMachine/GPU/DeviceRuntime.h"

#include <mutex>

namespace Arvane3 {

namespace {

std::mutex factory_guard;

std::function<std::shared_ptr<DeviceRuntime>()> &factory_slot() {
    // Never destroyed: a call still running on another thread while the process exits uses it.
    static auto &factory = *new std::function<std::shared_ptr<DeviceRuntime>()>;
    return factory;
}

} // namespace

std::shared_ptr<DeviceRuntime> default_device_runtime() {
    std::function<std::shared_ptr<DeviceRuntime>()> factory;
    {
        std::lock_guard<std::mutex> hold(factory_guard);
        factory = factory_slot();
    }
    return factory ? factory() : platform_device_runtime();
}

void set_device_runtime_factory(std::function<std::shared_ptr<DeviceRuntime>()> factory) {
    std::lock_guard<std::mutex> hold(factory_guard);
    factory_slot() = std::move(factory);
}

} // namespace Arvane3
