// The /security page: add a passkey (after a prompt from one already
// enrolled when the server asks for it), remove one, or trade the recovery
// code. Every action is a same-origin JSON POST carrying the page's
// anti-forgery value, and every success reloads the page, which is the only
// place state is shown.
(function () {
  "use strict";
  var OPTIONS_PATH = "/api/security/webauthn/register/options";
  var VERIFY_PATH = "/api/security/webauthn/register/verify";
  var RECOVER_PATH = "/security/recover";
  var NEW_CODE_PATH = "/api/security/recovery-code";
  var CONFIRM_PATH = "/api/security/enrollment/confirm";

  function passkeysSupported() {
    return !!(window.PublicKeyCredential && navigator.credentials &&
              typeof navigator.credentials.create === "function" &&
              typeof navigator.credentials.get === "function");
  }

  function start() {
    var page = document.getElementById("cv-security-page");
    if (!page) return;
    var csrf = page.getAttribute("data-csrf") || "";
    var supported = passkeysSupported();

    async function post(path, body) {
      body.csrf = csrf;
      var response = await fetch(path, {
        method: "POST",
        credentials: "same-origin",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(body)
      });
      var data = {};
      try {
        data = await response.json();
      } catch (e) {
        data = {};
      }
      if (!data || typeof data !== "object") data = {};
      return { status: response.status, ok: response.ok, data: data };
    }

    function failure(answer, fallback) {
      return new Error(answer.data.detail || answer.data.error || fallback);
    }

    function messageOf(error) {
      return error && error.message ? error.message : String(error);
    }

    // Shows a recovery code the answer carries, or why none was issued.
    function tellRecovery(data) {
      if (data.recovery_code) {
        window.alert("Save this recovery code somewhere safe -- it will not be shown again.\n\n" +
                     data.recovery_code +
                     "\n\nIf you ever lose every passkey enrolled here, this code is the only way back in.");
      }
      if (data.recovery_shown_by_companion === false) {
        window.alert("No recovery code could be issued:\n\n" +
                     (data.recovery_detail || "the companion app did not show it") +
                     "\n\nAsk for one again once that is sorted out.");
      }
    }

    // Answers 428 with a passkey prompt until the server is satisfied.
    async function withStepUp(path, body, unavailable, onPrompt) {
      var answer = await post(path, body);
      while (answer.status === 428) {
        var options = answer.data.webauthn_options;
        if (!options && answer.data.idp_stepup_url) {
          var relogin = new Error("first sign in again at your identity provider to verify it is you");
          relogin.relogin = answer.data.idp_stepup_url;
          throw relogin;
        }
        if (!options || !supported) throw new Error(unavailable);
        if (onPrompt) onPrompt(true);
        var assertion = await cvWebauthnGet(JSON.stringify(options));
        if (onPrompt) onPrompt(false);
        var retry = {};
        for (var key in body) if (key !== "csrf") retry[key] = body[key];
        retry.webauthn_assertion = assertion;
        answer = await post(path, retry);
      }
      return answer;
    }

    var addButton = document.getElementById("cv-add-passkey");
    var addStatus = document.getElementById("cv-passkey-status");
    if (addButton) {
      if (!supported) {
        addButton.disabled = true;
        if (addStatus) addStatus.textContent = "This browser does not support passkeys.";
      }
      addButton.addEventListener("click", async function () {
        if (!supported) return;
        addButton.disabled = true;
        var status = function (text) { if (addStatus) addStatus.textContent = text; };
        status("Follow your browser's prompt...");
        try {
          var answer = await withStepUp(OPTIONS_PATH, {},
            "adding a passkey needs a prompt from one you already have, and none is available",
            function (first) {
              status(first ? "First, confirm with a passkey you already have..." : "Follow your browser's prompt...");
            });
          if (answer.data.error || !answer.ok || !answer.data.options) {
            throw failure(answer, "the server did not start the enrollment");
          }
          var credential = await cvWebauthnCreate(JSON.stringify(answer.data.options));
          var verify = await post(VERIFY_PATH, { credential: credential, label: "Passkey" });
          if (verify.data.error || !verify.ok) throw failure(verify, "the server did not accept the passkey");
          if (verify.data.recovery_code) {
            window.alert("Save this recovery code somewhere safe -- it will not be shown again.\n\n" +
                         verify.data.recovery_code +
                         "\n\nIf you ever lose every passkey enrolled here, this code is the only way back in.");
          }
          if (verify.data.recovery_shown_by_companion === false) {
            window.alert("Your passkey was added, but no recovery code could be issued:\n\n" +
                         (verify.data.recovery_detail || "the companion app did not show it") +
                         "\n\nAsk for a new one on this page once that is sorted out.");
          }
          window.location.reload();
        } catch (error) {
          addButton.disabled = false;
          status("Could not add a passkey: " + (error && error.message ? error.message : String(error)));
          if (error && error.relogin && addStatus) {
            var link = document.createElement("a");
            link.id = "cv-passkey-relogin";
            link.href = error.relogin;
            link.textContent = "Verify by signing in again";
            addStatus.appendChild(document.createTextNode(" "));
            addStatus.appendChild(link);
          }
        }
      });
    }

    var recoverButton = document.getElementById("cv-use-recovery-code");
    var recoverStatus = document.getElementById("cv-recovery-status");
    if (recoverButton) {
      recoverButton.addEventListener("click", async function () {
        var code = window.prompt("Enter your recovery code:");
        if (!code) return;
        recoverButton.disabled = true;
        try {
          var answer = await post(RECOVER_PATH, { code: code });
          if (!answer.ok) throw new Error(answer.data.error || "recovery code was not accepted");
          window.location.reload();
        } catch (error) {
          recoverButton.disabled = false;
          if (recoverStatus) {
            recoverStatus.textContent = "Could not recover: " + (error && error.message ? error.message : String(error));
          }
        }
      });
    }

    // A new recovery code, confirmed with a passkey: the code removes them all.
    var newCodeButton = document.getElementById("cv-new-recovery-code");
    var newCodeStatus = document.getElementById("cv-new-recovery-status");
    if (newCodeButton) {
      newCodeButton.addEventListener("click", async function () {
        newCodeButton.disabled = true;
        var status = function (text) { if (newCodeStatus) newCodeStatus.textContent = text; };
        status("Confirm with your passkey...");
        try {
          var answer = await withStepUp(NEW_CODE_PATH, {},
            "a new recovery code needs a passkey prompt, and none is available", null);
          if (!answer.ok) throw failure(answer, "no new recovery code was issued");
          tellRecovery(answer.data);
          status(answer.data.recovery_shown_by_companion === true
            ? "Your new recovery code was shown by the Corvane companion; the old one no longer works."
            : (answer.data.recovery_code ? "The old recovery code no longer works." : ""));
        } catch (error) {
          status("Could not issue a recovery code: " + messageOf(error));
        }
        newCodeButton.disabled = false;
      });
    }

    var confirmButton = document.getElementById("cv-confirm-enrollment");
    var confirmStatus = document.getElementById("cv-confirm-status");
    if (confirmButton) {
      confirmButton.addEventListener("click", async function () {
        confirmButton.disabled = true;
        try {
          var answer = await withStepUp(CONFIRM_PATH, {},
            "confirming needs a passkey prompt, and none is available", null);
          if (!answer.ok) throw failure(answer, "the passkey was not confirmed");
          window.location.reload();
        } catch (error) {
          confirmButton.disabled = false;
          if (confirmStatus) confirmStatus.textContent = "Could not confirm: " + messageOf(error);
        }
      });
    }

    var removeButtons = document.querySelectorAll("button.remove[data-credential-id]");
    // Every removal needs a passkey prompt: with one passkey left it is the
    // last one's.
    var unavailable = page.querySelectorAll(".cred").length > 1
      ? "removing a passkey needs a passkey prompt, and none is available"
      : "removing your only passkey needs a passkey prompt, and none is available";
    Array.prototype.forEach.call(removeButtons, function (button) {
      button.addEventListener("click", async function () {
        var id = button.getAttribute("data-credential-id");
        button.disabled = true;
        try {
          var path = "/security/credentials/" + encodeURIComponent(id) + "/delete";
          var answer = await withStepUp(path, {}, unavailable, null);
          if (!answer.ok) throw new Error(answer.data.error || "could not remove this passkey");
          window.location.reload();
        } catch (error) {
          button.disabled = false;
          window.alert("Could not remove this passkey: " + (error && error.message ? error.message : String(error)));
        }
      });
    });
  }

  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", start);
  } else {
    start();
  }
})();
