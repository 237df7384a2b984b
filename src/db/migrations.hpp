#pragma once
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace qalo {

class Connection;

struct Migration {
    std::int64_t version;
    std::string_view name;
    std::string_view script;
};

// The migrations compiled into the program, ascending.
std::span<const Migration> builtin_migrations();

// A file without any schema gets the built-in list's final schema in one step (made at
// build time from the same scripts, every version recorded). Otherwise applies every
// migration not yet recorded in `schema_migrations`, each in its own transaction, rebuilds a derived index a piece of which is missing, then installs the
// sync capture triggers. A schema that holds every version and every capture trigger
// costs one query (and the derived-index check). Throws DbError.
void run_migrations(Connection& connection);
void run_migrations(Connection& connection, std::span<const Migration> migrations);

// The highest applied version, 0 for none.
std::int64_t schema_version(Connection& connection);

}  // namespace qalo
