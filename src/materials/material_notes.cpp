/*
 * Builds the notes of a material and keeps their codes in step with the stored error text. After a
 * caller has set kol_materials.error, keep_note_code files the code in material_notes; when a row
 * is read back, attach_note_failure folds the joined columns into one object.
 */
#include "materials/material_notes.hpp"

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "util/utf8.hpp"

namespace qalo {
namespace {

// reading_note_of recognises stored notes by these exact words, so after a rewording older rows
// are read back as plain text without a code.
constexpr std::string_view pictures_text = "已读取可提取正文；图表、扫描页或嵌入图片尚未核对，可尝试模型完整读取。";
constexpr std::string_view truncated_text = "长文已截取可用范围，未覆盖全部内容。";
constexpr std::string_view model_text = "模型解读，需回到原资料核对；未验证页码定位。";
constexpr std::size_t note_limit = 1500;

std::string params_json(const ErrorParams& params) {
    Json out = Json::object();
    for (const auto& [name, value] : params) out[name] = value;
    return out.dump();
}

}  // namespace

MaterialNote pictures_unread_note() { return Refusal("materials.note_pictures_unread", std::string(pictures_text)); }

MaterialNote truncated_note() { return Refusal("materials.note_truncated", std::string(truncated_text)); }

MaterialNote model_reading_note(std::string_view limitations) {
    return Refusal("materials.note_model_reading", std::string(model_text) + std::string(limitations),
                   {{"detail", std::string(limitations)}});
}

MaterialNote reading_note_of(std::string_view text) {
    if (text == pictures_text) return pictures_unread_note();
    if (text == truncated_text) return truncated_note();
    if (text.starts_with(model_text)) return model_reading_note(text.substr(model_text.size()));
    return MaterialNote(text);
}

// Clip before storing: keep_note_code compares the note's text with the stored error, and an
// unclipped text would not match a clipped one.
MaterialNote clipped_note(MaterialNote note) {
    note.text = std::string(take_chars(note.text, note_limit));
    return note;
}

void keep_note_code(Connection& connection, std::int64_t material_id, const MaterialNote& note) {
    // IS NOT also holds against NULL, so the code goes when the error was cleared or the material
    // is gone.
    connection.execute(
        "DELETE FROM material_notes WHERE material_id=?1 AND text IS NOT (SELECT error FROM kol_materials WHERE id=?1)",
        material_id);
    if (note.code.empty() || note.text.empty()) return;
    connection.execute(
        "INSERT OR REPLACE INTO material_notes(material_id,code,params,text) SELECT id,?2,?3,error FROM kol_materials "
        "WHERE id=?1 AND error=?4",
        material_id, note.code, params_json(note.params), note.text);
}

void attach_note_failure(Json& row) {
    const auto code = row.find("note_code");
    if (code != row.end() && code->is_string()) {
        const auto params_text = row.find("note_params");
        // The non-throwing parse yields a discarded value for broken JSON, which the next check
        // turns into an empty object.
        Json params = params_text != row.end() && params_text->is_string()
                          ? Json::parse(params_text->get<std::string>(), nullptr, false)
                          : Json::object();
        if (!params.is_object()) params = Json::object();
        const auto error = row.find("error");
        const std::string text = error != row.end() && error->is_string() ? error->get<std::string>() : std::string();
        row["failure"] = Json{{"code", *code}, {"params", std::move(params)}, {"text", text}};
    }
    row.erase("note_code");
    row.erase("note_params");
}

}  // namespace qalo
