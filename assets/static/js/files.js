"use strict";
// Files on the instruments (download, copy into the store, delete) and in
// the gateway's store (download, delete).
(() => {
  const { call, el, ok, errorText, note, formatBytes } = Quorral;
  const message = document.getElementById("files-note");
  const instrumentBox = document.getElementById("instrument-files");
  const storeBox = document.getElementById("store-files");
  const showInstruments = document.getElementById("show-instruments");
  const showStore = document.getElementById("show-store");
  Quorral.setupTopbar("files");

  function select(store) {
    showInstruments.setAttribute("aria-selected", String(!store));
    showStore.setAttribute("aria-selected", String(store));
    instrumentBox.hidden = store;
    storeBox.hidden = !store;
    if (store) loadStore(); else loadInstruments();
  }

  async function fetchFile(device, path, button) {
    button.disabled = true;
    try {
      const result = await Quorral.download("downloadFile", { device, mode: "byPath", value: path });
      if (result.file) {
        Quorral.saveBlob(result.file, result.name);
        note(message, `Downloaded ${result.name}.`);
      } else {
        note(message, errorText(result.reply), true);
      }
    } catch (failure) {
      note(message, failure.message, true);
    } finally {
      button.disabled = false;
    }
  }

  async function act(request, params, done, button) {
    button.disabled = true;
    try {
      const reply = await call(request, params);
      if (ok(reply)) { note(message, done); return true; }
      note(message, errorText(reply), true);
    } catch (failure) {
      note(message, failure.message, true);
    } finally {
      button.disabled = false;
    }
    return false;
  }

  // A path that may break after each "/" (and inside a name only when that
  // does not fit).
  function pathText(path) {
    return String(path).split(/(?<=\/)/).flatMap((part, i) => (i ? [el("wbr"), part] : [part]));
  }

  function table(head, rows) {
    return el("div", { class: "table-wrap" }, el("table", { class: "files" },
      el("thead", {}, el("tr", {}, head.map(([text, cls]) => el("th", { class: cls, text })))),
      el("tbody", {}, rows)));
  }

  async function loadInstruments() {
    try {
      const reply = await call("getFileList", { mode: "flat" });
      if (!ok(reply)) { instrumentBox.replaceChildren(el("p", { class: "note bad", text: errorText(reply) })); return; }
      if (!reply.Response.length) {
        instrumentBox.replaceChildren(el("p", { class: "empty", text: "No instrument is connected." }));
        return;
      }
      instrumentBox.replaceChildren(...reply.Response.map((instrument) => {
        const files = Array.isArray(instrument.files) ? instrument.files : [];
        const rows = files.map((file) => {
          const row = el("tr", { "data-path": file.name },
            el("td", { class: "path" }, pathText(file.name)),
            el("td", { class: "num", text: formatBytes(file.size) }),
            el("td", { class: "optional", text: file.dateCreated || "" }),
            el("td", { class: "row-actions" }));
          const actions = row.querySelector(".row-actions");
          const download = el("button", { type: "button", class: "small", text: "Download" });
          download.addEventListener("click", () => fetchFile(instrument.serial, file.name, download));
          const store = el("button", { type: "button", class: "small ghost", text: "To store" });
          store.addEventListener("click", () =>
            act("downloadToServer", { device: instrument.serial, value: file.name }, `${file.name} is copied into the store.`, store));
          const remove = el("button", { type: "button", class: "small danger", text: "Delete" });
          remove.addEventListener("click", async () => {
            if (!confirm(`Delete ${file.name} on instrument ${instrument.serial}?`)) return;
            if (await act("deleteFile", { device: instrument.serial, path: file.name }, `${file.name} was deleted.`, remove)) {
              row.remove();
            }
          });
          actions.append(download, store, remove);
          return row;
        });
        return el("section", { class: "card" },
          el("h2", { text: `${instrument.type || "Instrument"} · ${instrument.serial}` }),
          rows.length ? table([["File", "path"], ["Size", "num"], ["Created", "optional"], [""]], rows)
            : el("p", { class: "muted", text: "No files on this instrument." }));
      }));
    } catch (failure) {
      instrumentBox.replaceChildren(el("p", { class: "note bad", text: failure.message }));
    }
  }

  async function loadStore() {
    storeBox.replaceChildren(el("p", { class: "muted", text: "Loading the store…" }));
    try {
      const reply = await call("getFileListFromServer", {});
      if (!ok(reply)) { storeBox.replaceChildren(el("p", { class: "note bad", text: errorText(reply) })); return; }
      if (!reply.Response.length) {
        storeBox.replaceChildren(el("p", { class: "empty", text: "The store holds no files yet." }));
        return;
      }
      storeBox.replaceChildren(...reply.Response.map((instrument) => {
        const rows = (instrument.files || []).map((file) => {
          const row = el("tr", {},
            el("td", { class: "path" }, pathText(file.path)),
            el("td", { class: "num", text: formatBytes(file.size) }),
            el("td", { class: "optional", text: file.dateDownloaded || file.dateCreated || "" }),
            el("td", { text: file.status }),
            el("td", { class: "row-actions" }));
          const download = el("button", { type: "button", class: "small", text: "Download" });
          download.addEventListener("click", () => fetchFile(instrument.serial, file.path, download));
          const remove = el("button", { type: "button", class: "small danger", text: "Remove" });
          remove.addEventListener("click", async () => {
            if (!confirm(`Remove ${file.path} from the store?`)) return;
            if (await act("deleteFromServer", { device: instrument.serial, value: file.path }, `${file.path} was removed.`, remove)) {
              row.remove();
            }
          });
          row.querySelector(".row-actions").append(download, remove);
          return row;
        });
        return el("section", { class: "card" },
          el("h2", { text: `${instrument.type || "Instrument"} · ${instrument.serial}` }),
          el("p", { class: "muted small", text: instrument.afdSyncDate ? `Last synchronised ${instrument.afdSyncDate}` : "Not synchronised yet" }),
          rows.length ? table([["File", "path"], ["Size", "num"], ["Stored", "optional"], ["Status"], [""]], rows)
            : el("p", { class: "muted", text: "No files." }));
      }));
    } catch (failure) {
      storeBox.replaceChildren(el("p", { class: "note bad", text: failure.message }));
    }
  }

  showInstruments.addEventListener("click", () => select(false));
  showStore.addEventListener("click", () => select(true));
  select(false);
})();
