// The heading's election select: one option per election, "name · status".
import type { Election } from "../../api/types";
import { Field } from "../../components/Field";

export function ElectionPicker({ elections, selectedId, onSelect }: { elections: Election[]; selectedId: string; onSelect: (id: string) => void }) {
  return (
    <Field label="Election" className="election-select">
      {(id) => (
        <select id={id} value={selectedId} onChange={(event) => onSelect(event.target.value)}>
          {elections.map((e) => (
            <option key={e.id} value={e.id}>
              {e.name} · {e.status}
            </option>
          ))}
        </select>
      )}
    </Field>
  );
}
