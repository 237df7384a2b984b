import { load_language } from "./services/i18n";
import { start_agenda_reads } from "./views/today/agenda_reads";
import "./styles/theme.css";
import "./styles/base.css";
import "./styles/components.css";
import "./styles/shell.css";
import "./styles/views.css";
import "./styles/matters.css";

const OVERVIEW_WAIT_MS = 150;

const root = document.getElementById("root");
if (root) {
  // The page opens on the dashboard: the language and the dashboard's reads go out first, on the
  // socket as it opens, and the program answers them while the script of the frame loads. That
  // script waits for the language's answer, by which the reads behind it have been sent.
  const language = load_language();
  const { today, lists } = start_agenda_reads();
  // The frame waits a moment for the overview, so that its first drawing holds the day's rows
  // instead of drawing the dashboard twice while the answer waits behind the first.
  const overview = Promise.race([today.catch(() => {}), new Promise((done) => setTimeout(done, OVERVIEW_WAIT_MS))]);
  const frame = language.then(() => import("./page"));
  void Promise.all([frame, overview]).then(([page]) => page.mount(root, Promise.allSettled([today, lists])));
}
