// Journeys through the wallet pages: the master password with lock and unlock, importing
// raw keys and key files, a single-key file made and used until the next start, and
// read-only mode.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createHash, generateKeyPairSync } from "node:crypto";
import { readFileSync, writeFileSync, existsSync } from "node:fs";
import { join } from "node:path";
import {
  withWallet, launchBrowser, screenshot, openPage, xsrfToken, go, submit, newAddress, busyState, PHONE,
} from "./harness.mjs";

let browser;

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
});

const LOCKED = /You have to unlock your wallet first/;

test("a master password encrypts the wallet; locked, the pages refuse until it is unlocked", () => withWallet({}, async (w) => {
  const { context, page } = await openPage(browser, w, "/wallet/info", { address: w.address });
  await screenshot(page, "wallet-info-plain");
  await page.fill("#qv-new-master", "correct horse");
  await page.fill("#qv-new-master2", "correct hors");
  await submit(page, "#qv-set-master");
  assert.match(await page.textContent(".qv-message"), /Passwords do not match/);
  await screenshot(page, "wallet-master-mismatch");

  await go(page, w, "/wallet/info");
  await page.fill("#qv-new-master", "correct horse");
  await page.fill("#qv-new-master2", "correct horse");
  await submit(page, "#qv-set-master");
  await page.waitForSelector("#qv-master-is-set");
  assert.match(await page.textContent("#qv-info-master"), /Set/);
  await submit(page, "#qv-lock");
  await page.waitForSelector("#qv-unlock-form");
  assert.match(await page.textContent("#qv-info-state"), /Locked/);
  await screenshot(page, "wallet-locked");

  for (const path of ["/wallet/load", "/transactions/send", "/transactions/receive"]) {
    await go(page, w, path);
    assert.match(await page.textContent(".qv-message"), LOCKED, path);
  }
  await screenshot(page, "wallet-locked-refused");

  await go(page, w, "/wallet/info");
  await page.fill("#qv-unlock-password", "wrong");
  await submit(page, "#qv-unlock");
  assert.match(await page.textContent(".qv-message"), /Error: Password does not seem to match/);
  await go(page, w, "/wallet/info");
  await page.fill("#qv-unlock-password", "correct horse");
  await submit(page, "#qv-unlock");
  await page.waitForSelector("#qv-lock");
  // the address of the cookie is selected again with the next page
  await go(page, w, "/transactions/send");
  await page.waitForSelector("#qv-send-form");
  assert.equal((await page.textContent("#qv-current-address")).trim(), w.address);
  await context.close();
}));

