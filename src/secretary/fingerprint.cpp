#include "secretary/fingerprint.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "secretary/scopes.hpp"
#include "util/coded_error.hpp"
#include "util/hash.hpp"
#include "util/json_writer.hpp"
#include "util/utf8.hpp"
#include "works/project_relations.hpp"

namespace qalo {
namespace {

// The columns that a user's edit can change; bookkeeping columns (revision, created_at,
// updated_at, processed_at, converted_to_*) stay out, and a column added later does not
// move every baseline at once.
struct RecordTable {
    std::string_view name;
    std::string_view columns;
    std::string_view outcome_kind;  // empty: no applied proposal produces rows here
};

constexpr RecordTable record_tables[] = {
    {"works", "id,title,status,summary,archived_at,category", ""},
    {"tasks", "id,work_id,title,status,priority,due_at,scheduled_start,scheduled_end,notes,completed_at", "task"},
    {"waiting_items", "id,work_id,title,waiting_for,started_at,follow_up_at,status,notes,resolved_at", "waiting"},
    {"calendar_events", "id,work_id,title,start_at,end_at,all_day,location,notes,kind", "calendar"},
    {"resume_points", "id,work_id,current_state,next_step,remember,source", ""},
    {"inbox_items", "id,content", "inbox"},
    {"kol_notes", "id,expert_id,work_id,inbox_id,content,occurred_at", ""},
};

const RecordTable& record_table(std::string_view name) {
    for (const RecordTable& table : record_tables) {
        if (table.name == name) return table;
    }
    throw Refusal("secretary.clinical_link_unsupported", "此记录类型不支持关联临床研究");
}

// The document is written straight as text, byte for byte as the compact dump of the
// tree with sorted keys would be: a scope of a few thousand rows is hashed at every
// round admission and for every scope a confirmation touches.

// Members in byte order of their names, each read from its SQL expression.
using Members = std::vector<std::pair<std::string, std::string>>;

Members sorted_members(std::string_view columns, std::string_view prefix = "") {
    Members members;
    std::size_t from = 0;
    while (from <= columns.size()) {
        const std::size_t comma = std::min(columns.find(',', from), columns.size());
        const std::string name(columns.substr(from, comma - from));
        members.emplace_back(name, fmt::format("{}{}", prefix, name));
        from = comma + 1;
    }
    std::sort(members.begin(), members.end());
    return members;
}

// "typeof(a),a,typeof(b),b": a member's type decides how its value is written.
std::string typed_select_list(const Members& members) {
    std::string out;
    for (const auto& [name, expr] : members) {
        if (!out.empty()) out += ',';
        out += fmt::format("typeof({0}),{0}", expr);
    }
    return out;
}

// Integers and reals as numbers (a real that is not finite as null), text as a string
// (invalid UTF-8 replaced), NULL and blobs as null.
void append_value(JsonTextBuffer& out, const Statement& row, int type_column) {
    const std::string_view type = row.get_text_view(type_column);
    const int column = type_column + 1;
    if (type == "integer") {
        fmt::format_to(std::back_inserter(out), "{}", row.get_int(column));
    } else if (type == "real") {
        const double value = row.get_double(column);
        out += std::isfinite(value) ? Json(value).dump() : std::string("null");
    } else if (type == "text") {
        const std::string_view text = row.get_text_view(column);
        if (is_valid_utf8(text)) {
            append_json_string(out, text);
        } else {
            append_json_string(out, to_valid_utf8(text));
        }
    } else {
        out += "null";
    }
}

// The current row as an object; a null `category` is left out (only works have one).
void append_row(JsonTextBuffer& out, const Statement& row, const Members& members) {
    out += '{';
    bool first_member = true;
    for (std::size_t i = 0; i < members.size(); ++i) {
        const int type_column = static_cast<int>(2 * i);
        if (members[i].first == "category" && row.is_null(type_column + 1)) continue;
        if (!first_member) out += ',';
        first_member = false;
        append_json_string(out, members[i].first);
        out += ':';
        append_value(out, row, type_column);
    }
    out += '}';
}

void append_rows(JsonTextBuffer& out, Statement& rows, const Members& members) {
    bool first_row = true;
    while (rows.step()) {
        if (!first_row) out += ',';
        first_row = false;
        append_row(out, rows, members);
    }
}

// The document's array of sections {"rows": [...], "table": name}. A hashed document
// feeds its text to the digest section by section instead of keeping all of it.
class Document {
public:
    explicit Document(bool hashed = false) : hash_(hashed ? std::make_unique<Sha256Stream>() : nullptr) {}

