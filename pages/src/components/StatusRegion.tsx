// What goes into a status region. Some web engines tell a screen reader of a live region only when
// an element is added to it, never when its text changes, so every message is an element of its
// own that replaces the one before (class "said": styled so that those engines count it as one).
import type { ReactNode } from "react";

const ids = new WeakMap<object, number>();
let count = 0;

/** A message as its own element: a new one for each new `of` (the answer or outcome it tells of, by identity). */
export function Said({ of, children }: { of: object | null; children: ReactNode }) {
  let id = of ? ids.get(of) : 0;
  if (id === undefined) ids.set(of!, (id = ++count));
  return (
    <span key={id} className="said">
      {children}
    </span>
  );
}

/** A page's success notice, inside a status region that is there before any notice is. */
export function SuccessNotice({ text }: { text: string }) {
  return (
    <div role="status">
      {text !== "" && (
        <div key={text} className="notice notice--success">
          {text}
        </div>
      )}
    </div>
  );
}
