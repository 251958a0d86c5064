"use strict";
// Shared by every page: the page's data, the login cookie, the JSON API
// (posted to "/", which the gateway hands to its API server), the live
// WebSocket channel and small DOM helpers.
const Quorral = (() => {
  const dataBlock = document.getElementById("page-data");
  const page = dataBlock ? JSON.parse(dataBlock.textContent) : {};

  function token() {
    for (const part of document.cookie.split(";")) {
      const [name, ...rest] = part.trim().split("=");
      if (name === "token") return decodeURIComponent(rest.join("="));
    }
    return "";
  }

  function setToken(value) {
    const secure = location.protocol === "https:" ? "; Secure" : "";
    document.cookie = `token=${encodeURIComponent(value)}; Path=/; Max-Age=86400; SameSite=Strict${secure}`;
  }

  function clearToken() {
    document.cookie = "token=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; SameSite=Strict";
  }

  // Posts a command; resolves with the reply object. A transport failure
  // rejects; a reply with "Status" "error" resolves (see errorText).
  async function call(request, params, extra) {
    const command = { Request: request, ...(extra || {}) };
    if (params !== undefined) command.Params = params;
    const t = token();
    if (t) command.token = t;
    const reply = await fetch("/", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(command),
      credentials: "same-origin",
    });
    const text = await reply.text();
    if (!reply.ok) throw new Error(text || `HTTP ${reply.status}`);
    const parsed = JSON.parse(text);
    if (parsed.StatusMessage === "Invalid or missing token" && t) expired();
    return parsed;
  }

  // A command whose answer may be a file: resolves with {file: Blob, name}
  // or {reply} for a JSON answer.
  async function download(request, params) {
    const command = { Request: request, Params: params, token: token() };
    const reply = await fetch("/", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(command),
      credentials: "same-origin",
    });
    if (!reply.ok) throw new Error((await reply.text()) || `HTTP ${reply.status}`);
    const type = reply.headers.get("Content-Type") || "";
    if (type.includes("application/json")) return { reply: await reply.json() };
    const disposition = reply.headers.get("Content-Disposition") || "";
    const match = /filename\*?=(?:UTF-8'')?"?([^";]+)"?/i.exec(disposition);
    return { file: await reply.blob(), name: match ? decodeURIComponent(match[1]) : "download" };
  }

  function saveBlob(blob, name) {
    const link = document.createElement("a");
    link.href = URL.createObjectURL(blob);
    link.download = name;
    document.body.appendChild(link);
    link.click();
    setTimeout(() => { URL.revokeObjectURL(link.href); link.remove(); }, 1000);
  }

  function errorText(reply) {
    if (!reply) return "No answer from the gateway";
    if (reply.StatusMessage === "Unknown command") {
      return `This gateway does not offer "${reply.Request}" (Unknown command).`;
    }
    return reply.StatusMessage || "The gateway reported an error";
  }

  function ok(reply) { return reply && reply.Status === "ok"; }

  function expired() {
    clearToken();
    location.href = "/";
  }

  // The live channel: sends the token, sets up `channel` with `requests`
  // and subscribes; `onMessage` gets every reply object. Reconnects after
  // a loss. `onState` gets "connecting", "live" or "offline".
  function live(channel, requests, onMessage, onState) {
    const port = page.websocketPort;
    const t = token();
    if (!port || !t) { onState("offline"); return null; }
    let socket = null;
    let retry = 1000;
    let stopped = false;
    function open() {
      onState("connecting");
      const scheme = location.protocol === "https:" ? "wss" : "ws";
      socket = new WebSocket(`${scheme}://${location.hostname}:${port}/`);
      socket.onopen = () => {
        socket.send(t);
        socket.send(JSON.stringify({ Channel: channel, Requests: requests }));
        socket.send(JSON.stringify({ Request: "subscribeChannel", Params: { channel } }));
      };
      socket.onmessage = (event) => {
        let message;
        try { message = JSON.parse(event.data); } catch { return; }
        if (message.Request === "tokenInvalid") { stopped = true; expired(); return; }
        if (message.Request === "reloadUI") { location.reload(); return; }
        if (message.Request === "subscribeChannel" && message.Status === "ok") { retry = 1000; onState("live"); }
        onMessage(message);
      };
      socket.onclose = () => {
        onState("offline");
        if (!stopped) setTimeout(open, retry);
        retry = Math.min(retry * 2, 15000);
      };
    }
    open();
    return { close() { stopped = true; if (socket) socket.close(); } };
  }

  function el(tag, attributes, ...children) {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(attributes || {})) {
      if (value === undefined || value === null || value === false) continue;
      if (key === "class") node.className = value;
      else if (key === "text") node.textContent = value;
      else if (key.startsWith("on")) node.addEventListener(key.slice(2), value);
      else node.setAttribute(key, value === true ? "" : value);
    }
    for (const child of children.flat()) {
      if (child === null || child === undefined) continue;
      node.append(child instanceof Node ? child : document.createTextNode(String(child)));
    }
    return node;
  }

  function formatBytes(size) {
    if (typeof size !== "number") return "";
    const units = ["B", "kB", "MB", "GB"];
    let value = size;
    let unit = 0;
    while (value >= 1024 && unit < units.length - 1) { value /= 1024; unit += 1; }
    return `${value.toFixed(unit === 0 ? 0 : 1)} ${units[unit]}`;
  }

  function note(element, text, bad) {
    element.textContent = text;
    element.classList.toggle("bad", Boolean(bad));
    element.hidden = !text;
  }

  function setupTopbar(activeTab) {
    for (const link of document.querySelectorAll(".mainnav a")) {
      link.classList.toggle("active", link.dataset.tab === activeTab);
    }
    const logout = document.getElementById("logout");
    if (logout && token() && !logout.dataset.bound) {
      logout.dataset.bound = "1";
      logout.hidden = false;
      logout.addEventListener("click", async () => {
        try { await call("logout"); } catch { /* logged out locally all the same */ }
        clearToken();
        location.href = "/";
      });
    }
    theme();
  }

  // The dark theme of the settings ("ui.darkMode"). The main page has the
  // settings; the others take the last one seen at once (no light flash)
  // and then ask the gateway, without leaving the page when that fails.
  const THEME_KEY = "quorral.darkMode";
  function applyTheme(dark) {
    document.body.classList.toggle("dark", dark);
    try { localStorage.setItem(THEME_KEY, dark ? "1" : "0"); } catch { /* storage off: the next page asks again */ }
  }
  async function theme() {
    const ui = page.config && page.config.ui;
    if (ui) { applyTheme(Boolean(ui.darkMode)); return; }
    try { document.body.classList.toggle("dark", localStorage.getItem(THEME_KEY) === "1"); } catch { /* as above */ }
    if (!token()) return;
    try {
      const reply = await fetch("/", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ Request: "getConfig", token: token() }),
        credentials: "same-origin",
      });
      const parsed = reply.ok ? await reply.json() : null;
      if (ok(parsed) && parsed.Response && parsed.Response.ui) applyTheme(Boolean(parsed.Response.ui.darkMode));
    } catch { /* the page stays as it is */ }
  }

  return { page, token, setToken, clearToken, call, download, saveBlob, errorText, ok, live, el, formatBytes, note,
           setupTopbar };
})();
