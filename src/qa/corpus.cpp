#include "qa/corpus.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <deque>
#include <functional>
#include <limits>
#include <numeric>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "db/json_rows.hpp"
#include "knowledge/deleted_sources.hpp"
#include "knowledge/source_location.hpp"
#include "kol/experts.hpp"
#include "materials/segments.hpp"
#include "qa/corpus_documents.hpp"
#include "qa/corpus_tokens.hpp"
#include "qa/index_counts.hpp"
#include "search/text_index.hpp"
#include "util/json_reader.hpp"
#include "util/relevance.hpp"
#include "util/substring_search.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace qalo {
namespace {

constexpr std::size_t max_sources = 64;
constexpr std::size_t max_chars = 75000;

#define QALO_WORK_FILTER "(?1='[]' OR work_id IN (SELECT value FROM json_each(?1)))"
#define QALO_ACTIVITY_COLUMNS \
    "SELECT id,timestamp,event_type,work_id,workspace_id,entity_type,entity_id,path,display_text FROM activity_events"
#define QALO_ACTIVITY_SCOPE                                                                                          \
    "(" QALO_WORK_FILTER                                                                                             \
    " OR (work_id IS NULL AND workspace_id IN (SELECT workspace_id FROM work_workspace_links WHERE work_id IN "     \
    "(SELECT value FROM json_each(?1)))))"

#define QALO_INBOX_COLUMNS \
    "SELECT DISTINCT i.*,c.work_id FROM inbox_items i LEFT JOIN capture_context c ON c.inbox_id=i.id"
#define QALO_INBOX_SCOPE                                                                                              \
    "(?1='[]' OR c.work_id IN (SELECT value FROM json_each(?1)) OR (i.converted_to_type='work' AND i.converted_to_id " \
    "IN (SELECT value FROM json_each(?1))) OR (i.converted_to_type='task' AND i.converted_to_id IN (SELECT id FROM "  \
    "tasks WHERE work_id IN (SELECT value FROM json_each(?1)))) OR (i.converted_to_type='waiting' AND "              \
    "i.converted_to_id IN (SELECT id FROM waiting_items WHERE work_id IN (SELECT value FROM json_each(?1)))) OR "    \
    "(i.converted_to_type='calendar' AND i.converted_to_id IN (SELECT id FROM calendar_events WHERE work_id IN "     \
    "(SELECT value FROM json_each(?1)))))"
#define QALO_OPEN_FIRST "(CASE WHEN status IN ('done','resolved') THEN 0 ELSE 2 END) DESC,"
#define QALO_UPDATED_TIME \
    "(CASE WHEN typeof(updated_at)='integer' THEN updated_at WHEN typeof(created_at)='integer' THEN created_at ELSE 0 END) DESC,"

struct RecordQuery {
    std::string_view kind;
    std::string_view trust;
    std::string_view sql;
};

// Every table name is fixed here; nothing of the caller's reaches the SQL text.
constexpr RecordQuery record_queries[] = {
    {"work", "record", "SELECT * FROM works WHERE ?1='[]' OR id IN (SELECT value FROM json_each(?1))"},
    {"task", "record", "SELECT * FROM tasks WHERE " QALO_WORK_FILTER},
    {"waiting", "record", "SELECT * FROM waiting_items WHERE " QALO_WORK_FILTER},
    {"calendar", "record", "SELECT * FROM calendar_events WHERE " QALO_WORK_FILTER},
    {"resume_point", "record", "SELECT * FROM resume_points WHERE " QALO_WORK_FILTER},
    {"activity_rollup", "compacted_event_counts", "SELECT * FROM daily_activity_rollups WHERE " QALO_WORK_FILTER},
    {"cognition", "generated_entry",
     "SELECT rowid AS id,scope_key AS title,markdown,generated_at,version FROM cognition_entries WHERE ?1='[]' OR "
     "scope_key IN (SELECT 'work-'||value FROM json_each(?1))"},
    {"file_ref", "reference_only",
     "SELECT id,work_id,workspace_id,label AS title,path,created_at FROM work_file_refs WHERE " QALO_WORK_FILTER},
    {"proposal", "proposal_not_fact",
     "SELECT id,work_id,kind,operation,target_id,title,payload_json,reason,source_refs_json,status,created_at,"
     "updated_at FROM ai_proposals WHERE " QALO_WORK_FILTER},
    {"inbox", "user_record", QALO_INBOX_COLUMNS " WHERE " QALO_INBOX_SCOPE},
    {"activity", "event", QALO_ACTIVITY_COLUMNS " WHERE " QALO_ACTIVITY_SCOPE},
    {"decision", "user_decision",
     "SELECT d.id,d.reason_code,d.note,d.created_at,p.title,p.work_id,p.status FROM review_decisions d JOIN "
     "ai_proposals p ON p.id=d.proposal_id WHERE ?1='[]' OR p.work_id IN (SELECT value FROM json_each(?1))"},
    {"kol_note", "user_record",
     "SELECT n.id,n.expert_id,e.name,e.institution,e.department,n.work_id,n.content,n.occurred_at,n.created_at FROM "
     "kol_notes n JOIN kol_experts e ON e.id=n.expert_id WHERE " QALO_WORK_FILTER},
    {"expert", "record",
     "SELECT id,name,institution,department,specialty,archived,updated_at FROM kol_experts WHERE ?1='[]' OR id IN "
     "(SELECT expert_id FROM kol_projects WHERE work_id IN (SELECT value FROM json_each(?1)))"},
};

constexpr RecordQuery summary_queries[] = {
    {"brief", "generated_summary",
     "SELECT id,brief_date AS title,content,generated_at,period_start,period_end,ai_used FROM daily_briefs WHERE "
     "retention_state='kept'"},
    {"report", "generated_summary",
     "SELECT id,kind AS title,content,period_start,period_end,generated_at FROM reports WHERE status='completed' AND "
     "retention_state='kept' AND COALESCE(json_extract(structured_json,'$.review_required'),0)=0 AND NOT "
     "EXISTS(SELECT 1 FROM json_each(reports.evidence_json,'$.sources') s WHERE "
     "json_extract(s.value,'$.trust')='deleted')"},
    {"analysis", "generated_summary",
     "SELECT id,trigger AS title,status,summary,period_start,period_end,created_at FROM analysis_runs"},
    {"kol_insight", "reviewed_hypothesis", "SELECT * FROM kol_insights"},
};

// The activity rows the substring index names for ?2, and those of the rest in their
// rank order (newest first, ties by id text), read as far as the walk goes; rows whose
// time is not an integer rank as time 0 and are read only when the walk gets there.
constexpr std::string_view activity_candidates_sql =
    QALO_ACTIVITY_COLUMNS " WHERE id IN (SELECT rowid FROM activity_text_search WHERE activity_text_search MATCH ?2) "
                          "AND " QALO_ACTIVITY_SCOPE;
constexpr std::string_view activity_ordered_sql =
    QALO_ACTIVITY_COLUMNS " WHERE typeof(timestamp)='integer' AND " QALO_ACTIVITY_SCOPE
                          " ORDER BY timestamp DESC, CAST(id AS TEXT)";
constexpr std::string_view activity_odd_time_sql =
    QALO_ACTIVITY_COLUMNS " WHERE typeof(timestamp)<>'integer' AND " QALO_ACTIVITY_SCOPE;
// The record kinds that the substring index can narrow: how to read the rows it names
// (?2), to count them (rows of a status or null, whether it is a text, and a count;
// with ?1 the scope, or without it when no work is focused), and to read the rest in
// their rank order (priority, time as the first integer time member, id text) as far as
// the walk goes. The orders are written as the rank-order indexes of the schema are,
// which they then use.
struct IndexedKind {
    std::string_view kind;
    std::string_view index;
    std::string_view table;
    std::array<std::string_view, 2> outside;  // its text members the index does not hold, each with an index of its own
    std::string_view candidates;
    std::string_view counts;
    std::string_view counts_all;
    std::string_view ordered;
    std::string_view odd_time = {};  // the rows the ordered query leaves out, ranked as time 0
    bool index_counts_all = false;   // counts_all is a plain count: the index's own count serves
    std::string_view status_counts = {};  // counts_all through the status index, as below
};

// A whole table's rows of each status, in one statement (one snapshot): the status index
// counts the rows of every status but the one most of 32 rows spread over the table hold
// (its count is -1), whose rows are the rest of the table's count (the row whose second
// column is -1). Counting the commonest status cost the most. More than 64 statuses give
// 65 rows, and the plain count is made instead.
#define QALO_STATUS_COUNTS(table)                                                                              \
    "WITH RECURSIVE v(x) AS (SELECT (SELECT min(status) FROM " table ") UNION ALL SELECT (SELECT min(status) " \
    "FROM " table " WHERE status > v.x) FROM v WHERE v.x IS NOT NULL LIMIT 65), b(lo, hi) AS (SELECT (SELECT " \
    "min(rowid) FROM " table "), (SELECT max(rowid) FROM " table ")), s(i) AS (SELECT 0 UNION ALL SELECT i+1 "  \
    "FROM s WHERE i < 31), most(x) AS (SELECT (SELECT status FROM " table " WHERE rowid >= lo+i*(hi-lo)/32 "    \
    "ORDER BY rowid LIMIT 1) AS y FROM s, b GROUP BY y ORDER BY count(*) DESC LIMIT 1) SELECT x, "              \
    "typeof(x)='text', CASE WHEN x IS (SELECT x FROM most) THEN -1 ELSE (SELECT count(*) FROM " table " WHERE " \
    "status=v.x) END FROM v WHERE x IS NOT NULL UNION ALL SELECT NULL, 0, (SELECT count(*) FROM " table         \
    " WHERE status IS NULL) UNION ALL SELECT NULL, -1, (SELECT count(*) FROM " table ")"

// An inbox item is a row once for each work its captures name, once when they name none.
#define QALO_INBOX_ROWS                                                                                         \
    "SELECT NULL,0,(SELECT count(*) FROM inbox_items)-(SELECT count(DISTINCT c.inbox_id) FROM capture_context c " \
    "JOIN inbox_items i ON i.id=c.inbox_id)+(SELECT count(*) FROM (SELECT DISTINCT c.inbox_id,c.work_id FROM "    \
    "capture_context c JOIN inbox_items i ON i.id=c.inbox_id))"

constexpr IndexedKind indexed_kinds[] = {
    {"activity", "activity_text_search", "activity_events", {"entity_type"}, activity_candidates_sql,
     "SELECT NULL,0,count(*) FROM activity_events WHERE " QALO_ACTIVITY_SCOPE,
     "SELECT NULL,0,count(*) FROM activity_events", activity_ordered_sql, activity_odd_time_sql, true},
    {"task", "tasks_search", "tasks", {"status", "priority"},
     "SELECT * FROM tasks WHERE id IN (SELECT rowid FROM tasks_search WHERE tasks_search MATCH ?2) AND " QALO_WORK_FILTER,
     "SELECT status,typeof(status)='text',count(*) FROM tasks WHERE " QALO_WORK_FILTER " GROUP BY status",
     "SELECT status,typeof(status)='text',count(*) FROM tasks GROUP BY status",
     "SELECT * FROM tasks WHERE " QALO_WORK_FILTER " ORDER BY " QALO_OPEN_FIRST QALO_UPDATED_TIME
     " CAST(id AS TEXT)", {}, false, QALO_STATUS_COUNTS("tasks")},
    {"waiting", "waiting_items_search", "waiting_items", {"status"},
     "SELECT * FROM waiting_items WHERE id IN (SELECT rowid FROM waiting_items_search WHERE waiting_items_search MATCH "
     "?2) AND " QALO_WORK_FILTER,
     "SELECT status,typeof(status)='text',count(*) FROM waiting_items WHERE " QALO_WORK_FILTER " GROUP BY status",
     "SELECT status,typeof(status)='text',count(*) FROM waiting_items GROUP BY status",
     "SELECT * FROM waiting_items WHERE " QALO_WORK_FILTER " ORDER BY " QALO_OPEN_FIRST QALO_UPDATED_TIME
     " CAST(id AS TEXT)", {}, false, QALO_STATUS_COUNTS("waiting_items")},
    {"calendar", "calendar_events_search", "calendar_events", {"kind"},
     "SELECT * FROM calendar_events WHERE id IN (SELECT rowid FROM calendar_events_search WHERE calendar_events_search "
     "MATCH ?2) AND " QALO_WORK_FILTER,
     "SELECT NULL,0,count(*) FROM calendar_events WHERE " QALO_WORK_FILTER, "SELECT NULL,0,count(*) FROM calendar_events",
     "SELECT * FROM calendar_events WHERE " QALO_WORK_FILTER " ORDER BY " QALO_UPDATED_TIME
     " CAST(id AS TEXT)",
     {}, true},
    {"inbox", "inbox_items_search", "inbox_items", {"converted_to_type"},
     QALO_INBOX_COLUMNS " WHERE i.id IN (SELECT rowid FROM inbox_items_search WHERE inbox_items_search MATCH ?2) AND "
     QALO_INBOX_SCOPE,
     "SELECT NULL,0,count(*) FROM (" QALO_INBOX_COLUMNS " WHERE " QALO_INBOX_SCOPE ")", QALO_INBOX_ROWS,
     QALO_INBOX_COLUMNS " WHERE " QALO_INBOX_SCOPE
     " ORDER BY (CASE WHEN typeof(i.created_at)='integer' THEN i.created_at ELSE 0 END) DESC, CAST(i.id AS TEXT)"},
};

#undef QALO_STATUS_COUNTS
#undef QALO_INBOX_ROWS
#undef QALO_UPDATED_TIME
#undef QALO_OPEN_FIRST
#undef QALO_INBOX_SCOPE
#undef QALO_INBOX_COLUMNS
#undef QALO_ACTIVITY_SCOPE
#undef QALO_ACTIVITY_COLUMNS
#undef QALO_WORK_FILTER

// No row of a query, whose rows all have the members of `row`, has a compact JSON text
// shorter than their names, quotes, colons, commas, braces and one character of each value.
std::size_t shortest_row_text(const Json& row) {
    std::size_t names = 0;
    for (const auto& member : row.items()) names += member.key().size();
    return 2 + (row.size() - 1) + names + 4 * row.size();
}

std::string string_member(const Json& row, std::string_view key) {
    const auto found = row.find(key);
    return found != row.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// An insight of a focused pack must rest only on the notes and segments gathered.
bool cites_only(const Json& insight, const std::set<std::string>& ids) {
    const auto member = insight.find("citations_json");
    const std::string text = member != insight.end() && member->is_string() ? member->get<std::string>() : "[]";
    const Json citations = Json::parse(text, nullptr, false);
    if (!citations.is_array() || citations.empty()) return false;
    for (const Json& citation : citations) {
        if (!ids.contains(citation.is_object() ? string_member(citation, "source_id") : std::string())) return false;
    }
    return true;
}

// Every row of the scope is ranked, few are kept: a record row waits as its canonical
// text and becomes a source only when it is kept; the few sources made already
// (segments, summaries, documents) wait as they are.
class Ranking {
public:
    Ranking(Connection& connection, const RetrievalQuery& query) : connection_(connection), query_(query) {}

    const std::vector<std::string>& tokens() const { return query_.tokens; }
    const std::string& text() const { return query_.text; }

    void add_row(const RecordQuery& query, const CanonicalRow& row) { entries_.push_back(ranked_row(query, row)); }

    void add_source(Evidence source) {
        Ranked& ranked = entries_.emplace_back();
        measure(ranked, source.text);
        ranked.priority = source.priority;
        ranked.id = source.id;
        ranked.timestamp = source.timestamp;
        ranked.made = made_.size();
        made_.push_back(std::move(source));
    }

    // The rows of a kind not added: `rows` of them, read in rank order by `ordered` (?1
    // the scope), none with more than `most_hits` question hits. Those with fewer (a
    // long row's excerpt, a row without a dense token) wait until the ordered rows are
    // all read, as far as they can still enter the pack. Activity rows whose time is no
    // integer are read by `odd_time` once the walk gets to time 0.
    void add_tail(const RecordQuery& query, std::string scope, std::set<std::int64_t> added, std::uint64_t rows,
                  std::size_t most_hits, std::string_view ordered, std::string_view odd_time = {}) {
        Tail& tail = tails_.emplace_back();
        tail.query = &query;
        tail.most_hits = most_hits;
        tail.scope = std::move(scope);
        tail.added = std::move(added);
        tail.rows = rows;
        tail.ordered = ordered;
        tail.odd_time = odd_time;
    }

    // The ids of the expert notes and material segments gathered so far.
    std::set<std::string> expert_evidence_ids() const {
        std::set<std::string> ids;
        for (const Ranked& ranked : entries_) {
            const std::string_view kind = ranked.query ? ranked.query->kind : std::string_view(made_[ranked.made].kind);
            if (kind == "kol_note" || kind == "kol_material") ids.insert(ranked.id);
        }
        return ids;
    }

    // By question hits, priority, time (newest first) and id; then kept while the
    // budget allows, the rest counted as omitted. Repeated ids are not merged here.
    void keep_best(EvidencePack& pack) {
        std::vector<std::size_t> order(entries_.size());
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return before(entries_[a], entries_[b]); });
        std::size_t kept = 0, chars = 0;
        // The tail whose next row ranks first; a tail's rows fit no more once the budget
        // is short of its shortest row.
        const auto best_tail = [&]() -> Tail* {
            Tail* best = nullptr;
            for (Tail& tail : tails_) {
                if (kept >= max_sources) break;
                const Ranked* next = tail_peek(tail);
                if (next == nullptr || chars + tail.shortest > max_chars) continue;
                if (best == nullptr || before(*next, best->queue.front())) best = &tail;
            }
            return best;
        };
        const auto walk = [&](Ranked& ranked) {
            if (kept < max_sources && chars + ranked.chars <= max_chars) {
                ++kept;
                chars += ranked.chars;
                pack.sources.push_back(ranked.query ? make_knowledge_source(ranked.query->kind, Json::parse(ranked.row),
                                                                            ranked.query->trust, query_)
                                                    : std::move(made_[ranked.made]));
            } else {
                ++pack.omitted;
            }
        };
        for (std::size_t i = 0; i < order.size();) {
            Tail* tail = best_tail();
            if (tail != nullptr && before(tail->queue.front(), entries_[order[i]])) {
                walk(tail->queue.front());
                tail_pop(*tail);
            } else {
                walk(entries_[order[i++]]);
            }
        }
        while (Tail* tail = best_tail()) {
            walk(tail->queue.front());
            tail_pop(*tail);
        }
        for (const Tail& tail : tails_) pack.omitted += tail.rows - std::min(tail.rows, tail.taken);
    }

private:
    struct Ranked {
        std::uint8_t priority = 0;
        std::size_t hits = 0;
        std::int64_t timestamp = 0;
        std::string id;
        std::size_t chars = 0;                // of the source's text
        const RecordQuery* query = nullptr;  // a record row, whose canonical text is `row`
        std::string row;
        std::size_t made = 0;  // else the index of a source made already
    };

