export { expect, test, PAGES_ORIGIN, type OpenOptions, type OpenPages } from "./fixtures";
export * from "./api";
export { startService, type LocalService } from "./service";
export type { CommandAnswer, InvokeRecord, SnapshotStep } from "./shim";
export { paths } from "./paths";
export { coveringPart, focused, narrowSidebarClosed, navEntry, openWorkspace, PAGE_LABELS, type WorkspacePage } from "./workspace";
export { announcements } from "./regions";
export { noticeText } from "./notice";
export { stopClock } from "./clock";
