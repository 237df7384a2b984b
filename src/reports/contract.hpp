#pragma once
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "contracts/report_finding.hpp"
#include "util/coded_error.hpp"
#include "util/json.hpp"

// The report contract: the model's findings checked against the input they were
// written from, and the three stored forms of a report (readable text, structured
// findings, evidence), or the fallback that keeps a refused answer for review.
namespace qalo {

struct ReportInput;

inline constexpr std::size_t report_answer_byte_cap = 2'097'152;

// A finding as accepted: its references replaced by the input entries they matched.
struct AcceptedFinding {
    Finding finding;
    std::string group;  // the project's title or a fixed label
};

struct RenderedReport {
    std::string content;
    Json structured;
    Json evidence;
    std::vector<AcceptedFinding> findings;  // empty for the fallback
    bool fallback = false;
};

// The rendered report, or the first rejection (its code names the fault).
std::variant<RenderedReport, Refusal> validate_and_render_report(const ReportInput& input, std::string_view raw);

// The accepted findings in the three forms. A finding dropped after the model call
// (its record was deleted meanwhile) is counted in `dropped` and said so in a note.
RenderedReport render_report(std::vector<AcceptedFinding> findings, const ReportInput& input, std::size_t dropped = 0);

// The refused answer kept once, cut to the answer cap, marked for review.
RenderedReport report_fallback_output(std::string_view raw, const Refusal& fault);

}  // namespace qalo