    JsonTextBuffer& open_section() {
        out_ += sections_ == 0 ? "[" : ",";
        ++sections_;
        out_ += R"({"rows":[)";
        return out_;
    }
    // Text of the open section's rows.
    void append(std::string_view text) {
        out_ += text;
        spill();
    }
    void close_section(std::string_view table) {
        out_ += R"(],"table":)";
        append_json_string(out_, table);
        out_ += '}';
        spill();
    }
    // The text; for a hashed document its SHA-256 digest in hexadecimal instead.
    std::string finish() {
        out_ += sections_ == 0 ? "[]" : "]";
        if (!hash_) return {out_.begin(), out_.end()};
        hash_->update({out_.data(), out_.size()});
        return hash_->hex();
    }

private:
    static constexpr std::size_t hash_chunk_bytes = 16 * 1024;

    void spill() {
        if (!hash_ || out_.size() < hash_chunk_bytes) return;
        hash_->update({out_.data(), out_.size()});
        out_.clear();
    }

    JsonTextBuffer out_;
    int sections_ = 0;
    std::unique_ptr<Sha256Stream> hash_;
};

void add_section(Document& document, std::string_view table, Statement& rows, const Members& members) {
    append_rows(document.open_section(), rows, members);
    document.close_section(table);
}

struct ParsedScope {
    std::string_view key;
    std::optional<std::int64_t> work;
    std::optional<std::int64_t> inbox;
    bool loose = false;
};

// How one scope selects the rows of one record table.
struct Selection {
    bool skipped = false;
    std::string base = "0";  // "0" selects nothing
    std::optional<std::int64_t> param;
};

Selection select_rows(const ParsedScope& scope, const RecordTable& table) {
    if (scope.work) {
        if (table.name == "kol_notes") return {true};
        if (table.name == "works") return {false, "id=?1", scope.work};
        if (table.name == "inbox_items") {
            return {false, "id IN (SELECT inbox_id FROM capture_context WHERE work_id=?1)", scope.work};
        }
        return {false, "work_id=?1", scope.work};
    }
    if (scope.inbox) {
        if (table.name == "inbox_items") return {false, "id=?1", scope.inbox};
        return {};
    }
    if (const auto id = parse_scope_id(scope.key, fmt::format("{}:", table.name))) return {false, "id=?1", id};
    if (scope.loose) {
        if (table.name == "tasks" || table.name == "waiting_items" || table.name == "calendar_events") {
            return {false, "work_id IS NULL", std::nullopt};
        }
        return {true};
    }
    return {};
}

const std::vector<std::pair<std::int64_t, std::string>>& captured_inbox_scopes(Connection& connection,
                                                                                ScopeLookupCache& cache) {
    if (!cache.captured_inbox) {
        std::vector<std::int64_t> ids;
        Statement statement =
            connection.query("SELECT inbox_id FROM capture_context WHERE work_id IS NULL AND entity_id IS NOT NULL");
        while (statement.step()) ids.push_back(statement.get_int(0));
        std::vector<std::pair<std::int64_t, std::string>> scopes;
        for (const std::int64_t id : ids) scopes.emplace_back(id, inbox_round_scope(connection, id));
        cache.captured_inbox = std::move(scopes);
    }
    return *cache.captured_inbox;
}

const std::vector<ScopeLookupCache::Link>& clinical_links(Connection& connection, ScopeLookupCache& cache) {
    if (!cache.clinical_links) {
        std::vector<ScopeLookupCache::Link> links;
        for (const ProjectRelation& relation : query_all_project_relations(connection)) {
            if (!relation.clinical_work_id) continue;
            links.push_back({relation.entity_kind, relation.entity_id, *relation.clinical_work_id,
                             entity_round_scope(connection, relation.entity_kind, relation.entity_id)});
        }
        cache.clinical_links = std::move(links);
    }
    return *cache.clinical_links;
}

// Ids that the scope gains beyond its base selection: records its applied proposals
// produced, and for inbox items those captured against a record of the scope.
std::vector<std::int64_t> added_ids(Connection& connection, const ParsedScope& scope, const RecordTable& table,
                                    ScopeLookupCache& cache) {
    std::vector<std::int64_t> ids;
    if (!table.outcome_kind.empty()) {
        Statement statement = connection.query(
            "SELECT o.target_id FROM ai_proposal_outcomes o JOIN secretary_proposal_scopes s ON "
            "s.proposal_id=o.proposal_id WHERE s.scope=?1 AND o.kind=?2",
            scope.key, table.outcome_kind);
        while (statement.step()) ids.push_back(statement.get_int(0));
    }
    if (table.name == "inbox_items") {
        for (const auto& [id, inbox_scope] : captured_inbox_scopes(connection, cache)) {
            if (inbox_scope == scope.key) ids.push_back(id);
        }
    }
    return ids;
}

void add_table_sections(Connection& connection, const ParsedScope& scope, bool extended, ScopeLookupCache& cache,
                        Document& document) {
    for (const RecordTable& table : record_tables) {
        const Selection selection = select_rows(scope, table);
        if (selection.skipped) continue;
        const std::vector<std::int64_t> ids =
            extended && !scope.loose ? added_ids(connection, scope, table, cache) : std::vector<std::int64_t>{};
        if (selection.base == "0" && ids.empty()) continue;
        const Members members = sorted_members(table.columns);
        const std::string select = fmt::format("SELECT {} FROM {} WHERE ", typed_select_list(members), table.name);
        std::string sql = select + selection.base;
        if (!ids.empty()) {
            const std::string listed =
                fmt::format("id IN (SELECT value FROM json_each(?{}))", selection.param ? 2 : 1);
            // An OR of the two would read every row from the table (a constant false arm even
            // scans all of it); apart, the base rows come from the work's covering index.
            sql = selection.base == "0" ? select + listed : fmt::format("{} UNION {}{}", sql, select, listed);
        }
        Statement rows = connection.prepare(sql + " ORDER BY id");
        int index = 0;
        if (selection.param) rows.bind(++index, *selection.param);
        if (!ids.empty()) {
            Json id_list = Json::array();
            for (const std::int64_t id : ids) id_list.push_back(id);
            rows.bind(++index, id_list.dump());
        }
        add_section(document, table.name, rows, members);
    }
}

// A section read with a statement whose one parameter, if any, is the scope's work.
void add_work_section(Connection& connection, Document& document, std::string_view table, const Members& members,
                      const std::string& sql, std::optional<std::int64_t> work) {
    Statement rows = connection.prepare(sql);
    if (work) rows.bind(1, *work);
    add_section(document, table, rows, members);
}

void add_expert_sections(Connection& connection, const ParsedScope& scope, Document& document) {
    const std::string_view notes_where = scope.work ? "n.work_id=?1" : "n.work_id IS NULL";
    const std::string_view reviews_where = scope.work ? "k.work_id=?1" : "k.work_id IS NULL";
    const Members notes = sorted_members("id,expert_id,work_id,content,occurred_at", "n.");
    add_work_section(connection, document, "kol_notes", notes,
                     fmt::format("SELECT {} FROM kol_notes n JOIN kol_experts e ON e.id=n.expert_id WHERE "
                                 "e.archived=0 AND {} ORDER BY n.id",
                                 typed_select_list(notes), notes_where),
                     scope.work);
    Members reviews = sorted_members("id,status,review_note", "i.");
    reviews.emplace_back("work_id", "k.work_id");
    std::sort(reviews.begin(), reviews.end());
    add_work_section(connection, document, "expert_user_reviews", reviews,
                     fmt::format("SELECT {} FROM kol_insights i LEFT JOIN kol_projects k ON k.expert_id=i.expert_id "
                                 "WHERE i.status IN ('reviewed','revised','dismissed') AND {} ORDER BY i.id",
                                 typed_select_list(reviews), reviews_where),
                     scope.work);
}

void add_closed_decisions(Connection& connection, const ParsedScope& scope, Document& document) {
    const Members members = sorted_members("id,status", "p.");
    Statement rows = connection.prepare(fmt::format(
        "SELECT {} FROM ai_proposals p WHERE p.status IN ('resolved','deleted') AND (p.id IN (SELECT proposal_id FROM "
        "secretary_proposal_scopes WHERE scope=?1) OR (?2 IS NOT NULL AND p.work_id=?2)) ORDER BY p.id",
        typed_select_list(members)));
    rows.bind(1, scope.key);
    if (scope.work) {
        rows.bind(2, *scope.work);
    } else {
        rows.bind(2, nullptr);
    }
    add_section(document, "closed_decisions", rows, members);
}

void add_clinical_records(Connection& connection, const ParsedScope& scope, ScopeLookupCache& cache,
                          Document& document) {
    JsonTextBuffer entries;
    for (const ScopeLookupCache::Link& link : clinical_links(connection, cache)) {
        const bool belongs = link.scope == scope.key || (scope.work && *scope.work == link.clinical_work_id);
        if (!belongs) continue;
        const auto table_name = relation_entity_table(link.entity_kind);
        if (!table_name) throw Refusal("secretary.clinical_link_unsupported", "此记录类型不支持关联临床研究");
        const RecordTable& table = record_table(*table_name);
        const Members members = sorted_members(table.columns);
        Statement row = connection.prepare(
            fmt::format("SELECT {} FROM {} WHERE id=?1", typed_select_list(members), table.name));
        row.bind(1, link.entity_id);
        JsonTextBuffer record;
        append_rows(record, row, members);
        if (record.empty()) continue;
        entries += entries.empty() ? "" : ",";
        fmt::format_to(std::back_inserter(entries), R"({{"clinical_work_id":{},"entity_id":{},"kind":)",
                       link.clinical_work_id, link.entity_id);
        append_json_string(entries, link.entity_kind);
        entries += R"(,"record":)";
        entries += record;
        entries += '}';
    }
    if (entries.empty()) return;
    document.open_section() += entries;
    document.close_section("clinical_linked_records");
}

// ---- many work scopes at once ----

// Positions of the batch's scopes, by the row id or work id that selects them.
using Positions = std::map<std::int64_t, std::vector<std::size_t>>;

// The work scopes of one batch, each written into its own document. Their record rows
// are read one pass per table for all of them and handed out per scope.
struct WorkBatch {
    std::vector<ParsedScope> scopes;
    std::vector<Document> documents;
    Positions by_work;
    std::map<std::string_view, std::size_t> by_key;
    std::string work_ids;    // JSON array of the works
    std::string scope_keys;  // JSON array of the scope keys
    JsonTextBuffer texts;    // the rows of the table being read, kept for the next one
};

std::string id_array(const Positions& ids) {
    JsonTextBuffer out = "[";
    for (const auto& entry : ids) {
        if (out.size() > 1) out += ',';
        fmt::format_to(std::back_inserter(out), "{}", entry.first);
    }
    out += ']';
    return {out.begin(), out.end()};
}

void add_positions(std::vector<std::size_t>& to, const Positions& from, std::int64_t id) {
    if (const auto found = from.find(id); found != from.end()) to.insert(to.end(), found->second.begin(), found->second.end());
}

// Reads rows whose two columns after the members are the row's id and its owner (the
// work, or for `owners` the key into it), gives each to its owner's scopes and to those
// that `added` names for its id, and closes one section per scope with its rows by id.
void add_batched_section(WorkBatch& batch, std::string_view table, Statement& rows, const Members& members,
                         const Positions& owners, const Positions& added) {
    // Each row is written once into the batch's texts; an entry hands it to one scope.
    struct Entry {
        std::size_t position = 0;
        std::int64_t id = 0;
        std::size_t from = 0;
        std::size_t to = 0;
    };
    JsonTextBuffer& texts = batch.texts;
    texts.clear();
    std::vector<Entry> entries;
    std::vector<std::size_t> positions;
    const int id_column = static_cast<int>(2 * members.size());
    while (rows.step()) {
        positions.clear();
        const std::int64_t id = rows.get_int(id_column);
        if (!rows.is_null(id_column + 1)) add_positions(positions, owners, rows.get_int(id_column + 1));
        add_positions(positions, added, id);
        if (positions.empty()) continue;
        const std::size_t from = texts.size();
        append_row(texts, rows, members);
        for (const std::size_t position : positions) entries.push_back({position, id, from, texts.size()});
    }
    const auto key = [](const Entry& entry) { return std::pair(entry.position, entry.id); };
    std::sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) { return key(a) < key(b); });
    entries.erase(std::unique(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) { return key(a) == key(b); }),
                  entries.end());
    auto entry = entries.begin();
    for (std::size_t i = 0; i < batch.scopes.size(); ++i) {
        Document& document = batch.documents[i];
        document.open_section();
        for (bool first = true; entry != entries.end() && entry->position == i; ++entry, first = false) {
            if (!first) document.append(",");
            document.append({texts.data() + entry->from, entry->to - entry->from});
        }
        document.close_section(table);
    }
}

