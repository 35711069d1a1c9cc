// A labelled form field. The label is joined to its control by id and never wrapped around it: a
// web engine that names a control from a wrapping label reads the control's value out with it.
import { useId, type ReactNode } from "react";

export function Field({ label, className = "field", children }: { label: ReactNode; className?: string; children: (id: string) => ReactNode }) {
  const id = useId();
  return (
    <div className={className}>
      <label htmlFor={id}>{label}</label>
      {children(id)}
    </div>
  );
}
