// Where the stages write their progress lines. Every stage prints through
// these two streams, never to std::cout or std::cerr directly, so that a host
// can take the lines over.
#ifndef KELVORA_COMMON_PROGRESS_H
#define KELVORA_COMMON_PROGRESS_H

#include <ostream>

namespace kelvora::detail {

// Progress lines meant for standard output.
std::ostream& progressOut();

// Progress lines meant for standard error.
std::ostream& progressErr();

}  // namespace kelvora::detail

#endif
