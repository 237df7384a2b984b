#include "materials/model_reading_outcome.hpp"

#include <fmt/format.h>

#include "ai/provider_store.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "materials/extract.hpp"
#include "util/utf8.hpp"

namespace qalo {
namespace {

constexpr std::string_view no_model = "尚未配置专家分析模型，可在“设置 › AI 任务分工”中选择后重新读取。";
constexpr std::string_view model_unusable =
    "所选的专家分析模型当前不能使用（模型或其服务已停用或已不存在），可在“设置 › AI 任务分工”中重新选择后重新读取。";

}  // namespace

static_assert(extract_max_file_size == 52'428'800, "the too-large sentence names the cap");

std::string unread_reason(const ExtractedText& extracted, std::string_view file_name) {
    const std::string message = extracted.warnings.empty() ? std::string() : extracted.warnings.front();
    switch (extracted.status) {
        case ExtractStatus::too_large: return "文件超过 50 MiB 上限（52,428,800 字节），无法读取正文；请拆分或压缩后重新导入";
        case ExtractStatus::unsupported: {
            if (message != extract_not_listed) return "文件含二进制内容或不是普通文件，无法读取正文";
            return unreadable_type_text(file_name);
        }
        case ExtractStatus::needs_ocr: return "未找到可提取的正文：PDF 没有文字层，扫描页需识别文字";
        case ExtractStatus::failed_parse: return "文件无法解析：" + message;
        case ExtractStatus::failed_encoding: return "文本编码无法可靠解码";
        case ExtractStatus::ready: break;
    }
    return std::string(extract_no_text);
}

bool beyond_every_reader(const ExtractedText& extracted) { return extracted.status == ExtractStatus::too_large; }

std::string_view why_no_model_reads(Connection& connection, std::string_view task_kind) {
    const auto bound = [&](std::string_view kind) {
        try {
            const auto route = get_ai_task_route(connection, kind);
            return route && route->provider_model_id;
        } catch (const DbError&) {
            return false;
        }
    };
    return bound(task_kind) || bound("general") ? model_unusable : no_model;
}

void mark_model_unavailable(Connection& connection, std::int64_t material_id, std::int64_t revision,
                            std::string_view unread, std::string_view cause) {
    const std::string failed = unread.empty() ? std::string(cause) : fmt::format("{}。{}", unread, cause);
    connection.execute(
        "UPDATE kol_materials SET status=CASE WHEN EXISTS(SELECT 1 FROM material_segments WHERE material_id=?1) THEN "
        "'partial' ELSE 'failed' END,error=CASE WHEN EXISTS(SELECT 1 FROM material_segments WHERE material_id=?1) THEN "
        "COALESCE((SELECT r.note FROM material_readings r WHERE r.blob_hash=kol_materials.blob_hash AND "
        "r.reader_key=kol_materials.reader_key),'')||?2 ELSE ?3 END WHERE id=?1 AND revision=?4",
        material_id, std::string(cause), std::string(take_chars(failed, 1500)), revision);
}

}  // namespace qalo