constexpr std::string_view batch_works = "(SELECT value FROM json_each(?1))";

void add_batched_table_sections(Connection& connection, WorkBatch& batch, bool extended, ScopeLookupCache& cache) {
    Positions captured;  // inbox items captured into a work of the batch
    {
        Statement rows = connection.query(
            fmt::format("SELECT inbox_id,work_id FROM capture_context WHERE work_id IN {}", batch_works), batch.work_ids);
        while (rows.step()) add_positions(captured[rows.get_int(0)], batch.by_work, rows.get_int(1));
    }
    for (const RecordTable& table : record_tables) {
        if (table.name == "kol_notes") continue;
        Positions added;
        if (extended && !table.outcome_kind.empty()) {
            Statement rows = connection.query(
                "SELECT s.scope,o.target_id FROM ai_proposal_outcomes o JOIN secretary_proposal_scopes s ON "
                "s.proposal_id=o.proposal_id WHERE o.kind=?1 AND s.scope IN (SELECT value FROM json_each(?2))",
                table.outcome_kind, batch.scope_keys);
            while (rows.step()) {
                const auto scope = batch.by_key.find(rows.get_text_view(0));
                if (scope != batch.by_key.end()) added[rows.get_int(1)].push_back(scope->second);
            }
        }
        if (extended && table.name == "inbox_items") {
            for (const auto& [id, inbox_scope] : captured_inbox_scopes(connection, cache)) {
                const auto scope = batch.by_key.find(inbox_scope);
                if (scope != batch.by_key.end()) added[id].push_back(scope->second);
            }
        }
        const bool inbox = table.name == "inbox_items";
        const bool works = table.name == "works";
        const std::string base = works ? fmt::format("id IN {}", batch_works)
                                 : inbox ? fmt::format("id IN (SELECT inbox_id FROM capture_context WHERE work_id IN {})",
                                                       batch_works)
                                         : fmt::format("work_id IN {}", batch_works);
        const Members members = sorted_members(table.columns);
        const std::string select = fmt::format("SELECT {},id,{} FROM {} WHERE ", typed_select_list(members),
                                               works || inbox ? "id" : "work_id", table.name);
        std::string sql = select + base;
        // The added rows apart, as in the single scope's statement; those the base selects
        // already are left out there.
        if (!added.empty()) {
            sql += fmt::format(" UNION ALL {}id IN (SELECT value FROM json_each(?2)) AND ({}) IS NOT TRUE", select, base);
        }
        Statement rows = connection.prepare(sql);
        rows.bind(1, batch.work_ids);
        if (!added.empty()) rows.bind(2, id_array(added));
        add_batched_section(batch, table.name, rows, members, inbox ? captured : batch.by_work, added);
    }
}

