// The three routines every client operation is made of. Every HTTP call of the pages to the
// local service goes through them; the token travels in the "X-Tovana-Bootstrap" header only.
import type { Runtime } from "./types";

export type ApiRuntime = Pick<Runtime, "base_url" | "token">;

export interface RequestOptions {
  method?: string;
  body?: BodyInit | null;
  headers?: Record<string, string>;
}

type QueryValue = string | number | boolean | null | undefined;

/** "?a=1&b=x+y" from the members in their order; undefined and "" are left out. */
export function queryString(values: object): string {
  const params = new URLSearchParams();
  for (const [name, value] of Object.entries(values) as [string, QueryValue][]) {
    if (value === undefined || value === "") continue;
    params.append(name, String(value));
  }
  const text = params.toString();
  return text === "" ? "" : `?${text}`;
}

function errorText(body: unknown): string | undefined {
  if (body !== null && typeof body === "object" && "error" in body) {
    const text = (body as { error: unknown }).error;
    if (typeof text === "string" && text !== "") return text;
  }
  return undefined;
}

async function readJson(response: Response): Promise<unknown> {
  try {
    return await response.json();
  } catch {
    return {};
  }
}

/** One JSON request; resolves with the body (undefined for 204) or throws the service's error text. */
export async function requestJson<T>(runtime: ApiRuntime, path: string, options: RequestOptions = {}): Promise<T> {
  const headers: Record<string, string> = {};
  if (!(options.body instanceof FormData)) headers["Content-Type"] = "application/json";
  headers["X-Tovana-Bootstrap"] = runtime.token;
  Object.assign(headers, options.headers);
  const response = await fetch(`${runtime.base_url}${path}`, {
    method: options.method ?? "GET",
    body: options.body ?? null,
    headers,
  });
  if (response.status === 204) return undefined as T;
  const body = await readJson(response);
  if (!response.ok) throw new Error(errorText(body) ?? `Tovana returned status ${response.status}.`);
  return body as T;
}

/** A GET whose answer is a file; resolves with the body as a blob. */
export async function requestFile(runtime: ApiRuntime, path: string): Promise<Blob> {
  const response = await fetch(`${runtime.base_url}${path}`, {
    method: "GET",
    headers: { "X-Tovana-Bootstrap": runtime.token },
  });
  if (!response.ok) {
    const body = await readJson(response);
    throw new Error(errorText(body) ?? "Tovana could not create the file.");
  }
  return response.blob();
}
