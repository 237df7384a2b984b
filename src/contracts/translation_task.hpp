#pragma once
#include <string>
#include <string_view>

namespace qalo {

class CredentialStore;
class SharedConnection;

// The whole translation task, as the command and the job run it: input checks, the
// route of `translation`, the key, one model call with output recovery, the answer
// check. Returns the task's text (a refused answer included); throws with the text
// that ends the task. Blocking; holds the database only while the route is resolved.
std::string run_translation_task(SharedConnection& db, CredentialStore& store, std::string_view input,
                                 std::string_view style);

}  // namespace qalo
