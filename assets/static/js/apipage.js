"use strict";
// The API page: the table of commands and their parameters (from
// commands.json, the list the README's table is made from), and a console
// that sends the command typed in (with the login token added) and shows
// the reply.
(() => {
  const { el } = Quorral;
  Quorral.setupTopbar("api");

  // JSON as the README writes it, a blank after each "," and ":", so that a
  // long example can wrap between its members.
  function spaced(value) {
    if (Array.isArray(value)) return `[${value.map(spaced).join(", ")}]`;
    if (value && typeof value === "object") {
      return `{${Object.entries(value).map(([key, item]) => `${JSON.stringify(key)}: ${spaced(item)}`).join(", ")}}`;
    }
    return JSON.stringify(value);
  }

  // An example as it is written in a command; "<...>" stands for a value of that kind.
  function exampleText(value) {
    return typeof value === "string" && value.startsWith("<") && value.endsWith(">") ? value : spaced(value);
  }

  function commandRow(command) {
    const notes = [];
    if (command.websocketOnly) notes.push("WebSocket only");
    if (command.openBuildsOnly) notes.push("only in builds in which local clients need no token");
    const params = command.params.length
      ? el("ul", { class: "params" }, command.params.map((p) => el("li", { "data-param": p.name },
        el("code", { class: "name", text: p.name }), " ", el("span", { class: "muted", text: p.type }),
        ", e.g. ", el("code", { text: exampleText(p.example) }), ` – ${p.meaning}`)))
      : el("span", { class: "muted", text: "none" });
    return el("tr", { "data-request": command.request },
      el("td", { text: command.request }),
      el("td", {}, command.does, notes.length ? el("span", { class: "muted small", text: ` (${notes.join("; ")})` }) : null),
      el("td", {}, params));
  }

  async function showCommands() {
    const body = document.querySelector("#commands tbody");
    try {
      const reply = await fetch("/static/api/commands.json");
      if (!reply.ok) throw new Error(`HTTP ${reply.status}`);
      const { commands } = await reply.json();
      // The commands this build has.
      const noWifi = document.getElementById("commands").hasAttribute("data-no-wifi");
      body.replaceChildren(...commands.filter((c) => !(noWifi && c.openBuildsOnly)).map(commandRow));
    } catch (failure) {
      body.replaceChildren(el("tr", {}, el("td", { colspan: "3", class: "note bad", text: `The list of commands could not be read: ${failure.message}` })));
    }
  }

  const output = document.getElementById("try-reply");
  document.getElementById("try-form").addEventListener("submit", async (event) => {
    event.preventDefault();
    output.hidden = false;
    let command;
    try {
      command = JSON.parse(document.getElementById("try-command").value);
    } catch (failure) {
      output.textContent = `Not JSON: ${failure.message}`;
      return;
    }
    try {
      const { Request: request, Params: params, ...rest } = command;
      const reply = await Quorral.call(request, params, rest);
      output.textContent = JSON.stringify(reply, null, 2);
    } catch (failure) {
      output.textContent = failure.message;
    }
  });
  showCommands();
})();
