// The set-up form, its first value and the checks each wizard step makes before moving on. The
// service checks everything again; these rules only stop the user early on the right step.
import type { SetupRequest } from "../../api/types";

export const setupSteps = ["Welcome", "Workspace", "Administrator", "Privacy", "Review"] as const;

export function emptySetupForm(): SetupRequest {
  return {
    idempotency_key: crypto.randomUUID(),
    organization: "",
    workspace_name: "",
    scope_type: "division",
    scope_name: "",
    division_key: "",
    admin_name: "",
    admin_email: "",
    admin_password: "",
    telemetry: "disabled",
  };
}

export const setupEmailPattern = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

export function scopeLabel(form: SetupRequest): string {
  return form.scope_type === "municipality" ? "Municipality" : "Division";
}

// Lengths are UTF-16 code units, as string length counts them.
const shorterThanTwo = (text: string) => text.trim().length < 2;

/**
 * The first message that stops the user on this step, or the empty text. `confirmation` is the
 * password typed a second time; it stays in the wizard and is never sent.
 */
export function validateSetupStep(step: number, form: SetupRequest, confirmation: string): string {
  if (step === 1) {
    if (shorterThanTwo(form.organization)) return "Enter the organization name.";
    if (shorterThanTwo(form.workspace_name)) return "Enter a workspace name.";
    if (shorterThanTwo(form.scope_name)) return "Enter the electoral area name.";
  }
  if (step === 2) {
    const password = form.admin_password;
    if (shorterThanTwo(form.admin_name)) return "Enter the administrator name.";
    if (!setupEmailPattern.test(form.admin_email.trim())) return "Enter a valid email address.";
    if (password.length < 12) return "Use at least 12 characters for the password.";
    if (!/[A-Z]/.test(password) || !/[a-z]/.test(password)) {
      return "Use both uppercase and lowercase letters in the password.";
    }
    if (!/[0-9]/.test(password) || !/[^A-Za-z0-9]/.test(password)) return "Add a number and a symbol to the password.";
    if (confirmation !== password) return "The passwords do not match.";
  }
  return "";
}
