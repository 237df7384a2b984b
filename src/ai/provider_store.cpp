/*
 * Maps provider connections, models and task routes between SQLite rows and records. Each read
 * joins a fixed column list with a WHERE or ORDER BY tail and passes the rows to a reader that
 * picks columns by position. Writes that return a record read it back from the table, so callers
 * get the stored ids and timestamps. The legacy functions are a narrower view of the same
 * provider_settings table, not a separate store. No function here opens a transaction, so a caller
 * that needs several calls to be atomic must hold one.
 */
#include "ai/provider_store.hpp"

#include <fmt/format.h>

#include "db/connection.hpp"
#include "util/coded_error.hpp"
#include "util/ids.hpp"
#include "util/time.hpp"

namespace qalo {
namespace {

// The order is a contract with read_connection, which takes columns 0 to 12 by index. A column
// inserted in the middle shifts all the later ones, so the list and the reader must change
// together.
constexpr std::string_view connection_columns =
    "SELECT id, display_name, provider_type, base_url, model, enabled, credential_ref, template_kind, auth_mode, "
    "models_endpoint, last_models_refresh_at, created_at, updated_at FROM provider_settings";
constexpr std::string_view legacy_columns =
    "SELECT id, display_name, provider_type, base_url, model, enabled, credential_ref, created_at, updated_at "
    "FROM provider_settings";
constexpr std::string_view model_columns =
    "SELECT id, provider_id, model_id, display_name, protocol, endpoint_path, capabilities_json, source, enabled, "
    "available, created_at, updated_at FROM provider_models";
constexpr std::string_view route_columns = "SELECT task_kind, provider_model_id, updated_at FROM ai_task_routes";

// Both parts are fixed text from this file; values go in as bound parameters, never through this
// formatting.
std::string sql(std::string_view select, std::string_view tail) { return fmt::format("{} {}", select, tail); }

// A NULL where the record declares no option fails the whole read, as a type mismatch.
void require_value(const Statement& s, int column) {
    if (s.is_null(column)) {
        throw DbError::mismatch(fmt::format("Invalid column type Null at index: {}, name: {}", column, s.column_name(column)));
    }
}
std::string text(const Statement& s, int column) {
    require_value(s, column);
    return s.get_text(column);
}
std::int64_t integer(const Statement& s, int column) {
    require_value(s, column);
    return s.get_int(column);
}

// Only models_endpoint and last_models_refresh_at, at 9 and 10, may be NULL. Braced initialization
// evaluates left to right, so with several NULLs the error names the lowest index.
ProviderConnection read_connection(const Statement& s) {
    return {integer(s, 0), text(s, 1), text(s, 2), text(s, 3), text(s, 4), integer(s, 5) != 0, text(s, 6),
            text(s, 7), text(s, 8), s.get_opt_text(9), s.get_opt_int(10), integer(s, 11), integer(s, 12)};
}

ProviderSettings read_legacy(const Statement& s) {
    return {integer(s, 0), text(s, 1), text(s, 2), text(s, 3), text(s, 4), integer(s, 5) != 0, text(s, 6),
            integer(s, 7), integer(s, 8)};
}

// All twelve columns are required, so one NULL in one row fails the whole listing instead of
// skipping that model.
ProviderModel read_model(const Statement& s) {
    return {integer(s, 0), integer(s, 1), text(s, 2), text(s, 3), text(s, 4), text(s, 5), text(s, 6), text(s, 7),
            integer(s, 8) != 0, integer(s, 9) != 0, integer(s, 10), integer(s, 11)};
}

// A NULL model id is a valid state: the task kind has a row but no model assigned.
AiTaskRoute read_route(const Statement& s) { return {text(s, 0), s.get_opt_int(1), integer(s, 2)}; }

// Record is deduced from the reader passed in, so the statement's columns must be the ones that
// reader expects. No rows gives an empty vector.
template <typename Record, typename... Args>
std::vector<Record> read_all(Connection& c, Record (*read)(const Statement&), const std::string& query,
                             const Args&... args) {
    Statement s = c.query(query, args...);
    std::vector<Record> out;
    while (s.step()) out.push_back(read(s));
    return out;
}

// Takes the first row and does not look for a second, so the tail must select by a unique key.
template <typename Record, typename... Args>
std::optional<Record> read_one(Connection& c, Record (*read)(const Statement&), const std::string& query,
                               const Args&... args) {
    Statement s = c.query(query, args...);
    if (!s.step()) return std::nullopt;
    return read(s);
}

void check_connection_fields(const ConnectionFields& fields) {
    check_template_kind(fields.template_kind);
    check_auth_mode(fields.auth_mode);
}

}  // namespace

std::string new_credential_ref() { return "provider-" + new_uuid_v4(); }

std::vector<ProviderConnection> query_provider_connections(Connection& c) {
    return read_all(c, read_connection, sql(connection_columns, "ORDER BY id"));
}

std::optional<ProviderConnection> get_provider_connection(Connection& c, std::int64_t id) {
    return read_one(c, read_connection, sql(connection_columns, "WHERE id = ?1"), id);
}

// The same clock value, ?10, fills created_at and updated_at, so a new row starts with both equal.
// last_models_refresh_at is not named and takes the column's default.
ProviderConnection insert_provider_connection(Connection& c, const ConnectionFields& f) {
    check_connection_fields(f);
    c.execute(
        "INSERT INTO provider_settings (display_name, provider_type, base_url, model, enabled, credential_ref, "
        "template_kind, auth_mode, models_endpoint, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?10)",
        f.display_name, f.provider_type, f.base_url, f.legacy_model, f.enabled, new_credential_ref(), f.template_kind,
        f.auth_mode, f.models_endpoint, unix_now());
    // last_insert_rowid belongs to this database connection, so the read must follow the insert
    // before anything else inserts through it.
    auto row = get_provider_connection(c, c.last_insert_rowid());
    if (!row) throw DbError::not_found("provider_connection");
    return *row;
}

// credential_ref is not in the SET list, which keeps an already stored key reachable after the
// edit. created_at and last_models_refresh_at are left alone as well.
ProviderConnection update_provider_connection(Connection& c, std::int64_t id, const ConnectionFields& f) {
    check_connection_fields(f);
    const int changed = c.execute(
        "UPDATE provider_settings SET display_name = ?1, provider_type = ?2, base_url = ?3, model = ?4, "
        "template_kind = ?5, auth_mode = ?6, models_endpoint = ?7, enabled = ?8, updated_at = ?9 WHERE id = ?10",
        f.display_name, f.provider_type, f.base_url, f.legacy_model, f.template_kind, f.auth_mode, f.models_endpoint,
        f.enabled, unix_now(), id);
    // SQLite counts matched rows even when the values stay the same, so zero means the id does not
    // exist, not that nothing differed.
    if (changed == 0) throw DbError::not_found("provider_connection");
    auto row = get_provider_connection(c, id);
    if (!row) throw DbError::not_found("provider_connection");
    return *row;
}

std::vector<ProviderModel> query_provider_models(Connection& c, std::optional<std::int64_t> provider_id) {
    if (provider_id) return read_all(c, read_model, sql(model_columns, "WHERE provider_id = ?1 ORDER BY id"), *provider_id);
    return read_all(c, read_model, sql(model_columns, "ORDER BY provider_id, id"));
}

std::optional<ProviderModel> get_provider_model(Connection& c, std::int64_t id) {
    return read_one(c, read_model, sql(model_columns, "WHERE id = ?1"), id);
}

// All checks run before the statement, so a refused field writes nothing. On conflict every field
// but the key pair, id and created_at is replaced, including enabled and available; a caller that
// wants to keep an old value must read it first and pass it in.
ProviderModel upsert_provider_model(Connection& c, const ModelFields& f) {
    check_ai_protocol(f.protocol);
    check_model_names(f.model_id, f.display_name);
    check_model_endpoint_path(f.endpoint_path);
    check_capabilities_json(f.capabilities_json);
    check_model_source(f.source);
    c.execute(
        "INSERT INTO provider_models (provider_id, model_id, display_name, protocol, endpoint_path, "
        "capabilities_json, source, enabled, available, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?10) "
        "ON CONFLICT(provider_id, model_id) DO UPDATE SET display_name = excluded.display_name, "
        "protocol = excluded.protocol, endpoint_path = excluded.endpoint_path, "
        "capabilities_json = excluded.capabilities_json, source = excluded.source, enabled = excluded.enabled, "
        "available = excluded.available, updated_at = excluded.updated_at",
        f.provider_id, f.model_id, f.display_name, f.protocol, f.endpoint_path, f.capabilities_json, f.source,
        f.enabled, f.available, unix_now());
    // Read back by key rather than by last_insert_rowid, which SQLite does not move when the
    // conflict branch updates an existing row.
    auto row = read_one(c, read_model, sql(model_columns, "WHERE provider_id = ?1 AND model_id = ?2"), f.provider_id,
                        f.model_id);
    if (!row) throw DbError::not_found("provider_model");
    return *row;
}

void update_provider_model_enabled(Connection& c, std::int64_t id, bool enabled) {
    // Only switching on needs the stored capabilities, as that is where an unsettled protocol is
    // recorded. Switching off is allowed in either state and learns of a missing row from the
    // update count.
    if (enabled) {
        const auto model = get_provider_model(c, id);
        if (!model) throw DbError::not_found("provider_model");
        if (protocol_unsettled(model->capabilities_json)) throw Refusal("ai.model_protocol_unsettled", "请先编辑模型并选择已支持的协议");
    }
    if (c.execute("UPDATE provider_models SET enabled = ?1, updated_at = ?2 WHERE id = ?3", enabled, unix_now(), id) == 0) {
        throw DbError::not_found("provider_model");
    }
}

// Sets the flag only one way and leaves enabled as it is; clearing it goes through
// upsert_provider_model.
void mark_provider_model_available(Connection& c, std::int64_t id) {
    if (c.execute("UPDATE provider_models SET available = 1, updated_at = ?1 WHERE id = ?2", unix_now(), id) == 0) {
        throw DbError::not_found("provider_model");
    }
}

std::vector<AiTaskRoute> query_ai_task_routes(Connection& c) {
    return read_all(c, read_route, sql(route_columns, "ORDER BY task_kind"));
}

// Two results mean that no model is assigned: no value when the kind has no row, and a route with
// an empty model id when the row holds NULL. An unknown kind is refused before the query.
std::optional<AiTaskRoute> get_ai_task_route(Connection& c, std::string_view task_kind) {
    check_ai_task_kind(task_kind);
    return read_one(c, read_route, sql(route_columns, "WHERE task_kind = ?1"), task_kind);
}

// task_kind is the conflict key, so each kind has at most one route and a second call replaces the
// first. Clearing a route keeps its row with a NULL model.
void upsert_ai_task_route(Connection& c, std::string_view task_kind, std::optional<std::int64_t> provider_model_id) {
    check_ai_task_kind(task_kind);
    c.execute(
        "INSERT INTO ai_task_routes (task_kind, provider_model_id, updated_at) VALUES (?1, ?2, ?3) "
        "ON CONFLICT(task_kind) DO UPDATE SET provider_model_id = excluded.provider_model_id, "
        "updated_at = excluded.updated_at",
        task_kind, provider_model_id, unix_now());
}

std::vector<ProviderSettings> query_legacy_providers(Connection& c) {
    return read_all(c, read_legacy, sql(legacy_columns, "ORDER BY id"));
}

std::optional<ProviderSettings> get_legacy_provider(Connection& c, std::int64_t id) {
    return read_one(c, read_legacy, sql(legacy_columns, "WHERE id = ?1"), id);
}

// template_kind, auth_mode and models_endpoint are not named, so they take the table's defaults.
// The first two must come out non-NULL, or read_connection would fail on the row.
ProviderSettings insert_legacy_provider(Connection& c, const LegacyProviderFields& f) {
    c.execute(
        "INSERT INTO provider_settings (display_name, provider_type, base_url, model, enabled, credential_ref, "
        "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7)",
        f.display_name, f.provider_type, f.base_url, f.model, f.enabled, new_credential_ref(), unix_now());
    auto row = get_legacy_provider(c, c.last_insert_rowid());
    if (!row) throw DbError::not_found("provider_setting");
    return *row;
}

// Leaves template_kind, auth_mode and models_endpoint untouched, so a legacy save on a row made by
// the newer path keeps those settings.
void update_legacy_provider(Connection& c, std::int64_t id, const LegacyProviderFields& f) {
    const int changed = c.execute(
        "UPDATE provider_settings SET display_name = ?1, provider_type = ?2, base_url = ?3, model = ?4, "
        "enabled = ?5, updated_at = ?6 WHERE id = ?7",
        f.display_name, f.provider_type, f.base_url, f.model, f.enabled, unix_now(), id);
    if (changed == 0) throw DbError::not_found("provider_setting");
}

}  // namespace qalo
