// Uninitialised work arrays for the per-cell kernels and the transforms: the
// one allocator of the library that asks for huge pages.
#ifndef KELVORA_COMMON_SCRATCH_ARRAY_H
#define KELVORA_COMMON_SCRATCH_ARRAY_H

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>

namespace kelvora::detail {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// Large arrays are backed by transparent huge pages: a fresh allocation is
// touched page by page, and 4 KiB page faults would otherwise cost as much as
// the arithmetic.
template <typename T>
std::unique_ptr<T[], FreeDeleter> scratchArray(std::size_t count) {
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  const std::size_t bytes = std::max<std::size_t>(count, 1) * sizeof(T);
  void* p = nullptr;
  if (bytes >= kHugePage) {
    const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    p = std::aligned_alloc(kHugePage, rounded);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (p != nullptr) madvise(p, rounded, MADV_HUGEPAGE);  // only a hint: failure changes nothing
#endif
  } else {
    p = std::malloc(bytes);
  }
  if (p == nullptr) throw std::bad_alloc();
  return std::unique_ptr<T[], FreeDeleter>(static_cast<T*>(p));
}

}  // namespace kelvora::detail

#endif
