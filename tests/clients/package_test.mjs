// The JavaScript client as a frontend developer gets it: `npm pack` of
// clients/js installed by name into a fresh project, then
//   types    the README's TypeScript examples and the client itself type-check
//            under --strict against the package's own types;
//   package  the package is whole (its version is the agent's, what its
//            exports name is there), Node imports it by name, and Vite builds
//            a page that uses it into a bundle that holds the client.
// The tools come from the cache scripts/setup_npm.sh fills; nothing here
// reaches the network.
//
//   node package_test.mjs types|package TOOLS_DIR CLIENT_DIR AGENT_VERSION
import {execFileSync} from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

const [mode, toolsArg, clientArg, agentVersion] = process.argv.slice(2);
const [toolsDir, clientDir] = [toolsArg, clientArg].map((dir) => path.resolve(dir ?? ""));
const NAME = "quorvane-client";
const TIMEOUT_MS = 180_000;

let failures = 0;
function check(condition, what) {
  if (!condition) {
    failures += 1;
    console.error("FAILED: " + what);
  }
}

// Runs a program to its end (or kills it at the time-out); its output is
// shown, and a failure says which program and why.
function run(program, args, cwd) {
  try {
    return execFileSync(program, args, {cwd, encoding: "utf8", timeout: TIMEOUT_MS,
                                        stdio: ["ignore", "pipe", "pipe"]});
  } catch (error) {
    throw new Error([path.basename(program) + " " + args.join(" ") + " failed in " + cwd,
                     error.stdout, error.stderr, error.message].filter(Boolean).join("\n"));
  }
}

function tool(name) {
  const file = path.join(toolsDir, "node_modules", ".bin", name);
  if (!fs.existsSync(path.join(toolsDir, "ready")) || !fs.existsSync(file)) {
    throw new Error("the npm tools are not installed in " + toolsDir +
                    ": run `sh scripts/setup_npm.sh " + toolsDir + "` (test clients.setup does)");
  }
  return file;
}

const writeJson = (file, value) => fs.writeFileSync(file, JSON.stringify(value, null, 2) + "\n");

// A fresh project with the packed client installed by name. Its path has
// accents, as a user's folders do.
function projectWithPackage(dir) {
  const tarball = run("npm", ["pack", "--silent", "--pack-destination", dir, clientDir], dir)
                      .trim().split("\n").pop();
  const project = path.join(dir, "página");
  fs.mkdirSync(project);
  writeJson(path.join(project, "package.json"), {name: "classroom-app", private: true, type: "module"});
  run("npm", ["install", "--offline", "--no-audit", "--no-fund", "--loglevel=error",
              path.join(dir, tarball)], project);
  return {project, installed: path.join(project, "node_modules", NAME)};
}

// The README's ```ts blocks, each a file of its own.
function readmeExamples(readme) {
  return [...readme.matchAll(/^```ts[ \t]*\n([\s\S]*?)^```[ \t]*$/gm)].map((match) => match[1]);
}

function typeCheck(project, installed) {
  const tsc = tool("tsc");
  const examples = readmeExamples(fs.readFileSync(path.join(installed, "README.md"), "utf8"));
  check(examples.length > 0, "the README has ```ts examples");
  // An example may import the copied file (./quorvane.js) or the package by
  // name: both resolve to the package's declarations.
  for (const file of ["quorvane.js", "quorvane.d.ts"]) {
    fs.copyFileSync(path.join(installed, file), path.join(project, file));
  }
  const files = examples.map((text, index) => {
    const name = "example-" + (index + 1) + ".ts";
    fs.writeFileSync(path.join(project, name), text);
    return name;
  });
  const strict = {strict: true, noEmit: true, target: "es2022", module: "esnext",
                  moduleResolution: "bundler", moduleDetection: "force",
                  lib: ["es2022", "dom"], types: []};
  if (files.length) {
    writeJson(path.join(project, "tsconfig.json"), {compilerOptions: strict, files});
    run(tsc, ["-p", "tsconfig.json"], project);
    console.log("type-checked " + files.length + " README examples");
  }

  // The client as shipped, judged by its own JSDoc (which may name the
  // declarations beside it).
  const jsDir = path.join(project, "shipped");
  fs.mkdirSync(jsDir);
  for (const file of ["quorvane.js", "quorvane.d.ts"]) {
    fs.copyFileSync(path.join(installed, file), path.join(jsDir, file));
  }
  writeJson(path.join(jsDir, "tsconfig.json"),
            {compilerOptions: {...strict, allowJs: true, checkJs: true}, files: ["quorvane.js"]});
  run(tsc, ["-p", "tsconfig.json"], jsDir);
  console.log("type-checked quorvane.js with --checkJs --strict");
}

