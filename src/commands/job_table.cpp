#include "commands/job_table.hpp"

#include "commands/analysis.hpp"
#include "commands/briefs.hpp"
#include "commands/cognition.hpp"
#include "commands/contracts.hpp"
#include "commands/kol.hpp"
#include "commands/materials.hpp"
#include "commands/qa.hpp"
#include "commands/reports.hpp"

namespace qalo::commands {
namespace {

// One line per kind, in kind order. A kind gets its body by replacing the nullptr
// with `&body`, where `Json body(CommandContext&, const JobRequest&)` returns the
// job's result and throws with the job's error text.
constexpr JobSpec jobs[] = {
    {JobKind::ImportKolMaterials, &import_kol_materials_job, ""},
    {JobKind::ReadKolMaterials, &read_kol_materials_job, ""},
    {JobKind::AskWorkbench, &ask_workbench_job, ""},
    {JobKind::AnalyzeKol, &analyze_kol_job, ""},
    {JobKind::RefreshProjectCognition, &refresh_project_cognition_job, "项目认知摘要与目录扫描"},
    {JobKind::OrganizeInboxItem, &organize_inbox_item_job, ""},
    {JobKind::RunAnalysisNow, &run_analysis_now_job, ""},
    {JobKind::StartWorkspaceWorkDraft, &start_workspace_work_draft_job, ""},
    {JobKind::RetryAnalysisRun, &retry_analysis_run_job, ""},
    {JobKind::TranslateText, &translate_text_job, ""},
    {JobKind::GenerateReport, &generate_report_job, ""},
    {JobKind::RetryReport, &retry_report_job, ""},
    {JobKind::GenerateBrief, &generate_brief_job, ""},
};

}  // namespace

std::span<const JobSpec> job_table() { return jobs; }

}  // namespace qalo::commands