// A section for the whole batch from `source` (tables and condition, ?1 the works), its
// rows told apart by `id` and the owning work `owner`.
void add_batched_work_section(Connection& connection, WorkBatch& batch, std::string_view table, const Members& members,
                              std::string_view id, std::string_view owner, std::string_view source) {
    Statement rows = connection.query(
        fmt::format("SELECT {},{},{} FROM {} IN {}", typed_select_list(members), id, owner, source, batch_works),
        batch.work_ids);
    add_batched_section(batch, table, rows, members, batch.by_work, {});
}

void add_batched_expert_sections(Connection& connection, WorkBatch& batch) {
    add_batched_work_section(connection, batch, "kol_notes", sorted_members("id,expert_id,work_id,content,occurred_at", "n."),
                             "n.id", "n.work_id",
                             "kol_notes n JOIN kol_experts e ON e.id=n.expert_id WHERE e.archived=0 AND n.work_id");
    Members reviews = sorted_members("id,status,review_note", "i.");
    reviews.emplace_back("work_id", "k.work_id");
    std::sort(reviews.begin(), reviews.end());
    add_batched_work_section(connection, batch, "expert_user_reviews", reviews, "i.id", "k.work_id",
                             "kol_insights i JOIN kol_projects k ON k.expert_id=i.expert_id WHERE i.status IN "
                             "('reviewed','revised','dismissed') AND k.work_id");
}

