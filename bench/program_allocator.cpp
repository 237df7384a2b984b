// Every bench of this binary runs with the allocator as the program sets it at start.
#include "util/memory.hpp"

namespace {

const bool allocator_as_in_program = (qalo::keep_large_blocks_mapped(), true);

}  // namespace
