import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import * as iconSet from "lucide-react";
import { describe, expect, test } from "vitest";
import * as icons from "../../src/components/icons";
import type { IconProps } from "../../src/components/icons";

// The pages draw the set's icons with a component of their own: each must render exactly the
// markup of the set's component, aliases' classes and the accessible-name rule included.
describe("icons", () => {
  test.each<IconProps>([{}, { size: 16, "aria-hidden": "true" }, { size: 19, className: "chip-icon extra", "aria-label": "Status" }])(
    "render as the icon set's components with %o",
    (props) => {
      for (const [name, ours] of Object.entries(icons)) {
        const theirs = (iconSet as unknown as Record<string, typeof ours>)[name];
        expect(theirs, name).toBeDefined();
        expect(renderToStaticMarkup(createElement(ours, props)), name).toBe(renderToStaticMarkup(createElement(theirs, props)));
      }
    },
  );
});
