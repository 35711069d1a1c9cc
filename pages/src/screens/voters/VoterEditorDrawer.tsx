// The side panel that adds a voter or edits one: the 21 fields in three sections.
import { X } from "../../components/icons";
import { useEffect, useRef, useState, type FormEvent } from "react";
import type { LocalApiClient } from "../../api/client";
import { errorText, showRefusal } from "../../components/errorText";
import { useDialog } from "../../components/useDialog";
import type { Voter, VoterInput } from "../../api/types";
import { emptyVoterForm, RecordField, RecordSection, voterFormFromRecord, VoterName } from "./voterParts";

export interface VoterEditorDrawerProps {
  voter: "new" | Voter;
  api: LocalApiClient;
  onClose: () => void;
  onSaved: () => void | Promise<void>;
}

type TextKey = Exclude<keyof VoterInput, "age">;
type FieldSpec = { label: string; key: keyof VoterInput; type?: "date" | "number"; required?: boolean };

const SECTIONS: { title: string; fields: FieldSpec[] }[] = [
  {
    title: "Identity",
    fields: [
      { label: "Registration number", key: "regnum", required: true },
      { label: "Registration date", key: "regDate", type: "date" },
      { label: "First name", key: "firstName" },
      { label: "Last name", key: "lastName" },
      { label: "Middle name", key: "middleName" },
      { label: "Other name", key: "otherName" },
      { label: "Birth date", key: "birthDate", type: "date" },
      { label: "Age", key: "age", type: "number" },
      { label: "Gender", key: "gender" },
    ],
  },
  {
    title: "Electoral placement",
    fields: [
      { label: "Polling area", key: "pa" },
      { label: "Division", key: "division" },
      { label: "Zone", key: "zone" },
      { label: "Vote preference", key: "vote_pref" },
      { label: "Street captain", key: "street_capt" },
    ],
  },
  {
    title: "Contact and address",
    fields: [
      { label: "House number", key: "houseNo" },
      { label: "Street", key: "street" },
      { label: "District street", key: "dStreet" },
      { label: "Telephone", key: "tel" },
      { label: "Occupation", key: "occupation" },
      { label: "Workplace", key: "workplace" },
      { label: "Document type", key: "doc_type" },
    ],
  },
];

const FIELDS = SECTIONS.flatMap((section) => section.fields);

export function VoterEditorDrawer({ voter, api, onClose, onSaved }: VoterEditorDrawerProps) {
  const editing = voter !== "new";
  const [form, setForm] = useState<VoterInput>(() => (editing ? voterFormFromRecord(voter) : { ...emptyVoterForm }));
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState("");
  const dialog = useDialog<HTMLDivElement>(true, onClose);
  const errorBox = useRef<HTMLDivElement>(null);

  // A refusal names its field by label or key ("a voter with this registration number already
  // exists", "workplace must be at most ..."): the message is shown under that input too, which
  // gets focus with it in view; a refusal that names no field is brought into view where it is.
  const named = error ? FIELDS.findIndex(({ label, key }) => new RegExp(`\\b(${label}|${key})\\b`, "i").test(error)) : -1;
  useEffect(() => {
    if (!error) return;
    const input = dialog.ref.current?.querySelectorAll("input")[named];
    if (input) {
      input.focus({ preventScroll: true });
      input.parentElement?.scrollIntoView({ block: "nearest" });
    } else showRefusal(errorBox.current);
  }, [error, named, dialog.ref]);

  const change = (key: keyof VoterInput, text: string) =>
    setForm((previous) =>
      key === "age" ? { ...previous, age: text === "" ? 0 : Number(text) } : { ...previous, [key as TextKey]: text },
    );

  const submit = async (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    setSaving(true);
    setError("");
    try {
      if (editing) await api.updateVoter(voter.id, form);
      else await api.createVoter(form);
      setSaving(false);
      await onSaved();
    } catch (failure) {
      setError(errorText(failure, "The voter could not be saved."));
      setSaving(false);
    }
  };

  const title = editing ? "Edit voter" : "Add voter";
  return (
    <div className="drawer-layer">
      <button type="button" className="drawer-scrim" aria-label="Close voter editor" onClick={onClose} />
      <div {...dialog} className="record-drawer" role="dialog" aria-modal="true" aria-label={title}>
        <header className="record-drawer-head">
          <div>
            <p className="eyebrow">{editing ? "Voter record" : "New record"}</p>
            <h2>{editing ? <VoterName voter={voter} /> : "Add a voter"}</h2>
            {editing ? <small>{voter.regnum}</small> : null}
          </div>
          <button type="button" className="icon-button" aria-label="Close" onClick={onClose}>
            <X size={19} aria-hidden="true" />
          </button>
        </header>
        <form className="drawer-form" onSubmit={(event) => void submit(event)}>
          <div className="record-sections">
            {SECTIONS.map((section) => (
              <RecordSection key={section.title} title={section.title}>
                {section.fields.map((field) => (
                  <RecordField
                    key={field.key}
                    label={field.label}
                    value={String(form[field.key])}
                    type={field.type}
                    required={field.required}
                    problem={FIELDS[named] === field ? error : undefined}
                    onChange={(text) => change(field.key, text)}
                  />
                ))}
              </RecordSection>
            ))}
            {error ? (
              <div ref={errorBox} className="form-error" role="alert">
                {error}
              </div>
            ) : null}
          </div>
          <footer className="record-actions">
            <button type="button" className="button button--secondary" onClick={onClose}>
              Cancel
            </button>
            <button type="submit" className="button button--primary" disabled={saving}>
              {saving ? "Saving..." : editing ? "Save changes" : "Add voter"}
            </button>
          </footer>
        </form>
      </div>
    </div>
  );
}
