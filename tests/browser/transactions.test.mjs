// Journeys through the transactions pages: the first start, new addresses, funding, and a
// send per signature scheme through the form; a send with a PIN; a payment URL made on
// the receive page and paid in the pop-up window; read-only mode.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { setTimeout as sleep } from "node:timers/promises";
import {
  withWallet, launchBrowser, screenshot, openPage, xsrfToken, go, submit, newAddress, selectAddress, PHONE,
} from "./harness.mjs";

let browser;

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
});

const TXID = /Txid is ([A-Za-z0-9+/=]{56})/;

// The fee the wallet charges: 0.01 plus 0.00001 per character of data.
function feeOf(data) {
  return (0.01 + [...data].length / 100000).toFixed(8);
}

// The send form, its confirmation step (checked against what was entered) and the result.
async function sendThroughForm(page, w, { recipient, amount, data = "", operation = "", pin = null, shot }) {
  await go(page, w, "/transactions/send");
  await page.fill("#qv-recipient", recipient);
  await page.fill("#qv-amount", amount);
  await page.fill("#qv-operation", operation);
  await page.fill("#qv-data", data);
  await screenshot(page, `${shot}-form`);
  await submit(page, "#qv-send-review");
  assert.equal((await page.textContent("#qv-confirm-recipient")).trim(), recipient);
  assert.equal((await page.textContent("#qv-confirm-amount")).trim(), `${amount} QVL`);
  assert.equal((await page.textContent("#qv-confirm-fee")).trim(), `${feeOf(data)} QVL`);
  if (data) assert.equal((await page.textContent("#qv-confirm-data")).trim(), data);
  await screenshot(page, `${shot}-confirm`);
  if (pin !== null) await page.fill("#qv-pin", pin);
  await submit(page, "#qv-confirm-button");
  await screenshot(page, `${shot}-result`);
  return page.textContent(".qv-message");
}

// Waits until the node has made a block of the address's mempool transactions.
async function waitForBlock(page, w, address) {
  for (let i = 0; i < 60; i++) {
    const pending = await page.evaluate(async (url) => (await fetch(url)).json(), `${w.url}/json/mpgetfor/${address}`);
    if (Array.isArray(pending) && pending.length === 0) return;
    await sleep(250);
  }
  throw new Error("no block was made");
}

test("first start, new addresses, funding, and a send from each scheme through the form", () => withWallet({ fresh: true, nodeLater: true }, async (w) => {
  const { context, page } = await openPage(browser, w, "/");
  // no address is selected yet: the home page sends the user to the wallet
  await page.waitForURL(/\/wallet\/info$/);
  await page.waitForSelector("#qv-choose-address");
  await screenshot(page, "tx-first-start-info");
  await go(page, w, "/wallet/load");
  const rows = page.locator("tr.qv-address-row");
  assert.equal(await rows.count(), 1);
  assert.equal(await rows.first().locator("input[name=label]").inputValue(), "default");
  assert.equal((await rows.first().locator(".qv-scheme").textContent()).trim(), "RSA");
  const rsa = await rows.first().getAttribute("data-address");

  const ecdsa = await newAddress(page, w, "spend ecdsa", "ECDSA");
  const ed25519 = await newAddress(page, w, "spend ed25519", "ED25519");
  assert.equal(await rows.count(), 3);
  await screenshot(page, "tx-first-start-addresses");
  await selectAddress(page, w, ecdsa);

  // the node's genesis funds every address of the wallet file
  await w.startNode();
  let balance = "N/A";
  for (let i = 0; i < 20 && !(Number(balance) > 0); i++) {
    await go(page, w, "/");
    balance = (await page.textContent("#qv-balance")).trim();
  }
  assert.ok(Number(balance) > 0, `balance ${balance}`);
  await screenshot(page, "tx-funded-home");

  const sends = [
    { from: ecdsa, to: ed25519, scheme: "ecdsa" },
    { from: ed25519, to: rsa, scheme: "ed25519" },
    { from: rsa, to: ecdsa, scheme: "rsa" },
  ];
  for (const { from, to, scheme } of sends) {
    await selectAddress(page, w, from);
    const data = `journey ${scheme}`;
    const result = await sendThroughForm(page, w, { recipient: to, amount: "1.5", data, shot: `tx-send-${scheme}` });
    assert.match(result, /Transaction sent/);
    const txid = result.match(TXID)[1];

    await waitForBlock(page, w, from);
    await go(page, w, "/transactions/");
    const row = page.locator(`#qv-transactions tr[data-txid="${txid}"]`);
    await row.waitFor();
    assert.equal(await row.evaluate((tr) => tr.classList.contains("qv-tx-mempool")), false, "in a block");
    assert.match(await row.textContent(), /1\.5/);
    // the list is searchable: the transaction id alone leaves its row
    await page.fill(".dt-search input", txid.slice(0, 20));
    assert.equal(await page.locator("#qv-transactions tbody tr").count(), 1);
    await screenshot(page, `tx-list-${scheme}`);
  }

  // the list on a phone-sized window
  const phone = await openPage(browser, w, "/transactions/", { address: rsa, viewport: PHONE });
  await phone.page.waitForSelector("#qv-transactions");
  await screenshot(phone.page, "tx-list-phone");
  await phone.context.close();
  await context.close();
}));

