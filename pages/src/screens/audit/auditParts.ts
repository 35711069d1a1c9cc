// How one audit entry reads on the audit page, and the choices of its filters.
import type { AuditEntry } from "../../api/types";

export const AUDIT_ACTIONS: readonly { value: string; text: string }[] = [
  { value: "", text: "All actions" },
  { value: "voter.created", text: "Voter created" },
  { value: "voter.updated", text: "Voter updated" },
  { value: "import.completed", text: "Import completed" },
  { value: "election.created", text: "Election created" },
  { value: "election.status_changed", text: "Election status" },
  { value: "vote.marked", text: "Vote marked" },
  { value: "vote.unmarked", text: "Vote corrected" },
];

export const AUDIT_RECORD_TYPES: readonly { value: string; text: string }[] = [
  { value: "", text: "All records" },
  { value: "voter", text: "Voter" },
  { value: "import", text: "Import" },
  { value: "election", text: "Election" },
];

/** "voter", "import", "election" or "vote": the part of the action before its first ".". */
export const actionKind = (action: string): string => action.split(".", 1)[0]!;

/** The changed fields, or the line for an entry that names none (a created record, or a list the service could not read). */
export function fieldsLine(fields: AuditEntry["changed_fields"]): string {
  if (!fields || fields.length === 0 || fields[0] === "all") return "Recorded operational action";
  return `Fields: ${fields.join(", ")}`;
}

/** The instant in the user's date-and-time form; a text that is no instant is shown as it is. */
export function formatInstant(text: string): string {
  const date = new Date(text);
  return Number.isNaN(date.getTime()) ? text : date.toLocaleString();
}

export const sourceText = (source: string): string => source.replace("_", " ");
export const actionText = (action: string): string => action.replace(".", " ");
