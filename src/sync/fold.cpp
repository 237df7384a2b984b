#include "sync/fold.hpp"

#include <cmath>
#include <map>
#include <set>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "sync/references.hpp"
#include "sync/registry.hpp"
#include "sync/rows.hpp"
#include "sync/sync_error.hpp"
#include "util/json_reader.hpp"
#include "util/utf8.hpp"

namespace qalo {
namespace {

using PendingKey = std::tuple<std::string, std::string, std::string>;

Json parse_image(const std::optional<std::string>& text) {
    if (!text) return nullptr;
    try {
        return parse_outside_json(*text);
    } catch (const JsonReadError&) {
        throw_sync(sync_code::journal_invalid, "待同步修改记录损坏");
    }
}

std::map<PendingKey, FieldStamp> read_journal(Connection& connection, std::string_view device_id,
                                              const AppliedSequences& context) {
    struct Edit {
        std::int64_t seq;
        std::string table, key;
        std::optional<std::string> before, after;
        std::int64_t at_ms;
    };
    const auto edits = sync_db(sync_code::db_read, [&] {
        std::vector<Edit> out;
        Statement statement = connection.query(
            "SELECT seq,table_name,row_key,before_json,after_json,occurred_at_ms FROM sync_pending_edits ORDER BY seq");
        while (statement.step()) {
            out.push_back({statement.get_int(0), statement.get_text(1), statement.get_text(2),
                           statement.get_opt_text(3), statement.get_opt_text(4), statement.get_int(5)});
        }
        return out;
    });
    std::map<PendingKey, FieldStamp> pending;
    for (const auto& edit : edits) {
        const Json before = parse_image(edit.before);
        const Json after = parse_image(edit.after);
        const FieldStamp stamp{edit.at_ms, std::string(device_id), static_cast<std::uint64_t>(edit.seq), context};
        if (after.is_null()) {
            pending[{edit.table, edit.key, "__deleted"}] = stamp;
        } else if (after.is_object()) {
            for (auto it = after.begin(); it != after.end(); ++it) {
                if (before.is_object()) {
                    const auto old = before.find(it.key());
                    if (old != before.end() && json_equal_strict(*old, *it)) continue;
                }
                pending[{edit.table, edit.key, it.key()}] = stamp;
            }
        } else {
            throw_sync(sync_code::journal_invalid, "修改记录格式无效");
        }
    }
    return pending;
}

// The scan selects typeof() beside every column, so each value keeps its stored type.
std::string scan_sql(Connection& connection, const SyncTableSpec& spec, std::vector<std::string>& names) {
    sync_db(sync_code::db_read, [&] {
        Statement info = connection.prepare(fmt::format("PRAGMA table_info({})", quote_identifier(spec.table)));
        while (info.step()) {
            std::string name = info.get_text(1);
            if (!spec.is_local_column(name)) names.push_back(std::move(name));
        }
    });
    std::string columns;
    for (const auto& name : names) {
        const std::string quoted = quote_identifier(name);
        if (!columns.empty()) columns += ',';
        columns += fmt::format("typeof({0}),{0}", quoted);
    }
    return fmt::format("SELECT {} FROM {} ORDER BY {}", columns.empty() ? "NULL" : columns,
                       quote_identifier(spec.table), quote_identifier(spec.key_column));
}

// One scanned row as a JSON object in member-name order.
Json scan_row(Statement& statement, const std::vector<std::string>& names) {
    std::vector<std::pair<std::string, Json>> members;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const int column = static_cast<int>(2 * i + 1);
        const std::string type = statement.get_text(column - 1);
        Json value;
        if (type == "integer") {
            value = statement.get_int(column);
        } else if (type == "real") {
            const double real = statement.get_double(column);
            if (!std::isfinite(real)) throw_sync(sync_code::value_invalid, "数值无法同步");
            value = real;
        } else if (type == "text") {
            value = to_valid_utf8(statement.get_text(column));
        } else if (type == "blob") {
            throw_sync(sync_code::blob_in_database, "数据库二进制内容需要通过附件通道同步");
        }
        members.emplace_back(names[i], std::move(value));
    }
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Json row = Json::object();
    for (auto& [name, value] : members) row[name] = std::move(value);
    return row;
}

Json sorted_object(const Json& row) {
    std::vector<std::string> names;
    for (auto it = row.begin(); it != row.end(); ++it) names.push_back(it.key());
    std::sort(names.begin(), names.end());
    Json out = Json::object();
    for (const auto& name : names) out[name] = row.at(name);
    return out;
}

}  // namespace

