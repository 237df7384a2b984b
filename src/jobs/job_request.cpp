/*
 * Turns loosely typed JSON into a checked JobRequest, driven by one table that lists the fields of
 * each job kind. parse_job_request chooses between the object and the array form; both settle the
 * kind first, because the kind decides which fields read_args looks for. read_args rebuilds the
 * arguments in one canonical shape, which the accessors rely on and which job admission hashes.
 * Faults leave as JobRequestError, and the order of the checks decides which of several faults is
 * reported.
 */
#include "jobs/job_request.hpp"

#include <algorithm>
#include <limits>
#include <span>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/json_text.hpp"

namespace qalo {
namespace {

enum class FieldType { Integer, Text, Boolean, Texts, Integers };

struct Field {
    std::string_view key;
    FieldType type;
    bool required;
};

// `name` is the command text in requests, while `record` appears in error messages. Slots past
// `field_count` are value-initialised, with an empty key, and must stay out of reach.
struct KindSpec {
    std::string_view name;
    std::string_view record;
    std::array<Field, 7> fields;  // in declaration order
    std::size_t field_count;
};

constexpr FieldType I = FieldType::Integer;
constexpr FieldType T = FieldType::Text;
constexpr FieldType B = FieldType::Boolean;

// The rows must follow the order of JobKind: spec_of indexes with the enum value, and
// job_kind_from_name casts the index back. "ask_workbench" at index 2 is JobKind::AskWorkbench.
// The closing number must equal the fields listed: too small and the last field is ignored, too
// large and an empty key gets into the arguments.
constexpr std::array<KindSpec, job_kind_count> kinds{{
    {"import_kol_materials", "ImportKolMaterials", {{{"expertId", I, true}, {"paths", FieldType::Texts, true}}}, 2},
    {"read_kol_materials", "ReadKolMaterials",
     {{{"expertId", I, true}, {"ids", FieldType::Integers, true}, {"force", B, true}}}, 3},
    {"ask_workbench", "AskWorkbench", {{{"turnId", I, true}, {"locale", T, false}}}, 2},
    {"analyze_kol", "AnalyzeKol", {{{"expertId", I, false}, {"purpose", T, true}, {"locale", T, false}}}, 3},
    {"refresh_project_cognition", "RefreshProjectCognition", {{{"scope", T, true}, {"scopeId", I, false}}}, 2},
    {"organize_inbox_item", "OrganizeInboxItem", {{{"inboxId", I, true}}}, 1},
    {"run_analysis_now", "RunAnalysisNow", {{{"trigger", T, false}}}, 1},
    {"start_workspace_work_draft", "StartWorkspaceWorkDraft", {{{"workspaceId", I, false}, {"workId", I, false}}}, 2},
    {"retry_analysis_run", "RetryAnalysisRun", {{{"runId", I, true}}}, 1},
    {"translate_text", "TranslateText", {{{"input", T, true}, {"style", T, true}}}, 2},
    {"generate_report", "GenerateReport", {{{"kind", T, true}, {"periodStart", I, false}, {"periodEnd", I, false}}}, 3},
    {"retry_report", "RetryReport", {{{"reportId", I, true}}}, 1},
    {"generate_brief", "GenerateBrief",
     {{{"date", T, true},
       {"periodStart", I, true},
       {"periodEnd", I, true},
       {"todayStart", I, true},
       {"todayEnd", I, true},
       {"locale", T, false},
       {"force", B, false}}},
     7},
}};

const KindSpec& spec_of(JobKind kind) { return kinds[static_cast<std::size_t>(kind)]; }

[[noreturn]] void refuse(std::string message) { throw JobRequestError(std::move(message)); }

[[noreturn]] void refuse_type(const Json& found, std::string_view expected) {
    refuse(json_type_mismatch(found, expected));
}

// Built from the table on first use, then shared by later error messages.
const std::string& expected_kinds() {
    static const std::string text = [] {
        std::string out = "one of ";
        for (std::size_t i = 0; i < kinds.size(); ++i) out += fmt::format("{}`{}`", i == 0 ? "" : ", ", kinds[i].name);
        return out;
    }();
    return text;
}

JobKind lookup_kind(std::string_view name) {
    if (const auto kind = job_kind_from_name(name)) return *kind;
    refuse(fmt::format("unknown variant `{}`, expected {}", name, expected_kinds()));
}

// A kind may be a plain string or a map with that name as its single key and null as the value:
// {"retry_report": null} reads like "retry_report".
JobKind read_kind(const Json& value) {
    if (value.is_string()) return lookup_kind(value.get_ref<const std::string&>());
    if (!value.is_object()) refuse_type(value, "string or map");
    if (value.size() != 1) refuse("invalid value: map, expected map with a single key");
    // The name is looked up before the value is checked, so an unknown kind is reported ahead of a
    // value that is not null.
    const JobKind kind = lookup_kind(value.begin().key());
    if (!value.begin().value().is_null()) refuse_type(value.begin().value(), "unit");
    return kind;
}

std::int64_t read_integer(const Json& value) {
    // The JSON library counts unsigned numbers as integers too, so they are kept out here and get
    // the range check below. A float such as 1.0 matches neither branch and is refused.
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        // 9223372036854775807 is accepted; one more would not fit a signed 64-bit integer and is
        // refused.
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            refuse(fmt::format("invalid value: integer `{}`, expected i64", number));
        }
        return static_cast<std::int64_t>(number);
    }
    refuse_type(value, "i64");
}

