// The shared frame of the wrapped pages: the document head with the tokens
// stylesheet, the header with navigation and live indicator, the banner and
// dismissible notice strips, the toast and announcer, and the stream script
// that keeps the page live. The page body goes in as given (callers escape
// their own content); everything the shell itself writes is escaped here,
// and every style and script element carries the response's nonce.
#include "corvane/web/http/page_shell.hpp"

#include "corvane/embedded_resources.hpp"
#include "corvane/errors.hpp"
#include "corvane/content/html_escape.hpp"
#include "corvane/web/http/approval_icons.hpp"
#include "corvane/web/http/csp_nonce.hpp"

namespace corvane::web {

namespace {

// The stylesheet and the service worker are fetched through required_resource and throw when
// absent. The favicon is optional: append_head leaves its link out when no data URI comes back.
constexpr std::string_view TOKENS_RESOURCE = "web_shell/tokens.css";
constexpr std::string_view SERVICE_WORKER_RESOURCE = "web_shell/sw.js";
constexpr std::string_view FAVICON_RESOURCE = "web_shell/icon_32.png";

// The shell's own rules, after the tokens. The dot colours of the live
// indicator are fixed rather than tokens: they mean the same in both schemes.
constexpr std::string_view SHELL_CSS = R"css(
html { background: var(--color-bg); }
body.cv-shell {
  margin: 0; min-height: 100vh; display: flex; flex-direction: column;
  font-family: var(--font-sans); font-size: var(--font-size); line-height: 1.45;
  color: var(--color-ink); background: var(--color-bg);
}
.cv-shell-header {
  display: flex; align-items: center; gap: var(--space-4); padding: var(--space-3) var(--space-5);
  background: var(--color-surface); border-bottom: 1px solid var(--color-border);
}
.cv-shell-brand { font-weight: 700; font-size: 16px; letter-spacing: 0.01em; }
.cv-shell-nav { flex: 1; display: flex; flex-wrap: wrap; gap: var(--space-1); }
/* Dimmed by a muted colour, never by opacity, so the inactive items keep
   a readable contrast. */
.cv-shell-nav-item {
  padding: 6px 10px; border-radius: var(--radius-sm); font-weight: 600; text-decoration: none;
  color: var(--color-muted);
}
.cv-shell-nav-item:hover { color: var(--color-ink); }
.cv-shell-nav-item.active { color: var(--color-accent-strong); background: var(--color-accent-soft); }
/* One focus ring for every link and button the shell holds, the strips' own
   links included. */
body.cv-shell a:focus-visible, body.cv-shell button:focus-visible {
  outline: 2px solid var(--color-focus); outline-offset: 2px;
}
.cv-shell-banner a:focus-visible { outline-color: currentColor; }
.cv-shell-live {
  display: inline-flex; align-items: center; gap: 6px; white-space: nowrap;
  font-size: var(--font-size-tiny); color: var(--color-muted);
}
.cv-shell-live-dot { width: 8px; height: 8px; border-radius: 50%; background: #d9a520; }
.cv-shell-live[data-state="live"] .cv-shell-live-dot { background: #2fa84f; }
.cv-shell-live[data-state="closed"] .cv-shell-live-dot,
.cv-shell-live[data-state="unsupported"] .cv-shell-live-dot { background: var(--color-danger); }
.cv-shell-principal { font-size: var(--font-size-tiny); color: var(--color-muted); overflow-wrap: anywhere; }
.cv-shell-signout { margin: 0; }
.cv-shell-signout button {
  border: 1px solid var(--color-border); border-radius: var(--radius-sm); padding: 4px 10px; cursor: pointer;
  font: inherit; font-size: var(--font-size-tiny); font-weight: 600; background: none; color: var(--color-ink);
}
.cv-shell-banner {
  padding: var(--space-3) var(--space-5); background: var(--color-danger);
  color: var(--color-on-danger); font-weight: 700;
}
.cv-shell-banner a { color: inherit; text-decoration: underline; }
.cv-shell-notice {
  display: flex; align-items: flex-start; gap: var(--space-3); padding: var(--space-3) var(--space-5);
  background: var(--color-notice); border-bottom: 1px solid var(--color-notice-border);
}
.cv-shell-notice-body { flex: 1; }
.cv-shell-notice a { color: inherit; text-decoration: underline; }
.cv-shell-notice-close {
  border: 0; background: none; cursor: pointer; padding: 0 var(--space-1);
  font: inherit; font-size: 20px; line-height: 1; color: var(--color-muted);
}
.cv-shell-main { flex: 1; display: flex; flex-direction: column; }
.cv-shell-stopped { padding: 40px; max-width: 640px; }
.cv-shell-content { flex: 1; padding: var(--space-5); }
.cv-shell-content a { color: var(--color-accent-strong); }
.cv-shell-toast {
  position: fixed; left: 50%; bottom: var(--space-5); transform: translateX(-50%);
  box-sizing: border-box; width: max-content; max-width: min(480px, calc(100vw - 2 * var(--space-4)));
  padding: 10px var(--space-4); border-radius: var(--radius-sm); box-shadow: var(--shadow);
  background: var(--color-toast-bg); color: var(--color-toast-ink); font-size: 14px;
  opacity: 0; visibility: hidden; pointer-events: none; transition: opacity 0.15s ease-in, visibility 0.15s;
}
.cv-shell-toast.shown { opacity: 1; visibility: visible; pointer-events: auto; }
.cv-shell-prompt { bottom: 80px; display: flex; align-items: center; gap: var(--space-3); }
.cv-shell-prompt button {
  border: 0; border-radius: var(--radius-sm); padding: 6px var(--space-3); cursor: pointer;
  font: inherit; font-weight: 600; background: var(--color-accent); color: var(--color-on-accent);
}
.cv-shell-sr {
  position: absolute; width: 1px; height: 1px; margin: -1px; padding: 0; border: 0;
  overflow: hidden; clip: rect(0 0 0 0); white-space: nowrap;
}
@media (max-width: 480px) {
  .cv-shell-header { gap: var(--space-2); padding: var(--space-2) var(--space-3); }
  .cv-shell-brand { display: none; }
  .cv-shell-nav-item { padding: 4px 6px; }
  .cv-shell-banner, .cv-shell-notice { padding: var(--space-2) var(--space-3); }
  .cv-shell-content { padding: var(--space-3); }
}
)css";

// The stream script after its two settings (ENABLED, DETAIL). It runs only
// with live updates; without them nothing on the page is live.
constexpr std::string_view STREAM_SCRIPT = R"js(
  window.__cvNotificationsEnabled = ENABLED;
  const baseTitle = document.title;
  let previousCount = null;
  let lastNotifyCheck = 0;

  if (ENABLED && 'serviceWorker' in navigator) {
    navigator.serviceWorker.register('/sw.js').catch(() => {});
  }

  // Offered right after a decision, never on load: the browser remembers a
  // refusal, so the one chance to ask is spent when the value is obvious.
  window.__cvNotifPrompt = function () {
    if (!ENABLED || !('Notification' in window) || Notification.permission !== 'default') return;
    try {
      if (window.localStorage.getItem('cv_notif_prompted') !== null) return;
      window.localStorage.setItem('cv_notif_prompted', '1');
    } catch (error) {
      // Without storage the bar may be offered again on a later decision.
    }
    const bar = document.createElement('div');
    bar.className = 'cv-shell-toast cv-shell-prompt shown';
    bar.setAttribute('role', 'status');
    const text = document.createElement('span');
    text.textContent = 'Want Corvane to notify you when Claude needs approval?';
    const enable = document.createElement('button');
    enable.type = 'button';
    enable.textContent = 'Enable';
    enable.addEventListener('click', () => {
      bar.remove();
      try {
        const asked = Notification.requestPermission();
        if (asked && typeof asked.catch === 'function') asked.catch(() => {});
      } catch (error) {
        // An old browser without the promise form: nothing to wait for.
      }
    });
    bar.append(text, enable);
    document.body.appendChild(bar);
    setTimeout(() => bar.remove(), 10000);
  };

  // The server keeps sending the notice; this browser keeps hiding it.
  const notice = document.querySelector('.cv-shell-notice[data-dismiss-key]');
  if (notice) {
    const key = notice.getAttribute('data-dismiss-key');
    let dismissed = false;
    try {
      dismissed = window.localStorage.getItem(key) !== null;
    } catch (error) {
      dismissed = false;
    }
    if (dismissed) {
      notice.remove();
    } else {
      const close = notice.querySelector('.cv-shell-notice-close');
      if (close) {
        close.addEventListener('click', () => {
          try {
            window.localStorage.setItem(key, '1');
          } catch (error) {
            // Hidden for this page view only.
          }
          notice.remove();
        });
      }
    }
  }

  function countText(n) {
    return n === 1 ? '1 approval pending' : n + ' approvals pending';
  }

  function updateBadge(n) {
    if (!ENABLED) return;
    document.title = n > 0 ? '(' + n + ') ' + baseTitle : baseTitle;
    const announcer = document.getElementById('cv-shell-announcer');
    if (announcer) announcer.textContent = n > 0 ? countText(n) : 'No approvals pending';
  }

  function text(value) {
    return typeof value === 'string' ? value : '';
  }

  // Anything but "standard" or "detailed" gets the count only: the body may
  // end up on a lock screen.
  function notificationBody(rows) {
    const n = rows.length;
    const count = countText(n);
    if ((DETAIL !== 'standard' && DETAIL !== 'detailed') || n !== 1) return count;
    const row = rows[0] && typeof rows[0] === 'object' ? rows[0] : {};
    const connector = text(row.connector);
    const named = connector ? connector.charAt(0).toUpperCase() + connector.slice(1) : '';
    const head = [named, text(row.tool_name)].filter((part) => part !== '').join(' \u2014 ');
    const direction = row.gate_kind === 'review' ? 'read' : row.gate_kind === 'popup' ? 'write' : '';
    let body = head === '' ? count : (direction ? head + ' \u00b7 ' + direction : head);
    if (DETAIL === 'detailed' && text(row.summary) !== '') body += '\n' + row.summary;
    return body;
  }

  function considerNotification(rows) {
    const n = rows.length;
    const previous = previousCount;
    previousCount = n;
    if (!ENABLED || n === 0 || previous === null || n <= previous) return;
    if (document.hasFocus()) return;
    const now = Date.now();
    if (now - lastNotifyCheck < 5000) return;
    lastNotifyCheck = now;
    if (!('Notification' in window) || Notification.permission !== 'granted') return;
    if (!('serviceWorker' in navigator)) return;
    const body = notificationBody(rows);
    navigator.serviceWorker.ready
      .then((registration) => registration.showNotification('Corvane',
        { body, tag: 'cv-approvals', renotify: false }))
      .catch(() => {});
  }

  const live = document.getElementById('cv-shell-live');
  function setLive(state, label) {
    if (!live) return;
    live.setAttribute('data-state', state);
    const labelEl = live.querySelector('.cv-shell-live-label');
    if (labelEl) labelEl.textContent = label;
  }

  setLive('connecting', 'connecting\u2026');
  if (typeof window.EventSource !== 'function') {
    setLive('unsupported', "can't reach Corvane");
    return;
  }
  const stream = new EventSource('/api/state/stream');
  stream.addEventListener('open', () => setLive('live', 'live'));
  // A closed source never retries (the route refused it, for instance after
  // the session expired); a connecting one is already retrying.
  stream.addEventListener('error', () => {
    if (stream.readyState === EventSource.CLOSED) setLive('closed', 'session expired \u2014 reopen this page');
    else setLive('connecting', 'reconnecting\u2026');
  });
  stream.addEventListener('settings', (event) => {
    let state;
    try {
      state = JSON.parse(event.data);
    } catch (error) {
      return;
    }
    if (typeof window.__cvRender === 'function') window.__cvRender(state);
  });
  stream.addEventListener('approvals', (event) => {
    let rows;
    try {
      rows = JSON.parse(event.data);
    } catch (error) {
      return;
    }
    if (!Array.isArray(rows)) return;
    // The badge and notification follow even when the page's render throws.
    try {
      if (typeof window.__cvRenderApprovals === 'function') window.__cvRenderApprovals(rows);
    } finally {
      updateBadge(rows.length);
      considerNotification(rows);
    }
  });
  // Said by the daemon as it stops: the page says so and keeps no control
  // that could no longer work, rather than reconnect beside a page that
  // still reads as live.
  stream.addEventListener('stopped', () => {
    stream.close();
    setLive('closed', 'stopped');
    window.__cvRender = function () {};
    window.__cvRenderApprovals = function () {};
    const main = document.querySelector('.cv-shell-main');
    if (main) {
      main.innerHTML = '<div class="cv-shell-stopped" role="status"><h1>Corvane has stopped</h1><p>Its pages no '
        + 'longer answer. Start Corvane again, then open this page anew.</p></div>';
    }
  });
  window.__cvStateStream = stream;
)js";

// Chromium holds a form's submission to form-action at every redirect, and
// /logout leads on through /login to the identity provider's origin; so the
// form is posted by script and the browser then goes to /login itself. A
// refusal, a failed post or a page without script falls back to the plain
// form post, which ends the session all the same.
constexpr std::string_view SIGN_OUT_SCRIPT = R"js(
(function () {
  'use strict';
  const form = document.querySelector('form.cv-shell-signout');
  if (!form || typeof window.fetch !== 'function') return;
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    fetch(form.action, {
      method: 'POST', body: new URLSearchParams(new FormData(form)), credentials: 'same-origin', redirect: 'manual',
    }).then((response) => {
      if (response.type === 'opaqueredirect') window.location.assign('/login');
      else form.submit();
    }, () => form.submit());
  });
})();
)js";

