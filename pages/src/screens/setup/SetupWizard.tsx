// The first-run set-up: five steps that collect the organisation, the electoral area, the first
// administrator and the analytics choice, then one submission to the local service.
import {
  ArrowLeft,
  ArrowRight,
  Building2,
  Check,
  HardDrive,
  LockKeyhole,
  MapPinned,
  ShieldCheck,
  UserRound,
  type LucideIcon,
} from "../../components/icons";
import { useEffect, useRef, useState, type FormEvent, type ReactNode } from "react";
import type { SetupRequest } from "../../api/types";
import { BrandBlock } from "../../components/BrandBlock";
import { showRefusal } from "../../components/errorText";
import { Field } from "../../components/Field";
import { radioKeys } from "../../components/radioGroup";
import { emptySetupForm, scopeLabel, setupSteps, validateSetupStep } from "./setupForm";

export interface SetupWizardProps {
  /** Sends the finished form; fails with the error whose message is shown. */
  onComplete: (request: SetupRequest) => Promise<void>;
}

const SCOPES = ["division", "municipality"] as const;

type Update = <K extends keyof SetupRequest>(key: K, value: SetupRequest[K]) => void;

interface Panel {
  icon: LucideIcon;
  eyebrow: string;
  heading: string;
  lead: string;
}

const panels: Panel[] = [
  {
    icon: ShieldCheck,
    eyebrow: "Tovana Local",
    heading: "Set up your private election workspace",
    lead: "This takes about two minutes. We will identify your electoral area and create the first administrator for this computer.",
  },
  {
    icon: Building2,
    eyebrow: "Workspace identity",
    heading: "Who will use this Tovana workspace?",
    lead: "Use names your election team will recognize at a glance.",
  },
  {
    icon: UserRound,
    eyebrow: "Accountable access",
    heading: "Create the first administrator",
    lead: "This account controls local users, imports, backups, and election setup.",
  },
  {
    icon: ShieldCheck,
    eyebrow: "Privacy choice",
    heading: "Help improve Tovana?",
    lead: "Your choice can be changed later. Analytics never include voter details, searches, filenames, report filters, or passwords.",
  },
  {
    icon: Check,
    eyebrow: "Ready to create",
    heading: "Review your local workspace",
    lead: "Tovana will save this setup privately on this computer.",
  },
];

const assurances: [LucideIcon, string, string][] = [
  [LockKeyhole, "Private storage", "Your setup stays in Tovana's local database."],
  [MapPinned, "Area aware", "Configure a division or municipality correctly."],
  [UserRound, "Controlled access", "Start with one accountable administrator."],
];

const analyticsChoices: [SetupRequest["telemetry"], string, string][] = [
  [
    "enabled",
    "Share anonymous product analytics",
    "Feature identifiers, app version, operating system, duration buckets, and sanitized error codes.",
  ],
  ["disabled", "Do not share analytics", "Tovana remains fully usable offline and keeps no product analytics queue."],
];

function TextField(props: {
  label: ReactNode;
  value: string;
  onChange: (value: string) => void;
  wide?: boolean;
  type?: string;
  autoComplete?: string;
  placeholder: string;
  autoFocus?: boolean;
  hint?: string;
}) {
  return (
    <Field label={props.label} className={props.wide ? "field field--wide" : "field"}>
      {(id) => (
        <>
          <input
            id={id}
            type={props.type ?? "text"}
            value={props.value}
            autoComplete={props.autoComplete}
            placeholder={props.placeholder}
            autoFocus={props.autoFocus}
            aria-describedby={props.hint && `${id}-hint`}
            onChange={(event) => props.onChange(event.target.value)}
          />
          {props.hint ? <small id={`${id}-hint`}>{props.hint}</small> : null}
        </>
      )}
    </Field>
  );
}