    // The shortest texts of rows read: a row after `max_sources` rows no longer than it
    // enters no pack. Either they are all kept, or one was left out for want of room,
    // which a row as long cannot find after it.
    class Shortest {
    public:
        bool shuts_out(std::size_t chars) const { return heap_.size() >= max_sources && heap_.front() <= chars; }
        void add(std::size_t chars) {
            if (heap_.size() < max_sources) {
                heap_.push_back(chars);
                std::push_heap(heap_.begin(), heap_.end());
            } else if (chars < heap_.front()) {
                std::pop_heap(heap_.begin(), heap_.end());
                heap_.back() = chars;
                std::push_heap(heap_.begin(), heap_.end());
            }
        }

    private:
        std::vector<std::size_t> heap_;  // a max-heap of at most max_sources
    };

    struct Tail {
        const RecordQuery* query = nullptr;
        std::string scope;
        std::string_view ordered;
        std::string_view odd_time;
        std::optional<CanonicalCursor> cursor;  // of the ordered query, open while it has rows
        std::size_t shortest = 0;
        std::size_t most_hits = 0;
        Shortest ahead;                  // of the rows of most hits read, which rank before every waiting one
        std::vector<Ranked> fewer_hits;  // read, waiting for the end of the ordered rows
        std::size_t kept_waiting = 0;    // of fewer_hits after its last cut
        std::set<std::int64_t> added;  // ranked among the entries already
        std::uint64_t rows = 0;
        std::uint64_t taken = 0;
        bool done = false;  // the rest is in the queue
        std::deque<Ranked> queue;
    };

