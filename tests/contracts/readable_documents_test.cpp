/*
 * Exercises storing readable documents in SQLite: saving, revising, reading one back and turning
 * stored rows into listing entries. Each test opens its own database in a temporary directory,
 * saves through the public function and then looks at the table with plain SQL. Some rows are
 * changed directly by SQL to create states that a save would not produce, such as old timestamps
 * or a document that no longer parses.
 */
#include <functional>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "contracts/readable_documents.hpp"
#include "db/connection.hpp"
#include "support/temp_dir.hpp"
#include "util/coded_error.hpp"

namespace qalo {
namespace {

// Builds the smallest useful document: one section holding one paragraph with a cited fact.
AiDocument sample(std::string title, std::string version = "qalo.readable.v1") {
    readable::Statement s{"已完成", Basis::fact, {{"task:1", "done"}}};
    return {std::move(version), std::move(title), {{"一", {readable::Paragraph{s}}}}};
}

class ReadableDocuments : public ::testing::Test {
protected:
    // Declared before the connection, so on teardown the connection is destroyed first and the
    // directory after it.
    testing::TempDir dir;
    Connection c = open_database(dir / "qalo.db");

    // Returns an empty string when nothing was thrown, so comparing with a message also fails if
    // the call succeeds.
    std::string error_of(const std::function<void()>& f) {
        try {
            f();
            return "";
        } catch (const std::exception& e) {
            return e.what();
        }
    }
};

TEST_F(ReadableDocuments, SaveRevisesInPlace) {
    save_readable_document(c, "qa_turn", " 7 ", sample("第一版"), "", "p1", "m1");
    // Backdating both times lets the test see that the next save moves updated_at and keeps
    // created_at, without waiting for the clock.
    c.execute("UPDATE ai_readable_documents SET created_at=100, updated_at=100");
    // The first save used " 7 " and this one "7", yet one row is expected: saving trims the owner
    // id.
    save_readable_document(c, "qa_turn", "7", sample("第二版", "qalo.readable.v0"), "fp", "p2", "m2");
    EXPECT_EQ(c.query_int("SELECT COUNT(*) FROM ai_readable_documents"), 1);
    auto row = c.query("SELECT revision,created_at,updated_at>100,schema_version,schema_hash,prompt_version "
                       "FROM ai_readable_documents");
    ASSERT_TRUE(row.step());
    EXPECT_EQ(row.get_int(0), 2);
    EXPECT_EQ(row.get_int(1), 100);
    EXPECT_EQ(row.get_int(2), 1);
    // The version follows the saved document, while the expected hash stays a v1 value even for
    // this v0 document.
    EXPECT_EQ(row.get_text(3), "qalo.readable.v0");
    EXPECT_EQ(row.get_text(4), "qalo-readable-v1-20260910");
    EXPECT_EQ(row.get_text(5), "p2");
    // Reading does not trim, so the padded id finds nothing.
    EXPECT_FALSE(get_readable_document(c, "qa_turn", " 7 "));
    const auto got = get_readable_document(c, "qa_turn", "7");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->document, sample("第二版", "qalo.readable.v0"));
    EXPECT_EQ(got->revision, 2);
}

TEST_F(ReadableDocuments, Refusals) {
    EXPECT_EQ(error_of([&] { save_readable_document(c, "   ", "1", sample("t"), "", "", ""); }),
              "AI 文档缺少归属");
    EXPECT_EQ(error_of([&] { save_readable_document(c, "qa_turn", "\u3000", sample("t"), "", "", ""); }),
              "AI 文档缺少归属");
    // The byte 0xff is not valid UTF-8, so the title cannot be written as JSON.
    EXPECT_EQ(error_of([&] { save_readable_document(c, "qa_turn", "1", sample("bad \xff"), "", "", ""); }),
              "AI 文档无法保存");
    EXPECT_EQ(c.query_int("SELECT COUNT(*) FROM ai_readable_documents"), 0);
}

// One stored document that no longer reads: the single read fails, a listing marks it and goes on.
TEST_F(ReadableDocuments, UnreadableDocumentIsMarkedNotFatal) {
    save_readable_document(c, "qa_turn", "1", sample("好的"), "", "", "");
    save_readable_document(c, "qa_turn", "2", sample("坏的"), "", "", "");
    // Puts an unknown field before "basis" in the second document; the text stays valid JSON but
    // breaks the schema.
    c.execute("UPDATE ai_readable_documents SET document_json=replace(document_json,'\"basis\"','\"extra\":1,\"basis\"') "
              "WHERE owner_id='2'");
    EXPECT_TRUE(error_of([&] { get_readable_document(c, "qa_turn", "2"); })
                    .starts_with("sqlite error: Conversion error from type Text at index: 3, unknown field `extra`"));
    Json listed = Json::array();
    // Id 3 was never saved and yields no entry, which is why two are expected below, not three.
    for (const char* id : {"1", "2", "3"}) {
        if (auto stored = find_readable_document(c, "qa_turn", id)) listed.push_back(to_json(*stored));
    }
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["title"], "好的");
    EXPECT_EQ(listed[1]["unreadable"], true);
    EXPECT_EQ(listed[1]["message"], "AI 文档无法读取，原文保留待核对");
}

}  // namespace
}  // namespace qalo
