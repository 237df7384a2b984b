// What the evidence list shows of a cited source, decided without a page.
import { location_destination, type Destination, type EntityLocation } from "../services/navigation";

export interface EvidenceCitation { source_id: string; quote: string }
export interface EvidenceSource {
  id: string;
  kind: string;
  title?: string;
  trust?: string;
  timestamp?: number;
  entity_id?: number;
  location?: Record<string, unknown> | null;
}
export interface EvidencePack { sources: EvidenceSource[] }

const positive = (value: unknown): number | null =>
  typeof value === "number" && Number.isSafeInteger(value) && value > 0 ? value : null;

export function source_of(pack: EvidencePack | null | undefined, id: string): EvidenceSource | undefined {
  return pack?.sources.find((source) => source.id === id);
}

/** Distinct experts and distinct interaction sources among the cited sources; null when none is an interaction. */
export function note_counts(citations: readonly EvidenceCitation[], pack: EvidencePack | null | undefined): { experts: number; notes: number } | null {
  const notes = new Set<string>();
  const experts = new Set<number>();
  for (const citation of citations) {
    const source = source_of(pack, citation.source_id);
    if (source?.kind !== "kol_note") continue;
    notes.add(source.id);
    const expert = positive(source.location?.expert_id);
    if (expert !== null) experts.add(expert);
  }
  return notes.size ? { experts: experts.size, notes: notes.size } : null;
}

/** The stored copy a cited material segment can be read from, when its location still names one. */
export interface MaterialTarget { material_id: number; segment_id: number; blob_hash: string }

export interface SourceView {
  kind: string;
  deleted: boolean;
  remote_only: boolean;
  material: { model_reading: boolean; locator: string; revision: number | null } | null;
  preview: MaterialTarget | null;
  destination: Destination | null;
  /** Neither opened nor previewed: the no-location notice. */
  unlocated: boolean;
  timestamp: number | null;
}

export function source_view(source: EvidenceSource | undefined, source_id: string): SourceView {
  const kind = source?.kind ?? source_id.split(":")[0] ?? "";
  const location = source?.location ?? null;
  const deleted = source?.trust === "deleted";
  const remote_only = location?.remote_only === true;
  const available = location?.available === true && !remote_only && !deleted;
  const material = kind === "kol_material"
    ? {
        model_reading: source?.trust === "model_reading",
        locator: typeof location?.locator === "string" ? location.locator : "",
        revision: positive(location?.revision),
      }
    : null;
  const material_id = positive(location?.material_id);
  const segment_id = positive(location?.entity_id) ?? positive(source?.entity_id);
  const blob_hash = typeof location?.blob_hash === "string" ? location.blob_hash : "";
  const preview = available && material && material_id !== null && segment_id !== null && blob_hash
    ? { material_id, segment_id, blob_hash }
    : null;
  const destination = deleted ? null : location_destination(location as EntityLocation | null);
  return {
    kind, deleted, remote_only, material, preview, destination,
    unlocated: !deleted && !remote_only && !destination && !preview,
    timestamp: positive(source?.timestamp),
  };
}

/**
 * Where a quote stands in a segment's text, as [start, end) in UTF-16 units: the quote
 * as written, else with its white space runs matching any white space run of the text
 * (a line break quoted as a blank). Null when the text does not hold it.
 */
export function quote_span(text: string, quote: string): [number, number] | null {
  const wanted = quote.trim();
  if (!wanted) return null;
  const exact = text.indexOf(wanted);
  if (exact >= 0) return [exact, exact + wanted.length];
  const pattern = wanted.split(/\s+/).map((piece) => piece.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")).join("\\s+");
  const found = new RegExp(pattern, "u").exec(text);
  return found ? [found.index, found.index + found[0].length] : null;
}