// The digests of distinct work scopes, in the order given.
std::vector<std::string> work_scope_digests(Connection& connection, const std::vector<std::string_view>& scopes,
                                              bool extended, ScopeLookupCache& cache) {
    WorkBatch batch;
    Json works = Json::array();
    Json keys = Json::array();
    for (const std::string_view scope : scopes) {
        const std::int64_t work = *parse_scope_id(scope, "work:");
        batch.by_key.emplace(scope, batch.scopes.size());
        batch.by_work[work].push_back(batch.scopes.size());
        batch.scopes.push_back({scope, work, std::nullopt, false});
        works.push_back(work);
        keys.push_back(scope);
    }
    for (std::size_t i = 0; i < batch.scopes.size(); ++i) batch.documents.emplace_back(true);
    batch.work_ids = works.dump();
    batch.scope_keys = keys.dump();
    add_batched_table_sections(connection, batch, extended, cache);
    if (extended) add_batched_expert_sections(connection, batch);
    for (std::size_t i = 0; i < batch.scopes.size(); ++i) add_closed_decisions(connection, batch.scopes[i], batch.documents[i]);
    for (std::size_t i = 0; i < batch.scopes.size(); ++i) {
        add_clinical_records(connection, batch.scopes[i], cache, batch.documents[i]);
    }
    std::vector<std::string> out;
    for (Document& document : batch.documents) out.push_back(document.finish());
    return out;
}

