#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json.hpp"

namespace qalo {

// The kinds of long AI work, in their fixed order.
enum class JobKind {
    ImportKolMaterials,
    ReadKolMaterials,
    AskWorkbench,
    AnalyzeKol,
    RefreshProjectCognition,
    OrganizeInboxItem,
    RunAnalysisNow,
    StartWorkspaceWorkDraft,
    RetryAnalysisRun,
    TranslateText,
    GenerateReport,
    RetryReport,
    GenerateBrief,
};

inline constexpr std::size_t job_kind_count = 13;

std::string_view job_kind_name(JobKind kind);
// Exact, case-sensitive lookup.
std::optional<JobKind> job_kind_from_name(std::string_view name);

// Thrown by parse_job_request; what() is the reader's message alone.
class JobRequestError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A read request. `args` holds every field of the kind under its camelCase key,
// absent optional fields as null, members in ascending byte order: the form that is
// stored and hashed. The accessors read fields the codec has already type-checked.
struct JobRequest {
    JobKind kind;
    Json args;

    std::string text(std::string_view key) const;
    std::optional<std::string> opt_text(std::string_view key) const;
    std::int64_t int64(std::string_view key) const;
    std::optional<std::int64_t> opt_int64(std::string_view key) const;
    bool boolean(std::string_view key) const;
    std::optional<bool> opt_boolean(std::string_view key) const;
    std::vector<std::string> texts(std::string_view key) const;
    std::vector<std::int64_t> int64s(std::string_view key) const;
};

// Reads {"command", "args"} (or the two-element array form). Throws JobRequestError.
JobRequest parse_job_request(const Json& value);

// {"command": kind name, "args": every field}.
Json job_request_to_value(const JobRequest& request);

}  // namespace qalo