std::vector<RecordState> read_row_states(Connection& connection, const SyncEnvironment& env) {
    struct Stored {
        std::string table, key, row, fields;
        bool deleted;
    };
    const auto rows = sync_db(sync_code::db_read, [&] {
        std::vector<Stored> out;
        Statement statement = connection.query(
            "SELECT table_name,row_key,row_json,field_versions_json,deleted FROM sync_row_versions ORDER BY "
            "table_name,row_key");
        while (statement.step()) {
            out.push_back({statement.get_text(0), statement.get_text(1), statement.get_text(2), statement.get_text(3),
                           statement.get_bool(4)});
        }
        return out;
    });
    std::vector<RecordState> records;
    records.reserve(rows.size());
    for (const auto& stored : rows) {
        RecordState record;
        record.table = stored.table;
        record.key = stored.key;
        try {
            record.row = parse_outside_json(stored.row);
        } catch (const JsonReadError&) {
            throw_sync(sync_code::state_invalid, sync_text::state_corrupt);
        }
        const SyncTableSpec* spec = find_table_spec(stored.table);
        if (!spec) throw_sync(sync_code::table_unsupported, "同步状态包含未知数据类型");
        record.uid = entity_uid(connection, env, stored.table, stored.key);
        record.refs = collect_row_refs(connection, *spec, record.row);
        try {
            record.fields = read_field_stamps(stored.fields);
        } catch (const JsonReadError&) {
            throw_sync(sync_code::state_invalid, sync_text::stamps_corrupt);
        }
        record.deleted = stored.deleted;
        records.push_back(std::move(record));
    }
    return records;
}

