import { createElement, type ReactElement, type SVGProps } from "react";

export type IconProps = SVGProps<SVGSVGElement> & { size?: number | string };
export type LucideIcon = (props: IconProps) => ReactElement;

const accessible = (props: object) => Object.keys(props).some((key) => key.startsWith("aria-") || key === "role" || key === "title");

// One icon of the set (scripts/make-icons.mjs writes them all into icons.ts), rendered as the set's
// own components render it: classes "lucide lucide-<name>" (and one for each alias), a 24-unit
// view box, round 2-unit strokes in the current colour, hidden from assistive technology unless
// given an accessible name.
export const icon =
  (name: string, node: (string | [string, Record<string, string>])[]): LucideIcon =>
  ({ size = 24, className, ...rest }) =>
    createElement(
      "svg",
      {
        xmlns: "http://www.w3.org/2000/svg",
        width: size,
        height: size,
        viewBox: "0 0 24 24",
        fill: "none",
        stroke: "currentColor",
        strokeWidth: 2,
        strokeLinecap: "round",
        strokeLinejoin: "round",
        className: `lucide lucide-${name}${className ? ` ${className}` : ""}`,
        ...(accessible(rest) ? {} : { "aria-hidden": "true" }),
        ...rest,
      },
      node.map((part, key) =>
        typeof part === "string" ? createElement("path", { key, d: part }) : createElement(part[0], { key, ...part[1] }),
      ),
    );
