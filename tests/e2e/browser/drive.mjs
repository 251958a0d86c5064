// Drives Debian's chromium through the web UI as a technician would, at a
// phone and a desktop width, and prints what it saw as one JSON line.
// Usage: node drive.mjs '{"base": "http://127.0.0.1", "password": "...",
//   "serial": "12345", "vibrationSerial": "54321", "shots": "/path", "download": true, "loading": false}'
import { chromium } from "playwright-core";
import fs from "node:fs";
import path from "node:path";

const options = JSON.parse(process.argv[2]);
const result = { widths: {} };
const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage"],
});
fs.mkdirSync(options.shots, { recursive: true });
const shot = (page, name) => page.screenshot({ path: path.join(options.shots, `${name}.png`), fullPage: true });

async function loadingPage() {
  const page = await browser.newPage({ viewport: { width: 366, height: 800 } });
  const deadline = Date.now() + 20000;
  while (Date.now() < deadline) {
    try {
      await page.goto(options.base + "/", { timeout: 2000 });
      if ((await page.content()).includes("Quorral is starting")) {
        await shot(page, "loading-phone");
        result.loading = true;
        // The page opens the login page by itself once the gateway is ready.
        await page.waitForSelector("#login-form", { timeout: 20000 });
        result.loadingOpenedLogin = true;
        break;
      }
      if (await page.$("#login-form")) break;
    } catch { /* not listening yet */ }
    await new Promise((r) => setTimeout(r, 100));
  }
  await page.close();
}

// What a person would find cut off or broken on the page: tabs of the top
// bar not wholly in sight, words of values split across lines (a path may
// break after a "/"), and content wider than the screen.
async function layoutFaults(page, valueSelector) {
  return page.evaluate((selector) => {
    const faults = [];
    for (const link of document.querySelectorAll(".mainnav a")) {
      const box = link.getBoundingClientRect();
      if (box.left < 0 || box.right > innerWidth || link.scrollWidth > link.clientWidth) {
        faults.push(`tab "${link.textContent}" cut off`);
      }
    }
    if (document.documentElement.scrollWidth > innerWidth) faults.push("the page is wider than the screen");
    // Nothing runs past the screen's edge, not even inside a box that scrolls.
    for (const node of document.querySelectorAll("main *")) {
      const box = node.getBoundingClientRect();
      if (box.width > 0 && box.right > innerWidth + 0.5) {
        faults.push(`<${node.tagName.toLowerCase()}> "${node.textContent.slice(0, 40)}" runs ${Math.round(box.right - innerWidth)} px past the screen`);
      }
    }
    // A heading stands clear of what is above it.
    for (const heading of document.querySelectorAll("main h2, main h3")) {
      const above = heading.previousElementSibling;
      if (!above || above.getBoundingClientRect().height === 0) continue;
      const gap = heading.getBoundingClientRect().top - above.getBoundingClientRect().bottom;
      if (gap < 12) faults.push(`heading "${heading.textContent}" ${Math.round(gap)} px below what is above it`);
    }
    for (const cell of document.querySelectorAll(selector)) {
      const walker = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT);
      for (let text = walker.nextNode(); text; text = walker.nextNode()) {
        const pieces = cell.matches(".path") ? [[0, text.length]]
          : [...text.data.matchAll(/\S+/g)].map((m) => [m.index, m.index + m[0].length]);
        for (const [start, end] of pieces) {
          const range = document.createRange();
          range.setStart(text, start);
          range.setEnd(text, end);
          const lines = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
          if (lines.size > 1) faults.push(`"${text.data.slice(start, end)}" broken across lines`);
        }
      }
    }
    return faults;
  }, valueSelector || "none");
}

