// The about pages in a real browser: the network page (listed server, custom server saved,
// connect, back to automatic discovery), the language menu, help and credits on a desktop
// and a phone, and quitting the wallet.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { PHONE, freePort, launchBrowser, openPage, screenshot } from "./harness.mjs";
import { exited, fitsWidth, startListedWallet } from "./about_harness.mjs";

let browser;

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
});

// Runs `journey` against a wallet of its own, from a fresh private folder.
async function withWallet(journey) {
  const wallet = await startListedWallet();
  try {
    await journey(wallet);
  } finally {
    await wallet.stop();
  }
}

const notice = (page) => page.textContent(".qv-banner.alert:not(#qv-network-banner)");

test("network: the listed server, a custom server saved, connect and back to discovery", () => withWallet(async (wallet) => {
  const { context, page } = await openPage(browser, wallet, "/about/network", { address: wallet.addresses[0] });
  const row = page.locator(`#qv-server-table tr[data-server="${wallet.node}"]`);
  await row.waitFor();
  assert.match(await row.textContent(), /In use/, "discovery found the node through its list");
  assert.match(await page.textContent("#qv-server-state"), /Connected/);
  assert.equal(await page.$("#qv-custom-badge"), null);
  await screenshot(page, "about-network");

  // a refused port changes nothing
  await page.fill("#qv-api-server", "127.0.0.1");
  await page.fill("#qv-api-port", "70000");
  await page.click("#qv-custom-save");
  assert.match(await notice(page), /Port must be between 1 and 65535\./);
  assert.equal(wallet.options().custom_api_server, undefined);
  await screenshot(page, "about-network-refused");

  // a server where nobody listens: saved, and the page goes offline
  const nobody = `127.0.0.1:${await freePort()}`;
  await page.fill("#qv-api-server", nobody);
  await page.fill("#qv-api-port", "");
  await page.click("#qv-custom-save");
  assert.match(await notice(page), new RegExp(`Custom wallet server saved: ${nobody}`));
  assert.equal(wallet.options().custom_api_server, "127.0.0.1");
  assert.equal(await page.inputValue("#qv-api-port"), nobody.split(":")[1]);
  await page.reload();
  assert.match(await page.textContent("#qv-server-name"), new RegExp(nobody));
  assert.match(await page.textContent("#qv-network-banner"), /Offline Mode/);
  await screenshot(page, "about-network-custom");

  // connect to the listed node: its link carries the token, and the choice is kept
  await page.click(`#qv-server-table tr[data-server="${wallet.node}"] a.qv-connect`);
  await page.waitForURL(/\/about\/connect\//);
  assert.match(await page.textContent("#qv-server-state"), /Connected/);
  assert.match(await row.textContent(), /In use/);
  assert.equal(`${wallet.options().custom_api_server}:${wallet.options().custom_api_port}`, wallet.node);
  assert.equal(await page.$("#qv-network-banner"), null);
  await screenshot(page, "about-network-connected");

  await page.click("#qv-custom-clear");
  assert.match(await notice(page), /Custom wallet server removed\. Automatic discovery is enabled again\./);
  assert.equal(wallet.options().custom_api_server, "");
  assert.equal(await page.$("#qv-custom-badge"), null);
  await screenshot(page, "about-network-cleared");

  await page.click("#qv-network-refresh");
  await page.waitForURL(/\/about\/refresh$/);
  assert.match(await notice(page), /Refreshing wallet server information in the background\./);
  await context.close();
}));

test("network: connecting by a link without the token is refused", () => withWallet(async (wallet) => {
  const { context, page } = await openPage(browser, wallet, "/about/network", { address: wallet.addresses[0] });
  const response = await page.goto(`${wallet.url}/about/connect/127.0.0.1:${await freePort()}`);
  assert.equal(response.status(), 403);
  assert.equal(wallet.options().custom_api_server, undefined, "nothing saved");
  await context.close();
}));

test("the language menu switches to German and back", () => withWallet(async (wallet) => {
  const { context, page } = await openPage(browser, wallet, "/about/help", { address: wallet.addresses[0] });
  for (const [code, label, word] of [["de", "German", /Netzwerk/], ["en", "English", /Network/]]) {
    await page.click("#qv-lang");
    await page.click(`.qv-lang-menu a[data-lang="${code}"]`);
    await page.waitForURL(`${wallet.url}/`);
    assert.equal(await page.getAttribute("html", "lang"), code);
    assert.match(await page.textContent("#qv-lang"), new RegExp(label));
    assert.match(await page.textContent("nav"), word);
    await screenshot(page, `about-lang-${code}`);
  }
  await context.close();
}));

test("help and credits have their content and fit a desktop and a phone", () => withWallet(async (wallet) => {
  for (const [name, viewport] of [["desktop", undefined], ["phone", PHONE]]) {
    const { context, page } = await openPage(browser, wallet, "/about/help", { address: wallet.addresses[0], viewport });
    for (const section of ["home", "transactions", "wallet", "messages", "tools", "crystals", "network", "languages"])
      assert.ok(await page.isVisible(`#help-${section}`), section);
    assert.match(await page.textContent("#help-transactions"), /QR code/);
    assert.match(await page.textContent("#help-wallet"), /Spend PIN/);
    assert.ok(await fitsWidth(page), `help fits the ${name}`);
    await screenshot(page, `about-help-${name}`);

    await page.goto(`${wallet.url}/about/credits`);
    const rows = await page.$$eval("#qv-credits tbody tr", (trs) => trs.map((tr) => tr.textContent));
    assert.equal(rows.length, 21);
    assert.ok(rows.some((r) => r.includes("libqrencode") && r.includes("LGPL-2.1+")));
    assert.ok(rows.some((r) => r.includes("Roboto") && r.includes("Apache-2.0 / OFL-1.1")));
    assert.ok(await fitsWidth(page), `credits fit the ${name}`);
    await screenshot(page, `about-credits-${name}`);

    await page.goto(`${wallet.url}/about/network`);
    assert.ok(await fitsWidth(page), `network fits the ${name}`);
    if (viewport) await screenshot(page, "about-network-phone");
    await context.close();
  }
}));

test("quit needs the token, and then ends the wallet", () => withWallet(async (wallet) => {
  const { context, page } = await openPage(browser, wallet, "/about/credits", { address: wallet.addresses[0] });
  const refused = await page.goto(`${wallet.url}/about/quit`);
  assert.equal(refused.status(), 403);
  assert.equal(await exited(wallet.process, 1000), null, "the wallet keeps running");
  await page.goto(`${wallet.url}/about/credits`);
  assert.ok(await page.isVisible("#qv-about-wallet"), "and answers");

  await page.click("text=About");
  await page.click("a[href^='/about/quit?_xsrf=']");
  await page.waitForSelector(".qv-message");
  assert.match(await page.textContent(".qv-message"), /Plinden Wallet is shutting down\./);
  await screenshot(page, "about-quit");
  assert.equal(await exited(wallet.process, 10000), 0, "the process ended by itself");
  await context.close();
}));