// Throws instead of returning an empty view, so a program built without the stylesheet fails at
// the first wrap() call rather than serving unstyled pages.
std::string_view required_resource(std::string_view path) {
  auto bytes = find_resource(path);
  if (!bytes) {
    throw RuntimeError("The page shell's resource " + std::string(path) +
                       " is missing from the program's embedded resources.");
  }
  return *bytes;
}

// JSON text safe inside a script element: "<" is escaped so no value can
// close the element or open a comment.
std::string script_json(std::string_view value) {
  // The -1 keeps the text on one line, and false leaves non-ASCII characters as UTF-8, which the
  // page declares as its charset. The replace handler turns invalid UTF-8 into the replacement
  // character, where the default handler would throw and lose the whole page.
  const std::string dumped =
      nlohmann::json(std::string(value)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(dumped.size());
  for (char c : dumped) {
    if (c == '<') out += "\\u003c";
    else out += c;
  }
  return out;
}

// Writes its own leading space, so callers leave the tag open right after the element name or the
// last attribute and add the closing bracket themselves. Only the value is escaped. The name goes
// out as it stands and must be a fixed string from this code.
void append_attr(std::string& out, std::string_view name, std::string_view value) {
  out += ' ';
  out += name;
  out += "=\"";
  append_html_escaped(out, value);
  out += '"';
}

void append_head(std::string& out, const ShellOptions& options, std::string_view nonce) {
  // The origin binding layer finds the place for its script by searching a page for the plain
  // opening head tag, in lower case and without attributes. Writing that tag in another form here
  // would leave the script out of pages served through that layer.
  out += "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  out += "<meta name=\"color-scheme\" content=\"light dark\">\n";
  const std::string favicon = icon_data_uri(std::string(FAVICON_RESOURCE));
  if (!favicon.empty()) {
    out += "<link rel=\"icon\" type=\"image/png\" sizes=\"32x32\"";
    append_attr(out, "href", favicon);
    out += ">\n";
  }
  out += "<title>";
  // The stream script reads this title once as its base and puts the pending count before it, so
  // with two approvals waiting "Approvals" shows as "(2) Approvals".
  append_html_escaped(out, options.title);
  out += "</title>\n<style";
  append_attr(out, "nonce", nonce);
  out += ">\n";
  // Both style sheets go in unescaped, because a browser decodes no HTML escapes inside a style
  // element. The shell's rules come second so that they win over a token rule of equal
  // specificity.
  out += required_resource(TOKENS_RESOURCE);
  out += SHELL_CSS;
  out += "</style>\n</head>\n";
}

// The brand and the navigation are always written. The live indicator, the principal and the
// sign-out form each depend on an option of their own.
void append_header(std::string& out, const ShellOptions& options) {
  out += "<header class=\"cv-shell-header\">\n<span class=\"cv-shell-brand\">Corvane</span>\n";
  out += "<nav class=\"cv-shell-nav\" aria-label=\"Corvane\">";
  // Without nav_items the local list is used, so an org page has to pass org_nav_items() itself to
  // show Connections and Passkeys.
  const auto& items = options.nav_items ? *options.nav_items : local_nav_items();
  for (const NavItem& item : items) {
    // Compares keys, not paths or labels: the page at /security is marked by "passkeys". A value
    // that matches no key leaves every item unmarked.
    const bool active = item.key == options.active;
    out += active ? "<a class=\"cv-shell-nav-item active\" aria-current=\"page\"" : "<a class=\"cv-shell-nav-item\"";
    append_attr(out, "href", item.path);
    out += '>';
    append_html_escaped(out, item.label);
    out += "</a>";
  }
  out += "</nav>\n";
  // The same option decides whether wrap() adds the stream script. The two belong together, since
  // only that script moves the indicator on from "connecting". It finds the element by its id,
  // sets data-state, which picks the dot's colour in SHELL_CSS, and rewrites the label by its
  // class.
  if (options.live_updates) {
    out += "<div id=\"cv-shell-live\" class=\"cv-shell-live\" role=\"status\" aria-live=\"polite\" "
           "data-state=\"connecting\"><span class=\"cv-shell-live-dot\" aria-hidden=\"true\"></span>"
           "<span class=\"cv-shell-live-label\">connecting\u2026</span></div>\n";
  }
  if (!options.principal_label.empty()) {
    out += "<span class=\"cv-shell-principal\">";
    append_html_escaped(out, options.principal_label);
    out += "</span>\n";
  }
  // Tests whether a token was given, not what it holds. The form's class is what SIGN_OUT_SCRIPT
  // searches for, so the two must change together.
  if (options.sign_out_csrf) {
    // An ordinary form, so sign-out works even where the page's script
    // failed; the script at the end of the body takes it over.
    out += "<form class=\"cv-shell-signout\" method=\"post\" action=\"/logout\">"
           "<input type=\"hidden\" name=\"csrf\"";
    // The script posts the form's own fields and the fallback submits the same form, so this
    // hidden value reaches /logout by either way.
    append_attr(out, "value", *options.sign_out_csrf);
    out += "><button type=\"submit\">Sign out</button></form>\n";
  }
  out += "</header>\n";
}

// The banner has no close button and stays for as long as the server sends it, while the notice
// can be hidden per browser. Both texts are HTML from the caller and go in unescaped, which lets
// them hold links, so any outside value in them must be escaped beforehand.
void append_strips(std::string& out, const ShellOptions& options) {
  if (options.banner_html) {
    out += "<div class=\"cv-shell-banner\" role=\"alert\">";
    out += *options.banner_html;
    out += "</div>\n";
  }
  if (options.dismissible_notice_html) {
    out += "<div class=\"cv-shell-notice\"";
    // The stream script uses this value as a local storage key. Closing the notice stores "1"
    // under it, and each later page with the same key removes the notice on load. A changed notice
    // needs a new key to be seen again, and the key must differ from the script's own
    // "cv_notif_prompted".
    append_attr(out, "data-dismiss-key", options.dismissible_notice_key);
    out += "><div class=\"cv-shell-notice-body\">";
    out += *options.dismissible_notice_html;
    // The visible text is only a cross sign, so the aria-label gives the button its spoken name.
    // The script finds it by its class inside the notice.
    out += "</div><button type=\"button\" class=\"cv-shell-notice-close\" aria-label=\"Dismiss\">\u00d7</button>"
           "</div>\n";
  }
}

// Supplies the function that STREAM_SCRIPT runs in, along with the two constants it reads. The
// wrapper is needed: the script leaves with a bare return when the browser has no EventSource,
// which is a syntax error outside a function, and its names would otherwise become globals beside
// the page's own.
void append_stream_script(std::string& out, const ShellOptions& options, std::string_view nonce) {
  out += "<script";
  append_attr(out, "nonce", nonce);
  out += ">\n(function () {\n  'use strict';\n  const ENABLED = ";
  // False does not stop the stream. The indicator and the page's render hooks keep working, while
  // the service worker registration, the permission prompt, the title count, the announcer and the
  // notifications are switched off.
  out += options.notifications_enabled ? "true" : "false";
  out += ";\n  const DETAIL = ";
  // Encoded because it is text placed in code: standard arrives as a quoted string. With one
  // approval pending, "standard" names the connector and the tool, "detailed" adds the summary,
  // and any other value, an empty one included, gives the count alone.
  out += script_json(options.notifications_detail);
  out += ";\n";
  out += STREAM_SCRIPT;
  // Closes and calls the function opened at the top of this block, so the two strings must stay in
  // step.
  out += "})();\n</script>\n";
}

}  // namespace

