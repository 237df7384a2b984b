import { Store } from "./store";

export type Language = "zh-CN" | "en-US";

// The page's language; apart from the catalogues so that the IPC layer can read it too.
export const language = new Store<Language>("zh-CN");
