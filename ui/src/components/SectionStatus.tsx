import { StatusLine } from "./StatusLine";

export interface SectionStatusProps {
  failure: string;
  notice: string;
}

/** A line a section works out from more than its own failure and notice. */
export interface Feedback {
  text: string;
  error: boolean;
}

// A section's one feedback line: the failure when there is one, else the notice.
export function SectionStatus({ failure, notice }: SectionStatusProps) {
  return <StatusLine message={failure || notice} kind={failure ? "error" : "info"} />;
}

// A worked-out line as the props above: an error's text is the failure, any other the notice.
export function feedback_status(feedback: Feedback | null): SectionStatusProps {
  if (!feedback) return { failure: "", notice: "" };
  return feedback.error ? { failure: feedback.text, notice: "" } : { failure: "", notice: feedback.text };
}