    static bool before(const Ranked& x, const Ranked& y) {
        // Question hits decide first: open tasks and works outrank by priority alone,
        // and would otherwise fill the budget before any record that answers.
        if (x.hits != y.hits) return x.hits > y.hits;
        if (x.priority != y.priority) return x.priority > y.priority;
        if (x.timestamp != y.timestamp) return x.timestamp > y.timestamp;
        return x.id < y.id;
    }

    Ranked ranked_row(const RecordQuery& query, const CanonicalRow& row) const {
        Ranked ranked;
        ranked.query = &query;
        ranked.row = std::string(row.text());
        measure(ranked, knowledge_source_text(ranked.row, query_));
        const Json status = row.member("status");
        ranked.priority = knowledge_source_priority(query.kind, query.trust,
                                                    status.is_string() ? &status.get_ref<const std::string&>() : nullptr);
        ranked.id = knowledge_source_id(query.kind, json_int64(row.member("id")).value_or(0));
        for (const std::string_view key : knowledge_source_time_keys) {
            if (const auto time = json_int64(row.member(key))) {
                ranked.timestamp = *time;
                break;
            }
        }
        return ranked;
    }

    // The next row of the ordered query not ranked already; none at the end.
    std::optional<Ranked> read_ordered(Tail& tail) {
        if (!tail.cursor) tail.cursor.emplace(connection_, tail.ordered, std::vector<SqlParam>{tail.scope});
        while (const auto row = tail.cursor->next()) {
            if (tail.shortest == 0) tail.shortest = shortest_row_text(Json::parse(row->text()));
            const auto id = json_int64(row->member("id"));
            if (id && tail.added.contains(*id)) continue;
            return ranked_row(*tail.query, *row);
        }
        tail.cursor.reset();
        return std::nullopt;
    }

