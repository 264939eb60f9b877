// The wallet in a real browser: the home page against a local node, the offline banner,
// the language, and the defences of a wallet served on localhost.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { request } from "node:http";
import { startWallet, launchBrowser, screenshot } from "./harness.mjs";

let wallet;
let browser;

before(async () => {
  wallet = await startWallet();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await wallet?.stop();
});

// A page in a fresh browser context that has been let in with the access token and has
// the wallet's address selected.
async function openWallet(w, path = "/", cookies = []) {
  const context = await browser.newContext();
  await context.addCookies([{ name: "address", value: w.address, url: w.url }, ...cookies.map((c) => ({ ...c, url: w.url }))]);
  const page = await context.newPage();
  await page.goto(`${w.url}${path}?token=${w.token}`);
  return { context, page };
}

test("the home page shows the balance and the latest transactions from the node", async () => {
  const { context, page } = await openWallet(wallet);
  assert.equal(new URL(page.url()).search, "", "the token leaves the address bar");
  await page.waitForSelector("#qv-home-transactions");
  const balance = (await page.textContent("#qv-balance")).trim();
  assert.notEqual(balance, "N/A");
  assert.ok(Number(balance) > 0, `balance ${balance}`);
  const rows = await page.$$("#qv-home-transactions tbody tr.qv-tx");
  assert.ok(rows.length >= 1, "the funding transaction is listed");
  assert.equal(await page.$("#qv-network-banner"), null, "no offline banner");
  await screenshot(page, "home");
  await context.close();
});

test("the pages speak the language of the lang cookie", async () => {
  const { context, page } = await openWallet(wallet, "/", [{ name: "lang", value: "de" }]);
  const nav = await page.textContent("nav");
  assert.match(nav, /Senden/);
  assert.match(await page.textContent("#qv-lang"), /German/);
  await screenshot(page, "home-de");
  await context.close();
});

test("without a wallet server the pages show the offline banner", async () => {
  const offline = await startWallet({ offline: true });
  try {
    const { context, page } = await openWallet(offline);
    await page.waitForSelector("#qv-network-banner");
    assert.match(await page.textContent("#qv-network-banner"), /Offline Mode/);
    assert.equal((await page.textContent("#qv-balance")).trim(), "N/A");
    await screenshot(page, "home-offline");
    await context.close();
  } finally {
    await offline.stop();
  }
});

// Raw HTTP requests, as another program or another web site would send them.
function send(method, path, headers, body = "") {
  return new Promise((resolve, reject) => {
    const req = request({ host: "127.0.0.1", port: wallet.port, method, path, headers }, (res) => {
      res.resume();
      res.on("end", () => resolve(res.statusCode));
    });
    req.on("error", reject);
    req.end(body);
  });
}

test("foreign hosts, foreign origins and requests without the token are refused", async () => {
  const own = `127.0.0.1:${wallet.port}`;
  assert.equal(await send("GET", "/json/statusjson", { Host: `attacker.example:${wallet.port}`, "X-Quarvel-Token": wallet.token }), 403);
  assert.equal(await send("GET", "/", { Host: own }), 403);
  assert.equal(await send("GET", "/json/statusjson", { Host: own, "X-Quarvel-Token": wallet.token }), 200);
  assert.equal(await send("POST", "/wallet/set_label", {
    Host: own, "X-Quarvel-Token": wallet.token, Origin: "http://attacker.example",
    "Content-Type": "application/x-www-form-urlencoded", Cookie: "_xsrf=a",
  }, "_xsrf=a&label=x"), 403);
  // the theme's files need no token
  assert.equal(await send("GET", "/static/css/quarvel.css", { Host: own }), 200);
});
