#include "commands/job_table.hpp"

#include "commands/briefs.hpp"
#include "commands/cognition.hpp"
#include "commands/contracts.hpp"
#include "commands/kol.hpp"
#include "commands/materials.hpp"
#include "commands/qa.hpp"

namespace qalo {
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
    {JobKind::OrganizeInboxItem, nullptr, "秘书证据分析"},
    {JobKind::RunAnalysisNow, nullptr, "秘书证据分析"},
    {JobKind::StartWorkspaceWorkDraft, nullptr, "工作区项目草稿分析"},
    {JobKind::RetryAnalysisRun, nullptr, "分析重试"},
    {JobKind::TranslateText, &translate_text_job, ""},
    {JobKind::GenerateReport, nullptr, "周报与月报生成"},
    {JobKind::RetryReport, nullptr, "报告重新生成"},
    {JobKind::GenerateBrief, &generate_brief_job, ""},
};

}  // namespace

std::span<const JobSpec> job_table() { return jobs; }

}  // namespace qalo
