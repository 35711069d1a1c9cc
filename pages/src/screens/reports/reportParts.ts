// The report types, the filters a report is run with and the turnout of an election drawn as a
// report result.
import { Calendar, ChartColumn, ChartPie, MapPin, RadioTower, UsersRound, type LucideIcon } from "../../components/icons";
import type { ReportSummary, ReportType, TurnoutSummary } from "../../api/types";

export const reportTypes: readonly { id: ReportType; label: string; detail: string; icon: LucideIcon }[] = [
  { id: "voter_universe", label: "Voter universe", detail: "Filtered master list", icon: UsersRound },
  { id: "polling_area", label: "Polling areas", detail: "Area distribution", icon: MapPin },
  { id: "zone", label: "Zones", detail: "Organizing zones", icon: ChartColumn },
  { id: "vote_preference", label: "Vote preference", detail: "Preference distribution", icon: ChartPie },
  { id: "birthday", label: "Birthdays", detail: "Month and day", icon: Calendar },
  { id: "turnout", label: "Election turnout", detail: "Marked and remaining", icon: RadioTower },
];

export interface ReportFilters {
  pa?: string;
  zone?: string;
  vote_pref?: string;
  birth_month?: number;
  birth_day?: number;
}

export type ReportFilterKey = keyof ReportFilters;

const FILTER_ORDER: readonly ReportFilterKey[] = ["pa", "zone", "vote_pref", "birth_month", "birth_day"];

/** The filters with one member set to a value, or removed when the value is empty or 0. */
export function withFilter(filters: ReportFilters, key: ReportFilterKey, value: string): ReportFilters {
  const next: ReportFilters = { ...filters };
  const numeric = key === "birth_month" || key === "birth_day";
  if (value === "" || (numeric && Number(value) === 0)) {
    delete next[key];
  } else if (numeric) {
    next[key] = Number(value);
  } else {
    (next as Record<string, string>)[key] = value;
  }
  return next;
}

/** The current month, 1 to 12, by the user's clock. */
export const currentMonth = (): number => new Date().getMonth() + 1;

/**
 * The filters a report of the type is sent with, in a fixed order: a birthday report without a
 * month takes the current one.
 */
export function runFilters(type: ReportType, filters: ReportFilters, month = currentMonth()): ReportFilters {
  const out: Record<string, string | number> = {};
  for (const key of FILTER_ORDER) {
    const value = key === "birth_month" && type === "birthday" ? (filters.birth_month ?? month) : filters[key];
    if (value !== undefined) out[key] = value;
  }
  return out as ReportFilters;
}

/** The month and day filters belong to the birthday report only: leaving it drops them. */
export function filtersForType(type: ReportType, filters: ReportFilters): ReportFilters {
  if (type === "birthday" || (filters.birth_month === undefined && filters.birth_day === undefined)) return filters;
  const { birth_month: _month, birth_day: _day, ...rest } = filters;
  return rest;
}

/** An election's turnout as a report: eligible voters as the total, one group per polling area. */
export function turnoutReport(turnout: TurnoutSummary): ReportSummary {
  return {
    type: "turnout",
    total: turnout.total,
    groups: turnout.areas.map((area) => ({ label: `PA ${area.pa}`, count: area.voted, percent: area.percent })),
  };
}

/** "tovana-" and the type with every "_" turned into "-", then ".xlsx". */
export const reportFileName = (type: ReportType): string => `tovana-${type.replaceAll("_", "-")}.xlsx`;

/** The twelve months, 1 to 12, with their full names in the user's locale. */
export function monthNames(): { value: number; name: string }[] {
  return Array.from({ length: 12 }, (_, i) => ({
    value: i + 1,
    name: new Date(2000, i, 1).toLocaleString(undefined, { month: "long" }),
  }));
}
