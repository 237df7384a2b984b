import type { Work } from "../../api/matters";
import { ClinicalLinkDisclosure } from "../../components/ClinicalLinkDisclosure";
import { is_clinical } from "../../components/project_scope";
import type { Row } from "./detail";

/** The clinical-link control of an item on the project page; none when the item's own project is clinical. */
export function ItemClinicalLink({ item, kind, works, onChange }: { item: Row; kind: "task" | "waiting" | "calendar"; works: readonly Row[]; onChange: () => void }) {
  if (is_clinical(works as unknown as Work[], typeof item.work_id === "number" ? item.work_id : null)) return null;
  return <ClinicalLinkDisclosure entityKind={kind} entityId={item.id} onChange={onChange} />;
}
