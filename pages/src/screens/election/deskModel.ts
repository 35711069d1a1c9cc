// What the election desk derives from elections and voters, kept apart from the screen.
import type { Election, Voter } from "../../api/types";

export const SEARCH_PAUSE_MS = 220;
export const SEARCH_PAGE_SIZE = 12;

/** Today's date in UTC as "YYYY-MM-DD" (the creation form's first date). */
export function todayUtc(now: Date = new Date()): string {
  return now.toISOString().slice(0, 10);
}

/** An election date read as local midnight of that day, in the long date style ('May 1, 2026'). */
export function electionDateText(date: string, locale?: string): string {
  const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(date);
  if (!match) return date;
  const day = new Date(Number(match[1]), Number(match[2]) - 1, Number(match[3]));
  return day.toLocaleDateString(locale, { dateStyle: "long" });
}

/** The election a first load selects: the active one, else the first of the list. */
export function pickElection(list: Election[]): string {
  return (list.find((e) => e.status === "active") ?? list[0])?.id ?? "";
}

/** The searched text is worth sending once it has two characters after trimming. */
export function isSearchable(text: string): boolean {
  return text.trim().length >= 2;
}

const firstChar = (text: string): string => Array.from(text)[0] ?? "";

export function voterInitials(voter: Pick<Voter, "firstName" | "lastName">): string {
  return firstChar(voter.firstName) + firstChar(voter.lastName);
}

/** The line under a clerk's result, one text per field ("R-1", "PA 3", "Market Road"). */
export function voterLine(voter: Pick<Voter, "regnum" | "pa" | "street">): string[] {
  return [voter.regnum, `PA ${voter.pa || "not set"}`, voter.street || "address not set"];
}

/**
 * Marks this page made or corrected, per election and voter: a voter marked in one election is
 * never shown as marked in another because of it.
 */
export type MarkOverrides = ReadonlyMap<string, boolean>;

export function markKey(electionId: string, voterId: string): string {
  return `${electionId}\u0000${voterId}`;
}

export function withOverride(overrides: MarkOverrides, electionId: string, voterId: string, marked: boolean): MarkOverrides {
  const next = new Map(overrides);
  next.set(markKey(electionId, voterId), marked);
  return next;
}

export function markedState(overrides: MarkOverrides, electionId: string, voter: Pick<Voter, "id" | "marked">): boolean {
  return overrides.get(markKey(electionId, voter.id)) ?? voter.marked;
}

/** A percentage of the area column: always one decimal, so the column reads alike down its length. */
export const columnPercent = (percent: number): string =>
  `${percent.toLocaleString(undefined, { minimumFractionDigits: 1, maximumFractionDigits: 1 })}%`;
