// Helpers of the voters page and the voter editor: display texts, the editor form and the small
// blocks both are made of.
import { UserRound } from "../../components/icons";
import { useId, type ReactNode } from "react";
import type { Voter, VoterFilters, VoterInput } from "../../api/types";
import { Isolated } from "../../components/Isolated";
import { firstCharacter } from "../workspace/navigation";

export const VOTER_TABLE_COLUMNS = 7;

type Named = Pick<Voter, "firstName" | "middleName" | "lastName">;

/** The name fields that are set, in reading order. */
export const nameParts = (voter: Named): string[] =>
  [voter.firstName, voter.middleName, voter.lastName].filter((part) => part !== "");

export function voterDisplayName(voter: Named): string {
  return nameParts(voter).join(" ") || "Unnamed voter";
}

/** The name as the screens show it: each field isolated. */
export function VoterName({ voter }: { voter: Named }) {
  const parts = nameParts(voter);
  return parts.length ? <Isolated parts={parts} /> : "Unnamed voter";
}

export function voterInitials(voter: Pick<Voter, "firstName" | "lastName">): string {
  const initials = (firstCharacter(voter.firstName) + firstCharacter(voter.lastName)).toUpperCase();
  return initials === "" ? "?" : initials;
}

/** A stored "YYYY-MM-DD" in the user's date form; a text that is no valid date is shown as it is. */
export function formatBirthDate(text: string): string {
  const date = new Date(`${text}T00:00:00`);
  return Number.isNaN(date.getTime()) ? text : date.toLocaleDateString();
}

export function hasVoterFilters(state: VoterFilters): boolean {
  return [state.q, state.pa, state.zone, state.gender, state.vote_pref].some((v) => v !== undefined && v !== "");
}

export const emptyVoterForm: Readonly<VoterInput> = Object.freeze({
  regnum: "",
  regDate: "",
  pa: "",
  division: "",
  lastName: "",
  firstName: "",
  middleName: "",
  otherName: "",
  houseNo: "",
  street: "",
  dStreet: "",
  birthDate: "",
  age: 0,
  doc_type: "",
  occupation: "",
  workplace: "",
  gender: "",
  vote_pref: "",
  tel: "",
  zone: "",
  street_capt: "",
});

export function voterFormFromRecord(voter: Voter): VoterInput {
  const form = { ...emptyVoterForm };
  for (const key of Object.keys(emptyVoterForm) as (keyof VoterInput)[]) {
    (form as Record<string, unknown>)[key] = voter[key];
  }
  return form;
}

export function RecordSection({ title, children }: { title: string; children: ReactNode }) {
  return (
    <fieldset className="record-section">
      <legend>{title}</legend>
      {children}
    </fieldset>
  );
}

export function RecordField({
  label,
  value,
  onChange,
  type = "text",
  required = false,
  problem,
}: {
  label: string;
  value: string;
  onChange: (text: string) => void;
  type?: "text" | "date" | "number";
  required?: boolean;
  /** A refusal that names this field, shown under it so the two are in view together. */
  problem?: string;
}) {
  const id = useId();
  return (
    <div className="field">
      <label htmlFor={id}>{label}</label>
      <input
        id={id}
        type={type}
        value={value}
        required={required}
        aria-invalid={problem ? true : undefined}
        aria-describedby={problem ? `${id}-problem` : undefined}
        min={type === "number" ? 0 : undefined}
        step={type === "number" ? 1 : undefined}
        onChange={(event) => onChange(event.target.value)}
      />
      {problem ? (
        <small id={`${id}-problem`} className="field-problem">
          {problem}
        </small>
      ) : null}
    </div>
  );
}


export function TableMessageRow({ text }: { text: string }) {
  return (
    <tr className="table-empty">
      <td colSpan={VOTER_TABLE_COLUMNS}>
        <UserRound size={22} aria-hidden="true" />
        <span>{text}</span>
      </td>
    </tr>
  );
}
