// Checks the build output (one document, one script, one style sheet, the icon; no inline
// script) and prints the Brotli-compressed sizes of the script and the style sheet.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";

const dist = new URL("../dist/", import.meta.url).pathname;
const files = [];
const walk = (dir) => {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) walk(path);
    else files.push(relative(dist, path));
  }
};
walk(dist);

const fail = (message) => {
  console.error(`pages build: ${message}`);
  process.exit(1);
};
const scripts = files.filter((f) => /^assets\/index-[\w-]+\.js$/.test(f));
const sheets = files.filter((f) => /^assets\/index-[\w-]+\.css$/.test(f));
const expected = new Set(["index.html", "tovana-icon.svg", ...scripts, ...sheets]);
if (scripts.length !== 1 || sheets.length !== 1) fail(`expected one script and one style sheet, found ${files.join(", ")}`);
const extra = files.filter((f) => !expected.has(f));
if (extra.length) fail(`unexpected files in dist: ${extra.join(", ")}`);

const html = readFileSync(join(dist, "index.html"), "utf8");
for (const tag of html.match(/<script\b[^>]*>[\s\S]*?<\/script>/g) ?? []) {
  if (!/\ssrc="/.test(tag) || !/>\s*<\/script>$/.test(tag)) fail(`inline script in index.html: ${tag}`);
}
if (!html.includes(`/${scripts[0]}`) || !html.includes(`/${sheets[0]}`)) fail("index.html does not load the built files");

const budget = { js: 84 * 1024, css: 10 * 1024 };
const brotli = (file) =>
  brotliCompressSync(readFileSync(join(dist, file)), {
    params: { [constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_MODE]: constants.BROTLI_MODE_TEXT },
  }).length;
for (const [kind, file] of [["js", scripts[0]], ["css", sheets[0]]]) {
  const raw = statSync(join(dist, file)).size;
  const size = brotli(file);
  console.log(`pages build: ${file} ${raw} bytes, ${size} bytes Brotli (budget ${budget[kind]})`);
  if (size > budget[kind]) console.warn(`pages build: WARNING ${file} is over its Brotli budget`);
}