const std::string& read_text(const Json& value) {
    if (!value.is_string()) refuse_type(value, "a string");
    return value.get_ref<const std::string&>();
}

Json read_field(const Json& value, FieldType type) {
    switch (type) {
        case FieldType::Integer: return read_integer(value);
        case FieldType::Text: return read_text(value);
        case FieldType::Boolean:
            if (!value.is_boolean()) refuse_type(value, "a boolean");
            return value.get<bool>();
        case FieldType::Texts:
        case FieldType::Integers: {
            if (!value.is_array()) refuse_type(value, "a sequence");
            Json out = Json::array();
            for (const Json& element : value) {
                // Elements are checked one by one, so the first bad one refuses the whole list. An
                // empty list passes.
                out.push_back(type == FieldType::Texts ? Json(read_text(element)) : Json(read_integer(element)));
            }
            return out;
        }
    }
    return nullptr;
}

std::vector<std::string> sorted_keys(const Json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    return keys;
}

// Works in three passes: read the known members, look for missing required ones, then write all
// fields of the kind in key order. A wrong type is thus reported before a missing field: for
// ask_workbench, {"locale":5} complains about the type, not about the absent turnId.
Json read_args(JobKind kind, const Json& value) {
    const KindSpec& spec = spec_of(kind);
    if (!value.is_object()) refuse_type(value, fmt::format("struct variant JobRequest::{}", spec.record));
    const auto fields = std::span(spec.fields).first(spec.field_count);
    // An empty slot means the field was not given; the later passes depend on that.
    std::vector<std::optional<Json>> read(spec.field_count);
    // Members in byte order: of several faults the smallest key is reported.
    for (const std::string& key : sorted_keys(value)) {
        const auto field = std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return f.key == key; });
        // Unknown members are dropped, so they affect neither the stored arguments nor the request
        // key.
        if (field == fields.end()) continue;
        const Json& member = value.at(key);
        // Null counts as absent for an optional field. For a required one it goes on to
        // read_field, which refuses it as a wrong type.
        if (!field->required && member.is_null()) continue;
        read[static_cast<std::size_t>(field - fields.begin())] = read_field(member, field->type);
    }
    // Missing fields are reported in declaration order: generate_brief with {} names `date`.
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].required && !read[i]) refuse(fmt::format("missing field `{}`", fields[i].key));
    }
    std::vector<std::size_t> order(fields.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Sorts indexes rather than fields, so `read` stays aligned with the table. For generate_brief
    // the order becomes 0,6,5,2,1,4,3: date, force, locale, periodEnd, periodStart, todayEnd,
    // todayStart.
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return fields[a].key < fields[b].key; });
    Json args = Json::object();
    // Writing null for an absent field makes a request without `locale` equal to one with
    // "locale": null, so both get the same request key at admission.
    for (const std::size_t i : order) args[std::string(fields[i].key)] = read[i] ? *read[i] : Json(nullptr);
    return args;
}

