// The messages, tools and tokens pages in a real browser: sign a message, encrypt it to
// another address of the wallet, decrypt it there; the tools page's encryption; the
// results in their pop-up windows.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { PHONE, TEST_KEY, launchBrowser, openPage, screenshot } from "./harness.mjs";
import { TEST_KEY_2, cli, fitsWidth, startListedWallet } from "./about_harness.mjs";

let wallet;
let browser;

before(async () => {
  // the second address has paid the first, so the node knows both public keys
  wallet = await startListedWallet({ keys: [TEST_KEY, TEST_KEY_2] });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await wallet?.stop();
});

// Submits a form whose result opens in the pop-up window; gives the pop-up, loaded.
async function submitToPopup(page, form) {
  const [popup] = await Promise.all([
    page.context().waitForEvent("page"),
    page.click(`${form} button[type=submit]`),
  ]);
  await popup.waitForSelector("#qv-result, .qv-message");
  return popup;
}

test("sign, encrypt to another address, and decrypt there", async () => {
  const [alice, bob] = wallet.addresses;
  const text = "Quarvel pays the bearer one coffee \u2615 <b>not bold</b>";

  const { context, page } = await openPage(browser, wallet, "/messages/", { address: alice });
  await screenshot(page, "messages");
  await page.fill("#qv-sign-data", text);
  let popup = await submitToPopup(page, "#qv-sign-form");
  assert.equal(await popup.title(), "Sign message");
  // the sentence quotes the first 50 characters; the signature covers all 53
  assert.equal(await popup.textContent("#qv-result-message"),
    "Your message 'Quarvel pays the bearer one coffee \u2615 <b>not bold</[...]' has been signed.");
  const signature = await popup.inputValue("#qv-result");
  await screenshot(popup, "messages-sign-pop");
  await popup.close();
  // anyone can check it against the address
  const publicKey = JSON.parse(cli("signer", "--type", "ECDSA", "--private-key", TEST_KEY)).public_key;
  assert.equal(cli("verify", "--signature", signature, "--public-key", Buffer.from(publicKey, "hex").toString("base64"),
    "--buffer-hex", Buffer.from(text).toString("hex"), "--address", alice), "ok");

  await page.fill("#qv-encrypt-recipient", bob);
  await page.fill("#qv-encrypt-data", text);
  popup = await submitToPopup(page, "#qv-encrypt-form");
  assert.match(await popup.textContent("#qv-result-message"), /Your message has been encrypted\./);
  const envelope = await popup.inputValue("#qv-result");
  assert.ok(envelope.length > 40 && !envelope.includes("coffee"));
  await screenshot(popup, "messages-encrypt-pop");
  await popup.close();

  // the sender cannot read it
  await page.fill("#qv-decrypt-data", envelope);
  popup = await submitToPopup(page, "#qv-decrypt-form");
  assert.match(await popup.textContent(".qv-message"), /Could not decrypt the message\./);
  await screenshot(popup, "messages-decrypt-refused-pop");
  await popup.close();
  await context.close();

  // the recipient can
  const other = await openPage(browser, wallet, "/messages/", { address: bob });
  await other.page.fill("#qv-decrypt-data", envelope);
  popup = await submitToPopup(other.page, "#qv-decrypt-form");
  assert.match(await popup.textContent("#qv-result-message"), /Your message has been decrypted\./);
  assert.equal(await popup.inputValue("#qv-result"), text);
  await screenshot(popup, "messages-decrypt-pop");
  await other.context.close();
});

test("an empty message is refused in the pop-up", async () => {
  const { context, page } = await openPage(browser, wallet, "/messages/", { address: wallet.addresses[0] });
  // the browser's own check stops an empty form; the page refuses what gets through
  await page.$eval("#qv-encrypt-form", (form) => form.querySelectorAll("[required]").forEach((f) => f.removeAttribute("required")));
  const popup = await submitToPopup(page, "#qv-encrypt-form");
  assert.match(await popup.textContent(".qv-message"), /Message is empty/);
  await screenshot(popup, "messages-empty-pop");
  await context.close();
});

test("the tools page encrypts for an address", async () => {
  const [alice, bob] = wallet.addresses;
  const { context, page } = await openPage(browser, wallet, "/tools/", { address: alice });
  await screenshot(page, "tools");
  await page.fill("#qv-tools-recipient", bob);
  await page.fill("#qv-tools-data", "see you at the node");
  const popup = await submitToPopup(page, "#qv-sublimate-form");
  assert.match(await popup.textContent("#qv-result-message"), /Your message has been encrypted\./);
  assert.ok((await popup.inputValue("#qv-result")).length > 40);
  await screenshot(popup, "tools-sublimate-pop");
  await context.close();
});

test("messages, tools and tokens fit a phone", async () => {
  for (const path of ["/messages/", "/tools/", "/tokens/"]) {
    const { context, page } = await openPage(browser, wallet, path, { address: wallet.addresses[0], viewport: PHONE });
    assert.ok(await fitsWidth(page), path);
    await screenshot(page, `${path.replaceAll("/", "")}-phone`);
    await context.close();
  }
  const { context, page } = await openPage(browser, wallet, "/tokens/", { address: wallet.addresses[0] });
  assert.match(await page.textContent("#qv-tokens"), /token:issue/);
  await screenshot(page, "tokens");
  await context.close();
});
