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
function startProgram(program, args, env, ready, timeoutMs = 60000) {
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

function stopProgram(proc) {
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

// A wallet with one ECDSA address, a devnode that funds it (unless offline), and the
// wallet program serving it.
export async function startWallet({ offline = false, extraArgs = [] } = {}) {
  const dir = mkdtempSync(join(tmpdir(), "quarvel-browser-"));
  const priv = join(dir, "private");
  mkdirSync(priv, { mode: 0o700 });
  const walletFile = join(priv, "wallet.json");
  const imported = JSON.parse(
    execFileSync(join(BIN, "quarvel-cli"), ["wallet-import-key", "--file", walletFile, "--type", "ECDSA",
      "--private-key", TEST_KEY, "--label", "browser"]).toString());
  const env = { QUARVEL_PRIVATE_DIR: priv, HOME: dir };
  let node = null;
  let server = `127.0.0.1:${await freePort()}`;  // nobody listens there when offline
  if (!offline) {
    node = await startProgram("quarvel-devnode",
      ["--port", "0", "--data", join(dir, "ledger"), "--fund-wallet", walletFile, "--block-interval", "1"],
      env, /listening on ([0-9.]+:\d+)/);
    server = node.match[1];
  }
  const port = await freePort();
  const wallet = await startProgram("quarvel-wallet",
    [`--port=${port}`, "--debug", `--server=${server}`, ...extraArgs], env, /served at (http:\S+)/);
  const token = readFileSync(join(priv, "access_token"), "utf8").trim();
  return {
    dir, port, token, address: imported.address, url: `http://127.0.0.1:${port}`,
    async stop() {
      await stopProgram(wallet);
      await stopProgram(node);
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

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
