import type { Destination } from "../services/navigation";

export interface ViewProps {
  destination: Destination;
  // The Projects view reports a change of the selected project here.
  onSelectWork?: (id: number | undefined) => void;
}
