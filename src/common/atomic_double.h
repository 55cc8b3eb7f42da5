// Lock-free addition to a plain double that other threads may add to at the
// same time. The exported time counter has to stay an ordinary `double` for
// hosts that read it through its symbol, so std::atomic<double> is out, and
// std::atomic_ref only arrives with C++20.
#ifndef KELVORA_COMMON_ATOMIC_DOUBLE_H
#define KELVORA_COMMON_ATOMIC_DOUBLE_H

namespace kelvora::detail {

// Adds `addend` to `target` atomically and returns the value this addition
// produced (later additions by other threads are not included). The
// compare-exchange compares the stored bits, not the values, so a counter that
// holds NaN or -0.0 cannot make the loop spin forever.
inline double atomicAdd(double& target, double addend) noexcept {
  static_assert(__atomic_always_lock_free(sizeof(double), nullptr),
                "the counter addition must not fall back to a lock");
  double expected;
  __atomic_load(&target, &expected, __ATOMIC_RELAXED);
  double desired;
  do {
    desired = expected + addend;
  } while (!__atomic_compare_exchange(&target, &expected, &desired, /*weak=*/true, __ATOMIC_ACQ_REL,
                                      __ATOMIC_RELAXED));
  return desired;
}

}  // namespace kelvora::detail

#endif
