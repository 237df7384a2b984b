/*
 * Words the reasons why a material has no text or no model reading, and writes them to its row.
 * unread_reason translates the result of the local extraction, and why_no_model_reads finds the
 * cause in the task routes. mark_model_unavailable joins a reason and a cause through with_cause
 * and stores the status, the text and the note's code in one transaction.
 */
#include "materials/model_reading_outcome.hpp"

#include <fmt/format.h>

#include "ai/provider_store.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "materials/material_notes.hpp"
#include "materials/extract.hpp"
#include "util/utf8.hpp"

namespace qalo {
namespace {

// The note why no model read the material, after what the material already had to say.
MaterialNote with_cause(const MaterialNote& before, bool reading_note, const MaterialNote& cause) {
    // With nothing said before, the cause stands alone and keeps its own code.
    if (before.text.empty()) return cause;
    // A reading's note is joined to the cause as it is, while an unread reason gets "。" in
    // between: "A" and "B" give "A。B". A cause without a code gives a plain text note, since the
    // coded form has to name that code.
    if (reading_note) {
        const std::string text = before.text + cause.text;
        if (cause.code.empty()) return MaterialNote(text);
        return Refusal("materials.note_model_unavailable", text, {{"detail", before.text}, {"cause", cause.code}});
    }
    const std::string text = fmt::format("{}。{}", before.text, cause.text);
    if (cause.code.empty()) return MaterialNote(text);
    return Refusal("materials.unread_model_unavailable", text, {{"detail", before.text}, {"cause", cause.code}});
}

}  // namespace

static_assert(extract_max_file_size == 52'428'800, "the too-large sentence names the cap");

MaterialNote unread_reason(const ExtractedText& extracted, std::string_view file_name) {
    // Only the first warning is used; it decides between the two unsupported notes and is quoted
    // in the parse failure.
    const std::string message = extracted.warnings.empty() ? std::string() : extracted.warnings.front();
    switch (extracted.status) {
        case ExtractStatus::too_large:
            return Refusal("materials.unread_too_large",
                           "文件超过 50 MiB 上限（52,428,800 字节），无法读取正文；请拆分或压缩后重新导入");
        case ExtractStatus::unsupported: {
            if (message != extract_not_listed) {
                return Refusal("materials.unread_not_plain", "文件含二进制内容或不是普通文件，无法读取正文");
            }
            return unreadable_type_note(file_name);
        }
        case ExtractStatus::needs_ocr:
            return Refusal("materials.unread_needs_ocr", "未找到可提取的正文：PDF 没有文字层，扫描页需识别文字");
        case ExtractStatus::failed_parse:
            return Refusal("materials.unread_parse_failed", "文件无法解析：" + message, {{"detail", message}});
        case ExtractStatus::failed_encoding: return Refusal("materials.unread_encoding", "文本编码无法可靠解码");
        // Extraction succeeded but nothing was stored, so the note after the switch says that no
        // text was found.
        case ExtractStatus::ready: break;
    }
    return Refusal("materials.unread_no_text", std::string(extract_no_text));
}

bool beyond_every_reader(const ExtractedText& extracted) { return extracted.status == ExtractStatus::too_large; }

MaterialNote why_no_model_reads(Connection& connection, std::string_view task_kind) {
    // A route counts only when it names a model; a DbError while looking it up counts as no route.
    const auto bound = [&](std::string_view kind) {
        try {
            const auto route = get_ai_task_route(connection, kind);
            return route && route->provider_model_id;
        } catch (const DbError&) {
            return false;
        }
    };
    // A route for the task or for "general" means that a model was chosen but cannot be used.
    // Without either, the user is told to choose one.
    if (bound(task_kind) || bound("general")) {
        return Refusal("materials.model_unusable",
                       "所选的专家分析模型当前不能使用（模型或其服务已停用或已不存在），可在“设置 › AI "
                       "任务分工”中重新选择后重新读取。");
    }
    return Refusal("materials.model_not_chosen", "尚未配置专家分析模型，可在“设置 › AI 任务分工”中选择后重新读取。");
}

void mark_model_unavailable(Connection& connection, std::int64_t material_id, std::int64_t revision,
                            const MaterialNote& unread, const MaterialNote& cause) {
    // Covers the lookups as well as the update, so the status and the note are written together.
    JoinOrBeginTransaction transaction(connection);
    const bool has_segments =
        connection.query_int("SELECT EXISTS(SELECT 1 FROM material_segments WHERE material_id=?1)", material_id)
            .value_or(0) != 0;
    // A material with segments keeps its reading's note whole, as the reading stored it.
    const std::string reading_note =
        connection
            .query_text("SELECT r.note FROM kol_materials m JOIN material_readings r ON r.blob_hash=m.blob_hash AND "
                        "r.reader_key=m.reader_key WHERE m.id=?1",
                        material_id)
            .value_or("");
    // A material with segments ignores the unread reason. If no stored reading matches its blob
    // and reader key, the earlier note is empty and the cause stands alone.
    const MaterialNote note =
        has_segments ? with_cause(reading_note, true, cause) : clipped_note(with_cause(unread, false, cause));
    connection.execute(
        "UPDATE kol_materials SET status=CASE WHEN ?2 THEN 'partial' ELSE 'failed' END,error=?3 WHERE id=?1 AND "
        "revision=?4",
        material_id, has_segments ? 1 : 0, note.text, revision);
    keep_note_code(connection, material_id, note);
    transaction.commit();
}

}  // namespace qalo
