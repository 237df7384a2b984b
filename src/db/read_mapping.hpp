#pragma once

namespace qalo {

// For connections that read more pages than their small cache keeps (a search, an analysis
// scan): the file is mapped, so a page read is no system call and no copy.
inline constexpr const char* read_mapping_pragma = "PRAGMA mmap_size = 268435456";

}  // namespace qalo
