// The pages' lint: ESLint's and typescript-eslint's recommended rules everywhere, and React's rules
// of hooks with their dependency check on the pages' own code (the tests' fixtures have a `use` of
// their own).
import js from "@eslint/js";
import reactHooks from "eslint-plugin-react-hooks";
import tseslint from "typescript-eslint";

export default tseslint.config(
  { ignores: ["dist/", "node_modules/"] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    files: ["src/**/*.{ts,tsx}"],
    plugins: { "react-hooks": reactHooks },
    rules: { "react-hooks/rules-of-hooks": "error", "react-hooks/exhaustive-deps": "error" },
  },
  {
    rules: {
      // a leading underscore marks a parameter that must be there but is not used
      "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_", varsIgnorePattern: "^_" }],
    },
  },
  // vitest's fixtures take their dependencies as a destructured first argument, often none
  { files: ["tests/**/*.ts"], rules: { "no-empty-pattern": "off" } },
);
