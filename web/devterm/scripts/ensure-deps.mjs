// Installs node_modules with `npm ci` unless they already match package-lock.json.
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const lock = readFileSync(path.join(root, "package-lock.json"));
const want = createHash("sha256").update(lock).digest("hex");
const marker = path.join(root, "node_modules", ".velmor-lock-sha256");
if (existsSync(marker) && readFileSync(marker, "utf8").trim() === want) process.exit(0);
execFileSync("npm", ["ci", "--no-audit", "--no-fund"], { cwd: root, stdio: "inherit" });
writeFileSync(marker, want + "\n");
