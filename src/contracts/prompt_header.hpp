#pragma once
#include <optional>
#include <string>
#include <string_view>

// The fixed system-prompt header of the secretary analysis, the work draft, the daily
// brief and the translation. JSON is asked for by these words alone.
namespace qalo {

inline constexpr std::string_view prompt_version = "qalo-secretary-v11-capture-insight";

enum class PromptKind { Brief, WorkspaceImport, AnalysisSynthesis, Translation };

// The secretary kinds read only the locale; Translation reads only the style and the direction.
std::string build_task_system_prompt(PromptKind kind, std::string_view locale,
                                     std::optional<std::string_view> style = std::nullopt,
                                     std::optional<std::string_view> direction = std::nullopt);

}  // namespace qalo
