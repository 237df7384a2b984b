/*
 * Feeds one byte buffer to the JSON reader, the fence stripper and the output checks in turn, and
 * loads seed files for callers. Return values are mostly dropped, since the point is that a call
 * comes back at all. The exception is a document that passes its check, which must also survive a
 * write and a read. Exceptions that match no catch here escape to the caller and count as a
 * failure there.
 */
#include "contracts/fuzz_entry.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

#include <nlohmann/json.hpp>

#include "contracts/code_fence.hpp"
#include "contracts/expert_organization.hpp"
#include "contracts/model_output.hpp"
#include "contracts/readable_document.hpp"
#include "contracts/report_finding.hpp"
#include "contracts/secretary_output.hpp"
#include "contracts/translation.hpp"
#include "contracts/workbench_answer.hpp"

namespace qalo::testing {

void fuzz_contracts_once(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // Static, so the pack and refs are built on the first call and reused. The second evidence
    // text is itself JSON with escaped quotes.
    static const EvidencePack pack{{1}, {{"task:1", "task", 1, "评审会议安排在周五", "record"},
                                         {"kol_note:2", "kol_note", 2, R"({"a":["引用 \"原文\""]})", "model_reading"}}};
    static const SnapshotRefs refs(std::vector<Json>{Json::parse(R"({"source_type":"task","entity_id":1})")});
    for (RepeatedKeys mode : {RepeatedKeys::refuse, RepeatedKeys::keep_last}) {
        try {
            // Both duplicate-key modes run on the same text. The strict dump below throws if a
            // string that was let through is not valid UTF-8.
            const JsonDocument doc = read_outside_json(text, {outside_json_max_depth, mode});
            if (doc.root().is_array()) {
                for (const Json& item : doc.root()) {
                    // Caught per item, so one refused finding does not keep the rest of the array
                    // from being read.
                    try {
                        read_finding(item, &doc);
                    } catch (const JsonReadError&) {
                    }
                }
            }
            (void)doc.root().dump(-1, ' ', false, Json::error_handler_t::strict);
        } catch (const JsonReadError&) {
        }
    }
    strip_code_fence(text);
    try {
        const AiDocument document = check_readable_document(text);
        // A mismatch is not an exception, so the trap turns it into a crash that a fuzzer notices.
        if (read_ai_document_text(write_ai_document(document)) != document) __builtin_trap();
    } catch (const AiOutputError&) {
    }
    parse_secretary_output("global_analysis", text, refs);
    // Proposals are checked singly here, because the whole-answer parse above can stop at its
    // first fault.
    for (const Json& element : split_secretary_output(text).proposals) check_secretary_proposal(element, refs);
    workbench_answer_or_fallback(text, pack, std::nullopt);
    expert_organization_output_or_fallback(text, pack, std::nullopt);
    translation_task_result("hello", true, text);
    translation_task_result("你好", false, text);
}

std::vector<std::string> read_fuzz_corpus(const std::string& directory) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) files.push_back(entry.path());
    // Directory order is unspecified; sorting keeps a seeded index pointing at the same file.
    std::sort(files.begin(), files.end());
    std::vector<std::string> out;
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        out.push_back(bytes.str());
    }
    return out;
}

}  // namespace qalo::testing