// The scope's document, or with `hashed` its digest.
std::string finish_scope_document(Connection& connection, std::string_view scope, bool extended,
                                  ScopeLookupCache* cache, bool hashed) {
    ScopeLookupCache local;
    ScopeLookupCache& lookups = cache != nullptr ? *cache : local;
    ParsedScope parsed{scope, parse_scope_id(scope, "work:"), parse_scope_id(scope, "inbox:"), scope == "loose"};
    Document document(hashed);
    add_table_sections(connection, parsed, extended, lookups, document);
    if (extended && (parsed.work || parsed.loose)) add_expert_sections(connection, parsed, document);
    add_closed_decisions(connection, parsed, document);
    add_clinical_records(connection, parsed, lookups, document);
    return document.finish();
}

}  // namespace

std::string scope_fingerprint_document(Connection& connection, std::string_view scope, bool extended,
                                       ScopeLookupCache* cache) {
    return finish_scope_document(connection, scope, extended, cache, false);
}

std::string scope_fingerprint(Connection& connection, std::string_view scope, bool extended, ScopeLookupCache* cache) {
    return finish_scope_document(connection, scope, extended, cache, true);
}

std::vector<std::string> scope_fingerprints(Connection& connection, const std::vector<std::string>& scopes,
                                            bool extended, ScopeLookupCache* cache) {
    ScopeLookupCache local;
    ScopeLookupCache& lookups = cache != nullptr ? *cache : local;
    std::vector<std::string> out(scopes.size());
    std::vector<std::string_view> works;
    std::map<std::string_view, std::vector<std::size_t>> work_positions;
    for (std::size_t i = 0; i < scopes.size(); ++i) {
        if (!parse_scope_id(scopes[i], "work:")) {
            out[i] = scope_fingerprint(connection, scopes[i], extended, &lookups);
            continue;
        }
        auto& positions = work_positions[scopes[i]];
        if (positions.empty()) works.push_back(scopes[i]);
        positions.push_back(i);
    }
    if (works.empty()) return out;
    const std::vector<std::string> digests = work_scope_digests(connection, works, extended, lookups);
    for (std::size_t j = 0; j < works.size(); ++j) {
        for (const std::size_t i : work_positions[works[j]]) out[i] = digests[j];
    }
    return out;
}

}  // namespace qalo
