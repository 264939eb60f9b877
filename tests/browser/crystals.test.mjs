// The shipped crystals in a real browser: switched on from the crystals page while the
// wallet runs, the network crystal's page with its chart and its line on the home page,
// and the alias crystal's lookup that opens the send pop-up filled in for a registration.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { startWallet, launchBrowser, openPage, go, submit, screenshot } from "./harness.mjs";

let wallet;
let browser;
let context;
let page;
const errors = [];

before(async () => {
  wallet = await startWallet();
  browser = await launchBrowser();
  ({ context, page } = await openPage(browser, wallet, "/", { address: wallet.address }));
  context.on("console", (message) => { if (message.type() === "error") errors.push(message.text()); });
});

after(async () => {
  await context?.close();
  await browser?.close();
  await wallet?.stop();
});

function savedState() {
  return JSON.parse(readFileSync(join(wallet.priv, "crystals.json"), "utf8"));
}

// Ticks the crystal on the crystals page and saves the form.
async function switchOn(fullName) {
  await go(page, wallet, "/crystals/list");
  assert.equal(await page.isChecked(`#active_${fullName}`), false, `${fullName} starts off`);
  await page.check(`#active_${fullName}`);
  await submit(page, "#qv-crystals-save");
  assert.equal(await page.isChecked(`#active_${fullName}`), true);
}

test("the network crystal, switched on from the crystals page, shows its page at once", async () => {
  await go(page, wallet, "/crystals/list");
  assert.match(await page.textContent("#qv-crystal-network"), /coin supply curve/);
  assert.match(await page.textContent("#qv-crystal-alias"), /register a free one/);
  await switchOn("10_network");
  assert.deepEqual(savedState(), { ...savedState(), "10_network": true, "20_alias": false });
  const menu = page.locator("nav a[href='/crystal/network/']");
  assert.equal(await menu.count(), 1);
  assert.match(await menu.textContent(), /lan\s*network/, "the menu entry carries the crystal's icon");
  await screenshot(page, "crystals-list");

  await submit(page, "#qv-crystal-network a[href='/crystal/network/']");
  const height = Number(await page.textContent("#qv-network-height"));
  assert.ok(Number.isInteger(height) && height >= 1, `height ${height}`);
  assert.match(await page.textContent("#qv-network-supply"), /^[\d,]+\.\d\d QVL$/);
  assert.match(await page.textContent("#qv-network-server"), /^\s*127\.0\.0\.1:\d+\s*$/, "the devnode");
  await page.waitForSelector("#qv-network-chart[data-qv-chart=ready]");
  const chart = await page.evaluate(() => {
    const drawn = window.Chart.getChart(document.getElementById("qv-network-chart"));
    return { datasets: drawn.data.datasets.length, points: drawn.data.datasets[0].data.length,
             now: drawn.data.datasets[1].data[0].x, color: drawn.data.datasets[0].borderColor };
  });
  assert.equal(chart.datasets, 2);
  assert.equal(chart.points, 63);
  assert.equal(chart.now, height);
  assert.equal(chart.color, "rgba(41, 128, 185,1.0)");
  await screenshot(page, "crystal-network");
  assert.deepEqual(errors, []);
});

test("the home page's footer shows the block height", async () => {
  await go(page, wallet, "/");
  assert.match(await page.textContent("#qv-network-footer"), /Current block height: \d+/);
  await screenshot(page, "home-crystals");
});

test("the alias crystal looks an alias up and opens the send pop-up to register it", async () => {
  await switchOn("20_alias");
  assert.deepEqual(savedState(), { ...savedState(), "10_network": true, "20_alias": true });
  await go(page, wallet, "/crystal/alias/");
  assert.ok(await page.$(`#qv-alias-mine tr.table-primary[data-address="${wallet.address}"]`), "the current address");

  const alias = `browser${Date.now()}`;
  await page.fill("#qv-alias-name", alias);
  await submit(page, "#qv-alias-lookup");
  assert.match(await page.textContent("#qv-alias-answer"), /free/);
  assert.equal((await page.textContent("#qv-alias-data")).trim(), `alias=${alias}`);
  assert.match(await page.textContent("#qv-alias-fee"), /^1\.\d{8} QVL$/, "an alias costs 1 QVL more");
  await screenshot(page, "crystal-alias");

  const [popup] = await Promise.all([context.waitForEvent("page"), page.click("#qv-alias-register-button")]);
  await popup.waitForSelector("#qv-confirm-recipient");
  assert.equal((await popup.textContent("#qv-confirm-recipient")).trim(), wallet.address);
  assert.equal((await popup.textContent("#qv-confirm-amount")).trim(), "0.00000000 QVL");
  assert.equal((await popup.textContent("#qv-confirm-data")).trim(), `alias=${alias}`);
  await screenshot(popup, "crystal-alias-confirm");
  await submit(popup, "#qv-confirm-button");
  assert.match(await popup.textContent("#qv-confirmpop-result"), /Transaction sent/);
  await popup.close();

  await page.fill("#qv-alias-name", alias);
  await submit(page, "#qv-alias-lookup");
  assert.match(await page.textContent("#qv-alias-answer"), /taken/);
  assert.equal(await page.$("#qv-alias-register"), null);
  assert.deepEqual(errors, []);
});

test("a crystal switched off leaves the menu and the home page but keeps its page until the restart", async () => {
  await go(page, wallet, "/crystals/list");
  await page.uncheck("#active_10_network");
  await submit(page, "#qv-crystals-save");
  assert.deepEqual(savedState(), { ...savedState(), "10_network": false, "20_alias": true });
  assert.equal(await page.$("nav a[href='/crystal/network/']"), null);
  await go(page, wallet, "/");
  assert.equal(await page.$("#qv-network-footer"), null);
  await go(page, wallet, "/crystal/network/");
  assert.ok(await page.$("#qv-network-chart"));
});