    // Rows that rank after `max_sources` waiting or most-hit rows no longer than they are
    // will never be kept: dropped, so that what waits stays near what the pack can take.
    static void cut_waiting(Tail& tail) {
        std::stable_sort(tail.fewer_hits.begin(), tail.fewer_hits.end(), before);
        Shortest shortest = tail.ahead;
        std::erase_if(tail.fewer_hits, [&](const Ranked& ranked) {
            if (shortest.shuts_out(ranked.chars)) return true;
            shortest.add(ranked.chars);
            return false;
        });
        tail.kept_waiting = tail.fewer_hits.size();
    }

    static void wait(Tail& tail, Ranked ranked) {
        tail.fewer_hits.push_back(std::move(ranked));
        if (tail.fewer_hits.size() >= 2 * std::max<std::size_t>(tail.kept_waiting, 4 * max_sources)) cut_waiting(tail);
    }

    Ranked* tail_peek(Tail& tail) {
        while (tail.queue.empty() && !tail.done) {
            auto next = read_ordered(tail);
            // Times of 0 and below meet the times that are no integer (ranked as 0): from
            // there the rest is read whole and sorted with the rows waiting.
            if (next && !tail.odd_time.empty() && next->timestamp <= 0) {
                wait(tail, std::move(*next));
                while ((next = read_ordered(tail))) wait(tail, std::move(*next));
                visit_canonical_rows(connection_, tail.odd_time, {tail.scope},
                                     [&](const CanonicalRow& row) { wait(tail, ranked_row(*tail.query, row)); });
            }
            if (!next) {
                cut_waiting(tail);
                for (Ranked& ranked : tail.fewer_hits) tail.queue.push_back(std::move(ranked));
                tail.fewer_hits.clear();
                tail.done = true;
            } else if (next->hits >= tail.most_hits) {
                tail.ahead.add(next->chars);
                tail.queue.push_back(std::move(*next));
            } else {
                wait(tail, std::move(*next));
            }
        }
        return tail.queue.empty() ? nullptr : &tail.queue.front();
    }