constexpr std::string_view enum_name = "adjacently tagged enum JobRequest";

JobRequest read_object_form(const Json& value) {
    const auto command = value.find("command");
    if (command == value.end()) refuse("missing field `command`");
    const JobKind kind = read_kind(*command);
    const auto args = value.find("args");
    if (args == value.end()) refuse("missing field `args`");
    return JobRequest{kind, read_args(kind, *args)};
}

// Here the kind must be a plain string; the single-key map that read_kind takes is refused.
JobRequest read_array_form(const Json& value) {
    if (value.empty()) refuse(fmt::format("invalid length 0, expected {}", enum_name));
    if (!value[0].is_string()) refuse_type(value[0], "variant identifier");
    const JobKind kind = lookup_kind(value[0].get_ref<const std::string&>());
    if (value.size() < 2) refuse(fmt::format("invalid length 1, expected {}", enum_name));
    JobRequest request{kind, read_args(kind, value[1])};
    // Checked last, so a fault in the arguments is reported before surplus elements:
    // ["retry_report",{"reportId":7},0] gets as far as this line and fails with length 3.
    if (value.size() > 2) refuse(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    return request;
}

}  // namespace

std::string_view job_kind_name(JobKind kind) { return spec_of(kind).name; }

std::optional<JobKind> job_kind_from_name(std::string_view name) {
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        if (kinds[i].name == name) return static_cast<JobKind>(i);
    }
    return std::nullopt;
}

JobRequest parse_job_request(const Json& value) {
    if (value.is_object()) return read_object_form(value);
    if (value.is_array()) return read_array_form(value);
    refuse_type(value, enum_name);
}

// parse_job_request reads this value back to an equal request, since nulls stand for absent
// optional fields.
Json job_request_to_value(const JobRequest& request) {
    Json value = Json::object();
    value["command"] = job_kind_name(request.kind);
    value["args"] = request.args;
    return value;
}

// The plain accessors throw the JSON library's exception for a key the kind lacks, and for an
// optional field that is null. Fields declared optional need the opt_ forms, which turn null into
// nullopt.
std::string JobRequest::text(std::string_view key) const { return args.at(std::string(key)).get<std::string>(); }

std::optional<std::string> JobRequest::opt_text(std::string_view key) const {
    const Json& value = args.at(std::string(key));
    if (value.is_null()) return std::nullopt;
    return value.get<std::string>();
}

std::int64_t JobRequest::int64(std::string_view key) const { return args.at(std::string(key)).get<std::int64_t>(); }

std::optional<std::int64_t> JobRequest::opt_int64(std::string_view key) const {
    const Json& value = args.at(std::string(key));
    if (value.is_null()) return std::nullopt;
    return value.get<std::int64_t>();
}

bool JobRequest::boolean(std::string_view key) const { return args.at(std::string(key)).get<bool>(); }

std::optional<bool> JobRequest::opt_boolean(std::string_view key) const {
    const Json& value = args.at(std::string(key));
    if (value.is_null()) return std::nullopt;
    return value.get<bool>();
}

std::vector<std::string> JobRequest::texts(std::string_view key) const {
    return args.at(std::string(key)).get<std::vector<std::string>>();
}

std::vector<std::int64_t> JobRequest::int64s(std::string_view key) const {
    return args.at(std::string(key)).get<std::vector<std::int64_t>>();
}

}  // namespace qalo
