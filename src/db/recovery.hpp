#pragma once

namespace qalo {

class Connection;

// Ends every record left running by the previous process, with a message telling
// the user the work can be started again. Throws DbError on the first failing statement.
void startup_recovery(Connection& connection);

// Materials left 'reading' become 'partial' when some text was kept, else 'failed'.
void recover_interrupted_materials(Connection& connection);

}  // namespace qalo
