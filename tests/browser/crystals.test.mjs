// The crystals in a real browser: switching the shipped crystals on and off on the crystals
// page, their pages (payment requests, the chain) and what they add to the home page.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { startWallet, launchBrowser, screenshot } from "./harness.mjs";

let wallet;
let browser;
let context;

before(async () => {
  wallet = await startWallet();
  browser = await launchBrowser();
  context = await browser.newContext();
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: wallet.url });
  await context.addCookies([{ name: "address", value: wallet.address, url: wallet.url }]);
  const page = await context.newPage();
  await page.goto(`${wallet.url}/?token=${wallet.token}`);
  await page.close();
});

after(async () => {
  await context?.close();
  await browser?.close();
  await wallet?.stop();
});

async function open(path) {
  const page = await context.newPage();
  const errors = [];
  page.on("console", (message) => { if (message.type() === "error") errors.push(message.text()); });
  const response = await page.goto(`${wallet.url}${path}`);
  return { page, response, errors };
}

function savedState() {
  return JSON.parse(readFileSync(join(wallet.dir, "private", "crystals.json"), "utf8"));
}

test("the crystals page lists the shipped crystals and switches them on", async () => {
  const { page, errors } = await open("/crystals/list");
  for (const name of ["payment", "chain"]) {
    assert.equal(await page.isChecked(`#qv-crystal-${name} input[type=checkbox]`), false, `${name} starts off`);
  }
  assert.match(await page.textContent("#qv-crystal-payment"), /payment URL/);
  await page.check("#active_10_payment");
  await page.check("#active_20_chain");
  await Promise.all([page.waitForNavigation(), page.click("#qv-crystals-save")]);
  assert.equal(await page.isChecked("#active_10_payment"), true);
  assert.equal(await page.isChecked("#active_20_chain"), true);
  assert.deepEqual(savedState(), { "10_payment": true, "20_chain": true });
  // the menu leads to the crystals' pages
  assert.ok(await page.$("nav a[href='/crystal/payment/']"));
  assert.ok(await page.$("nav a[href='/crystal/chain/']"));
  assert.deepEqual(errors, []);
  await screenshot(page, "crystals-list");
  await page.close();
});

test("the payment crystal makes a payment URL and checks it", async () => {
  const { page, response, errors } = await open("/crystal/payment/");
  assert.equal(response.status(), 200);
  assert.equal(await page.inputValue("#qv-payment-recipient"), wallet.address, "the current address");
  await page.fill("#qv-payment-amount", "12.5");
  await page.fill("#qv-payment-data", "invoice 7");
  await Promise.all([page.waitForNavigation(), page.click("#qv-payment-form button[type=submit]")]);
  const url = await page.inputValue("#qv-payment-url");
  assert.match(url, new RegExp(`^qvl://pay/${wallet.address}/12\\.5/`));
  assert.match(await page.textContent("#qv-payment-fee"), /^\d+\.\d{8}$/);
  // the crystal's own style sheet and script are served
  assert.equal(await page.$eval("#qv-payment-result", (e) => getComputedStyle(e).borderLeftStyle), "solid");
  await page.click("#qv-payment-copy");
  await page.waitForFunction(() => document.getElementById("qv-payment-copy").textContent.trim() === "Copied");
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), url);
  await screenshot(page, "crystal-payment");

  await page.fill("#qv-payment-check-url", url);
  await Promise.all([page.waitForNavigation(), page.click("#qv-payment-check button[type=submit]")]);
  assert.equal((await page.textContent("#qv-payment-checked-amount")).trim(), "12.5 QVL");

  await page.fill("#qv-payment-check-url", url.replace("12.5", "99"));
  await Promise.all([page.waitForNavigation(), page.click("#qv-payment-check button[type=submit]")]);
  assert.match(await page.textContent("#qv-payment-checked"), /does not check out/);

  await page.fill("#qv-payment-amount", "1,5");
  await Promise.all([page.waitForNavigation(), page.click("#qv-payment-form button[type=submit]")]);
  assert.match(await page.textContent("#qv-payment-error"), /at most 8 decimals/);
  assert.deepEqual(errors, []);
  await page.close();
});

test("the chain crystal shows the chain, works out fees and looks up aliases", async () => {
  const { page, errors } = await open("/crystal/chain/");
  assert.ok(Number(await page.textContent("#qv-chain-height")) >= 1);
  assert.match(await page.textContent("#qv-chain-supply"), /^[\d,]+\.\d\d QVL$/);
  assert.equal(await page.$$eval("#qv-chain-ahead tbody tr", (rows) => rows.length), 3);
  await page.fill("#qv-chain-data", "hello");
  await Promise.all([page.waitForNavigation(), page.click("#qv-chain-fee-form button[type=submit]")]);
  assert.match(await page.textContent("#qv-chain-fee"), /^\d+\.\d{8}$/);
  await page.fill("#qv-chain-alias-form input[name=alias]", "nobody-has-this");
  await Promise.all([page.waitForNavigation(), page.click("#qv-chain-alias-form button[type=submit]")]);
  assert.match(await page.textContent("#qv-chain-alias"), /free/);
  assert.deepEqual(errors, []);
  await screenshot(page, "crystal-chain");
  await page.close();
});

test("the home page shows what the crystals add", async () => {
  const { page } = await open("/");
  assert.match(await page.textContent("#qv-chain-strip"), /Block \d+/);
  assert.ok(await page.$("#qv-payment-card a[href='/crystal/payment/']"));
  await screenshot(page, "home-crystals");
  await page.close();
});

test("a crystal switched off leaves the menu but keeps its page until the restart", async () => {
  const { page } = await open("/crystals/list");
  await page.uncheck("#active_10_payment");
  await Promise.all([page.waitForNavigation(), page.click("#qv-crystals-save")]);
  assert.deepEqual(savedState(), { "10_payment": false, "20_chain": true });
  assert.equal(await page.$("nav a[href='/crystal/payment/']"), null);
  const home = await open("/");
  assert.equal(await home.page.$("#qv-payment-card"), null, "no more home card");
  const still = await open("/crystal/payment/");
  assert.equal(still.response.status(), 200);
  await Promise.all([home.page.close(), still.page.close(), page.close()]);
});
