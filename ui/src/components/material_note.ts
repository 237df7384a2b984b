import { is_coded_text, shown_text } from "../i18n/backend";

/**
 * A material's note as the page shows it: worded by the code stored beside it, else from its
 * text (a note from a peer, or from before notes had codes).
 */
export function material_note_text(material: { error?: unknown; failure?: unknown } | null | undefined, lang: string): string {
  const note = typeof material?.error === "string" ? material.error : "";
  if (note === "") return "";
  return shown_text(is_coded_text(material?.failure) ? material.failure : note, lang);
}