    static void tail_pop(Tail& tail) {
        tail.queue.pop_front();
        ++tail.taken;
    }

    void measure(Ranked& ranked, std::string_view text) const {
        // The excerpt's header line is not the record's: its words are no hits.
        ranked.hits = count_token_hits(query_.tokens, text.substr(excerpt_header_size(text)));
        ranked.chars = char_count(text);
    }

    Connection& connection_;
    const RetrievalQuery& query_;
    std::vector<Ranked> entries_;
    std::vector<Evidence> made_;
    std::deque<Tail> tails_;
};

void count_status(EvidencePack& pack, std::string_view kind, const Json& status) {
    if (status.is_string()) ++pack.counts[fmt::format("{}.{}", kind, status.get_ref<const std::string&>())];
}

void add_rows(EvidencePack& pack, const RecordQuery& record, const std::vector<Json>& rows, const RetrievalQuery& query,
              Ranking& ranking) {
    pack.counts[std::string(record.kind)] = rows.size();
    for (const Json& row : rows) {
        const auto status = row.find("status");
        if (status != row.end()) count_status(pack, record.kind, *status);
        ranking.add_source(make_knowledge_source(record.kind, row, record.trust, query));
    }
}

// The member names of the rows of a query, lower case as the ranking sees them.
std::vector<std::string> member_names(Connection& connection, std::string_view sql) {
    Statement statement = connection.prepare(sql);
    std::vector<std::string> names;
    for (int i = 0; i < statement.column_count(); ++i) names.push_back(ascii_lower(statement.column_name(i)));
    return names;
}

// A whole kind's rows, its statuses counted into the pack through the status index;
// none when it has too many statuses for that.
std::optional<std::uint64_t> count_by_status(Connection& connection, EvidencePack& pack, const RecordQuery& record,
                                             const IndexedKind& kind) {
    std::vector<std::pair<std::string, std::int64_t>> statuses;
    std::int64_t counted = 0, total = 0, distinct = 0;
    Statement counts = connection.query(kind.status_counts);
    while (counts.step()) {
        const std::int64_t text = counts.get_int(1), rows = counts.get_int(2);
        if (text < 0) total = rows;
        else counted += std::max<std::int64_t>(rows, 0);
        if (text < 0 || counts.is_null(0)) continue;
        ++distinct;
        if (text != 0) statuses.emplace_back(counts.get_text(0), rows);
    }
    if (distinct > 64) return std::nullopt;
    for (const auto& [status, rows] : statuses) {
        const std::int64_t all = rows < 0 ? std::max<std::int64_t>(total - counted, 0) : rows;
        pack.counts[fmt::format("{}.{}", record.kind, status)] += static_cast<std::uint64_t>(all);
    }
    return static_cast<std::uint64_t>(std::max(total, counted));
}

// The rows of an indexed kind in scope, its statuses counted into the pack. A whole
// kind of a plain count is counted by its index: a million activity rows take a scan
// of tens of milliseconds to count.
std::uint64_t count_kind(Connection& connection, EvidencePack& pack, const RecordQuery& record, const IndexedKind& kind,
                         const std::string& scope, bool focused) {
    if (!focused && kind.index_counts_all) {
        if (const auto rows = indexed_row_count(connection, kind.index)) return static_cast<std::uint64_t>(*rows);
    }
    if (!focused && !kind.status_counts.empty()) {
        if (const auto count = count_by_status(connection, pack, record, kind)) return *count;
    }
    std::uint64_t count = 0;
    Statement counts = focused ? connection.query(kind.counts, scope) : connection.query(kind.counts_all);
    while (counts.step()) {
        const auto rows = static_cast<std::uint64_t>(counts.get_int(2));
        count += rows;
        if (counts.get_int(1) != 0) pack.counts[fmt::format("{}.{}", record.kind, counts.get_text(0))] += rows;
    }
    return count;
}

