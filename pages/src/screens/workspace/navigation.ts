// The pages of the workspace frame and the sidebar entries of local mode, in their order.
import {
  ChartColumn,
  Cloud,
  FileClock,
  FileSpreadsheet,
  LayoutDashboard,
  RadioTower,
  UsersRound,
  type LucideIcon,
} from "../../components/icons";

export type PageId = "overview" | "voters" | "imports" | "election" | "reports" | "audit" | "cloud" | "settings";

export interface NavigationEntry {
  id: Exclude<PageId, "settings">;
  label: string;
  icon: LucideIcon;
  badge?: string;
}

export const primaryNavigation: readonly NavigationEntry[] = [
  { id: "overview", label: "Overview", icon: LayoutDashboard },
  { id: "voters", label: "Voters", icon: UsersRound },
  { id: "imports", label: "Imports", icon: FileSpreadsheet },
  { id: "election", label: "Election", icon: RadioTower },
  { id: "reports", label: "Reports", icon: ChartColumn },
  { id: "audit", label: "Audit", icon: FileClock },
  { id: "cloud", label: "Tovana Cloud", icon: Cloud, badge: "PLUS" },
];

/** The first character of a text by code point (a whole emoji or astral letter), or "". */
export function firstCharacter(text: string): string {
  const code = text.codePointAt(0);
  return code === undefined ? "" : String.fromCodePoint(code);
}
