// The pages' own routines, bundled for the browser suite, so a test can call one directly in a
// page (window.__pages) before a screen that uses it exists, or to reach an edge that no button
// does. The bundle is built once per run by the global set-up.
export { LocalApiClient } from "../../../src/api/client";
export { RuntimeHandshake, RuntimeStartError } from "../../../src/runtime";
export {
  chooseBackupDestination,
  chooseBackupSource,
  confirmAction,
  openExternalUrl,
  queueTelemetryEvent,
  restartLocalService,
  saveWorkbook,
} from "../../../src/desktop";
