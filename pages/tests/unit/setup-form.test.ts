import { describe, expect, it } from "vitest";
import { emptySetupForm, validateSetupStep } from "../../src/screens/setup/setupForm";

const admin = (admin_password: string) => ({
  ...emptySetupForm(),
  admin_name: "Ada Clerk",
  admin_email: "clerk@example.org",
  admin_password,
});

describe("the administrator step's password confirmation", () => {
  it.each([
    ["Correct-horse-42", "Correct-horse-42", ""],
    ["Correct-horse-42", "", "The passwords do not match."],
    ["Correct-horse-42", "correct-horse-42", "The passwords do not match."],
    ["Correct-horse-42", "Correct-horse-42 ", "The passwords do not match."],
    // A password that breaks a rule is told that rule first, whatever the confirmation.
    ["Short-pw-1", "Short-pw-1x", "Use at least 12 characters for the password."],
  ])("%j confirmed by %j", (password, confirmation, message) => {
    expect(validateSetupStep(2, admin(password), confirmation)).toBe(message);
  });
});
