// Builds the page into <outdir>: index.html plus content-named assets with
// subresource-integrity hashes. With --tests it also bundles the unit tests.
//
//   node build.mjs [--outdir DIR] [--tests] [--testdir DIR]

import { build } from "esbuild";
import { createHash } from "node:crypto";
import { mkdir, readFile, readdir, rm, writeFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const opt = (name, dflt) => {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? path.resolve(args[i + 1]) : dflt;
};
const outdir = opt("--outdir", path.join(here, "dist"));
const testdir = opt("--testdir", path.join(here, "build", "test"));

async function buildPage() {
  const result = await build({
    absWorkingDir: here,
    entryPoints: { app: "src/main.ts" },
    bundle: true,
    format: "iife",
    target: ["es2022"],
    minify: true,
    legalComments: "none",
    charset: "utf8",
    // zmodem-ts's ES modules import each other without their .mjs extension
    resolveExtensions: [".ts", ".js", ".mjs", ".json", ".css"],
    write: false,
    outdir: "out",
    logLevel: "warning",
  });
  const pick = (ext) => {
    const f = result.outputFiles.find((o) => o.path.endsWith(ext));
    if (!f) throw new Error(`esbuild produced no ${ext}`);
    return Buffer.from(f.contents);
  };
  const assets = { js: pick(".js"), css: pick(".css") };
  const names = {};
  const sri = {};
  for (const [ext, bytes] of Object.entries(assets)) {
    names[ext] = `app-s1-${createHash("sha256").update(bytes).digest("hex").slice(0, 16)}.${ext}`;
    sri[ext] = `sha384-${createHash("sha384").update(bytes).digest("base64")}`;
  }
  const template = await readFile(path.join(here, "src/page/index.html"), "utf8");
  const html = template
    .replace("@CSS_NAME@", names.css)
    .replace("@CSS_SRI@", sri.css)
    .replace("@JS_NAME@", names.js)
    .replace("@JS_SRI@", sri.js);
  if (/@[A-Z_]+@/.test(html)) throw new Error("index.html template has an unfilled placeholder");

  await rm(outdir, { recursive: true, force: true });
  await mkdir(path.join(outdir, "assets"), { recursive: true });
  await writeFile(path.join(outdir, "index.html"), html);
  for (const ext of ["css", "js"]) await writeFile(path.join(outdir, "assets", names[ext]), assets[ext]);
  console.log(`devterm: ${path.relative(process.cwd(), outdir) || "."}: index.html ${names.css} ${names.js}`);
}

async function buildTests() {
  const dir = path.join(here, "test/unit");
  const entries = (await readdir(dir)).filter((f) => f.endsWith(".test.ts")).map((f) => path.join(dir, f));
  await rm(path.join(testdir, "unit"), { recursive: true, force: true });
  await build({
    absWorkingDir: here,
    entryPoints: entries,
    bundle: true,
    platform: "node",
    format: "esm",
    target: "node20",
    outdir: path.join(testdir, "unit"),
    outExtension: { ".js": ".mjs" },
    external: ["node:*"],
    logLevel: "warning",
  });
}

await buildPage();
if (args.includes("--tests")) await buildTests();
