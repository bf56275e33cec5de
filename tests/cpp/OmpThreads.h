#pragma once
// Test helper: the OpenMP thread count for the life of an object.
#include <omp.h>

/// Sets the OpenMP thread count for the life of the object.
class Threads {
public:
    explicit Threads(int count) : m_before(omp_get_max_threads()) { omp_set_num_threads(count); }
    ~Threads() { omp_set_num_threads(m_before); }
    Threads(const Threads &) = delete;
    Threads &operator=(const Threads &) = delete;

private:
    int m_before;
};
