// Every spec shares one window; the order below is the order they run in.
import { after } from "node:test";
import { close_session } from "./session.mjs";

import "./specs/frame.spec.mjs";
import "./specs/navigation.spec.mjs";
import "./specs/palette.spec.mjs";
import "./specs/capture.spec.mjs";
import "./specs/matters.spec.mjs";
import "./specs/suggestions.spec.mjs";
import "./specs/tasks.spec.mjs";
import "./specs/works.spec.mjs";
import "./specs/views_finished.spec.mjs";
import "./specs/settings.spec.mjs";
import "./specs/backup.spec.mjs";
import "./specs/providers.spec.mjs";
import "./specs/translation.spec.mjs";
import "./specs/briefs.spec.mjs";
import "./specs/analysis.spec.mjs";
import "./specs/activity.spec.mjs";
import "./specs/qa.spec.mjs";
import "./specs/reports.spec.mjs";
import "./specs/kol.spec.mjs";
import "./specs/materials.spec.mjs";
import "./specs/preferences.spec.mjs";
import "./specs/weixin.spec.mjs";
import "./specs/english.spec.mjs";
import "./specs/hygiene.spec.mjs";
import "./specs/connection.spec.mjs";
import "./specs/sync.spec.mjs";

after(close_session);