function WorkspaceStep({ form, update }: { form: SetupRequest; update: Update }) {
  const label = scopeLabel(form);
  return (
    <div className="form-grid">
      <TextField
        label="Organization"
        wide
        autoFocus
        value={form.organization}
        placeholder="Example campaign or committee"
        onChange={(v) => update("organization", v)}
      />
      <TextField
        label="Workspace name"
        value={form.workspace_name}
        placeholder="Riverside Operations"
        onChange={(v) => update("workspace_name", v)}
      />
      <fieldset
        className="field field--segmented"
        role="radiogroup"
        onKeyDown={radioKeys(SCOPES, form.scope_type, (scope) => update("scope_type", scope))}
      >
        <legend>Electoral scope</legend>
        <div className="segmented-control">
          {SCOPES.map((scope) => (
            <button
              key={scope}
              type="button"
              role="radio"
              className={form.scope_type === scope ? "is-active" : undefined}
              aria-checked={form.scope_type === scope}
              tabIndex={form.scope_type === scope ? 0 : -1}
              onClick={() => update("scope_type", scope)}
            >
              {scope === "division" ? "Division" : "Municipality"}
            </button>
          ))}
        </div>
      </fieldset>
      <TextField
        label={`${label} name`}
        value={form.scope_name}
        placeholder={form.scope_type === "municipality" ? "Riverside" : "North Central"}
        onChange={(v) => update("scope_name", v)}
      />
      <TextField
        label={
          <>
            Division key <em>Optional</em>
          </>
        }
        value={form.division_key}
        placeholder="Example: 01fg"
        onChange={(v) => update("division_key", v)}
      />
    </div>
  );
}

function AdministratorStep({ form, update, confirm, setConfirm }: {
  form: SetupRequest;
  update: Update;
  confirm: string;
  setConfirm: (value: string) => void;
}) {
  return (
    <div className="form-grid">
      <TextField
        label="Full name"
        autoFocus
        autoComplete="name"
        value={form.admin_name}
        placeholder="Administrator name"
        onChange={(v) => update("admin_name", v)}
      />
      <TextField
        label="Email address"
        type="email"
        autoComplete="email"
        value={form.admin_email}
        placeholder="admin@example.org"
        onChange={(v) => update("admin_email", v)}
      />
      <TextField
        label="Password"
        wide
        type="password"
        autoComplete="new-password"
        value={form.admin_password}
        placeholder="At least 12 characters"
        hint="Use uppercase and lowercase letters, a number, and a symbol."
        onChange={(v) => update("admin_password", v)}
      />
      <TextField
        label="Confirm password"
        wide
        type="password"
        autoComplete="new-password"
        value={confirm}
        placeholder="Type the password again"
        onChange={setConfirm}
      />
    </div>
  );
}

function PrivacyStep({ form, update }: { form: SetupRequest; update: Update }) {
  return (
    <div className="choice-list">
      {analyticsChoices.map(([value, title, text]) => {
        const selected = form.telemetry === value;
        return (
          <button
            key={value}
            type="button"
            className={selected ? "choice-row is-selected" : "choice-row"}
            aria-pressed={selected}
            onClick={() => update("telemetry", value)}
          >
            <span className="choice-radio">{selected ? <Check size={15} /> : null}</span>
            <span>
              <strong>{title}</strong>
              <small>{text}</small>
            </span>
          </button>
        );
      })}
    </div>
  );
}

function ReviewStep({ form }: { form: SetupRequest }) {
  const rows: [string, ReactNode][] = [
    ["Organization", form.organization],
    ["Workspace", form.workspace_name],
    [
      "Electoral area",
      <>
        {form.scope_name} <span>{scopeLabel(form)}</span>
      </>,
    ],
    ["Administrator", form.admin_name],
    ["Analytics", form.telemetry === "enabled" ? "Anonymous analytics enabled" : "Disabled"],
  ];
  return (
    <>
      <dl className="review-list">
        {rows.map(([term, value]) => (
          <div key={term}>
            <dt>{term}</dt>
            <dd>{value}</dd>
          </div>
        ))}
      </dl>
      <p className="local-boundary">
        <LockKeyhole size={18} />
        <span>
          <strong>Local means local.</strong> No account or voter data will be sent to Tovana Cloud by this setup.
        </span>
      </p>
    </>
  );
}

// The input a step's message concerns, by its place among the step's inputs (the first by default).
const REFUSED_INPUT: Record<string, number> = {
  "Enter a workspace name.": 1,
  "Enter the electoral area name.": 2,
  "Enter a valid email address.": 1,
  "Use at least 12 characters for the password.": 2,
  "Use both uppercase and lowercase letters in the password.": 2,
  "Add a number and a symbol to the password.": 2,
  "The passwords do not match.": 3,
};