test("raw private keys and key files are imported after a look at their address", () => withWallet({}, async (w) => {
  const { context, page } = await openPage(browser, w, "/wallet/load", { address: w.address });
  const keys = [
    ["ECDSA", "18e14a7b6a307f426a94f8114701e7c8e774e7f9a47e2c2035db29a206321725", "from paper"],
    ["ED25519", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60", "cold"],
  ];
  for (const [type, key, label] of keys) {
    await go(page, w, "/wallet/load");
    await page.selectOption("#qv-import-type", type);
    await page.fill("#qv-import-privkey", key);
    await page.fill("#qv-import-label", label);
    await submit(page, "#qv-import-check");
    assert.equal((await page.textContent("#qv-import-scheme")).trim(), type);
    const address = (await page.textContent("#qv-import-address")).trim();
    assert.ok(!(await page.content()).includes(`>${key}<`), "the key is not shown");
    await screenshot(page, `wallet-import-${type.toLowerCase()}`);
    await submit(page, "#qv-import-confirm");
    const row = page.locator(`tr.qv-address-row[data-address="${address}"]`);
    assert.equal((await row.locator(".qv-scheme").textContent()).trim(), type);
    assert.equal(await row.locator("input[name=label]").inputValue(), label);
  }

  // a 4096-bit RSA key takes a while: the form says so until the key is made
  await go(page, w, "/wallet/load");
  await page.check("#qv-type-rsa");
  assert.deepEqual(await busyState(page, "#qv-new-address-form", "#qv-new-address"), { note: true, disabled: true });
  await screenshot(page, "wallet-new-rsa-busy");
  const slow = await newAddress(page, w, "slow", "RSA");
  assert.match(slow, /^[0-9a-f]{56}$/);

  // a bare PEM key file in the private folder
  const { privateKey, publicKey } = generateKeyPairSync("rsa", { modulusLength: 1024 });
  writeFileSync(join(w.priv, "old.der"), privateKey.export({ type: "pkcs1", format: "pem" }).trimEnd());
  const publicPem = publicKey.export({ type: "spki", format: "pem" }).trimEnd();
  const expected = createHash("sha224").update(publicPem).digest("hex");
  await go(page, w, "/wallet/load");
  const file = page.locator(`#qv-key-files tr:has-text("old.der")`);
  assert.match(await file.textContent(), new RegExp(expected));
  await screenshot(page, "wallet-key-files");
  await submit(page, `#qv-key-files tr:has-text("old.der") .qv-import-der`);
  await page.waitForSelector(`tr.qv-address-row[data-address="${expected}"]`);
  await screenshot(page, "wallet-imported");

  // the list on a phone-sized window
  const phone = await openPage(browser, w, "/wallet/load", { address: w.address, viewport: PHONE });
  await screenshot(phone.page, "wallet-load-phone");
  await phone.context.close();
  await context.close();
}));

test("a new single-key file is the active wallet until the next start, then it can be imported", () => withWallet({}, async (w) => {
  const { context, page } = await openPage(browser, w, "/wallet/load", { address: w.address });
  await page.fill("#qv-create-name", "main");
  assert.deepEqual(await busyState(page, "#qv-create-form", "#qv-create"), { note: true, disabled: true });
  await go(page, w, "/wallet/load");
  await page.fill("#qv-create-name", "main");
  await submit(page, "#qv-create");
  await page.waitForURL(/\/wallet\/info$/);
  const legacy = JSON.parse(readFileSync(join(w.priv, "main.der"), "utf8")).Address;
  assert.match(await page.textContent("#qv-legacy-notice"), new RegExp(legacy));
  assert.match(await page.textContent("#qv-legacy-notice"), /need the main wallet file/);
  await screenshot(page, "wallet-legacy-info");

  // every page still renders, with the file's address
  for (const path of ["/", "/wallet/load", "/transactions/", "/transactions/send", "/transactions/receive"]) {
    const reply = await page.goto(`${w.url}${path}`);
    assert.equal(reply.status(), 200, path);
    assert.equal((await page.textContent("#qv-current-address")).trim(), legacy, path);
  }
  await go(page, w, "/wallet/load");
  await screenshot(page, "wallet-legacy-load");
  await go(page, w, `/wallet/new_address?addresstype=ECDSA&_xsrf=${await xsrfToken(context, w)}`);
  assert.match(await page.textContent(".qv-message"), /This needs the main wallet file/);

  await w.restart();
  await go(page, w, "/wallet/load");
  await submit(page, `#qv-key-files tr:has-text("main.der") .qv-import-der`);
  await page.waitForSelector(`tr.qv-address-row[data-address="${legacy}"]`);
  await screenshot(page, "wallet-legacy-imported");
  await context.close();
}));

test("read-only mode refuses every write and still shows the lists", () => withWallet({ extraArgs: ["--romode"] }, async (w) => {
  const { context, page } = await openPage(browser, w, "/wallet/load", { address: w.address });
  await page.waitForSelector(`tr.qv-address-row[data-address="${w.address}"]`);
  assert.ok(await page.locator("#qv-new-address").isDisabled(), "the forms show that they cannot be used");
  await screenshot(page, "wallet-readonly-load");
  await go(page, w, "/wallet/info");
  await screenshot(page, "wallet-readonly-info");

  const token = await xsrfToken(context, w);
  const refused = /Read only mode, command is not allowed/;
  const gets = [
    `/wallet/new_address?addresstype=ECDSA&_xsrf=${token}`,
    `/wallet/create?wallet=main&_xsrf=${token}`,
    `/wallet/import_der/${encodeURIComponent(join(w.priv, "x.der"))}?_xsrf=${token}`,
    `/wallet/set_label?address=${w.address}&label=x&_xsrf=${token}`,
  ];
  for (const path of gets) {
    await go(page, w, path);
    assert.match(await page.textContent(".qv-message"), refused, path);
  }
  const posts = [
    ["/wallet/import_key", { key_type: "ECDSA", privkey: "1".repeat(64), label: "x", import: "1" }],
    ["/wallet/import_encrypted_der2", { wallet_file: "x.der", wallet_password: "p" }],
    ["/transactions/confirm", { recipient: w.address, amount: "1" }],
  ];
  for (const [path, form] of posts) {
    const reply = await page.request.post(`${w.url}${path}`, { form: { ...form, _xsrf: token } });
    assert.match(await reply.text(), refused, path);
  }
  const master = await page.request.post(`${w.url}/wallet/protection`, {
    form: { action: "set_master", new_master_password: "p", new_master_password2: "p", _xsrf: token },
  });
  assert.equal(await master.text(), "", "an empty page");
  assert.equal(existsSync(join(w.priv, "main.der")), false);
  assert.equal(JSON.parse(readFileSync(w.walletFile, "utf8")).encrypted, false);
  assert.equal(JSON.parse(readFileSync(w.walletFile, "utf8")).addresses.length, 1);
  await context.close();
}));