function checkPackage(project, installed) {
  const manifest = JSON.parse(fs.readFileSync(path.join(installed, "package.json"), "utf8"));
  check(manifest.name === NAME, "the package is named " + NAME);
  check(manifest.version === agentVersion,
        "the package's version " + manifest.version + " is the agent's " + agentVersion);
  check(manifest.type === "module", "the package is an ES module");
  const targets = [manifest.types, manifest.exports?.["."]?.types, manifest.exports?.["."]?.default];
  for (const target of targets) {
    check(typeof target === "string" && fs.existsSync(path.join(installed, target)),
          "the package holds " + target + " that it names");
  }
  const changelog = fs.readFileSync(path.join(installed, "CHANGELOG.md"), "utf8");
  check(new RegExp("^## " + agentVersion.replaceAll(".", "\\.") + "\\b", "m").test(changelog),
        "CHANGELOG.md has a section for " + agentVersion);

  // Node resolves the name through `exports`; the client speaks to agents
  // of its own major version.
  const script = `import("${NAME}").then((m) => console.log(typeof m.QuorvaneClient, m.AGENT_MAJOR))`;
  const exported = run("node", ["--input-type=module", "-e", script], project).trim();
  check(exported === "function " + Number.parseInt(agentVersion, 10),
        "import of " + NAME + " gives QuorvaneClient for agents " + agentVersion.split(".")[0] +
            ".x (got " + exported + ")");

  // A page of a classroom app, built by Vite.
  fs.writeFileSync(path.join(project, "index.html"),
                   '<!DOCTYPE html>\n<html lang="pt"><head><meta charset="utf-8"><title>Aula</title></head>\n' +
                       '<body><p id="placa"></p><script type="module" src="/main.ts"></script></body></html>\n');
  fs.writeFileSync(path.join(project, "main.ts"),
                   `import {QuorvaneClient} from "${NAME}";\n` +
                       `const client: QuorvaneClient = new QuorvaneClient();\n` +
                       `document.getElementById("placa")!.textContent = String(client.board.state);\n` +
                       `client.connect().catch(() => {});\n`);
  // TypeScript finds the types by the package's name, as a bundler resolves
  // it and as Node does.
  for (const [module, moduleResolution] of [["esnext", "bundler"], ["nodenext", "nodenext"]]) {
    writeJson(path.join(project, "tsconfig.json"),
              {compilerOptions: {strict: true, noEmit: true, target: "es2022", module, moduleResolution,
                                 lib: ["es2022", "dom"], types: []},
               files: ["main.ts"]});
    run(tool("tsc"), ["-p", "tsconfig.json"], project);
  }
  run(tool("vite"), ["build", "--logLevel", "warn"], project);
  const assets = path.join(project, "dist", "assets");
  const bundles = fs.existsSync(assets) ? fs.readdirSync(assets).filter((f) => f.endsWith(".js")) : [];
  check(bundles.length === 1, "Vite wrote one script (got " + bundles.join(", ") + ")");
  const bundle = bundles.map((f) => fs.readFileSync(path.join(assets, f), "utf8")).join("");
  // Texts of the wire protocol only the client's code holds.
  for (const text of ["flash_progress", "handover", "arduino_status"]) {
    check(bundle.includes(text), "the bundle holds the client (its text " + text + ")");
  }
  check(!bundle.includes(NAME), "the bundle imports nothing by the package's name");
  const page = fs.readFileSync(path.join(project, "dist", "index.html"), "utf8");
  check(bundles.every((f) => page.includes("/assets/" + f)), "the built page loads the bundle");
  console.log("Vite built " + bundles.join(", ") + " (" + bundle.length + " bytes)");
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), "quorvane-pacote-"));
try {
  const {project, installed} = projectWithPackage(dir);
  if (mode === "types") typeCheck(project, installed);
  else if (mode === "package") checkPackage(project, installed);
  else throw new Error("unknown mode " + mode);
} catch (error) {
  failures += 1;
  console.error(error.message);
} finally {
  fs.rmSync(dir, {recursive: true, force: true});
}
process.exit(failures ? 1 : 0);