export function SetupWizard({ onComplete }: SetupWizardProps) {
  // The idempotency key is made here once, so every retry of this showing sends the same one.
  const [form, setForm] = useState(emptySetupForm);
  const [step, setStep] = useState(0);
  const [confirm, setConfirm] = useState("");
  const [error, setError] = useState("");
  const [submitting, setSubmitting] = useState(false);
  const formRef = useRef<HTMLFormElement>(null);
  const errorLine = useRef<HTMLParagraphElement>(null);

  useEffect(() => {
    if (error) showRefusal(errorLine.current, formRef.current?.querySelectorAll("input")[REFUSED_INPUT[error] ?? 0]);
  }, [error]);

  const update: Update = (key, value) => {
    setForm((current) => ({ ...current, [key]: value }));
    setError("");
  };

  const last = setupSteps.length - 1;
  const percent = ((step + 1) / setupSteps.length) * 100;
  const panel = panels[step];
  const Icon = panel.icon;

  const primary = async (event: FormEvent) => {
    event.preventDefault();
    if (submitting) return;
    const message = validateSetupStep(step, form, confirm);
    if (message) {
      setError(message);
      return;
    }
    if (step < last) {
      setStep(step + 1);
      return;
    }
    setSubmitting(true);
    setError("");
    try {
      await onComplete(form);
    } catch (failure) {
      setError(failure instanceof Error ? failure.message : "Setup could not be completed.");
      setSubmitting(false);
    }
  };

  const back = () => {
    setError("");
    setStep((current) => Math.max(0, current - 1));
  };

  const primaryLabel = submitting
    ? "Creating workspace..."
    : step === last
      ? "Create workspace"
      : step === 0
        ? "Begin setup"
        : "Continue";

  return (
    <main className="setup-shell" data-screen="setup">
      <aside className="setup-rail">
        <BrandBlock />
        <div className="setup-rail-copy">
          <span className="eyebrow eyebrow--light">Private by default</span>
          <h2>Your election workspace, on this computer.</h2>
          <p>
            Create a free local workspace. Your operational data remains here unless you deliberately connect a Tovana
            Cloud account.
          </p>
        </div>
        <div className="local-proof">
          <HardDrive size={19} />
          <span>
            <strong>Local workspace</strong>
            <small>No internet connection required</small>
          </span>
        </div>
        <div className="setup-rail-lines" aria-hidden="true">
          <i />
          <i />
          <i />
        </div>
      </aside>

      <form ref={formRef} className="setup-workspace" noValidate onSubmit={primary}>
        <div className="setup-progress-header">
          <span>
            Step {step + 1} of {setupSteps.length} <strong>{setupSteps[step]}</strong>
          </span>
          <span aria-hidden="true">{Math.round(percent)}% complete</span>
        </div>
        <div
          className="setup-progress"
          role="progressbar"
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={Math.round(percent)}
          aria-label={`${Math.round(percent)}% complete`}
        >
          <span style={{ width: `${percent}%` }} />
        </div>

        <div className="setup-stage">
          <section className={step === 0 ? "setup-panel setup-panel--welcome" : "setup-panel"}>
            <div className="setup-icon">
              <Icon size={step === 0 ? 28 : 27} />
            </div>
            <span className="eyebrow">{panel.eyebrow}</span>
            <h1>{panel.heading}</h1>
            <p className="setup-lead">{panel.lead}</p>
            {step === 0 ? (
              <ul className="setup-assurances">
                {assurances.map(([AssuranceIcon, title, text]) => (
                  <li key={title}>
                    <AssuranceIcon size={18} />
                    <span>
                      <strong>{title}</strong>
                      {text}
                    </span>
                  </li>
                ))}
              </ul>
            ) : null}
            {step === 1 ? <WorkspaceStep form={form} update={update} /> : null}
            {step === 2 ? (
              <AdministratorStep
                form={form}
                update={update}
                confirm={confirm}
                setConfirm={(v) => {
                  setConfirm(v);
                  setError("");
                }}
              />
            ) : null}
            {step === 3 ? <PrivacyStep form={form} update={update} /> : null}
            {step === 4 ? <ReviewStep form={form} /> : null}
          </section>
        </div>

        <div className="setup-actions">
          <p ref={errorLine} className="form-error" role="alert">
            {error}
          </p>
          {step > 0 ? (
            <button type="button" className="button button--secondary" onClick={back}>
              <ArrowLeft size={17} />
              Back
            </button>
          ) : null}
          <button type="submit" className="button button--primary" disabled={submitting}>
            {primaryLabel}
            {submitting ? null : <ArrowRight size={17} />}
          </button>
        </div>
      </form>
    </main>
  );
}
