#pragma once

namespace qalo {

struct AnalysisSnapshot;

// Writes which documents were read, excerpted, left unread or only indexed into
// `source_counts` (with a copy of `truncated`), and keeps the "document_unavailable"
// counter in step with the unavailable list. Each call replaces the previous figures.
void summarize_document_coverage(AnalysisSnapshot& snapshot);

}  // namespace qalo
