"use strict";
// Login: the password goes to the API's "login"; its token becomes the
// cookie "token", which the gateway reads for every page.
document.getElementById("login-form").addEventListener("submit", async (event) => {
  event.preventDefault();
  const button = document.getElementById("login-button");
  const error = document.getElementById("login-error");
  const password = document.getElementById("password");
  button.disabled = true;
  error.hidden = true;
  try {
    const reply = await Quorral.call("login", { password: password.value });
    if (Quorral.ok(reply) && reply.Response && reply.Response.token) {
      Quorral.setToken(reply.Response.token);
      location.href = location.pathname === "/files" ? "/files" : "/";
      return;
    }
    error.textContent = Quorral.errorText(reply);
  } catch (failure) {
    error.textContent = `The gateway cannot be reached: ${failure.message}`;
  }
  error.hidden = false;
  button.disabled = false;
  password.select();
});
