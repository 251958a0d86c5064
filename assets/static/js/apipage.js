"use strict";
// The API page's console: sends the command typed in (with the login
// token added) and shows the reply.
(() => {
  Quorral.setupTopbar("api");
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
})();
