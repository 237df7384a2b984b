#pragma once
#include <string>
#include <string_view>

namespace qalo {

class Connection;

// Ends every record left running by the previous process, with a message telling
// the user the work can be started again. Throws DbError on the first failing statement.
// " AND ..." limiting a statement on `table` (rows keyed by `id`) to the rows whose
// status this device wrote: a row whose status came from another device through
// folder sync runs there, not here.
std::string own_rows(std::string_view table);

void startup_recovery(Connection& connection);

// Materials left 'reading' become 'partial' when some text was kept, else 'failed'.
void recover_interrupted_materials(Connection& connection);

}  // namespace qalo
