import { describe, expect, it } from "vitest";
import { hasVoterFilters, voterDisplayName, voterInitials } from "../../src/screens/voters/voterParts";

const names = (firstName: string, middleName: string, lastName: string) => ({ firstName, middleName, lastName });

describe("voter display texts", () => {
  it.each([
    [names("Ama", "", "Owusu"), "Ama Owusu", "AO"],
    [names("", "", ""), "Unnamed voter", "?"],
    [names("", "Yaw", ""), "Yaw", "?"],
    [names("", "", "owusu"), "owusu", "O"],
    // Initials take whole code points: an astral letter is not cut in half.
    [names("𝓐da", "", "𐐨ee"), "𝓐da 𐐨ee", "𝓐𐐀"],
    [names("élan", "", "ørsted"), "élan ørsted", "ÉØ"],
  ])("%j", (voter, name, initials) => {
    expect(voterDisplayName(voter)).toBe(name);
    expect(voterInitials(voter)).toBe(initials);
  });

  it("counts the search and the four selects as filters, but not paging", () => {
    expect(hasVoterFilters({ page: 3, page_size: 25 })).toBe(false);
    expect(hasVoterFilters({ q: "", pa: "" })).toBe(false);
    for (const key of ["q", "pa", "zone", "gender", "vote_pref"] as const) {
      expect(hasVoterFilters({ [key]: "x" })).toBe(true);
    }
  });
});
