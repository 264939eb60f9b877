// Starts what a browser test needs: a private folder, a wallet file, a quarvel-devnode that
// funds it, the wallet itself, and headless chromium driven by playwright-core.
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

export const BIN = process.env.QV_BIN_DIR;
export const SHOTS = process.env.QV_SCREENSHOT_DIR || join(tmpdir(), "quarvel-screenshots");
if (!BIN) throw new Error("QV_BIN_DIR must name the folder of the built programs");
mkdirSync(SHOTS, { recursive: true });

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.unref();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Runs a program until it prints `ready`; resolves with the child and what it printed.
export function startProgram(program, args, env, ready, timeoutMs = 60000) {
  return new Promise((resolve, reject) => {
    const child = spawn(join(BIN, program), args, { env: { ...process.env, ...env }, stdio: ["ignore", "pipe", "pipe"] });
    let output = "";
    const timer = setTimeout(() => reject(new Error(`${program} did not start: ${output}`)), timeoutMs);
    const onData = (chunk) => {
      output += chunk;
      const match = output.match(ready);
      if (match) {
        clearTimeout(timer);
        resolve({ child, match, output: () => output });
      }
    };
    child.stdout.on("data", onData);
    child.stderr.on("data", onData);
    child.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`${program} ended with ${code}: ${output}`));
    });
  });
}

export function stopProgram(proc) {
  if (!proc || proc.child.exitCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    proc.child.removeAllListeners("exit");
    proc.child.on("exit", () => resolve());
    proc.child.kill("SIGTERM");
    setTimeout(() => proc.child.kill("SIGKILL"), 5000).unref();
  });
}

// The published secp256k1 test key 1: an ECDSA address for a wallet that is quick to make.
export const TEST_KEY = "0000000000000000000000000000000000000000000000000000000000000001";

// The wallet program serving a fresh private folder, and a devnode on the address it is
// told to use.
//   offline: no devnode; the wallet's server address leads nowhere.
//   fresh: no wallet file: the first start makes it, with its RSA "default" address.
//     Otherwise quarvel-cli makes a wallet with one ECDSA address (quick to make).
//   nodeLater: the devnode is not started with the wallet; startNode() starts it on the
//     address the wallet was given, and its genesis funds the wallet file as it is then.
export async function startWallet({ offline = false, fresh = false, nodeLater = false, extraArgs = [] } = {}) {
  const dir = mkdtempSync(join(tmpdir(), "quarvel-browser-"));
  const priv = join(dir, "private");
  mkdirSync(priv, { mode: 0o700 });
  const walletFile = join(priv, "wallet.json");
  let address = null;
  if (!fresh) {
    const imported = JSON.parse(
      execFileSync(join(BIN, "quarvel-cli"), ["wallet-import-key", "--file", walletFile, "--type", "ECDSA",
        "--private-key", TEST_KEY, "--label", "browser"]).toString());
    address = imported.address;
  }
  const env = { QUARVEL_PRIVATE_DIR: priv, HOME: dir };
  let node = null;
  const serverPort = await freePort();  // nobody listens there while there is no devnode
  const startNode = async () => {
    node = await startProgram("quarvel-devnode",
      ["--port", String(serverPort), "--data", join(dir, "ledger"), "--fund-wallet", walletFile,
        "--block-interval", "1"],
      env, /listening on ([0-9.]+:\d+)/);
  };
  if (!offline && !nodeLater) await startNode();
  const port = await freePort();
  const walletArgs = [`--port=${port}`, "--debug", `--server=127.0.0.1:${serverPort}`, ...extraArgs];
  let wallet = await startProgram("quarvel-wallet", walletArgs, env, /served at (http:\S+)/, 180000);
  const token = readFileSync(join(priv, "access_token"), "utf8").trim();
  return {
    dir, priv, walletFile, port, token, address, url: `http://127.0.0.1:${port}`,
    startNode,
    // Stops the wallet program and starts it again on the same folder and port.
    async restart() {
      await stopProgram(wallet);
      wallet = await startProgram("quarvel-wallet", walletArgs, env, /served at (http:\S+)/, 180000);
    },
    async stop() {
      await stopProgram(wallet);
      await stopProgram(node);
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Runs a journey against a wallet of its own (startWallet's options), stopped however the
// journey ends.
export async function withWallet(options, journey) {
  const w = await startWallet(options);
  try {
    return await journey(w);
  } finally {
    await w.stop();
  }
}

// A page in a fresh browser context (desktop-sized unless `viewport` says otherwise) that
// has been let in with the access token, with the "address" cookie when one is given.
export async function openPage(browser, w, path = "/", { address = null, viewport = null, permissions = [] } = {}) {
  const context = await browser.newContext(viewport ? { viewport } : {});
  if (permissions.length) await context.grantPermissions(permissions, { origin: w.url });
  if (address) await context.addCookies([{ name: "address", value: address, url: w.url }]);
  const page = await context.newPage();
  await page.goto(`${w.url}${path}${path.includes("?") ? "&" : "?"}token=${w.token}`);
  return { context, page };
}

// The XSRF token of a context's wallet session, for requests that carry it in the query.
export async function xsrfToken(context, w) {
  const cookie = (await context.cookies(w.url)).find((c) => c.name === "_xsrf");
  if (!cookie) throw new Error("no _xsrf cookie yet: open a page with a form first");
  return decodeURIComponent(cookie.value);
}

export const PHONE = { width: 390, height: 844 };

// Playwright gives every launch a fresh, empty profile of its own.
export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.QV_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync"],
  });
}

export async function screenshot(page, name) {
  await page.screenshot({ path: join(SHOTS, `${name}.png`), fullPage: true });
}

export function writeJson(file, value) {
  writeFileSync(file, JSON.stringify(value));
}

// --- steps of the journeys ---

export async function go(page, w, path) {
  await page.goto(`${w.url}${path}`);
}

// Clicks a form's button and waits for the page that answers it.
export async function submit(page, selector) {
  await Promise.all([page.waitForNavigation(), page.click(selector)]);
}

// Adds an address through the new-address form of the address list; gives the address.
export async function newAddress(page, w, label, type) {
  await go(page, w, "/wallet/load");
  await page.fill("#qv-new-label", label);
  await page.check(`#qv-type-${type.toLowerCase()}`);
  await submit(page, "#qv-new-address");
  return page.locator(`tr.qv-address-row:has(input[name=label][value="${label}"])`).getAttribute("data-address");
}

// Selects an address on the address list, as the user does.
export async function selectAddress(page, w, address) {
  await go(page, w, "/wallet/load");
  const selected = `tr.qv-address-row.table-primary[data-address="${address}"]`;
  if (await page.locator(selected).count()) return;
  await submit(page, `tr.qv-address-row[data-address="${address}"] .qv-select`);
  await page.waitForSelector(selected);
}

// What a form shows once it is sent, without sending it (the answer of a quick server
// would replace the page before it could be looked at): its progress note and whether
// its button is switched off. The page is left as it is then.
export async function busyState(page, form, button) {
  await page.evaluate((selector) => {
    // after the theme's own submit handler, so that it still runs
    document.querySelector(selector).addEventListener("submit", (event) => event.preventDefault());
  }, form);
  await page.click(button);
  return {
    note: await page.locator(`${form} .qv-busy-note`).isVisible(),
    disabled: await page.locator(button).isDisabled(),
  };
}
