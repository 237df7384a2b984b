#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "util/coded_error.hpp"
#include "util/json.hpp"

namespace qalo {

class Connection;

// A material's note: the user's text, stored in kol_materials.error as peers of older
// builds read it, and the code and values the page words it by, kept beside it locally.
// No code for a text from elsewhere: a model's own words, the model layer's failures, a
// database failure.
struct MaterialNote {
    MaterialNote() = default;
    MaterialNote(std::string_view plain) : text(plain) {}
    MaterialNote(const char* plain) : text(plain) {}
    MaterialNote(const std::string& plain) : text(plain) {}
    MaterialNote(const CodedError& coded) : code(coded.code()), params(coded.params()), text(coded.message()) {}

    std::string code;
    ErrorParams params;
    std::string text;
};

// The notes of a reading kept with it.
MaterialNote pictures_unread_note();
MaterialNote truncated_note();
MaterialNote model_reading_note(std::string_view limitations);
// A stored reading's note text as the note it was written as: the notes above are the only
// ones a reading is saved with.
MaterialNote reading_note_of(std::string_view text);

// The note cut to what kol_materials.error holds; a cut text keeps its code.
MaterialNote clipped_note(MaterialNote note);

// After a statement that set the material's error: the note's code stands beside it when
// the error now is the note's text; a code whose text the error no longer is goes.
void keep_note_code(Connection& connection, std::int64_t material_id, const MaterialNote& note);

// The columns a material row selects its note's code with, joined as `n`.
inline constexpr std::string_view note_code_columns = ",n.code AS note_code,n.params AS note_params";
inline constexpr std::string_view note_code_join =
    "LEFT JOIN material_notes n ON n.material_id=m.id AND n.text=m.error ";

// A material row read with the columns above as the page reads it: `failure` {code, params,
// text} beside `error` when a code stands for its note.
void attach_note_failure(Json& row);

}  // namespace qalo
