"use strict";
// The loading page asks the gateway once a second whether it is ready.
(function waitUntilReady() {
  fetch("/ready", { cache: "no-store" })
    .then((reply) => { if (reply.ok) location.reload(); else setTimeout(waitUntilReady, 1000); })
    .catch(() => setTimeout(waitUntilReady, 1000));
})();
