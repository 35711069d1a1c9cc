// Writes src/components/icons.ts: the drawings of the icons the pages import from it, taken from
// the icon set's package, each drawn by the small component of src/components/icon.ts. The set's
// own components bring a run-time icon builder and context the pages do not use.
// Run after adding an icon to an import of components/icons: node scripts/make-icons.mjs
import { readdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { pathToFileURL } from "node:url";

const pages = new URL("..", import.meta.url).pathname;
const icons = join(pages, "node_modules/lucide-react/dist/esm/icons");
const names = new Set();
const walk = (dir) => {
  for (const entry of readdirSync(dir)) {
    const path = join(dir, entry);
    if (statSync(path).isDirectory()) walk(path);
    else if (/\.tsx?$/.test(entry)) {
      const found = readFileSync(path, "utf8").match(/import \{([^}]*)\} from "[./]+(?:components\/)?icons"/);
      for (const name of found?.[1].split(",") ?? []) {
        const clean = name.trim();
        if (clean && !clean.startsWith("type ")) names.add(clean);
      }
    }
  }
};
walk(join(pages, "src"));

// An alias's module only re-exports the icon it stands for.
const drawing = async (file) => {
  const alias = readFileSync(join(icons, file), "utf8").match(/export \{ default \} from '\.\/([\w-]+\.mjs)'/);
  if (alias) return drawing(alias[1]);
  return (await import(pathToFileURL(join(icons, file)).href)).__iconData;
};
const kebab = (name) => (name.match(/[A-Z]?[a-z]+|[A-Z]|\d+/g) ?? []).join("-").toLowerCase();
let rows = "";
for (const name of [...names].sort()) {
  const data = await drawing(`${kebab(name)}.mjs`);
  // A path is written as its "d" text alone, the commonest node in the shortest form.
  const node = data.node.map(([tag, { key: _key, ...attributes }]) =>
    tag === "path" && Object.keys(attributes).join() === "d" ? attributes.d : [tag, attributes],
  );
  // The set names an icon by its own name and each of its aliases: one class for each.
  const classes = [data.name, ...(data.aliases ?? []).filter((alias) => typeof alias === "string" && alias.trim())];
  rows += `export const ${name} = icon(${JSON.stringify(classes.join(" lucide-"))}, ${JSON.stringify(node)});\n`;
}

writeFileSync(
  join(pages, "src/components/icons.ts"),
  `// Written by scripts/make-icons.mjs from the icon set's package (ISC licence); do not edit by hand.
import { icon } from "./icon";

export type { IconProps, LucideIcon } from "./icon";

${rows}`,
);
