import type { MessageKey } from "./zh-CN";

// The catalogue labels of the members of a suggestion or an answer, by member name; a member
// without one shows by its key made into words.
export const FIELD_LABELS: Record<string, MessageKey> = {
  title: "aiReview.titleField", reason: "aiReview.reason", notes: "answer.notes", summary: "aiReview.summaryField",
  goal: "answer.goal", objective: "answer.goal", current_state: "aiReview.currentState", next_step: "aiReview.nextStep",
  remember: "aiReview.remember", observation: "aiReview.observation", implication: "aiReview.implication",
  uncertainty: "aiReview.uncertainty", next_question: "aiReview.nextQuestion", description: "answer.description",
  content: "answer.content", text: "answer.content", priority: "aiReview.priority", status: "common.status",
  due_at: "aiReview.dueAt", scheduled_start: "aiReview.scheduledStart", scheduled_end: "aiReview.scheduledEnd",
  waiting_for: "aiReview.waitingFor", follow_up_at: "aiReview.followUpAt", start_at: "aiReview.startAt",
  end_at: "aiReview.endAt", location: "aiReview.location", all_day: "aiReview.allDay", categories: "aiReview.categories",
  category: "answer.category", time_reason: "answer.timeReason", unknowns: "answer.unknowns", confidence: "answer.confidence",
  time_basis: "answer.timeBasis", kind: "answer.kind", started_at: "field.startedAt", clinical_work_id: "field.clinicalWork",
};
