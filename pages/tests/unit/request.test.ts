import { afterEach, describe, expect, it, vi } from "vitest";
import { queryString, requestFile, requestJson } from "../../src/api/request";

const runtime = { base_url: "http://127.0.0.1:5555", token: "t".repeat(64) };

interface Sent {
  url: string;
  method: string;
  headers: Record<string, string>;
  body: unknown;
}

/** Replaces fetch with one that records each request and answers with `answer`. */
function fakeFetch(answer: () => Response) {
  const sent: Sent[] = [];
  vi.stubGlobal("fetch", async (url: string, init: RequestInit) => {
    sent.push({
      url,
      method: init.method ?? "GET",
      headers: { ...(init.headers as Record<string, string>) },
      body: init.body,
    });
    return answer();
  });
  return sent;
}

afterEach(() => vi.unstubAllGlobals());

describe("queryString", () => {
  it.each([
    [{ q: "", page: 2, zone: undefined }, "?page=2"],
    [{ q: "", zone: undefined }, ""],
    [{}, ""],
    [{ a: null, b: false, c: 0 }, "?a=null&b=false&c=0"],
    [{ q: "Ama Mensah" }, "?q=Ama+Mensah"],
    [{ q: "a&b=c/d?e#f%+é" }, "?q=a%26b%3Dc%2Fd%3Fe%23f%25%2B%C3%A9"],
    [{ page_size: 25, page: 3 }, "?page_size=25&page=3"],
  ])("%j gives %j", (values, expected) => {
    expect(queryString(values)).toBe(expected);
  });
});

describe("requestJson", () => {
  it.each([
    ["204 gives nothing without reading the body", () => new Response(null, { status: 204 }), { value: undefined }],
    ["200 with an empty body gives an empty object", () => new Response("", { status: 200 }), { value: {} }],
    ["200 with JSON gives the body", () => Response.json({ a: 1 }), { value: { a: 1 } }],
    ["200 with plain text gives an empty object", () => new Response("ok", { status: 200 }), { value: {} }],
    [
      "an error member is the message",
      () => Response.json({ code: "VAULT_LOCKED", error: "Unlock this workspace to continue." }, { status: 423 }),
      { error: "Unlock this workspace to continue." },
    ],
    ["a plain-text 404", () => new Response("404 page not found", { status: 404 }), { error: "Tovana returned status 404." }],
    ["an empty error member", () => Response.json({ error: "" }, { status: 500 }), { error: "Tovana returned status 500." }],
    ["broken JSON on 405", () => new Response("{", { status: 405 }), { error: "Tovana returned status 405." }],
  ])("%s", async (_name, answer, outcome) => {
    fakeFetch(answer);
    const result = requestJson(runtime, "/v1/desktop/bootstrap");
    if ("error" in outcome) await expect(result).rejects.toThrow(new Error(outcome.error));
    else await expect(result).resolves.toEqual(outcome.value);
  });

  it("a 204 body is never read", async () => {
    const response = new Response(null, { status: 204 });
    const json = vi.spyOn(response, "json");
    fakeFetch(() => response);
    await requestJson(runtime, "/v1/desktop/lock", { method: "POST" });
    expect(json).not.toHaveBeenCalled();
  });

  it("sends the content type also without a body, the token, and no content type for a form", async () => {
    const sent = fakeFetch(() => Response.json({}));
    await requestJson(runtime, "/v1/desktop/summary");
    const form = new FormData();
    form.append("mode", "master");
    await requestJson(runtime, "/v1/desktop/imports", { method: "POST", body: form });
    expect(sent[0]).toMatchObject({
      url: "http://127.0.0.1:5555/v1/desktop/summary",
      method: "GET",
      headers: { "Content-Type": "application/json", "X-Tovana-Bootstrap": runtime.token },
    });
    expect(sent[1].headers).toEqual({ "X-Tovana-Bootstrap": runtime.token });
    expect(sent[1].body).toBe(form);
  });

  it("passes a network failure on unchanged", async () => {
    const failure = new TypeError("Failed to fetch");
    vi.stubGlobal("fetch", async () => {
      throw failure;
    });
    await expect(requestJson(runtime, "/v1/desktop/bootstrap")).rejects.toBe(failure);
  });
});

describe("requestFile", () => {
  it("gives the body as a blob and sends only the token", async () => {
    const sent = fakeFetch(() => new Response(new Uint8Array([80, 75, 3, 4]), { status: 200 }));
    const blob = await requestFile(runtime, "/v1/desktop/imports/template.xlsx");
    expect(new Uint8Array(await blob.arrayBuffer())).toEqual(new Uint8Array([80, 75, 3, 4]));
    expect(sent[0].headers).toEqual({ "X-Tovana-Bootstrap": runtime.token });
  });

  it.each([
    ["the error member", () => Response.json({ error: "local service error" }, { status: 500 }), "local service error"],
    ["its own text otherwise", () => new Response("nope", { status: 400 }), "Tovana could not create the file."],
  ])("a failure shows %s", async (_name, answer, message) => {
    fakeFetch(answer);
    await expect(requestFile(runtime, "/v1/desktop/voters/export.xlsx")).rejects.toThrow(new Error(message));
  });
});
