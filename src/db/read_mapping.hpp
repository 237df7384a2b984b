#pragma once

namespace qalo {

// For connections that read more pages than their small cache keeps (a search, an analysis
// scan): the file is mapped, so a page read is no system call and no copy. All of it: past
// the mapping, pages are read into the connection's own small cache again, which a large
// workbench overruns (a search over 300 MB took 1.25 to 2 times as long with the first
// 256 MB mapped). SQLite lowers the size to its build's limit (2 GiB on Debian).
inline constexpr const char* read_mapping_pragma = "PRAGMA mmap_size = 68719476736";

}  // namespace qalo
