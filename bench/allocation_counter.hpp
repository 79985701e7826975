// Counts the heap blocks a benchmark program takes, so that a case can report allocations per
// operation. Every malloc, calloc and realloc is counted: operator new takes its blocks from
// malloc, and yyjson's documents take theirs from malloc directly. Include this header in one
// source file of a program only: it replaces the C allocation functions for the whole process.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <benchmark/benchmark.h>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
}

namespace kestrune::bench {

inline std::atomic<std::uint64_t> allocations{0};

// Reads allocations before and after a timed loop and reports the difference per operation
// as the counter "allocs_per_<unit>".
class AllocationCount {
  public:
    AllocationCount() : start_(allocations.load(std::memory_order_relaxed)) {}
    void report(benchmark::State& state, const char* name, double operations_per_iteration) {
        const double taken =
            static_cast<double>(allocations.load(std::memory_order_relaxed) - start_);
        state.counters[name] = benchmark::Counter(
            taken / (operations_per_iteration * static_cast<double>(state.iterations())));
    }

  private:
    std::uint64_t start_;
};

}  // namespace kestrune::bench

extern "C" {
void* malloc(std::size_t size) {
    kestrune::bench::allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
    kestrune::bench::allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, size);
}
void* realloc(void* block, std::size_t size) {
    kestrune::bench::allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(block, size);
}
}