// The rows `match` names in scope, ranked whole unless they were already.
void read_named(Connection& connection, Ranking& ranking, const RecordQuery& record, const IndexedKind& kind,
                const std::string& scope, const std::string& match, std::set<std::int64_t>& added) {
    visit_canonical_rows(connection, kind.candidates, {scope, match}, [&](const CanonicalRow& row) {
        const auto id = json_int64(row.member("id"));
        if (id && !added.insert(*id).second) return;
        ranking.add_row(record, row);
    });
}

// Beyond these the pairs and groups of dense tokens are not asked for: the tail then
// takes every dense token for one its rows may hold together.
constexpr std::size_t max_paired_tokens = 12;
static_assert(max_paired_tokens <= IndexCounts::max_lists, "each dense token's list is read on its own");
constexpr std::size_t max_asked_groups = 24;

// Which pairs of dense tokens the index names together on many rows. Two pieces of one
// dense token are (every row of it holds both); a pair whose pieces are apart is apart
// too (its rows are among theirs, read whole already). The tokens are taken in the
// order the question has them: neighbours touching in it that are together form a
// group, and one question for two groups (any token of one with any of the other)
// mostly settles every pair between them, which asked one by one would each read both
// tokens' rows.
// `ask(a, b)` is true when the tokens of `a` and `b` are named together on many rows;
// when false, the caller has read those rows whole. `ahead(questions, groups)` is told
// the question of each group against all later open ones before any is asked, so that
// it may answer them side by side.
using GroupPair = std::pair<std::uint32_t, std::uint32_t>;
using GroupPairs = std::vector<GroupPair>;
std::vector<std::uint32_t> dense_pairs(
    const std::vector<std::string>& tokens, const std::string& text,
    const std::function<bool(std::uint32_t, std::uint32_t)>& ask,
    const std::function<void(const GroupPairs&, const std::vector<std::uint32_t>&)>& ahead) {
    const std::size_t k = tokens.size();
    const auto in = [&](std::size_t piece, std::size_t whole) {
        return tokens[whole].find(tokens[piece]) != std::string::npos;
    };
    std::vector<std::size_t> order(k);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const std::size_t at_a = text.find(tokens[a]), at_b = text.find(tokens[b]);
        return at_a != at_b ? at_a < at_b : tokens[a].size() > tokens[b].size();
    });
    std::vector<std::uint32_t> together(k, 0), apart(k, 0);
    for (std::size_t i = 0; i < k; ++i) together[i] |= 1u << i;
    const auto set = [&](std::size_t i, std::size_t j, bool both) {
        (both ? together : apart)[i] |= 1u << j;
        (both ? together : apart)[j] |= 1u << i;
    };
    // Settles the pair from what is known; false when it must be asked.
    const auto known = [&](std::size_t i, std::size_t j) {
        if (((together[i] | apart[i]) >> j) & 1) return true;
        for (std::size_t x = 0; x < k; ++x) {
            if (in(i, x) && in(j, x)) {
                set(i, j, true);
                return true;
            }
            for (std::size_t y = 0; y < k; ++y) {
                if ((apart[x] >> y & 1) && in(x, i) && in(y, j)) {
                    set(i, j, false);
                    return true;
                }
            }
        }
        return false;
    };
    const auto settle = [&](std::size_t i, std::size_t j) {
        if (!known(i, j)) set(i, j, ask(1u << i, 1u << j));
    };
    // Neighbours that overlap or touch in the text are asked; a gap starts a new group.
    std::vector<std::uint32_t> groups;
    for (std::size_t n = 0; n < k; ++n) {
        const std::size_t token = order[n], before = n > 0 ? order[n - 1] : token;
        const bool touching = n > 0 && text.find(tokens[token]) <= text.find(tokens[before]) + tokens[before].size();
        if (touching) settle(before, token);
        if (touching && (together[token] >> before & 1)) groups.back() |= 1u << token;
        else groups.push_back(1u << token);
    }
    const auto each_pair = [&](std::uint32_t a, std::uint32_t b, const auto& visit) {
        for (std::size_t i = 0; i < k; ++i) {
            for (std::size_t j = 0; j < k; ++j) {
                if ((a >> i & 1) && (b >> j & 1) && i != j) visit(i, j);
            }
        }
    };
    const auto open = [&](std::uint32_t a, std::uint32_t b) {
        bool any = false;
        each_pair(a, b, [&](std::size_t i, std::size_t j) { any = !known(i, j) || any; });
        return any;
    };
    const auto set_apart = [&](std::uint32_t a, std::uint32_t b) {
        each_pair(a, b, [&](std::size_t i, std::size_t j) { set(i, j, false); });
    };
    // A group is mostly apart from every later one: one question for all of them reads
    // the group's lists once instead of once for each.
    const auto open_later = [&](std::size_t g) {
        std::pair<std::uint32_t, std::size_t> later{0, 0};
        for (std::size_t h = g + 1; h < groups.size(); ++h) {
            if (open(groups[g], groups[h])) {
                later.first |= groups[h];
                ++later.second;
            }
        }
        return later;
    };
    GroupPairs questions;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        if (const auto [later, count] = open_later(g); count > 0) questions.emplace_back(groups[g], later);
    }
    if (!questions.empty()) ahead(questions, groups);
    for (std::size_t g = 0; g < groups.size(); ++g) {
        const auto [later, count] = open_later(g);
        if (count > 1 && !ask(groups[g], later)) {
            set_apart(groups[g], later);
            continue;
        }
        for (std::size_t h = g + 1; h < groups.size(); ++h) {
            if (open(groups[g], groups[h]) && !ask(groups[g], groups[h])) set_apart(groups[g], groups[h]);
        }
    }
    for (std::uint32_t all = (1u << k) - 1; const std::size_t i : order) {
        each_pair(1u << i, all, [&](std::size_t, std::size_t j) { settle(i, j); });
    }
    return together;
}

