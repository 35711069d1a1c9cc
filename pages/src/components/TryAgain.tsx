import type { RefObject } from "react";
import { RefreshCw } from "./icons";

/**
 * The button beside a failed read that runs the same read again. Focus goes first to the field
 * holding what was typed, since this button goes away once the read starts.
 */
export function TryAgain({ retry, field }: { retry: () => void; field: RefObject<HTMLElement | null> }) {
  return (
    <button
      type="button"
      className="button button--secondary button--small"
      onClick={() => {
        field.current?.focus();
        retry();
      }}
    >
      <RefreshCw size={15} aria-hidden="true" />
      Try again
    </button>
  );
}
