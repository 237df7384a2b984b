/*
 * Pins the text form that records, state files and chunks take on disk, and the rules for reading
 * it back. The first tests compare writer output with literal text and feed the state reader
 * accepted and refused inputs. A later test reads one text along two routes, or with different
 * parts requested, and turns each result into a string, with a refusal as the word "refused", so
 * that plain string equality covers values and errors alike. The last test checks that rows stored
 * under joined ids are found by separate table and key.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sync/formats.hpp"
#include "sync/merge.hpp"
#include "sync/registry.hpp"
#include "util/json_reader.hpp"

namespace qalo {
namespace {

TEST(SyncFormats, WriterIsByteExact) {
    struct Case {
        Json value;
        std::string text;
    };
    // The numbers cover the places where spelling tends to drift: 1.0 keeps its fraction so it
    // reads back as a double, 1e21 has no plus sign, 1e-7 has no padded exponent, -0.0 keeps its
    // sign, and the largest 64-bit unsigned value must come out exactly, which a detour through a
    // double would not allow.
    const Case cases[] = {
        {Json("q\"b\\s\b\t\n\f\r"), R"("q\"b\\s\b\t\n\f\r")"},
        {Json(std::string("\x01\x1f", 2)), R"("\u0001\u001f")"},
        {Json("é/中"), "\"é/中\""},
        {Json(1.0), "1.0"},
        {Json(0.25), "0.25"},
        {Json(1e21), "1e21"},
        {Json(1e-7), "1e-7"},
        {Json(-0.0), "-0.0"},
        {Json(0.1), "0.1"},
        {Json(-7), "-7"},
        {Json(std::uint64_t{18446744073709551615u}), "18446744073709551615"},
        {Json::parse(R"({"b":1,"a":{"z":null,"y":[true,false]},"B":2})"), R"({"B":2,"a":{"y":[true,false],"z":null},"b":1})"},
    };
    for (const auto& c : cases) EXPECT_EQ(sync_json_text(c.value), c.text) << c.text;
}

// Record and state members come out in a fixed order, not sorted, while the row inside a record is
// sorted: it is parsed here as title, id and expected as id, title. Changing the order of a member
// changes the bytes and fails this test.
TEST(SyncFormats, RecordsAndStateFilesKeepTheirMemberOrder) {
    RecordState record;
    record.table = "tasks";
    record.key = "7";
    record.uid = "u-7";
    record.row = Json::parse(R"({"title":"t","id":7})");
    record.fields["title"] = FieldStamp{5, "dev", 3, {{"peer", 2}}};
    record.refs["work_id"] = "u-w";
    const std::string expected_record =
        R"({"table":"tasks","key":"7","uid":"u-7","row":{"id":7,"title":"t"},"deleted":false,)"
        R"("fields":{"title":{"edited_at_ms":5,"device_id":"dev","seq":3,"context":{"peer":2}}},"refs":{"work_id":"u-w"}})";
    EXPECT_EQ(record_bytes(record), expected_record);

    // With no records the writer still emits "records":[] and no "chunks" member. The reader test
    // below refuses a state without "records", so the empty array has to be written.
    StateFile state;
    state.dataset_id = "ds";
    state.generation = "g";
    state.device_id = "dev";
    state.sequence = 42;
    state.created_at_ms = 9;
    EXPECT_EQ(state_file_bytes(state),
              R"({"application":"QaloDesktop","format_version":2,"dataset_id":"ds","generation":"g","device_id":"dev",)"
              R"("sequence":42,"created_at_ms":9,"records":[]})");
    state.records.push_back(record);
    // Reading and writing again must give the same bytes, so nothing the writer emits may be
    // dropped or reordered by the reader.
    const StateFile back = read_state_file(state_file_bytes(state));
    ASSERT_EQ(back.records.size(), 1u);
    EXPECT_TRUE(same_record(back.records[0], record));
    EXPECT_EQ(state_file_bytes(back), state_file_bytes(state));
}

TEST(SyncFormats, ReaderRefusesWhatTheFormatDoesNotAllow) {
    const std::string head =
        R"("application":"QaloDesktop","format_version":2,"dataset_id":"d","generation":"g","device_id":"x",)";
    const std::string stamp = R"({"edited_at_ms":1,"device_id":"x","seq":1})";
    // Splices one record's text into an otherwise valid state, so a refusal in these cases can
    // come only from the record or from what is appended after the closing brace.
    const auto with_record = [&](const std::string& record) {
        return "{" + head + R"("sequence":1,"created_at_ms":1,"records":[)" + record + "]}";
    };
    // This record is accepted although its row is null and its stamp has no "context". A missing
    // context is allowed, whereas the case further down with "context":null is refused.
    const std::string good_record =
        R"({"table":"t","key":"1","uid":"u","row":null,"deleted":false,"fields":{"a":)" + stamp + R"(},"refs":{}})";
    struct Case {
        std::string text;
        bool accepted;
    };
    // Strictness differs by level. The state object refuses unknown and repeated members, a record
    // skips unknown ones but refuses repeats, and the "refs" map accepts a repeated name. Trailing
    // whitespace is fine but a second value is not. Integers must be written as integers, so 1.0
    // is refused, and 4294967296 is 2^32, one past what 32 bits hold, so a narrowed version number
    // cannot slip through.
    const Case cases[] = {
        {with_record(good_record), true},
        {with_record(good_record) + " \n", true},
        {with_record(good_record) + " {}", false},
        {"{" + head + R"("sequence":1,"created_at_ms":1,"records":[],"note":1})", false},          // unknown key
        {"{" + head + R"("sequence":1,"sequence":1,"created_at_ms":1,"records":[]})", false},     // repeated key
        {"{" + head + R"("sequence":-1,"created_at_ms":1,"records":[]})", false},
        {"{" + head + R"("sequence":1.0,"created_at_ms":1,"records":[]})", false},
        {"{" + head + R"("sequence":1,"created_at_ms":1,"chunks":[]})", false},                   // records missing
        {"{" + head + R"("sequence":1,"created_at_ms":1,"records":[],"chunks":[]})", true},
        {R"({"application":"QaloDesktop","format_version":4294967296,"dataset_id":"d","generation":"g",)"
         R"("device_id":"x","sequence":1,"created_at_ms":1,"records":[]})", false},
        // A record skips members it does not know but still refuses a repeated one.
        {with_record(R"({"table":"t","key":"1","uid":"u","row":1,"deleted":true,"fields":{},"refs":{},"extra":[1]})"), true},
        {with_record(R"({"table":"t","table":"t","key":"1","uid":"u","row":1,"deleted":true,"fields":{},"refs":{}})"), false},
        {with_record(R"({"table":"t","key":1,"uid":"u","row":1,"deleted":true,"fields":{},"refs":{}})"), false},
        {with_record(R"({"table":"t","key":"1","uid":"u","row":1,"deleted":true,"fields":{"a":{"edited_at_ms":1,"device_id":"x","seq":1,"context":null}},"refs":{}})"), false},
        {with_record(R"({"table":"t","key":"1","uid":"u","row":1,"deleted":true,"fields":{},"refs":{"a":"1","a":"2"}})"), true},
        {std::string(129, '[') + std::string(129, ']'), false},
    };
    for (const auto& c : cases) {
        bool accepted = true;
        // Only JsonReadError counts as a refusal. An exception of another type leaves the loop and
        // fails the test, so malformed input has to surface as that one type.
        try {
            read_state_file(c.text);
        } catch (const JsonReadError&) {
            accepted = false;
        }
        EXPECT_EQ(accepted, c.accepted) << c.text;
    }
    // Stamps follow the lenient rule: the unknown "future" member is skipped, the absent context
    // reads as empty, and a negative time is kept as -5. The outermost value must still be an
    // object, hence the throw for "[]".
    const auto stamps = read_field_stamps(R"({"a":{"edited_at_ms":-5,"device_id":"x","seq":3,"future":1}})");
    EXPECT_EQ(stamps.at("a"), (FieldStamp{-5, "x", 3, {}}));
    EXPECT_THROW(read_field_stamps("[]"), JsonReadError);
}


// Text in the writers' own form is read without the general reader; text with one leading
// space goes the general way. Both ways must agree on every value and every refusal.
TEST(SyncFormats, DirectReadingAgreesWithTheGeneralReader) {
    // Describes each record three ways, since one alone could hide a difference: its written
    // bytes, the row's own dump, and the type of each top-level row member.
    const auto described = [](const std::vector<RecordState>& records) {
        std::string out;
        const auto types = [](const Json& row) {
            std::string t;
            if (row.is_object()) {
                // type_name() says "number" for signed, unsigned and floating values alike, so the
                // "+" is what separates an unsigned 1 from a signed 1. Without it the two routes
                // could pick different integer types unnoticed.
                for (auto it = row.begin(); it != row.end(); ++it) t += it.key() + ":" + it->type_name() + (it->is_number_unsigned() ? "+" : "") + ",";
            }
            return t;
        };
        for (const auto& record : records) out += record_bytes(record) + " " + record.row.dump() + " " + types(record.row) + "\n";
        return out;
    };
    const auto read = [&](const std::string& text) {
        try {
            return described(read_chunk(text));
        } catch (const JsonReadError&) {
            return std::string("refused");
        }
    };
    // Reading records for their identities alone must refuse what reading them whole refuses.
    const auto identities = [](const std::string& text, RecordParts parts) {
        try {
            std::string out;
            for (const auto& r : read_chunk(text, parts)) {
                // at() throws std::out_of_range when "work_id" is absent, and that is not caught
                // here. It works because chunk() below writes that reference into every record.
                out += r.table + "|" + r.key + "|" + r.uid + "|" + (r.deleted ? "deleted" : "") + "|" + r.refs.at("work_id") + "\n";
            }
            return out;
        } catch (const JsonReadError&) {
            return std::string("refused");
        }
    };
    // Stamps left as their text must read back to the same stamps, newest time and sequence.
    const auto newest = [](const std::string& text, RecordParts parts) {
        try {
            std::string out;
            for (const auto& r : read_chunk(text, parts)) {
                // Declared inside the loop and before the reference taken from record_fields, so
                // each record gets an empty holder that lives as long as that reference is used.
                FieldStamps read;
                const FieldStamps& fields = record_fields(r, read);
                // When the stamps were left as text, the newest time and sequence are taken from
                // the record itself; otherwise they are computed from the stamps. Comparing the
                // two modes therefore checks the values carried by the record against those worked
                // out from all its fields.
                const bool lazy = parts == RecordParts::stamps_as_text && r.fields_unread;
                out += field_stamps_text(fields) + " " +
                       std::to_string(lazy ? r.newest_edit_ms : newest_edit_ms(fields)) + " " +
                       std::to_string(lazy ? r.newest_seq : newest_seq(fields)) + " " + r.row.dump() + "\n";
            }
            return out;
        } catch (const JsonReadError&) {
            return std::string("refused");
        }
    };
    // A chunk is a bare array of records without the state's header. The row and fields are
    // spliced in as raw text, so broken JSON reaches the reader unchanged.
    const auto chunk = [](const std::string& row, const std::string& fields = "{}") {
        return R"([{"table":"tasks","key":"1","uid":"u","row":)" + row + R"(,"deleted":false,"fields":)" + fields +
               R"(,"refs":{"work_id":"w"}}])";
    };
    // The chunk array, the record and the row object add three levels, so these texts nest 129 and
    // 130 deep. The test does not say which of them is refused, only that all ways of reading
    // agree.
    const std::string deep = std::string(126, '[') + std::string(126, ']');
    const std::string too_deep = std::string(127, '[') + std::string(127, ']');
    const std::string rows[] = {
        R"({"a":1,"b":-2,"c":"中文","d":null,"e":true,"f":false})",
        R"({"b":1,"a":2})",                          // members out of order keep their order
        R"({"a":1,"a":2})",                          // a repeated member keeps the last value
        R"({"a":9223372036854775807,"b":-9223372036854775808,"c":18446744073709551615})",
        R"({"a":18446744073709551616,"b":-9223372036854775809,"c":-0})",  // past the integer types
        R"({"a":1.5,"b":1e3,"c":"t\u00e9\n"})",
        R"({"a":"\xff"})",                           // not UTF-8
        R"({"a":"x)" "\x01" R"("})",                 // a control character
        R"({"a":01})",
        R"({"a":{"b":[1,2]}})",
        "{\"a\":" + deep + "}",
        "{\"a\":" + too_deep + "}",
    };
    // Three comparisons per row: with and without the leading space, identities alone against the
    // whole record, and stamps kept as text against stamps read. Two refusals count as agreement,
    // so malformed rows belong in the list as much as good ones.
    for (const auto& row : rows) {
        const std::string text = chunk(row);
        EXPECT_EQ(read(text), read(" " + text)) << row;
        EXPECT_EQ(identities(text, RecordParts::identity), identities(text, RecordParts::whole)) << row;
        EXPECT_EQ(newest(text, RecordParts::stamps_as_text), newest(text, RecordParts::whole)) << row;
    }
    // The first entry holds the smallest signed and the largest unsigned 64-bit value. In the
    // fifth the newest time is 5, from "a", and the newest sequence 9, from "b". In the last the
    // newest time is -7, so a running maximum that started from 0 in just one of the modes would
    // show up as a difference.
    const std::string stamps[] = {
        R"({"a":{"edited_at_ms":-9223372036854775808,"device_id":"d","seq":18446744073709551615,"context":{"p":1,"q":2}}})",
        R"({"b":{"edited_at_ms":1,"device_id":"d","seq":1,"context":{}},"a":{"edited_at_ms":2,"device_id":"d","seq":2,"context":{}}})",
        R"({"a":{"edited_at_ms":1,"device_id":"d","seq":-1,"context":{}}})",
        R"({"a":{"edited_at_ms":1,"device_id":"d","seq":1,"context":{"p":1,"p":2}}})",
        // The newest time and the newest sequence come from different fields; times below zero.
        R"({"a":{"edited_at_ms":5,"device_id":"d","seq":1,"context":{}},"b":{"edited_at_ms":3,"device_id":"e","seq":9,"context":{"d":4}}})",
        R"({"a":{"edited_at_ms":-7,"device_id":"d","seq":0,"context":{}},"b":{"edited_at_ms":-9,"device_id":"d","seq":2,"context":{}}})",
    };
    for (const auto& fields : stamps) {
        const std::string text = chunk("{}", fields);
        EXPECT_EQ(read(text), read(" " + text)) << fields;
        EXPECT_EQ(identities(text, RecordParts::identity), identities(text, RecordParts::whole)) << fields;
        EXPECT_EQ(newest(text, RecordParts::stamps_as_text), newest(text, RecordParts::whole)) << fields;
        // The stamps are also read on their own, outside any record, because read_field_stamps is
        // an entry point of its own and needs the same agreement.
        std::string direct, general;
        try {
            direct = field_stamps_text(read_field_stamps(fields));
        } catch (const JsonReadError&) {
            direct = "refused";
        }
        try {
            general = field_stamps_text(read_field_stamps(" " + fields));
        } catch (const JsonReadError&) {
            general = "refused";
        }
        EXPECT_EQ(direct, general) << fields;
    }
}

// Rows are found by table and key unjoined just as by their joined text, whatever the key holds.
TEST(SyncRowIds, PairsFindWhatTheirTextsStored) {
    RowIdMap<int> stored;
    // The keys include an empty one, one containing a control character and one containing a
    // colon. The literal "a\x1f" "b" is split because a hex escape takes every hex digit that
    // follows, so a joined "b" would become part of it.
    const std::vector<std::pair<std::string, std::string>> pairs{
        {"tasks", "1"}, {"tasks", "10"}, {"works", "1"}, {"tasks", ""}, {"tasks", "a\x1f" "b"}, {"kol_materials", "x:y"}};
    // emplace keeps the first entry on a clash. If two pairs joined to the same text, the later
    // one would be found with the earlier index and fail the value check below.
    for (std::size_t i = 0; i < pairs.size(); ++i) stored.emplace(sync_row_id(pairs[i].first, pairs[i].second), int(i));
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const auto found = stored.find(RowId{pairs[i].first, pairs[i].second});
        ASSERT_NE(found, stored.end()) << pairs[i].second;
        EXPECT_EQ(found->second, int(i));
    }
    // Near misses. "task" with "s1" has the same letters as "tasks" with "1" and would match if
    // the parts were joined without a boundary. "a" is a prefix of a stored key, and "works" with
    // "10" pairs a stored table with another table's key.
    for (const RowId missing : {RowId{"tasks", "2"}, RowId{"task", "s1"}, RowId{"tasks", "a"}, RowId{"works", "10"}}) {
        EXPECT_FALSE(stored.contains(missing)) << missing.table << " " << missing.key_or_uid;
    }
}

}  // namespace
}  // namespace qalo
