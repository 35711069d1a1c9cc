import { afterEach, describe, expect, it, vi } from "vitest";
import { requestJson } from "../../src/api/request";
import { readFailure } from "../../src/components/errorText";

const runtime = { base_url: "http://127.0.0.1:5555", token: "t".repeat(64) };
const FALLBACK = "Voters could not be loaded.";

afterEach(() => vi.unstubAllGlobals());

/** What a page shows when the client's read ends with `answer` (a response, or a thrown failure). */
async function shown(answer: () => Response): Promise<string> {
  vi.stubGlobal("fetch", async () => answer());
  try {
    await requestJson(runtime, "/v1/desktop/voters?q=Mensah");
  } catch (failure) {
    return readFailure(failure, FALLBACK);
  }
  throw new Error("the read did not fail");
}

describe("readFailure", () => {
  it.each([
    ["the service's 500 text", () => Response.json({ error: "local service error" }, { status: 500 }), "local service error"],
    ["a locked workspace", () => Response.json({ code: "VAULT_LOCKED", error: "Unlock this workspace to continue." }, { status: 423 }), "Unlock this workspace to continue."],
    ["an answer without JSON", () => new Response("Bad Gateway", { status: 502 }), "Tovana returned status 502."],
    ["no answer at all", () => { throw new TypeError("Failed to fetch"); }, FALLBACK],
  ])("%s", async (_, answer, expected) => {
    expect(await shown(answer)).toBe(expected);
  });

  it("takes the fallback for a failure that is no error object", () => {
    expect(readFailure("Desktop runtime state is unavailable.", FALLBACK)).toBe(FALLBACK);
    expect(readFailure(new Error(""), FALLBACK)).toBe(FALLBACK);
  });
});