test("a send with spend protection needs the right PIN", () => withWallet({}, async (w) => {
  const { context, page } = await openPage(browser, w, "/wallet/info", { address: w.address });
  await page.selectOption("#qv-spend-type", "PIN");
  await page.fill("#qv-spend-value", "4711");
  await submit(page, "#qv-set-spend");
  assert.match(await page.textContent("#qv-info-spend"), /PIN Code/);
  await screenshot(page, "tx-pin-set");
  const recipient = await newAddress(page, w, "savings", "ED25519");
  await selectAddress(page, w, w.address);

  const refused = await sendThroughForm(page, w, { recipient, amount: "2", pin: "1234", shot: "tx-pin-wrong" });
  assert.match(refused, /Invalid PIN Number/);
  const sent = await sendThroughForm(page, w, { recipient, amount: "2", pin: "4711", shot: "tx-pin-right" });
  assert.match(sent, TXID);
  await context.close();
}));

test("a payment URL made on the receive page is paid in the pop-up window", () => withWallet({}, async (w) => {
  const { context, page } = await openPage(browser, w, "/wallet/load", {
    address: w.address, permissions: ["clipboard-read", "clipboard-write"],
  });
  const payee = await newAddress(page, w, "shop", "ED25519");
  await selectAddress(page, w, w.address);

  await go(page, w, "/transactions/receive");
  await screenshot(page, "tx-receive-empty");
  await page.fill("#qv-receive-to", payee);
  await page.fill("#qv-receive-amount", "2.5");
  await page.fill("#qv-receive-data", "invoice 7");
  await submit(page, "#qv-receive-make");
  const url = await page.inputValue("#qv-qvlurl");
  assert.match(url, /^qvl:\/\/pay\//);
  const qrShown = await page.locator("#qv-qr").evaluate((img) => img.complete && img.naturalWidth > 0);
  assert.ok(qrShown, "the QR code shows");
  await page.click("#qv-qvlurl-copy");
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), url);
  await screenshot(page, "tx-receive-url");

  await go(page, w, "/transactions/send");
  // a URL altered by one character is refused
  await page.fill("#qv-payurl", url.replace("2.50000000", "9.50000000"));
  let [popup] = await Promise.all([context.waitForEvent("page"), page.click("#qv-payurl-open")]);
  await popup.waitForURL(/\/transactions\/send_pop/);
  assert.match(await popup.textContent("body"), /Checksum failed/);
  await screenshot(popup, "tx-sendpop-checksum");
  await popup.close();

  await page.fill("#qv-payurl", url);
  [popup] = await Promise.all([context.waitForEvent("page"), page.click("#qv-payurl-open")]);
  await popup.waitForSelector("#qv-confirm-recipient");
  assert.equal((await popup.textContent("#qv-confirm-recipient")).trim(), payee);
  assert.equal((await popup.textContent("#qv-confirm-amount")).trim(), "2.50000000 QVL");
  assert.equal((await popup.textContent("#qv-confirm-data")).trim(), "invoice 7");
  assert.equal((await popup.textContent("#qv-confirm-fee")).trim(), `${feeOf("invoice 7")} QVL`);
  await screenshot(popup, "tx-sendpop-confirm");
  await submit(popup, "#qv-confirm-button");
  const result = await popup.textContent("#qv-confirmpop-result");
  assert.match(result, /Transaction sent/);
  assert.match(result, TXID);
  await screenshot(popup, "tx-confirmpop");
  await context.close();
}));

test("read-only mode refuses sending and still shows the lists", () => withWallet({ extraArgs: ["--romode"] }, async (w) => {
  const { context, page } = await openPage(browser, w, "/transactions/", { address: w.address });
  await page.waitForSelector("#qv-transactions tbody tr.qv-tx-row");
  await screenshot(page, "tx-readonly-list");
  await go(page, w, `/transactions/receive?address=${w.address}&amount=1`);
  assert.match(await page.inputValue("#qv-qvlurl"), /^qvl:\/\/pay\//);

  await go(page, w, "/transactions/send");
  assert.match(await page.textContent(".qv-message"), /Read only mode, command is not allowed/);
  await screenshot(page, "tx-readonly-send");
  const token = await xsrfToken(context, w);
  const form = { recipient: w.address, amount: "1", _xsrf: token };
  for (const path of ["/transactions/confirm", "/transactions/confirmpop", "/transactions/send_pop"]) {
    const reply = await page.request.post(`${w.url}${path}`, { form });
    assert.match(await reply.text(), /Read only mode, command is not allowed/, path);
  }
  await context.close();
}));