std::vector<RecordState> fold_pending_edits(Connection& connection, const SyncEnvironment& env,
                                            std::string_view device_id, std::int64_t fold_seq) {
    const std::int64_t now_ms = env.now_ms();
    const AppliedSequences context = applied_sequences(connection);
    const auto pending = read_journal(connection, device_id, context);
    const FieldStamp fold_stamp{now_ms, std::string(device_id), static_cast<std::uint64_t>(fold_seq), context};
    const auto pending_stamp = [&](const std::string& table, const std::string& key,
                                   const std::string& field) -> const FieldStamp* {
        const auto it = pending.find({table, key, field});
        return it == pending.end() ? nullptr : &it->second;
    };

    for (const auto& spec : sync_tables()) {
        const std::string table = std::string(spec.table);
        std::vector<std::string> names;
        const std::string sql = scan_sql(connection, spec, names);
        std::vector<std::pair<std::string, Json>> scanned;
        sync_db(sync_code::db_read, [&] {
            Statement statement = connection.prepare(sql);
            while (statement.step()) scanned.emplace_back(std::string(), scan_row(statement, names));
        });
        for (auto& [key, row] : scanned) {
            add_pseudo_columns(connection, spec.table, row);
            row = sorted_object(row);
            const auto key_member = row.find(spec.key_column);
            const auto text = key_member == row.end() ? std::nullopt : row_key_text(*key_member);
            if (!text) throw_sync(sync_code::row_key, "同步数据缺少可用主键");
            key = *text;
        }

        std::set<std::string> seen;
        for (const auto& [key, row] : scanned) {
            seen.insert(key);
            auto stored = read_row_version(connection, table, key);
            const bool reusable = !spec.owner_key() && spec.table != "material_blobs" &&
                                  row.at(spec.key_column).is_number_integer();
            const bool retired = reusable && (stored ? stored->deleted : sync_db(sync_code::db_read, [&] {
                return connection.query_int("SELECT deleted FROM sync_entities WHERE table_name=?1 AND local_key=?2",
                                            table, key) == 1;
            }));
            if (retired) {
                // SQLite hands a freed integer key to the next insert: the tombstone moves to a
                // fresh key and the new row starts as a new entity.
                const std::string moved = next_local_key(connection, spec);
                sync_db(sync_code::db_write, [&] {
                    for (const char* sql_text :
                         {"UPDATE sync_entities SET local_key=?3 WHERE table_name=?1 AND local_key=?2",
                          "UPDATE sync_row_versions SET row_key=?3 WHERE table_name=?1 AND row_key=?2",
                          "UPDATE sync_peer_rows SET row_key=?3 WHERE table_name=?1 AND row_key=?2",
                          "UPDATE sync_conflicts SET row_key=?3 WHERE table_name=?1 AND row_key=?2"}) {
                        connection.execute(sql_text, table, key, moved);
                    }
                });
                stored.reset();
            }
            FieldStamps stamps = stored ? stored->fields : FieldStamps{};
            for (auto it = row.begin(); it != row.end(); ++it) {
                const FieldStamp* edit = pending_stamp(table, key, it.key());
                if (stored && !edit && stored->row.is_object()) {
                    const auto old = stored->row.find(it.key());
                    if (old != stored->row.end() && json_equal_strict(*old, *it)) continue;
                }
                stamps[it.key()] = edit ? *edit : fold_stamp;
            }
            sync_db(sync_code::db_write, [&] {
                connection.execute(
                    "INSERT INTO sync_row_versions(table_name,row_key,row_json,field_versions_json,deleted,edited_at_ms,"
                    "device_id,seq) VALUES(?1,?2,?3,?4,0,?5,?6,?7) ON CONFLICT(table_name,row_key) DO UPDATE SET "
                    "row_json=excluded.row_json,field_versions_json=excluded.field_versions_json,deleted=0,"
                    "edited_at_ms=excluded.edited_at_ms,device_id=excluded.device_id,seq=excluded.seq",
                    table, key, sync_json_text(row), field_stamps_text(stamps), now_ms, device_id, fold_seq);
            });
            entity_uid(connection, env, table, key);
        }

        struct Version {
            std::string key, fields;
            bool deleted;
        };
        const auto versions = sync_db(sync_code::db_read, [&] {
            std::vector<Version> out;
            Statement statement = connection.query(
                "SELECT row_key,row_json,field_versions_json,deleted FROM sync_row_versions WHERE table_name=?1", table);
            while (statement.step()) out.push_back({statement.get_text(0), statement.get_text(2), statement.get_bool(3)});
            return out;
        });
        for (const auto& version : versions) {
            if (version.deleted || seen.contains(version.key)) continue;
            FieldStamps stamps;
            try {
                stamps = read_field_stamps(version.fields);
            } catch (const JsonReadError&) {
                throw_sync(sync_code::state_invalid, sync_text::stamps_corrupt);
            }
            const FieldStamp* edit = pending_stamp(table, version.key, "__deleted");
            stamps["__deleted"] = edit ? *edit : fold_stamp;
            sync_db(sync_code::db_write, [&] {
                connection.execute(
                    "UPDATE sync_row_versions SET field_versions_json=?3,deleted=1,edited_at_ms=?4,device_id=?5,seq=?6 "
                    "WHERE table_name=?1 AND row_key=?2",
                    table, version.key, field_stamps_text(stamps), now_ms, device_id, fold_seq);
            });
        }
    }

    auto records = read_row_states(connection, env);
    sync_db(sync_code::db_write, [&] { connection.execute("DELETE FROM sync_pending_edits"); });
    return records;
}

}  // namespace qalo
