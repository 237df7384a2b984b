import { jobs_of, start_job, type Job } from "../services/jobs";

// The translation job, as the view starts it and finds the last one again.
export const TRANSLATE_JOB = "translate_text";

export const start_translation = (input: string, style: string): Promise<Job> => start_job(TRANSLATE_JOB, { input, style });
export const last_translations = (limit: number): Promise<Job[]> => jobs_of(TRANSLATE_JOB, limit);
