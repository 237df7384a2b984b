import { call_command } from "../services/call";

// The palette's search across the workbench; as_search_result reads the reply.
export const search = (query: string) => call_command("search", { query }) as Promise<unknown>;
