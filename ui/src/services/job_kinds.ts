declare const __JOB_KINDS__: readonly string[];

// The kinds of background job, as the back end's job table names them (read when the page is built).
export const JOB_KIND_NAMES: readonly string[] = __JOB_KINDS__;
