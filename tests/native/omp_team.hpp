// Sets the default OpenMP team size for the life of the object and puts the old one back.
#pragma once

#include <omp.h>

struct TeamSize {
    int old = omp_get_max_threads();
    explicit TeamSize(int n) { omp_set_num_threads(n); }
    ~TeamSize() { omp_set_num_threads(old); }
    TeamSize(const TeamSize&) = delete;
    TeamSize& operator=(const TeamSize&) = delete;
};
