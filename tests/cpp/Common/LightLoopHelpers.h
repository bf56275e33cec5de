#pragma once
// Helpers of the light-loop tests and benchmark rows: a sum light enough to stay below the team
// floor, and the team's workers put to sleep before a row or test begins.
#include "Core/Utilities/Threads.h"

#include <chrono>
#include <cstdint>
#include <thread>

namespace light_loops {

inline constexpr std::int64_t kMinute = std::int64_t(60) * 1000000000;

/// Amplitudes of a sum below the floor with work enough for four members.
inline std::uint64_t light_sum() { return Arvane3::small_gate_team_floor() / 2; }

/// Starts the team's workers with a loop of a whole team, then lets them fall asleep (a spin window
/// of 2 ms) and sets the window to `window_after` (with kMinute, no loop below the floor wakes
/// them from then on, and a worker woken stays awake). False when they did not fall asleep within
/// ten seconds.
inline bool workers_asleep(std::int64_t window_after) {
    Arvane3::set_worker_spin_ns(2000000);
    Arvane3::team_chunks(8, 4, 4, [](std::int64_t) { std::this_thread::sleep_for(std::chrono::microseconds(200)); });
    bool asleep = false;
    for (int i = 0; i < 1000 && !asleep; ++i) {
        // Each look comes after a pause longer than the window: it wakes nobody.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        asleep = Arvane3::part_team_size(4, light_sum()) == 1;
    }
    Arvane3::set_worker_spin_ns(window_after);
    return asleep;
}

} // namespace light_loops
