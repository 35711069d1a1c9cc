// A labelled select of a filter bar ("compact-filter"): its first option is "All" (the empty
// value) unless the caller's options bring their own.
import { Field } from "./Field";

export interface FilterSelectProps {
  label: string;
  value: string;
  /** Plain values (the text is the value), or value and text pairs. */
  options: readonly (string | { value: string; text: string })[];
  onChange: (value: string) => void;
  /** Leaves out the leading "All" (the options start with their own empty choice). */
  noAll?: boolean;
}

export function FilterSelect({ label, value, options, onChange, noAll = false }: FilterSelectProps) {
  return (
    <Field label={label} className="compact-filter">
      {(id) => (
        <select id={id} value={value} onChange={(event) => onChange(event.target.value)}>
          {noAll ? null : <option value="">All</option>}
          {options.map((option) => {
            const { value: v, text } = typeof option === "string" ? { value: option, text: option } : option;
            return (
              <option key={v} value={v}>
                {text}
              </option>
            );
          })}
        </select>
      )}
    </Field>
  );
}