// The contrast ratio of an element's text on its background.
async function contrast(page, selector) {
  return page.$eval(selector, (node) => {
    const rgb = (text) => text.match(/[\d.]+/g).slice(0, 3).map(Number);
    const luminance = (colour) => {
      const [r, g, b] = rgb(colour).map((c) => {
        const v = c / 255;
        return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
      });
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const style = getComputedStyle(node);
    const [a, b] = [luminance(style.color), luminance(style.backgroundColor)].sort((x, y) => y - x);
    return (a + 0.05) / (b + 0.05);
  });
}

async function saveSettings(page) {
  // Subscribed to its channel, the page hears that the settings changed.
  await page.waitForSelector('#connection[data-state="live"]', { timeout: 15000 });
  await page.click("#settings-form button[type=submit]");
  // The saved document reloads the page; the note is on the page that follows.
  await page.waitForFunction(() => {
    const note = document.getElementById("settings-note");
    return note && !note.hidden && performance.getEntriesByType("navigation")[0].type === "reload";
  }, null, { timeout: 15000 });
  return page.textContent("#settings-note");
}

async function firstValue(page) {
  return page.$eval(`[data-serial="${options.serial}"] .value .number`, (n) => n.textContent);
}

async function tour(width, height, label) {
  const seen = {};
  const context = await browser.newContext({ viewport: { width, height }, acceptDownloads: true });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  page.on("console", (m) => { if (m.type() === "error") errors.push(m.text()); });

  await page.goto(options.base + "/");
  await page.waitForSelector("#login-form");
  await shot(page, `login-${label}`);
  await page.fill("#password", "wrong password");
  await page.click("#login-button");
  await page.waitForSelector("#login-error:not([hidden])");
  seen.wrongPassword = await page.textContent("#login-error");
  await page.fill("#password", options.password);
  await page.click("#login-button");
  await page.waitForSelector(`[data-serial="${options.serial}"] .value .number`, { timeout: 20000 });
  seen.cookie = (await context.cookies()).some((c) => c.name === "token" && /^[0-9a-f]{64}$/.test(c.value));
  const first = await firstValue(page);
  await page.waitForFunction(
    ([serial, before]) => {
      const n = document.querySelector(`[data-serial="${serial}"] .value .number`);
      return n && n.textContent !== before;
    }, [options.serial, first], { timeout: 20000 });
  seen.liveChanged = [first, await firstValue(page)];
  await page.waitForSelector('#connection[data-state="live"]', { timeout: 15000 });
  seen.connection = await page.getAttribute("#connection", "data-state");
  await page.waitForSelector(`[data-serial="${options.serial}"] .spectrum:not([hidden]) canvas`, { timeout: 15000 });
  seen.spectrum = true;
  // The band labels drawn under the bars, and the result tiles of the card.
  await page.waitForFunction((serial) => {
    const canvas = document.querySelector(`[data-serial="${serial}"] .spectrum canvas`);
    return canvas && canvas.dataset.labels;
  }, options.serial, { timeout: 15000 });
  seen.spectrumLabels = await page.$eval(`[data-serial="${options.serial}"] .spectrum canvas`,
    (canvas) => ({ width: canvas.clientWidth, labels: JSON.parse(canvas.dataset.labels) }));
  seen.tiles = await page.$$eval(`[data-serial="${options.serial}"] .value`,
    (tiles) => tiles.map((tile) => ({ name: tile.dataset.name, missing: tile.classList.contains("missing") })));
  if (options.vibrationSerial) {
    // An instrument that reports none of the results the settings name.
    const card = `[data-serial="${options.vibrationSerial}"]`;
    await page.waitForSelector(`${card} .value .number`, { timeout: 20000 });
    seen.vibrationTiles = await page.$$eval(`${card} .value`, (tiles) => tiles.length);
    seen.vibrationNote = await page.textContent(`${card} .missing-note:not([hidden])`);
  }
  await shot(page, `instruments-${label}`);
  seen.layout = { instruments: await layoutFaults(page) };

  for (const tab of ["status", "settings", "updates"]) {
    await page.goto(options.base + "/#" + tab);
    await page.waitForSelector(`#tab-${tab}:not([hidden])`);
    if (tab === "status") {
      await page.waitForSelector("#status-list .card", { timeout: 15000 });
      seen.gatewaySerial = (await page.textContent("#gateway-serial")).trim();
      seen.instrumentFacts = await page.$eval("#status-list .card", (card) => Object.fromEntries(
        [...card.querySelectorAll("dt")].map((dt) => [dt.textContent, dt.nextElementSibling.textContent])));
      seen.layout.status = await layoutFaults(page, ".facts dd");
    }
    if (tab === "settings") await page.waitForFunction(() => document.getElementById("tcpPort").value !== "");
    if (tab === "updates") {
      await page.click("#update-check");
      await page.waitForFunction(() => !document.querySelector("#update-state").textContent.includes("Not checked"),
        null, { timeout: 15000 });
      seen.updates = await page.textContent("#update-state");
      seen.updateHint = await page.$eval("#update-state .note", (n) => ({ bad: n.classList.contains("bad") }));
      seen.layout.updates = await layoutFaults(page);
    }
    await page.waitForTimeout(300);
    await shot(page, `${tab}-${label}`);
  }

  // A change of the pages' own settings: dark mode on, and off again.
  await page.goto(options.base + "/#settings");
  await page.waitForFunction(() => document.getElementById("tcpPort").value !== "");
  await page.check('input[name="darkMode"]');
  seen.savedDark = await saveSettings(page);
  await page.goto(options.base + "/#instruments");
  await page.waitForSelector('#connection[data-state="live"]', { timeout: 15000 });
  await page.waitForSelector(`[data-serial="${options.serial}"] .value .number`, { timeout: 20000 });
  seen.darkLiveContrast = await contrast(page, "#connection");
  await shot(page, `instruments-dark-${label}`);
  // The other pages in the dark theme too.
  seen.darkPages = {};
  for (const [name, ready] of [["files", "#instrument-files table, #instrument-files .empty, #instrument-files .note"],
                               ["api", '#commands tr[data-request="downloadFile"]']]) {
    await page.goto(options.base + "/" + name);
    await page.waitForSelector(ready, { timeout: 30000 });
    await page.waitForTimeout(300);
    seen.darkPages[name] = await page.evaluate(() => ({
      dark: document.body.classList.contains("dark"), background: getComputedStyle(document.body).backgroundColor }));
    if (name === "files") {
      // Its buttons can be read on the dark theme: the other tab, a red one.
      seen.darkFilesContrast = [await contrast(page, "#show-store"), await contrast(page, "#show-instruments"),
        await contrast(page, "#instrument-files button.danger")];
    }
    await shot(page, `${name}-dark-${label}`);
  }
  await page.goto(options.base + "/#settings");
  await page.waitForFunction(() => document.getElementById("tcpPort").value !== "");
  await page.uncheck('input[name="darkMode"]');
  seen.savedLight = await saveSettings(page);
  await page.waitForSelector('#connection[data-state="live"]', { timeout: 15000 });
  seen.lightLiveContrast = await contrast(page, "#connection");

  await page.goto(options.base + "/files");
  await page.waitForFunction(() => !document.querySelector("#instrument-files").textContent.includes("Loading"),
    null, { timeout: 30000 });
  seen.files = await page.textContent("#instrument-files");
  // Where the first line of text stands in each visible text cell of the
  // first row: an empty inline block put first into a cell sits on it.
  seen.rowBaselines = await page.$eval("#instrument-files tbody tr", (row) => [...row.cells]
    .filter((cell) => !cell.classList.contains("row-actions") && cell.offsetParent !== null)
    .map((cell) => {
      const probe = document.createElement("span");
      probe.style.cssText = "display: inline-block; width: 0; height: 0";
      cell.prepend(probe);
      const baseline = probe.getBoundingClientRect().bottom;
      probe.remove();
      return baseline;
    }));
  seen.layout.files = await layoutFaults(page, "#instrument-files td.path");
  await shot(page, `files-${label}`);
  if (options.download) {
    const button = page.locator("#instrument-files button", { hasText: "Download" }).first();
    const [download] = await Promise.all([page.waitForEvent("download", { timeout: 60000 }), button.click()]);
    const target = path.join(options.shots, `download-${label}-${download.suggestedFilename()}`);
    await download.saveAs(target);
    seen.download = { name: download.suggestedFilename(), size: fs.statSync(target).size, path: target };
  }
  await page.click("#show-store");
  await page.waitForFunction(() => !document.querySelector("#store-files").textContent.includes("Loading"),
    null, { timeout: 15000 });
  seen.store = await page.textContent("#store-files");
  await shot(page, `store-${label}`);

  await page.goto(options.base + "/api");
  await page.waitForSelector('#commands tr[data-request="downloadFile"]', { timeout: 15000 });
  seen.apiCommands = await page.$$eval("#commands tr[data-request]", (rows) => rows.map((row) => ({
    request: row.dataset.request, params: [...row.querySelectorAll("[data-param]")].map((item) => item.dataset.param) })));
  seen.layout.api = await layoutFaults(page);
  // Every command's parameters lie within the screen.
  seen.apiParamsOutside = await page.$$eval("#commands [data-param]",
    (items) => items.filter((item) => item.getBoundingClientRect().right > innerWidth).map((item) => item.dataset.param));
  await page.click("#try-form button");
  await page.waitForSelector("#try-reply:not([hidden])");
  await page.waitForFunction(() => document.querySelector("#try-reply").textContent.includes("Status"));
  seen.apiReply = await page.textContent("#try-reply");
  await shot(page, `api-${label}`);
  seen.errors = errors;
  result.widths[label] = seen;
  await context.close();
}

try {
  if (options.loading) await loadingPage();
  await tour(366, 800, "phone");
  await tour(1280, 800, "desktop");
} catch (failure) {
  result.failure = String(failure && failure.stack || failure);
} finally {
  await browser.close();
}
console.log(JSON.stringify(result));
