export { LocalApiClient } from "./client";
export { queryString, requestFile, requestJson } from "./request";
export type { ApiRuntime, RequestOptions } from "./request";
export type * from "./types";
