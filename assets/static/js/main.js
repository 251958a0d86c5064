"use strict";
// The main page: instruments with live results and spectra (WebSocket
// channel "webui", or polling when no WebSocket can be had), status,
// settings and updates, as tabs chosen by the address's #fragment.
(() => {
  const { page, call, el, ok, errorText, note } = Quorral;
  const tabs = ["instruments", "status", "settings", "updates"];
  const cards = new Map();
  const connection = document.getElementById("connection");
  let polling = null;

  function showTab() {
    const wanted = location.hash.replace("#", "");
    const tab = tabs.includes(wanted) ? wanted : "instruments";
    for (const name of tabs) document.getElementById(`tab-${name}`).hidden = name !== tab;
    Quorral.setupTopbar(tab);
    if (tab === "status") loadStatus();
    if (tab === "settings") fillSettings();
  }

  function setConnection(state) {
    connection.dataset.state = state;
    connection.textContent = { live: "Live", connecting: "Connecting…", offline: "Live updates paused – reconnecting" }[state]
      || state;
    if (state === "offline" && !polling) polling = setInterval(poll, 1000);
    if (state === "live" && polling) { clearInterval(polling); polling = null; }
  }

  function shownResults() {
    const text = page.config && page.config.ui && page.config.ui.liveView && page.config.ui.liveView.resultTypes;
    return typeof text === "string" && text.trim() ? text.split(";").map((s) => s.trim()).filter(Boolean) : [];
  }

  function card(serial) {
    if (cards.has(serial)) return cards.get(serial);
    const node = el("article", { class: "card instrument", "data-serial": serial },
      el("header", {},
        el("div", {}, el("div", { class: "name" }), el("div", { class: "muted small", text: `Serial ${serial}` })),
        el("span", { class: "badge" })),
      el("div", { class: "values" }),
      el("p", { class: "missing-note small muted", hidden: true }),
      el("div", { class: "spectrum", hidden: true },
        el("canvas", { "aria-label": `Spectrum of ${serial}` }),
        el("div", { class: "caption" }, el("span", { class: "kind" }), el("span", { class: "unit" }))),
      el("div", { class: "actions" },
        el("button", { type: "button", class: "ghost small", "data-action": "start", text: "Start" }),
        el("button", { type: "button", class: "ghost small", "data-action": "stop", text: "Stop" })));
    node.querySelector('[data-action="start"]').addEventListener("click", () => switchMeasurement(serial, true));
    node.querySelector('[data-action="stop"]').addEventListener("click", () => switchMeasurement(serial, false));
    document.getElementById("instruments").append(node);
    const entry = { node, bands: [] };
    cards.set(serial, entry);
    return entry;
  }

  async function switchMeasurement(serial, on) {
    const reply = await call(on ? "startMeasurement" : "stopMeasurement", { devices: [serial] });
    if (!ok(reply)) alert(errorText(reply));
  }

  function formatValue(value) {
    if (typeof value === "number") return value.toFixed(1);
    if (Array.isArray(value)) return value.map(formatValue).join(" / ");
    if (typeof value === "boolean") return value ? "yes" : "no";
    return value === null || value === undefined ? "–" : String(value);
  }

  function showResults(list) {
    const seen = new Set();
    const wanted = shownResults();
    for (const record of list || []) {
      const serial = String(record.serial);
      seen.add(serial);
      const { node } = card(serial);
      node.querySelector(".name").textContent = record.type || "Instrument";
      const badge = node.querySelector(".badge");
      const off = record.status === "disconnected";
      const running = record.measurement === "start";
      badge.textContent = off ? "disconnected" : running ? "measuring" : "stopped";
      badge.className = `badge${off ? " off" : running ? "" : " stop"}`;
      const values = node.querySelector(".values");
      const results = record.results || [];
      const byName = new Map(results.map((r) => [r.name, r]));
      const missing = wanted.filter((name) => !byName.has(name));
      // The results the settings name, in their order, each marked when the
      // instrument does not report it; all of them when it reports none.
      const named = results.length > 0 && wanted.length > missing.length;
      const tiles = named ? wanted.map((name) => byName.get(name) || { name, missing: true }) : results;
      values.replaceChildren(...tiles.map((r) => r.missing
        ? el("div", { class: "value missing", "data-name": r.name, title: `${r.name} is not reported by this instrument` },
          el("div", { class: "label", text: r.name }),
          el("div", { class: "small muted", text: "not reported" }))
        : el("div", { class: "value", "data-name": r.name },
          el("div", { class: "label", text: r.name }),
          el("div", {}, el("span", { class: "number", text: formatValue(r.value) }),
            el("span", { class: "unit", text: r.unit || "" })))));
      const hint = node.querySelector(".missing-note");
      hint.hidden = named || !results.length || !missing.length;
      hint.textContent = hint.hidden ? "" : `Not reported by this instrument: ${missing.join(", ")}. All its results are shown.`;
    }
    for (const [serial, entry] of cards) {
      if (!seen.has(serial)) { entry.node.remove(); cards.delete(serial); }
    }
    document.getElementById("no-instruments").hidden = cards.size > 0;
  }

  function showSpectra(list) {
    for (const record of list || []) {
      const serial = String(record.serial);
      if (!cards.has(serial)) continue;
      const entry = cards.get(serial);
      const bands = record.results || [];
      const box = entry.node.querySelector(".spectrum");
      box.hidden = bands.length === 0;
      if (!bands.length) continue;
      entry.bands = bands;
      box.querySelector(".kind").textContent = [record.resultType, record.resultLabel].filter(Boolean).join(" · ") || "Spectrum";
      box.querySelector(".unit").textContent = bands[0].unit || "";
      SpectrumChart.draw(box.querySelector("canvas"), bands);
    }
  }

  function onLive(message) {
    if (message.Status !== "ok") return;
    if (message.Request === "getResults") showResults(message.Response);
    if (message.Request === "getSpectrumResults") showSpectra(message.Response);
  }

  async function poll() {
    try {
      const results = await call("getResults");
      if (ok(results)) showResults(results.Response);
      const spectra = await call("getSpectrumResults");
      if (ok(spectra)) showSpectra(spectra.Response);
    } catch { /* the next poll tries again */ }
  }

  // The instrument's measurement state as a person says it.
  function measurementText(state) {
    return { start: "measuring", stopped: "stopped" }[state] || state;
  }

  async function loadStatus() {
    const list = document.getElementById("status-list");
    try {
      const reply = await call("getStatus");
      if (!ok(reply)) { list.replaceChildren(el("p", { class: "note bad", text: errorText(reply) })); return; }
      if (!reply.Response.length) { list.replaceChildren(el("p", { class: "muted", text: "No instrument is connected." })); return; }
      list.replaceChildren(...reply.Response.map((s) => el("div", { class: "card" },
        el("h2", { text: `${s.type || s.deviceName || "Instrument"} · ${s.serial}` }),
        el("dl", { class: "facts" },
          ...[["Name", s.deviceName], ["Firmware", s.firmware],
            ["Battery", typeof s.battery === "number" ? `${s.battery}%` : s.battery],
            ["Memory", s.memorySize !== undefined ? `${s.memorySize} MB, ${s.memoryFree}% free` : undefined],
            ["Measurement", measurementText(s.measurementStatus)], ["Mode", s.measurementType],
            ["Integration period", s.intPeriod !== undefined ? `${s.intPeriod} s` : undefined],
            ["Cloud link", s.pellora === undefined ? undefined : s.pellora ? "connected" : "off"],
            ["Status", s.status]]
            .filter(([, v]) => v !== undefined && v !== null && v !== "")
            .flatMap(([k, v]) => [el("dt", { text: k }), el("dd", { text: String(v) })])))));
    } catch (failure) {
      list.replaceChildren(el("p", { class: "note bad", text: failure.message }));
    }
  }

  // ---- Settings -----------------------------------------------------
  const form = document.getElementById("settings-form");
  let documentInForce = page.config || null;
  // A saved document reloads the open pages (and a changed gateway setting
  // restarts the gateway): the note that it was saved waits for the page
  // that shows it.
  const savedKey = "quorral-saved-settings";

  // The same JSON value, whatever the order of the members.
  function sameJson(a, b) {
    if (Array.isArray(a) || Array.isArray(b)) {
      return Array.isArray(a) && Array.isArray(b) && a.length === b.length && a.every((x, i) => sameJson(x, b[i]));
    }
    if (a && b && typeof a === "object" && typeof b === "object") {
      const keys = Object.keys(a);
      return keys.length === Object.keys(b).length && keys.every((k) => k in b && sameJson(a[k], b[k]));
    }
    return a === b;
  }

  function showSavedNote() {
    const saved = sessionStorage.getItem(savedKey);
    if (saved === null) return;
    sessionStorage.removeItem(savedKey);
    const { settings, text } = JSON.parse(saved);
    if (sameJson(page.config, settings)) note(document.getElementById("settings-note"), text);
  }

  async function fillSettings() {
    try {
      const reply = await call("getConfig");
      if (ok(reply) && reply.Response) documentInForce = reply.Response;
    } catch { /* keep the document the page came with */ }
    if (!documentInForce) return;
    const app = documentInForce.app || {};
    const ui = documentInForce.ui || {};
    form.wsEnabled.checked = Boolean(app.wsEnabled);
    form.wsPort.value = app.wsPort ?? "";
    form.tcpPort.value = app.tcpPort ?? "";
    form.pellora.checked = Boolean(app.pellora);
    form.disabledExternalLogin.checked = Boolean(app.disabledExternalLogin);
    form.afdEnabled.checked = Boolean(app.autoDownload && app.autoDownload.enabled);
    form.afdPath.value = (app.autoDownload && app.autoDownload.path) || "";
    form.resultTypes.value = (ui.liveView && ui.liveView.resultTypes) || "";
    form.darkMode.checked = Boolean(ui.darkMode);
  }

  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const message = document.getElementById("settings-note");
    if (!documentInForce) { note(message, "The settings could not be read.", true); return; }
    const next = JSON.parse(JSON.stringify(documentInForce));
    next.app = next.app || {};
    next.ui = next.ui || {};
    next.app.wsEnabled = form.wsEnabled.checked;
    next.app.wsPort = Number(form.wsPort.value);
    next.app.tcpPort = Number(form.tcpPort.value);
    next.app.pellora = form.pellora.checked;
    next.app.disabledExternalLogin = form.disabledExternalLogin.checked;
    next.app.autoDownload = { ...(next.app.autoDownload || {}), enabled: form.afdEnabled.checked, path: form.afdPath.value };
    next.ui.liveView = { ...(next.ui.liveView || {}), resultTypes: form.resultTypes.value };
    next.ui.darkMode = form.darkMode.checked;
    const text = sameJson(next.app, documentInForce.app) ? "Saved." : "Saved. The gateway restarts to apply it.";
    sessionStorage.setItem(savedKey, JSON.stringify({ settings: next, text }));
    try {
      const reply = await call("setConfig", next, { Reload: true });
      if (ok(reply)) {
        documentInForce = next;
        note(message, text);
      } else {
        sessionStorage.removeItem(savedKey);
        note(message, errorText(reply), true);
      }
    } catch (failure) {
      sessionStorage.removeItem(savedKey);
      note(message, failure.message, true);
    }
  });

  document.getElementById("password-form").addEventListener("submit", async (event) => {
    event.preventDefault();
    const message = document.getElementById("password-note");
    const params = {
      oldPassword: document.getElementById("oldPassword").value,
      newPassword: document.getElementById("newPassword").value,
      newPassword2: document.getElementById("newPassword2").value,
    };
    try {
      const reply = await call("setNewPassword", params);
      if (ok(reply)) {
        if (reply.token) Quorral.setToken(reply.token);
        event.target.reset();
        note(message, "The password was changed.");
      } else {
        note(message, errorText(reply), true);
      }
    } catch (failure) {
      note(message, failure.message, true);
    }
  });

  // ---- Updates --------------------------------------------------------
  const updateState = document.getElementById("update-state");
  const downloadButton = document.getElementById("update-download");
  const installButton = document.getElementById("update-install");

  function showUpdate(info) {
    if (!info.available) {
      updateState.replaceChildren(el("p", { class: "note", text: "This is the newest version." }));
      downloadButton.hidden = installButton.hidden = true;
      return;
    }
    updateState.replaceChildren(
      el("p", {}, "Version ", el("strong", { text: info.version || "?" }), info.date ? ` from ${info.date}` : "",
        info.critical ? el("span", { class: "badge off", text: "important" }) : null),
      info.changelog ? el("pre", { text: info.changelog }) : null);
    downloadButton.hidden = Boolean(info.downloaded);
    installButton.hidden = !info.downloaded;
  }

  // "checkUpdate" answers this when the installation names no update server.
  const noUpdateServer = "Unable to check for updates";

  function updateError(reply) {
    if (reply && reply.Request === "checkUpdate" && reply.StatusMessage === noUpdateServer) {
      return el("div", { class: "note", id: "no-update-server" },
        el("p", { text: "Updates are not checked: this installation names no update server." }),
        el("p", { class: "small" }, "Set ", el("code", { text: "updateServerURL" }), " in ",
          el("code", { text: "installation.json" }),
          " beside the program to check for updates, or update the installation from its source."));
    }
    return el("p", { class: "note bad", text: errorText(reply) });
  }

  async function updateCommand(request, button) {
    button.disabled = true;
    try {
      const reply = await call(request);
      if (!ok(reply)) { updateState.replaceChildren(updateError(reply)); return null; }
      return reply.Response || {};
    } catch (failure) {
      updateState.replaceChildren(el("p", { class: "note bad", text: failure.message }));
      return null;
    } finally {
      button.disabled = false;
    }
  }

  document.getElementById("update-check").addEventListener("click", async (event) => {
    const info = await updateCommand("checkUpdate", event.target);
    if (info) showUpdate(info);
  });
  downloadButton.addEventListener("click", async () => {
    const info = await updateCommand("downloadUpdate", downloadButton);
    if (info) updateState.append(el("p", { class: "note", text: `Download: ${info.status || "started"}` }));
  });
  installButton.addEventListener("click", async () => {
    if (!confirm("Install the update now? The gateway restarts.")) return;
    const info = await updateCommand("installUpdate", installButton);
    if (info) updateState.append(el("p", { class: "note", text: "Installing – the gateway restarts shortly." }));
  });

  document.getElementById("status-refresh").addEventListener("click", loadStatus);
  window.addEventListener("hashchange", showTab);
  window.addEventListener("resize", () => {
    for (const entry of cards.values()) {
      if (entry.bands.length) SpectrumChart.draw(entry.node.querySelector("canvas"), entry.bands);
    }
  });

  showTab();
  showSavedNote();
  poll();
  Quorral.live("webui", [
    { Request: "getResults", Interval: 1000 },
    { Request: "getSpectrumResults", Interval: 1000 },
  ], onLive, setConnection);
})();
