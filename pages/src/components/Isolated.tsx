import { Fragment } from "react";

/**
 * Texts people typed, shown side by side: each in an isolate of its own, so direction marks in
 * one (a right-to-left override, say) cannot reorder the others.
 */
export function Isolated({ parts, between = " " }: { parts: string[]; between?: string }) {
  return parts.map((part, i) => (
    <Fragment key={i}>
      {i ? between : null}
      <bdi>{part}</bdi>
    </Fragment>
  ));
}