// The index questions about a kind's dense tokens, each answered from the rows the
// index names: on many, or else those rows are read whole into the ranking.
class DenseQuestions {
public:
    DenseQuestions(Connection& connection, Ranking& ranking, const RecordQuery& record, const IndexedKind& kind,
                   const TokenPlan& plan, const std::string& scope, std::set<std::int64_t>& added)
        : connection_(connection), ranking_(ranking), record_(record), kind_(kind), plan_(plan), scope_(scope),
          added_(added), counts_(connection, kind.index, max_rare_rows + 1) {}

    // Named on many rows; else those rows are read whole (none to read when none is named).
    bool on_many(const std::string& match) {
        const std::int64_t named = counts_.rows(match);
        if (named > max_rare_rows) return true;
        if (named > 0) read(match);
        return false;
    }

    // The rows holding every token of the group.
    std::string all_of(std::uint32_t group) const {
        std::vector<std::string> matches;
        for (std::size_t i = 0; i < plan_.dense.size(); ++i) {
            if (group >> i & 1) matches.push_back(plan_.dense[i]);
        }
        return all_of_matches(matches);
    }

    // Whether the tokens of `a` and `b` are named together on many rows. Apart is the
    // common answer, and costs every list of both sides: first asked of the wider texts,
    // one list a token, which settle it when they are apart as well.
    bool together(std::uint32_t a, std::uint32_t b) {
        if (!on_many(wide_of({a, b}))) return false;
        const std::string exact = all_of_matches({any_of(a, plan_.dense), any_of(b, plan_.dense)});
        return wide_of({a, b}) == exact || on_many(exact);
    }

    // Every question of the wider texts the proof may ask, each group against all later
    // ones and against each, counted from one read of each token's wide list.
    void count_ahead(const GroupPairs& questions, const std::vector<std::uint32_t>& groups) {
        std::vector<ListPair> pairs;
        for (const GroupPair& question : questions) {
            pairs.push_back(list_pair(question));
            for (const std::uint32_t group : groups) {
                if ((question.second & group) == group && group != question.second) {
                    pairs.push_back(list_pair({question.first, group}));
                }
            }
        }
        counts_.count_pairs(plan_.dense_wide, pairs);
    }

private:
    void read(const std::string& match) { read_named(connection_, ranking_, record_, kind_, scope_, match, added_); }

    // A token holding a piece of the group names no row the piece does not.
    std::uint32_t kept(std::uint32_t group) const {
        const std::vector<std::string>& tokens = plan_.dense_tokens;
        std::uint32_t out = 0;
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            bool whole = false;
            for (std::size_t j = 0; j < tokens.size() && !whole; ++j) {
                whole = j != i && (group >> j & 1) && tokens[j] != tokens[i] &&
                        tokens[i].find(tokens[j]) != std::string::npos;
            }
            if ((group >> i & 1) && !whole) out |= 1u << i;
        }
        return out;
    }

    std::string any_of(std::uint32_t group, const std::vector<std::string>& match_of) const {
        std::vector<std::string> matches;
        const std::uint32_t tokens = kept(group);
        for (std::size_t i = 0; i < match_of.size(); ++i) {
            if (tokens >> i & 1) matches.push_back(match_of[i]);
        }
        return any_of_matches(matches);
    }

    std::string wide_of(GroupPair pair) const {
        return all_of_matches({any_of(pair.first, plan_.dense_wide), any_of(pair.second, plan_.dense_wide)});
    }

    ListPair list_pair(GroupPair pair) const { return {kept(pair.first), kept(pair.second), wide_of(pair)}; }

    Connection& connection_;
    Ranking& ranking_;
    const RecordQuery& record_;
    const IndexedKind& kind_;
    const TokenPlan& plan_;
    const std::string& scope_;
    std::set<std::int64_t>& added_;
    IndexCounts counts_;
};

// The most dense tokens a row of the tail can hold. Dense tokens that the index names
// together on few rows are held together only there: those rows are ranked whole, and
// the others hold at most a largest group of tokens named together on many. A largest
// group on few rows is read so as well, and the next size then bounds the rest.
std::size_t most_dense_together(Connection& connection, Ranking& ranking, const RecordQuery& record,
                                const IndexedKind& kind, const TokenPlan& plan, const std::string& text,
                                const std::string& scope, std::set<std::int64_t>& added) {
    const std::size_t k = plan.dense.size();
    if (k < 2 || k > max_paired_tokens) return k;
    DenseQuestions questions(connection, ranking, record, kind, plan, scope, added);
    const std::vector<std::uint32_t> together = dense_pairs(
        plan.dense_tokens, lowercase(text), [&](std::uint32_t a, std::uint32_t b) { return questions.together(a, b); },
        [&](const GroupPairs& asked, const std::vector<std::uint32_t>& groups) { questions.count_ahead(asked, groups); });
    const auto is_group = [&](std::uint32_t group) {
        for (std::size_t i = 0; i < k; ++i) {
            if ((group >> i & 1) && (together[i] & group) != group) return false;
        }
        return true;
    };
    std::size_t most = 1;
    for (std::uint32_t group = 1; group < (1u << k); ++group) {
        if (is_group(group)) most = std::max<std::size_t>(most, std::popcount(group));
    }
    while (most >= 2) {
        std::vector<std::string> groups;
        for (std::uint32_t group = 1; group < (1u << k) && groups.size() <= max_asked_groups; ++group) {
            if (static_cast<std::size_t>(std::popcount(group)) == most && is_group(group)) {
                groups.push_back(questions.all_of(group));
            }
        }
        if (groups.size() > max_asked_groups || questions.on_many(any_of_matches(groups))) break;
        --most;
    }
    return most;
}

