import { afterEach, expect, test } from "vitest";
import type { Election } from "../../src/api/types";
import {
  electionDateText,
  isSearchable,
  markedState,
  pickElection,
  todayUtc,
  voterInitials,
  voterLine,
  withOverride,
  type MarkOverrides,
} from "../../src/screens/election/deskModel";

const zone = process.env.TZ;
afterEach(() => {
  process.env.TZ = zone;
});

test.each(["America/Los_Angeles", "Pacific/Kiritimati", "Pacific/Pago_Pago", "UTC"])(
  "an election dated 2026-05-01 reads as the 1st of May in %s",
  (tz) => {
    process.env.TZ = tz;
    expect(electionDateText("2026-05-01", "en-US")).toBe("May 1, 2026");
  },
);

test("a date that is not YYYY-MM-DD is shown as stored", () => {
  expect(electionDateText("1 May", "en-US")).toBe("1 May");
});

test("the form's first date is today in UTC, the next day late in the evening west of Greenwich", () => {
  process.env.TZ = "America/Chicago";
  expect(todayUtc(new Date("2026-05-01T21:30:00-05:00"))).toBe("2026-05-02");
  expect(todayUtc(new Date("2026-05-01T08:00:00-05:00"))).toBe("2026-05-01");
});

function election(id: string, status: Election["status"]): Election {
  return { id, name: id, election_date: "2026-05-01", status, created_at: "", updated_at: "" };
}

test.each([
  [[], ""],
  [[election("a", "draft"), election("b", "active"), election("c", "closed")], "b"],
  [[election("a", "closed"), election("b", "draft")], "a"],
])("the first load selects the active election, else the first (%#)", (list, id) => {
  expect(pickElection(list)).toBe(id);
});

test.each([
  ["", false],
  ["a", false],
  [" a ", false],
  ["ab", true],
  ["  ab", true],
])("search text %j is searchable: %s", (text, searchable) => {
  expect(isSearchable(text)).toBe(searchable);
});

test("a voter's initials and line", () => {
  const voter = { firstName: "Ésaïe", middleName: "", lastName: "𝒜dams", regnum: "R-1", pa: "", street: "" };
  expect(voterInitials(voter)).toBe("É𝒜");
  expect(voterInitials({ firstName: "", lastName: "owusu" })).toBe("o");
  expect(voterLine(voter)).toEqual(["R-1", "PA not set", "address not set"]);
  expect(voterLine({ regnum: "R-2", pa: "3", street: "Market Road" })).toEqual(["R-2", "PA 3", "Market Road"]);
});

test("mark overrides belong to one election and one voter", () => {
  let overrides: MarkOverrides = new Map();
  overrides = withOverride(overrides, "spring", "v1", true);
  expect(markedState(overrides, "spring", { id: "v1", marked: false })).toBe(true);
  // the same voter in another election keeps what that election's search said
  expect(markedState(overrides, "autumn", { id: "v1", marked: false })).toBe(false);
  expect(markedState(overrides, "spring", { id: "v2", marked: true })).toBe(true);
  overrides = withOverride(overrides, "spring", "v1", false);
  expect(markedState(overrides, "spring", { id: "v1", marked: true })).toBe(false);
  // ids are kept apart, whatever they contain
  expect(markedState(withOverride(new Map(), "a", "b:c", true), "a:b", { id: "c", marked: false })).toBe(false);
});
