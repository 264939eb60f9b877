// Every language of the menu in a real browser: switched through the menu's link, the
// home, send and wallet pages show no text of the catalogue left in English.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { startWallet, launchBrowser, screenshot, go } from "./harness.mjs";

const LOCALE = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "locale");
const PAGES = ["/", "/transactions/send", "/wallet/info"];
// A source text this long is looked for inside the page's text as well, not only as a
// whole text of its own.
const SENTENCE = 20;

// {source: translation} of the live, non-fuzzy entries of a .po file.
function readCatalogue(code) {
  const text = readFileSync(join(LOCALE, code, "LC_MESSAGES", "messages.po"), "utf8");
  const unquote = (line) => JSON.parse(line.slice(line.indexOf('"')));
  const entries = {};
  for (const block of text.split(/\n\n+/)) {
    const lines = block.split("\n").filter((l) => l && !l.startsWith("#~"));
    if (lines.some((l) => l.startsWith("#,") && l.includes("fuzzy"))) continue;
    const fields = {};
    let current = null;
    for (const line of lines) {
      const keyword = line.match(/^(msgid|msgstr)\s/);
      if (keyword) {
        current = keyword[1];
        fields[current] = unquote(line);
      } else if (line.startsWith('"') && current) {
        fields[current] += unquote(line);
      }
    }
    if (fields.msgid) entries[fields.msgid] = fields.msgstr;
  }
  return entries;
}

// The English texts that must not be seen in a language: those its catalogue translates
// differently, as the page shows them (no "DT:" key prefix, whitespace collapsed).
// Texts with placeholders or markup are not shown as they stand and are left out, and so
// are English words that the language itself uses for another text (Italian "Data" is
// the translation of "Date").
function leftovers(code) {
  const catalogue = readCatalogue(code);
  const shown = (text) => text.replace(/^DT:/, "").replace(/\s+/g, " ").trim();
  const translations = new Set(Object.values(catalogue).map(shown));
  const texts = new Set();
  for (const [source, translation] of Object.entries(catalogue)) {
    if (!translation || translation === source || /\{\}|<|&|_[A-Z]+_/.test(source)) continue;
    if (!translations.has(shown(source))) texts.add(shown(source));
  }
  return texts;
}

// Every text node and every text the user reads in an attribute, and the page's text.
function pageTexts(page) {
  return page.evaluate(() => {
    const texts = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (node.parentElement.closest("script, style")) continue;
      texts.push(node.textContent);
    }
    for (const el of document.querySelectorAll("[placeholder], [title], [aria-label], input[type=submit], input[type=button]")) {
      for (const name of ["placeholder", "title", "aria-label", "value"]) {
        if (el.hasAttribute(name)) texts.push(el.getAttribute(name));
      }
    }
    texts.push(document.title);
    return { texts: texts.map((t) => t.replace(/\s+/g, " ").trim()).filter(Boolean), body: document.body.innerText };
  });
}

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

test("every language of the menu shows the home, send and wallet pages without English left", async () => {
  const codes = readdirSync(LOCALE, { withFileTypes: true }).filter((d) => d.isDirectory()).map((d) => d.name).sort();
  assert.equal(codes.length, 21, `catalogues: ${codes.join(" ")}`);
  const context = await browser.newContext();
  await context.addCookies([{ name: "address", value: wallet.address, url: wallet.url }]);
  const page = await context.newPage();
  await page.goto(`${wallet.url}/?token=${wallet.token}`);
  const labels = new Set(await page.$$eval("a[data-lang]", (links) => links.map((a) => a.textContent.trim())));

  const found = [];
  for (const code of codes) {
    // the menu's own link, as a user switches
    await Promise.all([page.waitForNavigation(), page.evaluate((c) => document.querySelector(`a[data-lang="${c}"]`).click(), code)]);
    assert.equal((await context.cookies(wallet.url)).find((c) => c.name === "lang")?.value, code);
    const english = leftovers(code);
    for (const path of PAGES) {
      await go(page, wallet, path);
      const { texts, body } = await pageTexts(page);
      const flat = body.replace(/\s+/g, " ");
      for (const text of texts) {
        if (english.has(text) && !labels.has(text)) found.push(`${code} ${path}: "${text}"`);
      }
      for (const text of english) {
        if (text.length >= SENTENCE && flat.includes(text)) found.push(`${code} ${path}: "${text}"`);
      }
    }
    await screenshot(page, `wallet-info-${code}`);
  }
  assert.deepEqual([...new Set(found)], [], "English texts left on translated pages");
  await context.close();
});
