/*
 * Pins the text forms of an analysis snapshot, the hashes taken over them, the character counts
 * used for the budget and the summary of document coverage. The declared form keeps members in
 * record order, the value form sorts keys, and the prompt form is the sorted form without null
 * members. Most checks compare a form with an exact string or with the same result reached by a
 * second route. The collector hash covers the value form and the amended hash covers the declared
 * form, so a change to either text changes the hashes.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include <nlohmann/json.hpp>

#include "analysis/coverage.hpp"
#include "analysis/snapshot.hpp"
#include "util/hash.hpp"
#include "util/json_text.hpp"
#include "util/utf8.hpp"

namespace qalo {
namespace {

// The smallest snapshot that holds one of every record, with keys inserted out of order.
AnalysisSnapshot small_snapshot() {
    AnalysisSnapshot s;
    s.round_tickets = {{"work:1", 2, "f"}};
    // The keys go in as source_type, id, content, and the text holds a quote and a line feed, so
    // both sorting and escaping are exercised.
    s.expert_context = {Json{{"source_type", "kol_note"}, {"id", 3}, {"content", "说\"明\"\n"}}};
    s.task_kind = "global_analysis";
    s.locale = "zh-CN";
    s.period_start = 100;
    s.period_end = 200;
    s.brief.date = "2026-12-15";
    // Only the type, id and timestamp are set; the remaining members must still appear as null in
    // the declared form.
    BriefFact fact;
    fact.type = "task_open";
    fact.entity_id = 7;
    fact.timestamp = 150;
    s.brief.tasks_open = {fact};
    s.brief.source_counts.tasks_open = 1;
    AnalysisDocument d;
    d.workspace_id = 4;
    d.document_id = 9;
    d.relative_path = "a.md";
    d.extension = "md";
    // The members are type, entity, workspace, path, hash, timestamp, so the document id 9 comes
    // before the workspace id 4.
    d.source_ref = {"document", 9, 4, "a.md", std::nullopt, std::nullopt};
    s.documents = {d};
    s.source_refs = {{"task_open", 7, std::nullopt, std::nullopt, std::nullopt, 150}, d.source_ref};
    // A free object that holds a record's counts, so those counts are sorted here although the
    // brief itself prints them in record order.
    s.source_counts = Json{{"documents", 1}, {"brief", to_json(s.brief.source_counts)}};
    s.classification_memory = empty_classification_memory();
    s.truncated = {{"tasks_open_global", 3}};
    return s;
}

TEST(SnapshotFormat, DeclaredFormKeepsRecordOrderAndSortsFreeObjects) {
    // Unset members of a record are written as null, but the unset focused_inbox and focused_work
    // are left out altogether. The expert_context entry went in as source_type, id, content and
    // comes out as content, id, source_type. The hash is still empty because nothing has been
    // hashed yet.
    const std::string text = snapshot_declared_text(small_snapshot());
    EXPECT_EQ(
        text,
        R"({"round_tickets":[{"scope":"work:1","epoch":2,"fingerprint":"f"}],"round_history":[],)"
        R"("expert_context":[{"content":"说\"明\"\n","id":3,"source_type":"kol_note"}],"expert_catalog":[],)"
        R"("user_directions":[],"project_catalog":[],"capture_contexts":[],"project_cognition":[],)"
        R"("task_kind":"global_analysis","locale":"zh-CN","period_start":100,"period_end":200,)"
        R"("brief":{"date":"2026-12-15","period_start":0,"period_end":0,"today_start":0,"today_end":0,"locale":"",)"
        R"("activity":[],"works":[],"resume_points":[],"tasks_open":[{"type":"task_open","entity_id":7,"work_id":null,)"
        R"("title":null,"display":null,"timestamp":150,"status":null,"priority":null,"due_at":null,"start_at":null,)"
        R"("end_at":null,"summary":null,"current_state":null,"next_step":null,"waiting_for":null,"follow_up_at":null,)"
        R"("content":null}],"tasks_completed":[],"waiting":[],"calendar":[],"inbox":[],"file_changes":[],)"
        R"("user_directions":[],"expert_context":[],"source_counts":{"works":0,"resume_points":0,"tasks_open":1,)"
        R"("tasks_completed":0,"waiting":0,"calendar":0,"inbox":0,"file_changes":0,"activity":0},"truncated":{}},)"
        R"("documents":[{"workspace_id":4,"document_id":9,"relative_path":"a.md","extension":"md",)"
        R"("content_hash":null,"summary":null,"selected_text":null,"selected_chars":0,"truncated":false,)"
        R"("source_ref":{"source_type":"document","entity_id":9,"workspace_id":4,"relative_path":"a.md",)"
        R"("content_hash":null,"timestamp":null}}],"source_refs":[{"source_type":"task_open","entity_id":7,)"
        R"("workspace_id":null,"relative_path":null,"content_hash":null,"timestamp":150},{"source_type":"document",)"
        R"("entity_id":9,"workspace_id":4,"relative_path":"a.md","content_hash":null,"timestamp":null}],)"
        R"("source_counts":{"brief":{"activity":0,"calendar":0,"file_changes":0,"inbox":0,"resume_points":0,)"
        R"("tasks_completed":0,"tasks_open":1,"waiting":0,"works":0},"documents":1},)"
        R"("classification_memory":{"strategy":"","feedback_count":0,"examples":[]},)"
        R"("truncated":{"tasks_open_global":3},"snapshot_hash":""})");
}

TEST(SnapshotFormat, ValueAndPromptFormsAndTheCollectorHash) {
    AnalysisSnapshot s = small_snapshot();
    const std::string value = snapshot_value_text(s);
    // Top-level keys in byte order, the focused members absent.
    EXPECT_EQ(value.rfind(R"({"brief":{"activity":[],"calendar":[],"date":"2026-12-15",)", 0), 0u) << value;
    EXPECT_EQ(value.find("focused_"), std::string::npos);
    // Sorting reaches into nested records: content_hash comes first here, while the declared form
    // starts with source_type.
    EXPECT_NE(value.find(R"("source_ref":{"content_hash":null,"entity_id":9,"relative_path":"a.md",)"
                         R"("source_type":"document","timestamp":null,"workspace_id":4})"),
              std::string::npos);

    const std::string prompt = serialize_ai_evidence(snapshot_value(s));
    // Of the reference's six members the three null ones are gone and three remain.
    EXPECT_NE(prompt.find(R"({"entity_id":7,"source_type":"task_open","timestamp":150})"), std::string::npos);
    // In sorted order selected_text stands between these two, so their being neighbours shows that
    // the null was dropped, while the zero count was kept.
    EXPECT_NE(prompt.find(R"("selected_chars":0,"source_ref")"), std::string::npos);
    EXPECT_EQ(prompt.find("null"), std::string::npos);
    // An object emptied by the dropping stays as {}, and a null inside an array stays too, because
    // removing it would shift the later elements.
    EXPECT_EQ(serialize_ai_evidence(Json{{"a", Json{{"b", nullptr}}}, {"l", Json::array({nullptr, 1})}}),
              R"({"a":{},"l":[null,1]})");

    // The second argument is the text to hash if the snapshot cannot be written; it plays no part
    // here.
    rehash_collected_snapshot(s, "{}");
    // `value` was taken before the call, so the hash covers the form in which snapshot_hash was
    // still empty.
    EXPECT_EQ(s.snapshot_hash, sha256_hex(value));
    // A fixed digest catches a change of form that would alter both sides of the comparison above
    // alike.
    EXPECT_EQ(s.snapshot_hash, "6764630058946cbe706151ed282b71d237415ee3b35c1549a58271538eae2fda");

    // Another insertion order in a free object changes no form.
    AnalysisSnapshot reordered = small_snapshot();
    reordered.expert_context = {Json{{"id", 3}, {"content", "说\"明\"\n"}, {"source_type", "kol_note"}}};
    rehash_collected_snapshot(reordered, "{}");
    EXPECT_EQ(reordered.snapshot_hash, s.snapshot_hash);
    EXPECT_EQ(snapshot_declared_text(reordered), snapshot_declared_text(s));
}

TEST(SnapshotFormat, AmendedHashCoversThePreviousHashAndBadTextFallsBack) {
    AnalysisSnapshot s = small_snapshot();
    rehash_collected_snapshot(s, "{}");
    // Taken after the first rehash, so this text already contains the collector hash. The amended
    // hash therefore depends on the earlier one as well as on the content.
    const std::string declared = snapshot_declared_text(s);
    rehash_amended_snapshot(s);
    EXPECT_EQ(s.snapshot_hash, sha256_hex(declared));

    // The byte 0xFF cannot occur in UTF-8, so neither form can be written. The amended hash then
    // falls back to the empty text and the collector hash to the text its caller passed.
    s.locale = "\xff";
    rehash_amended_snapshot(s);
    EXPECT_EQ(s.snapshot_hash, sha256_hex(""));
    rehash_collected_snapshot(s, "{}");
    EXPECT_EQ(s.snapshot_hash, sha256_hex("{}"));
}

// Both texts are written member by member; they must read as the whole declared value does.
TEST(SnapshotFormat, TextsMatchTheDeclaredValueWhateverTheMembers) {
    // Each variant alters a fresh base: none at all, the optional focused members, free members of
    // other JSON types, and records with extreme values.
    const std::function<void(AnalysisSnapshot&)> variants[] = {
        [](AnalysisSnapshot&) {},
        [](AnalysisSnapshot& s) {
            // Unsorted keys sit inside an object within an array, and one key itself needs
            // escaping, so sorting and escaping must hold at each depth and for keys as well as
            // values.
            s.focused_inbox = Json{{"z", Json{{"b", 1}, {"a", Json::array({Json{{"y", 1.5}, {"x", nullptr}}})}}},
                                   {"k", "\t"},
                                   {"é\"\n", 1}};
            s.focused_work = Json{{"work", Json{{"id", 1}, {"summary", "é\u0001"}}}, {"tasks", Json::array()}};
            s.round_history = {Json{{"scope", "work:1"}, {"opinions", Json::array({Json{{"b", 2}, {"a", -1}}})}}};
        },
        [](AnalysisSnapshot& s) {
            // These members usually hold objects; an array, a null and a plain string must be
            // written just as faithfully.
            s.source_counts = Json::array({1});
            s.classification_memory = nullptr;
            s.snapshot_hash.assign(64, 'a');
            s.project_cognition = {Json{{"b", true}, {"a", Json::object()}}, Json("plain")};
        },
        [](AnalysisSnapshot& s) {
            AnalysisDocument d;
            d.workspace_id = -3;
            d.document_id = std::numeric_limits<std::int64_t>::max();
            d.relative_path = "资料/\"引\"\\\x01.md";
            // An empty string is not an absent value: it must come out as "" and never as null.
            d.extension = "";
            d.content_hash = "h";
            d.summary = "摘\n要";
            d.selected_text = "\t";
            d.selected_chars = std::numeric_limits<std::uint32_t>::max();
            d.truncated = true;
            // The lowest 64-bit integer, a zero, an empty hash and a negative timestamp must be
            // written as values, not taken for unset members.
            d.source_ref = {"document", std::numeric_limits<std::int64_t>::min(), 0, "é", "", -1};
            s.documents.push_back(d);
            s.source_refs.push_back(d.source_ref);
            s.source_refs.push_back({"", std::nullopt, 5, std::nullopt, "x", std::nullopt});
        },
    };
    for (const auto& vary : variants) {
        AnalysisSnapshot s = small_snapshot();
        vary(s);
        const Json declared = snapshot_declared_json(s);
        // The declared value is dumped by the JSON library and compared with the text put together
        // by hand, then once more with its keys sorted.
        EXPECT_EQ(snapshot_declared_text(s), declared.dump());
        EXPECT_EQ(snapshot_value_text(s), canonical_json_text(declared));
    }
}

// The budget counts the prompt form without writing it; the count must match the text.
TEST(SnapshotFormat, PromptFormIsCountedExactlyWithoutWritingIt) {
    const Json values[] = {
        Json{{"a", nullptr}, {"b", Json::array({nullptr, 1, -1})}, {"c", Json::object()}},
        Json("\"\\\b\f\n\r\t\x01\x1f说明é"),
        Json(std::numeric_limits<std::int64_t>::min()),
        Json(std::numeric_limits<std::uint64_t>::max()),
        Json(1.25),
        Json::array({true, false, Json::array(), Json{{"x", Json{{"y", nullptr}}}}}),
        Json{{"only", nullptr}},
    };
    for (const Json& value : values) {
        // Both functions take the same value, so any difference is a fault in counting separators,
        // escapes or dropped members.
        EXPECT_EQ(prompt_chars(value), char_count(serialize_ai_evidence(value))) << value.dump();
    }
    // The records counted without their JSON form: every member null or set, odd texts.
    const AnalysisSourceRef refs[] = {
        {"task", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"document", -12, 0, "资料/\"a\"\n.md", "h\x01", std::numeric_limits<std::int64_t>::min()},
    };
    for (const AnalysisSourceRef& ref : refs) {
        EXPECT_EQ(prompt_chars(ref), char_count(serialize_ai_evidence(to_json(ref)))) << to_json(ref).dump();
        AnalysisDocument d;
        // The document follows its reference: the first has no hash and so gets no text and a
        // count of 0, while the second has every optional member set.
        d.workspace_id = ref.entity_id.value_or(7);
        d.document_id = 1234567;
        d.relative_path = ref.relative_path.value_or("");
        d.content_hash = ref.content_hash;
        d.summary = ref.relative_path;
        d.selected_text = ref.content_hash ? std::optional<std::string>("摘\t录") : std::nullopt;
        // 4,000,000,000 fits in 32 unsigned bits, whose maximum is 4,294,967,295, but would
        // overflow a signed count.
        d.selected_chars = ref.content_hash ? 4'000'000'000u : 0;
        d.truncated = ref.content_hash.has_value();
        d.source_ref = ref;
        EXPECT_EQ(prompt_chars(d), char_count(serialize_ai_evidence(to_json(d)))) << to_json(d).dump();
    }

    AnalysisSnapshot s = small_snapshot();
    // The null capture_context must add nothing, neither its key nor a comma.
    s.focused_inbox = Json{{"content", "记\n一下"}, {"capture_context", nullptr}};
    s.focused_work = Json{{"work", Json{{"id", 1}, {"summary", nullptr}}}, {"tasks", Json::array()}};
    s.round_history = {Json{{"scope", "work:1"}, {"opinions", Json::array()}}};
    s.snapshot_hash.assign(64, 'a');
    EXPECT_EQ(prompt_form_chars(s), char_count(serialize_ai_evidence(snapshot_value(s))));
    // Counted again with one focused member absent and another member null, since both change
    // which members need a separator.
    s.focused_inbox.reset();
    s.classification_memory = nullptr;
    EXPECT_EQ(prompt_form_chars(s), char_count(serialize_ai_evidence(snapshot_value(s))));
}

TEST(DocumentCoverage, ClassifiesRecordsAndKeepsTheUnavailableCounter) {
    AnalysisSnapshot s;
    // The two flags pick the class: text alone is read, text cut short is an excerpt, truncated
    // without text is unread, and neither is indexed.
    const auto doc = [](const char* path, bool text, bool truncated) {
        AnalysisDocument d;
        d.relative_path = path;
        d.workspace_id = 1;
        if (text) d.selected_text = "x";
        d.truncated = truncated;
        return d;
    };
    s.documents = {doc("read", true, false), doc("excerpt", true, true), doc("unread", false, true),
                   doc("indexed", false, false)};
    // The unavailable documents are listed by entry and counted by the length of the array, here
    // 3.
    s.source_counts = Json{{"unavailable_documents", Json::array({1, 2, 3})}};
    s.truncated = {{"document_metadata", 5}};
    summarize_document_coverage(s);
    const Json& c = s.source_counts;
    // An excerpt counts as read too, so the two documents with text give 2 here and one of them is
    // counted again as an excerpt.
    EXPECT_EQ(c["documents_read"], 2);
    EXPECT_EQ(c["documents_excerpted"], 1);
    EXPECT_EQ(c["documents_unread"], 1);
    EXPECT_EQ(c["documents_unavailable"], 3);
    EXPECT_EQ(c["documents_metadata_omitted"], 5);
    std::vector<std::string> statuses;
    for (const Json& entry : c["document_coverage"]) statuses.push_back(entry["status"]);
    EXPECT_EQ(statuses, (std::vector<std::string>{"read", "excerpt", "unread", "indexed"}));
    // The count of unavailable documents joins the entry that was there before instead of
    // replacing it.
    EXPECT_EQ(c["truncated"], (Json{{"document_metadata", 5}, {"document_unavailable", 3}}));

    // Summarised a second time over its own output: the counters must be worked out anew, and the
    // document_unavailable entry from the first pass must go once nothing is unavailable.
    s.source_counts["unavailable_documents"] = Json::array();
    s.documents.clear();
    summarize_document_coverage(s);
    EXPECT_EQ(s.truncated.count("document_unavailable"), 0u);
    EXPECT_EQ(s.source_counts["documents_unavailable"], 0);
    EXPECT_EQ(s.source_counts["documents_read"], 0);
    // Without documents the coverage is an empty array, not null or a missing member.
    EXPECT_EQ(s.source_counts["document_coverage"], Json::array());
}

}  // namespace
}  // namespace qalo
