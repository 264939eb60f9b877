// What the network, language, quit and messages journeys need beside harness.mjs: a wallet
// that finds its wallet server through the list endpoints of quarvel-devnode (no forced
// server, so the network page can list, save, connect and clear), addresses that the node
// already knows, and the wallet's own process, to see it end.
import { execFileSync } from "node:child_process";
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { BIN, TEST_KEY, freePort, startProgram, stopProgram } from "./harness.mjs";

// The published secp256k1 test key 2: a second address of the same quick kind.
export const TEST_KEY_2 = "0000000000000000000000000000000000000000000000000000000000000002";

export function cli(...args) {
  return execFileSync(join(BIN, "quarvel-cli"), args).toString().trim();
}

// Resolves with the exit code once the process has ended, or null after `ms`.
export function exited(child, ms) {
  if (child.exitCode !== null) return Promise.resolve(child.exitCode);
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(null), ms);
    child.once("exit", (code) => {
      clearTimeout(timer);
      resolve(code);
    });
  });
}

// `sender` pays 1 QVL to `recipient` straight through the node, so that the node knows the
// sender's public key (it learns keys from transactions).
function pay(node, key, sender, recipient) {
  const timestamp = (Date.now() / 1000 - 1).toFixed(2);
  const signed = JSON.parse(cli("sign-tx", "--type", "ECDSA", "--private-key", key, "--timestamp", timestamp,
    "--address", sender, "--recipient", recipient, "--amount", "1"));
  const reply = cli("node", "--server", node, "mpinsert", JSON.stringify(signed.submitted));
  if (!reply.includes("Success")) throw new Error(`the node refused the payment: ${reply}`);
}

// A fresh private folder whose wallet holds one ECDSA address per key (all funded by a
// new quarvel-devnode), and the wallet serving it. The wallet finds the node through the
// node's list endpoints, as it would find a public wallet server. Every address but the
// first pays the first one, so the node knows their public keys.
export async function startListedWallet({ keys = [TEST_KEY] } = {}) {
  const dir = mkdtempSync(join(tmpdir(), "quarvel-about-"));
  const priv = join(dir, "private");
  mkdirSync(priv, { mode: 0o700 });
  const walletFile = join(priv, "wallet.json");
  const addresses = keys.map((key, i) => JSON.parse(cli("wallet-import-key", "--file", walletFile, "--type", "ECDSA",
    "--private-key", key, "--label", `key${i + 1}`)).address);
  const env = { QUARVEL_PRIVATE_DIR: priv, HOME: dir };
  const nodeProc = await startProgram("quarvel-devnode",
    ["--port", "0", "--http-port", "0", "--data", join(dir, "ledger"), "--fund-wallet", walletFile,
      "--block-interval", "1"], env, /quarvel-devnode listening on ([0-9.]+:\d+)/);
  const node = nodeProc.output().match(/quarvel-devnode listening on ([0-9.]+:\d+)/)[1];
  const listPort = nodeProc.output().match(/HTTP listening on [0-9.]+:(\d+)/)[1];
  keys.slice(1).forEach((key, i) => pay(node, key, addresses[i + 1], addresses[0]));

  const list = `http://127.0.0.1:${listPort}`;
  writeFileSync(join(priv, "options.json"), JSON.stringify({ api_list_url: list, api_backup_url: list }));
  const port = await freePort();
  const wallet = await startProgram("quarvel-wallet", [`--port=${port}`, "--debug"], env, /served at (http:\S+)/);
  const token = readFileSync(join(priv, "access_token"), "utf8").trim();
  return {
    dir, port, token, addresses, node, url: `http://127.0.0.1:${port}`, process: wallet.child,
    options: () => JSON.parse(readFileSync(join(priv, "options.json"), "utf8")),
    async stop() {
      await stopProgram(wallet);
      await stopProgram(nodeProc);
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// The page's content is no wider than its window (nothing to scroll sideways on a phone).
export function fitsWidth(page) {
  return page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth);
}
