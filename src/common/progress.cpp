#include "common/progress.h"

#include <iostream>

namespace kelvora::detail {

std::ostream& progressOut() { return std::cout; }

std::ostream& progressErr() { return std::cerr; }

}  // namespace kelvora::detail