// The rows of an indexed kind that hold a rarer token, or dense ones together on few
// rows, ranked whole; the rest a tail in rank order. Counts the kind's statuses;
// returns the kind's count.
std::uint64_t read_indexed_kind(Connection& connection, EvidencePack& pack, Ranking& ranking, const RecordQuery& record,
                                const IndexedKind& kind, const TokenPlan& plan, const std::string& scope, bool focused) {
    std::set<std::int64_t> added;
    if (!plan.rare.empty()) read_named(connection, ranking, record, kind, scope, any_of_matches(plan.rare), added);
    const std::size_t dense =
        most_dense_together(connection, ranking, record, kind, plan, ranking.text(), scope, added);
    const std::uint64_t count = count_kind(connection, pack, record, kind, scope, focused);
    const std::uint64_t rest = count - std::min<std::uint64_t>(count, added.size());
    ranking.add_tail(record, scope, std::move(added), rest, plan.in_names + plan.in_values + dense, kind.ordered,
                     kind.odd_time);
    return count;
}

// The values of the members of a kind outside its index, as JSON texts in lower case,
// each found by one seek of the member's index past the one before; none when a member
// has more than a few.
std::optional<std::vector<std::string>> outside_values(Connection& connection, const IndexedKind& kind) {
    constexpr std::int64_t most_values = 64;
    std::vector<std::string> values;
    for (const std::string_view member : kind.outside) {
        if (member.empty()) continue;
        Statement found = connection.query(
            fmt::format("WITH RECURSIVE v(x) AS (SELECT (SELECT min({0}) FROM {1}) UNION ALL SELECT (SELECT min({0}) "
                        "FROM {1} WHERE {0} > v.x) FROM v WHERE v.x IS NOT NULL LIMIT ?1) SELECT json_quote(x) FROM v "
                        "WHERE x IS NOT NULL",
                        member, kind.table),
            most_values + 1);
        std::int64_t count = 0;
        while (found.step()) {
            if (++count > most_values) return std::nullopt;
            values.push_back(lowercase(found.get_text(0)));
        }
    }
    return values;
}

}  // namespace

EvidencePack build_knowledge_corpus(Connection& connection, std::vector<std::int64_t> work_ids,
                                    const RetrievalQuery& query, RecordReading reading) {
    EvidencePack pack;
    pack.scope_ids = validate_project_ids(connection, std::move(work_ids));
    pack.as_of = std::max<std::int64_t>(unix_now(), 0);
    const std::string scope = Json(pack.scope_ids).dump();
    const bool focused = !pack.scope_ids.empty();
    Ranking ranking(connection, query);

    for (const RecordQuery& record : record_queries) {
        std::uint64_t& count = pack.counts[std::string(record.kind)];
        const auto indexed = std::find_if(std::begin(indexed_kinds), std::end(indexed_kinds),
                                          [&](const IndexedKind& kind) { return kind.kind == record.kind; });
        if (indexed != std::end(indexed_kinds) && reading == RecordReading::indexed) {
            // Most rows of a large workbench are activity, and few of them hold the
            // question's words: when the index can name every one that does, only those
            // are read whole, and the rest in rank order as far as the budget reaches.
            const auto values = outside_values(connection, *indexed);
            const auto plan = values ? plan_tokens(connection, indexed->index, member_names(connection, indexed->ordered),
                                                   *values, ranking.tokens())
                                     : std::nullopt;
            if (plan) {
                count = read_indexed_kind(connection, pack, ranking, record, *indexed, *plan, scope, focused);
                continue;
            }
        }
        visit_canonical_rows(connection, record.sql, {scope}, [&](const CanonicalRow& row) {
            ++count;
            count_status(pack, record.kind, row.member("status"));
            ranking.add_row(record, row);
        });
    }

    std::vector<Evidence> segments = select_material_segment_sources(connection, std::nullopt, pack.scope_ids, query);
    const std::int64_t usable = count_usable_material_segments(connection, std::nullopt, pack.scope_ids);
    if (usable > static_cast<std::int64_t>(segments.size())) pack.omitted += usable - segments.size();
    pack.counts["kol_material"] = static_cast<std::uint64_t>(std::max<std::int64_t>(usable, 0));
    for (Evidence& segment : segments) ranking.add_source(std::move(segment));

    for (const RecordQuery& summary : summary_queries) {
        std::vector<Json> rows = query_json_rows(connection, summary.sql);
        if (summary.kind == "kol_insight") {
            std::erase_if(rows, [&](const Json& row) { return !citations_available(connection, row); });
            if (focused) {
                const std::set<std::string> gathered = ranking.expert_evidence_ids();
                std::erase_if(rows, [&](const Json& row) { return !cites_only(row, gathered); });
            }
        } else if (focused) {
            if (!rows.empty()) {
                pack.notes.push_back(fmt::format(
                    "{}: 跨项目历史摘要未保存可靠的分段项目 ID；聚焦时不混入全文，可在全局范围查阅。", summary.kind));
            }
            continue;
        }
        add_rows(pack, summary, rows, query, ranking);
    }

    for (Evidence& document : select_document_sources(connection, pack, scope, query)) {
        ranking.add_source(std::move(document));
    }

    Json coverage = Json::object();
    coverage["id"] = 0;
    coverage["title"] = "范围统计 / Scope counts";
    coverage["as_of"] = pack.as_of;
    coverage["scope_ids"] = pack.scope_ids;
    Json counts = Json::object();
    for (const auto& [key, count] : pack.counts) counts[key] = count;
    coverage["counts"] = std::move(counts);

    pack.sources.push_back(make_knowledge_source("coverage", coverage, "computed", query));
    ranking.keep_best(pack);
    refresh_evidence_locations(connection, pack);
    pack.notes.push_back(
        "内容按问题相关性选取；未命中、遗漏或不可读不能证明工作未发生。生成摘要及已审阅洞察均须回到原始证据核实。");
    return pack;
}

}  // namespace qalo