// Both lists are built once and live until the program ends, so callers may keep the reference.
const std::vector<NavItem>& local_nav_items(bool settings_page) {
  static const std::vector<NavItem> items = {
      {"approvals", "Approvals", "/approvals"},
      {"settings", "Settings", "/settings"},
  };
  // Copies the first entry of the list above, so it must be declared after it, and Approvals must
  // stay first there: reordering the entries would change which page remains when settings_page is
  // false.
  static const std::vector<NavItem> approvals_only = {items.front()};
  return settings_page ? items : approvals_only;
}

// Shares the keys "approvals" and "settings" with the local list, so a page used in both modes can
// pass the same active value.
const std::vector<NavItem>& org_nav_items() {
  static const std::vector<NavItem> items = {
      {"approvals", "Approvals", "/approvals"},
      {"connections", "Connections", "/connect"},
      {"passkeys", "Passkeys", "/security"},
      {"settings", "Settings", "/settings"},
  };
  return items;
}

// Checks the options, settles on one nonce, then appends the document from top to bottom into a
// single string. It returns a complete page or throws, never a partial one: a missing stylesheet
// surfaces here as the RuntimeError from append_head.
std::string wrap(std::string_view body, const ShellOptions& options) {
  // Distinct notices need distinct keys, or dismissing one hides the others.
  if (options.dismissible_notice_html && options.dismissible_notice_key.empty()) {
    throw InvalidValueError("wrap(): dismissible_notice_html needs a dismissible_notice_key");
  }
  // One nonce serves the style element and both scripts. A caller whose Content-Security-Policy
  // names a nonce has to pass that same value in, since one drawn here appears nowhere but in the
  // returned page, and a browser ignores inline elements whose nonce differs from the policy's.
  const std::string nonce = options.nonce.empty() ? new_nonce() : options.nonce;
  std::string out;
  // Room for the frame around the body. It is only a starting capacity; the string still grows if
  // the styles, icon and scripts need more.
  out.reserve(body.size() + 16384);
  append_head(out, options, nonce);
  out += "<body class=\"cv-shell\">\n";
  append_header(out, options);
  // The strips open the main region, so a screen reader meets them there.
  out += "<main class=\"cv-shell-main\">\n";
  append_strips(out, options);
  // The strips and the content share the main region, which the stream script replaces as a whole
  // when the daemon announces its stop. Whatever must survive that, such as the header with its
  // indicator, belongs outside it.
  out += "<div class=\"cv-shell-content\">\n";
  // Comes before the stream script, so an inline script in the body can define window.__cvRender
  // and window.__cvRenderApprovals before the first event arrives. The stream itself,
  // window.__cvStateStream, does not exist yet at that point.
  out += body;
  out += "\n</div>\n</main>\n";
  // Left empty and invisible. The shell's scripts never fill this element; the page's own code
  // may, and the class "shown" makes it visible.
  out += "<div id=\"cv-shell-toast\" class=\"cv-shell-toast\" role=\"status\"></div>\n";
  // Present and empty from the start, because screen readers report changes to a live region they
  // already know. The stream script writes the count here, and aria-atomic has the full phrase
  // read, "2 approvals pending" rather than only the changed digit.
  out += "<div id=\"cv-shell-announcer\" class=\"cv-shell-sr\" aria-live=\"polite\" aria-atomic=\"true\"></div>\n";
  // Has to follow the header and the strips: the script looks up the indicator and the notice
  // once, as it runs, and would find neither if it stood in the head.
  if (options.live_updates) append_stream_script(out, options, nonce);
  // Separate from the stream script, so signing out works the same on pages without live updates.
  // It also looks for its form as it runs and gives up when there is none, hence its place after
  // the header.
  if (options.sign_out_csrf) {
    out += "<script";
    append_attr(out, "nonce", nonce);
    out += ">";
    // Brings its own function wrapper, unlike STREAM_SCRIPT, so it goes in as it is.
    out += SIGN_OUT_SCRIPT;
    out += "</script>\n";
  }
  out += "</body>\n</html>\n";
  return out;
}

// The text to serve at /sw.js, the path the stream script registers. Under the origin binding no
// other path would do, because that layer answers a worker script fetch for any other path with
// the retired worker. Throws when the resource is missing.
std::string_view service_worker_js() { return required_resource(SERVICE_WORKER_RESOURCE); }

}  // namespace corvane::web
