// The settings page's behaviour: window.__cvRender redraws the whole page
// from a snapshot, and every control that changes something posts one
// message {action, ...payload} to the host bridge (installed by the settings
// routes in a browser). Nothing here talks to the server itself.
//
// Client-only state (selected section, filters, open rows, the rule form,
// the Telegram dialog) lives outside the snapshot, so it survives every
// re-render and is reset only by a reload. Every interpolated value goes
// through esc(); markup never comes from the snapshot.
(function () {
  'use strict';

  var SECTIONS = [
    ['general', 'General'],
    ['connectors', 'Connectors'],
    ['auto_accept', 'Auto-accept'],
    ['privacy', 'Privacy Filter'],
    ['audit', 'Audit Log'],
    ['about', 'About']
  ];
  var FAMILIES = ['read', 'write', 'send', 'destructive'];
  var POLICIES = [['allow', 'Allow'], ['redact', 'Redact'], ['block', 'Block']];
  var LOG_LEVELS = ['DEBUG', 'INFO', 'WARNING', 'ERROR', 'CRITICAL'];
  var DETAIL_LEVELS = [['minimal', 'Minimal'], ['standard', 'Standard'], ['detailed', 'Detailed']];
  var DETAIL_TEXT = {
    minimal: 'Just the pending count -- "1 approval pending".',
    standard: 'Adds connector, tool, and read/write direction.',
    detailed: 'Also adds the approval\'s own summary line -- the one level that can put gated content on a lock screen.'
  };
  var TELEGRAM_STEPS = {
    phone: {
      title: 'Sign in to Telegram',
      text: 'Phone number, with country code (e.g. +1234567890):',
      placeholder: '+1234567890',
      type: 'text',
      submit: 'Send Code',
      action: 'telegram_start_auth',
      arg: 'phone'
    },
    code: {
      title: 'Enter verification code',
      text: 'Telegram sent a code to the number above.',
      placeholder: 'Code',
      type: 'text',
      submit: 'Authorize',
      action: 'telegram_submit_code',
      arg: 'code'
    },
    password: {
      title: 'Two-step verification',
      text: 'Enter your Telegram two-step verification password.',
      placeholder: 'Password',
      type: 'password',
      submit: 'Submit',
      action: 'telegram_submit_2fa',
      arg: 'password'
    }
  };
  var TELEGRAM_CREDENTIALS_MISSING = 'Telegram app credentials are missing from this build. Set ' +
    'CORVANE_TELEGRAM_API_ID and CORVANE_TELEGRAM_API_HASH in Corvane\'s environment, then restart Corvane.';
  var KEY_ROLES = ['button', 'tab', 'radio', 'switch', 'checkbox'];
  // The audit log's decision words as a person reads them; a word not listed
  // is shown as it is.
  var DECISION_LABELS = {
    approved: 'Approved (manual)',
    accepted: 'Accepted',
    auto_accepted: 'Auto-accepted',
    accepted_via_accept_all: 'Accepted via Always allow (new rule)',
    accepted_via_temp_session: 'Accepted (also armed temp-accept grace window)',
    rejected: 'Rejected',
    denied: 'Denied',
    denied_unattended: 'Denied unattended (no human asked)',
    policy_check: 'Preflight check (corvane_check_policy)',
    rules_listed: 'Rules listed',
    policy_listed: 'Policy listed',
    status_checked: 'Setup status checked (corvane_status)',
    policy_rule_changed_via_bridge_proposal: 'Rule added or changed (proposal confirmed)',
    policy_rule_removed_via_bridge_proposal: 'Rule removed (proposal confirmed)',
    policy_bridge_proposal_no_op: 'Proposal confirmed, nothing changed',
    rule_changed_via_bridge_proposal: 'Rule added or changed (proposal confirmed)',
    rule_removed_via_bridge_proposal: 'Rule removed (proposal confirmed)',
    grant_changed_via_bridge_proposal: 'Grant added or changed (proposal confirmed)',
    grant_removed_via_bridge_proposal: 'Grant removed (proposal confirmed)',
    bridge_proposal_no_op: 'Proposal confirmed, nothing changed',
    org_config_startup: 'Organization config at start-up',
    approval_pending: 'Waiting for approval',
    expired: 'Expired',
    cancelled: 'Cancelled',
    error: 'Failed',
    settings_change: 'Settings changed',
    staged_download_served: 'Download link used',
    sign_in_code_minted: 'Sign-in link issued',
    sign_in_code_refused: 'Sign-in link refused',
    step_up_requirement_enabled: 'Passkey step-up turned on',
    step_up_requirement_disabled: 'Passkey step-up turned off'
  };
  // The schemes a link the page draws may carry; the server checks the same.
  var SAFE_SCHEMES = ['http', 'https', 'mailto'];

  function knownSection(name) {
    for (var i = 0; i < SECTIONS.length; i++) if (SECTIONS[i][0] === name) return true;
    return false;
  }

  var S = {
    section: knownSection(window.__cvInitialSection) ? window.__cvInitialSection : 'general',
    privacyGroup: null,
    aaSearch: '',
    aaConnectorFilter: [],
    aaFamilyFilter: [],
    aaExpanded: {},
    aaGroup: null,
    aaValue: '',
    aaCheckedVerbs: {},
    welcomeBannerDismissed: false,
    // The error text the person dismissed (or left behind by changing
    // section); it stays hidden until the server's error changes.
    errorDismissed: '',
    telegramModalOpen: false,
    telegramAuthWasActive: false,
    telegramSubmitted: false,
    // The text typed in the dialog, kept while its step stays the same so a
    // pushed snapshot does not wipe it mid-typing.
    telegramInput: '',
    telegramInputStep: '',
    revision: null,
    snapshot: null
  };

  // ---- small helpers -------------------------------------------------------

  function str(value) { return value === null || value === undefined ? '' : String(value); }
  function esc(value) {
    return str(value).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;').replace(/'/g, '&#x27;');
  }
  function obj(value) { return value && typeof value === 'object' && !Array.isArray(value) ? value : {}; }
  function arr(value) { return Array.isArray(value) ? value : []; }
  function has(list, value) { return list.indexOf(value) >= 0; }
  function toggled(list, value) {
    return has(list, value) ? list.filter(function (v) { return v !== value; }) : list.concat([value]);
  }

  // As the server's is_safe_url: leading controls and blanks are ignored and
  // tabs and line ends removed, as URL parsers do ("java\tscript:").
  function isSafeUrl(target) {
    if (typeof target !== 'string') return false;
    var i = 0;
    while (i < target.length && target.charCodeAt(i) <= 0x20) i++;
    var url = target.slice(i).replace(/[\t\r\n]/g, '');
    var colon = url.indexOf(':');
    if (colon <= 0) return false;
    var scheme = url.slice(0, colon);
    if (!/^[A-Za-z][A-Za-z0-9+.\-]*$/.test(scheme)) return false;
    var rest = url.slice(colon + 1);
    if (rest.slice(0, 2) === '//') {
      var tail = rest.slice(2);
      var end = tail.search(/[\/?#]/);
      var netloc = end < 0 ? tail : tail.slice(0, end);
      if ((netloc.indexOf('[') >= 0) !== (netloc.indexOf(']') >= 0)) return false;
    }
    return has(SAFE_SCHEMES, scheme.toLowerCase());
  }

  function actionAttrs(action, payload) {
    return ' data-action="' + esc(action) + '" data-payload="' + esc(JSON.stringify(payload || {})) + '"';
  }
  // A stable name per control, so focus survives a redraw.
  function fk(key) { return ' data-fk="' + esc(key) + '"'; }

  function button(label, opts) {
    opts = opts || {};
    var out = '<button type="button" class="cvs-btn' + (opts.cls ? ' ' + opts.cls : '') + '"';
    if (opts.disabled) out += ' disabled';
    else if (opts.action) out += actionAttrs(opts.action, opts.payload);
    if (opts.ui) out += ' data-ui="' + esc(opts.ui) + '"';
    if (opts.attrs) out += opts.attrs;
    out += fk(opts.fk || ('btn:' + (opts.action || opts.ui || '') + ':' + JSON.stringify(opts.payload || {})));
    return out + '>' + esc(label) + '</button>';
  }

  function switchControl(on, label, action, payload, disabled) {
    var out = '<button type="button" role="switch" class="cvs-switch' + (on ? ' cvs-on' : '') +
      '" aria-checked="' + (on ? 'true' : 'false') + '" aria-label="' + esc(label) + '"';
    if (disabled) out += ' disabled';
    else out += actionAttrs(action, payload);
    out += fk('switch:' + action + ':' + JSON.stringify(payload || {}));
    return out + '><span class="cvs-knob"></span></button>';
  }

  // A row of mutually exclusive choices; each posts `action` with its payload.
  function segmented(label, choices, current, action, payloadFor, colourOf) {
    var out = '<div class="cvs-seg" role="radiogroup" aria-label="' + esc(label) + '">';
    choices.forEach(function (choice) {
      var on = choice[0] === current;
      var payload = payloadFor(choice[0]);
      out += '<button type="button" role="radio" aria-checked="' + (on ? 'true' : 'false') + '" class="cvs-seg-item' +
        (on ? ' cvs-seg-on' + (colourOf ? ' ' + colourOf(choice[0]) : '') : '') + '"' +
        actionAttrs(action, payload) + fk('seg:' + action + ':' + JSON.stringify(payload)) + '>' +
        esc(choice[1]) + '</button>';
    });
    return out + '</div>';
  }

  function card(title, description, body, extraClass) {
    return '<section class="cvs-card' + (extraClass ? ' ' + extraClass : '') + '"><div class="cvs-card-head"><h2>' +
      esc(title) + '</h2>' + (description ? '<p class="cvs-desc">' + esc(description) + '</p>' : '') + '</div>' +
      body + '</section>';
  }

  function row(title, control, opts) {
    opts = opts || {};
    return '<div class="cvs-row' + (opts.sub ? ' cvs-sub' : '') + (opts.faded ? ' cvs-faded' : '') + '">' +
      '<div class="cvs-row-text"><div class="cvs-row-title">' + esc(title) +
      (opts.note ? ' <span class="cvs-note">' + esc(opts.note) + '</span>' : '') + '</div>' +
      (opts.text !== undefined ? '<div class="cvs-row-desc">' + opts.text + '</div>' : '') +
      '</div><div class="cvs-row-control">' + (control || '') + '</div></div>';
  }

  function heading(title, subtitle) {
    return '<header class="cvs-head"><h1>' + esc(title) + '</h1>' +
      (subtitle ? '<p class="cvs-subtitle">' + esc(subtitle) + '</p>' : '') + '</header>';
  }

  // ---- posting -------------------------------------------------------------

  function post(action, payload) {
    // A new action's error shows even when its text matches a dismissed one.
    S.errorDismissed = '';
    var message = { action: action };
    Object.keys(payload || {}).forEach(function (key) {
      if (key !== 'action') message[key] = payload[key];
    });
    var bridge = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.cv;
    if (bridge && typeof bridge.postMessage === 'function') bridge.postMessage(message);
  }

  // ---- sections ------------------------------------------------------------

  function notificationStatus() {
    if (!('Notification' in window)) return { text: 'Not supported in this window.', detail: false };
    if (window.__cvNotificationsEnabled === false) {
      return { text: 'Turned off in configuration (web.notifications.enabled).', detail: false };
    }
    var permission = window.Notification.permission;
    if (permission === 'granted') return { text: 'Enabled', detail: true };
    if (permission === 'denied') {
      return { text: 'Blocked -- allow notifications for this site in your browser\'s settings, then reload.', detail: true };
    }
    return { control: button('Enable', { ui: 'notif-enable', cls: 'cvs-btn-primary' }), detail: true };
  }

  function generalSection(snap) {
    var g = obj(snap.general);
    var out = heading('General');

    var status = notificationStatus();
    var notif = row('Status', status.control || '', status.text ? { text: esc(status.text) } : {});
    if (status.detail) {
      var level = str(g.notifications_detail) || 'minimal';
      notif += row('Detail level',
        segmented('Detail level', DETAIL_LEVELS, level, 'set_notifications_detail',
          function (v) { return { level: v }; }),
        { text: esc(DETAIL_TEXT[level] || '') });
    }
    out += card('Approval Notifications', 'A desktop notification when Claude needs your approval and this tab ' +
      'isn\'t focused -- from your browser, no server or push service involved.', notif);

    if (g.update_available === true) {
      var text = 'Corvane ' + str(g.update_latest_version) + (g.update_is_beta === true ? ' (beta)' : '') +
        ' is available (you have ' + str(g.version) + ').';
      var controls = '';
      if (isSafeUrl(g.update_release_url)) {
        controls += '<a class="cvs-btn cvs-btn-primary" href="' + esc(g.update_release_url) +
          '" target="_blank" rel="noopener noreferrer"' + fk('update-download') + '>Download</a>';
      }
      controls += button('Remind Me Later', { action: 'remind_later_update' });
      controls += button('Skip', { action: 'skip_update' });
      out += card('Update available', '', '<p class="cvs-text">' + esc(text) + '</p><div class="cvs-actions">' +
        controls + '</div>', 'cvs-card-update');
    }

    var pii = g.pii_enabled !== false;
    out += card('PII Detection Gate', 'Scans review-popup content for likely personal data (IBANs, national IDs, ' +
      'financial figures) before you approve it. A match requires a second confirmation.',
      row('Enabled', switchControl(pii, 'PII Detection Gate', 'toggle_pii_detection', {}, false)) +
      row('Detect IP addresses', switchControl(g.pii_ip !== false, 'Detect IP addresses', 'toggle_pii_category',
        { category_key: 'detect_ip_addresses' }, !pii), { sub: true, faded: !pii }) +
      row('Detect financial figures', switchControl(g.pii_financial !== false, 'Detect financial figures',
        'toggle_pii_category', { category_key: 'detect_financial_figures' }, !pii), { sub: true, faded: !pii }));

    var security = '<div class="cvs-row"><a class="cvs-link" href="/security"' + fk('manage-passkeys') +
      '>Manage passkeys</a></div>';
    if (g.step_up_available === true) {
      if (g.step_up_on === true) {
        security += row('Step-up for approvals', '', { text: 'On -- a write approval or a sensitive settings change ' +
          'demands your passkey. To turn this off, edit <code>step_up.require_passkey</code> in ' +
          '<code>config/settings.yaml</code> and restart Corvane.' });
      } else if (g.step_up_has_passkey !== true) {
        security += row('Step-up for approvals', '', { text: esc('Off. Add a passkey above first, then come back ' +
          'here to require it for every write approval.') });
      } else {
        security += row('Step-up for approvals', button('Turn on', { action: 'enable_step_up', cls: 'cvs-btn-primary' }),
          { text: esc('Off. Require your passkey for every write approval and every sensitive settings change.') });
      }
    }
    out += card('Security', 'Manage passkeys (Face ID, Touch ID, Windows Hello) enrolled against this install.', security);

    var updates = g.update_check_enabled !== false;
    out += card('Check for Updates', 'Once-a-day check against GitHub Releases. Never installs anything automatically.',
      row('Enabled', switchControl(updates, 'Check for Updates', 'toggle_update_check', {}, false)) +
      row('Receive beta releases', switchControl(g.update_check_beta === true, 'Receive beta releases',
        'toggle_update_check_beta', {}, !updates), { sub: true, faded: !updates }));

    var installed = '';
    if (g.org_installed === true && str(g.org_installed_date)) {
      installed = 'Installed ' + str(g.org_installed_date);
    } else if (g.org_installed !== true) {
      installed = 'Not installed';
    }
    out += card('Organization Configuration', 'OAuth app credentials and unattended-session policy, provided by your ' +
      'IT administrator.', '<div class="cvs-actions">' + button(str(g.org_button_label), { action: 'install_org_config' }) +
      (installed ? '<span class="cvs-muted">' + esc(installed) + '</span>' : '') + '</div>');
    return out;
  }

  function statusPill(c) {
    if (c.busy === true) return ['Connecting\u2026', 'cvs-pill-busy'];
    if (c.authed === true) return ['Connected', 'cvs-pill-ok'];
    if (c.enabled === false) return ['Disabled', 'cvs-pill-off'];
    if (c.has_org !== true) {
      return [c.key === 'telegram' ? 'App credentials missing' : 'Organization config missing', 'cvs-pill-warn'];
    }
    return ['Not connected', 'cvs-pill-idle'];
  }

  // "Authenticate Gmail…" for the label "Authenticate…".
  function signInName(c) {
    var label = str(c.auth_label);
    var ellipsis = label.slice(-1) === '\u2026';
    return (ellipsis ? label.slice(0, -1) : label) + ' ' + str(c.label) + (ellipsis ? '\u2026' : '');
  }

  // The sign-ins waiting on an address because no browser opened on the
  // daemon's machine; one notice per address (Jira and Confluence share one).
  function signInAddressNotices(rows) {
    var byUrl = {};
    var order = [];
    rows.forEach(function (c) {
      var a = obj(c.sign_in_address);
      var url = str(a.url);
      if (!url || !isSafeUrl(url)) return;
      if (!byUrl[url]) {
        byUrl[url] = { labels: [], port: str(a.port), wait: str(a.wait) };
        order.push(url);
      }
      byUrl[url].labels.push(str(c.label));
    });
    return order.map(function (url) {
      var n = byUrl[url];
      var port = n.port;
      return '<section class="cvs-card cvs-notice" role="status" data-sign-in-address="' + esc(url) + '"><p class="cvs-text">' +
        esc('No browser could be opened on the machine running Corvane. To finish the ' + n.labels.join(' and ') +
          ' sign-in, open this address in a browser within ' + n.wait + ':') + '</p><p class="cvs-address"><a href="' +
        esc(url) + '" target="_blank" rel="noopener noreferrer"' + fk('signin-address:' + url) + '>' + esc(url) +
        '</a></p><p class="cvs-muted">' + esc('It sends the browser back to 127.0.0.1:' + port + ' on that machine, ' +
          'so open it in a browser there, or forward that port from your own computer first: ssh -L ' + port +
          ':127.0.0.1:' + port + ' <that machine>') + '</p></section>';
    }).join('');
  }

  function connectorsSection(snap) {
    var rows = arr(snap.connectors).map(obj);
    var out = heading('Connectors', 'Authenticate a connector to let Claude access it, subject to approval and policy. ' +
      'Signing in opens a browser window on the machine running Corvane -- not necessarily this device.');
    var anyAuthed = rows.some(function (c) { return c.authed === true; });
    // Without a bundle no Authenticate below can work yet: the banner says
    // where one goes instead, and stays until one is installed.
    var bundleAdvice = str(obj(snap.general).org_missing_advice);
    if ((!S.welcomeBannerDismissed || bundleAdvice) && !anyAuthed) {
      out += '<section class="cvs-card cvs-welcome"><div class="cvs-welcome-head"><h2>Welcome to Corvane</h2>' +
        (bundleAdvice ? '' : '<button type="button" class="cvs-dismiss" data-ui="welcome-dismiss" ' +
          'aria-label="Dismiss"' + fk('welcome-dismiss') + '>\u2715</button>') + '</div><p class="cvs-text">' +
        esc('Corvane is a privacy and approval gateway between Claude and your real accounts (Gmail, Drive, Slack, ' +
          'and similar) -- it governs access to them, it does not provide them itself. Nothing is governed until ' +
          'at least one connector below is authenticated. ' + (bundleAdvice ? bundleAdvice + ' Then authenticate ' +
          'a connector directly below, and go back to Claude.' : 'If your IT team gave you an organization config ' +
          'bundle, install it first from the General page; otherwise authenticate a connector directly below, then ' +
          'go back to Claude.')) + '</p></section>';
    }
    out += signInAddressNotices(rows);
    out += '<section class="cvs-card cvs-connectors">';
    rows.forEach(function (c) {
      var key = str(c.key);
      var pill = statusPill(c);
      var icon = str(c.icon_data_uri);
      var signIn;
      // Ten rows share the visible label; the name says whose it is.
      var named = ' aria-label="' + esc(signInName(c)) + '"';
      if (c.busy === true) {
        signIn = '<button type="button" class="cvs-link" disabled' + named + fk('signin:' + key) + '>' +
          esc(c.auth_label) + '</button>';
      } else if (key === 'telegram') {
        signIn = '<button type="button" class="cvs-link" data-ui="telegram-open"' + named + fk('signin:' + key) + '>' +
          esc(c.auth_label) + '</button>';
      } else {
        signIn = '<button type="button" class="cvs-link"' + actionAttrs('authenticate_connector', { connector: key }) +
          named + fk('signin:' + key) + '>' + esc(c.auth_label) + '</button>';
      }
      var enabled = c.enabled !== false;
      out += '<div class="cvs-conn" data-connector="' + esc(key) + '"><span class="cvs-icon">' +
        (icon ? '<img src="' + esc(icon) + '" alt="">' : '') + '</span><span class="cvs-conn-label">' +
        esc(c.label) + '</span><span class="cvs-pill ' + pill[1] + '">' + esc(pill[0]) + '</span>' +
        '<span class="cvs-conn-spacer"></span>' + signIn +
        switchControl(enabled, str(c.label) + ' enabled', enabled ? 'disable_connector' : 'enable_connector',
          { connector: key }, false) + '</div>';
      // Why this connector's last sign-in failed, until its next attempt.
      var failed = str(c.sign_in_error);
      if (failed && c.busy !== true) {
        out += '<p class="cvs-error-text cvs-conn-error" role="status" data-sign-in-error="' + esc(key) + '">' +
          esc(failed) + '</p>';
      }
    });
    return out + '</section>';
  }

  function ruleFamilies(rule) {
    return arr(rule.verbs).map(function (v) { return str(obj(v).family); });
  }

  function ruleShown(rule) {
    if (S.aaConnectorFilter.length && !has(S.aaConnectorFilter, str(rule.connector))) return false;
    if (S.aaFamilyFilter.length &&
        !ruleFamilies(rule).some(function (f) { return has(S.aaFamilyFilter, f); })) return false;
    var needle = S.aaSearch.trim().toLowerCase();
    if (!needle) return true;
    var haystack = (str(rule.sentence) + ' ' + str(rule.connector) + ' ' +
      arr(rule.covered_tools).map(str).join(' ')).toLowerCase();
    return haystack.indexOf(needle) >= 0;
  }

  function ruleRow(rule) {
    var id = str(rule.id);
    var tools = arr(rule.covered_tools).map(str);
    var open = S.aaExpanded[id] === true;
    var ids = arr(rule.value_ids).map(str);
    var out = '<div class="cvs-rule"' + (ids.length ? ' data-copy="' + esc(ids.join(', ')) + '" title="Right-click to copy"' : '') +
      '><div class="cvs-rule-main"><div class="cvs-rule-sentence">' + esc(rule.sentence) + '</div><div class="cvs-chips">';
    arr(rule.verbs).forEach(function (v) {
      v = obj(v);
      out += '<span class="cvs-chip cvs-fam-' + esc(v.family) + '">' + esc(v.verb) + '</span>';
    });
    out += '</div>';
    out += '<button type="button" class="cvs-link cvs-expand" data-ui="aa-expand" data-rule="' + esc(id) +
      '" aria-expanded="' + (open ? 'true' : 'false') + '"' + fk('expand:' + id) + '>' +
      (open ? '\u25be' : '\u25b8') + ' Unblocks ' + tools.length + ' tool' + (tools.length === 1 ? '' : 's') +
      '</button>';
    if (open) out += '<div class="cvs-tools">' + esc(tools.join(', ')) + '</div>';
    var usage;
    if (rule.never_matched === true) {
      usage = '<div class="cvs-usage cvs-stale">Never matched -- consider removing it.</div>';
    } else {
      usage = '<div class="cvs-usage">' + esc('Matched ' + str(rule.match_count) + 'x' +
        (str(rule.last_matched) ? ', last ' + str(rule.last_matched) : '')) + '</div>';
    }
    out += usage + (ids.length ? '<div class="cvs-hint">Right-click to copy</div>' : '') + '</div>';
    out += button('\u2715 Remove', { action: 'remove_policy_rule', payload: { rule_id: id }, cls: 'cvs-btn-danger' });
    return out + '</div>';
  }

  function selectedGroup(groups) {
    for (var i = 0; i < groups.length; i++) if (str(groups[i].id) === S.aaGroup) return groups[i];
    return null;
  }

  function autoAcceptSection(snap) {
    var aa = obj(snap.auto_accept);
    var rules = arr(aa.rules).map(obj);
    var groups = arr(aa.scope_groups).map(obj);
    if (S.aaGroup === null || !selectedGroup(groups)) S.aaGroup = groups.length ? str(groups[0].id) : null;

    var out = heading('Auto-accept', 'Every standing rule that lets Claude act without asking first, across every ' +
      'connector -- what a rule actually unblocks is shown before you add it, and again on its own row below.');
    out += '<div class="cvs-filters"><input type="search" id="cvs-aa-search" class="cvs-input" ' +
      'placeholder="Filter by connector, tool, or value\u2026" aria-label="Filter rules" value="' + esc(S.aaSearch) + '">' +
      '<div class="cvs-chips">';
    arr(aa.connectors).map(str).forEach(function (name) {
      var on = has(S.aaConnectorFilter, name);
      out += '<button type="button" role="checkbox" aria-checked="' + (on ? 'true' : 'false') + '" class="cvs-chip cvs-filter' +
        (on ? ' cvs-chip-on' : '') + '" data-ui="aa-connector" data-value="' + esc(name) + '"' + fk('fconn:' + name) +
        '>' + esc(name) + '</button>';
    });
    FAMILIES.forEach(function (family) {
      var on = has(S.aaFamilyFilter, family);
      out += '<button type="button" role="checkbox" aria-checked="' + (on ? 'true' : 'false') + '" class="cvs-chip cvs-filter cvs-fam-' +
        family + (on ? ' cvs-chip-on' : '') + '" data-ui="aa-family" data-value="' + family + '"' + fk('ffam:' + family) +
        '>' + family + '</button>';
    });
    out += '</div></div>';

    var shown = rules.filter(ruleShown);
    out += '<section class="cvs-card cvs-rules">';
    if (!shown.length) {
      out += '<p class="cvs-empty">' + (rules.length ? 'No rules match this filter.' :
        'No auto-accept rules configured yet -- add one below.') + '</p>';
    } else {
      shown.forEach(function (rule) { out += ruleRow(rule); });
    }
    out += '</section>';

    var group = selectedGroup(groups);
    var form = '<div class="cvs-form"><select id="cvs-aa-group" class="cvs-input" aria-label="Scope">';
    groups.forEach(function (g) {
      var id = str(g.id);
      form += '<option value="' + esc(id) + '"' + (id === S.aaGroup ? ' selected' : '') + '>' + esc(g.label) + '</option>';
    });
    form += '</select>';
    if (group && group.needs_value === true) {
      form += '<input type="text" id="cvs-aa-value" class="cvs-input" aria-label="Value" placeholder="' +
        esc(group.value_hint) + '" value="' + esc(S.aaValue) + '">';
    }
    form += '<div class="cvs-chips">';
    arr(group && group.verbs).map(str).forEach(function (verb) {
      var on = S.aaCheckedVerbs[verb] === true;
      form += '<button type="button" role="checkbox" aria-checked="' + (on ? 'true' : 'false') + '" class="cvs-chip cvs-verb' +
        (on ? ' cvs-chip-on' : '') + '" data-ui="aa-verb" data-value="' + esc(verb) + '"' + fk('verb:' + verb) + '>' +
        esc(verb) + '</button>';
    });
    form += '</div>' + button('Add rule', { ui: 'aa-add', cls: 'cvs-btn-primary' }) + '</div>';
    out += card('Add a rule', '', form);
    return out;
  }

  function addRule() {
    var groups = arr(obj(obj(S.snapshot).auto_accept).scope_groups).map(obj);
    var group = selectedGroup(groups);
    if (!group) return;
    var verbs = arr(group.verbs).map(str).filter(function (v) { return S.aaCheckedVerbs[v] === true; });
    if (!verbs.length) return;
    post('add_policy_rule', { group: str(group.id), value: group.needs_value === true ? S.aaValue : '', verbs: verbs });
    S.aaCheckedVerbs = {};
    S.aaValue = '';
    draw();
  }

  function policyColour(policy) { return 'cvs-pol-' + policy; }

  function privacySection(snap) {
    var p = obj(snap.privacy);
    var groups = arr(p.groups).map(obj);
    var known = groups.some(function (g) { return str(g.key) === S.privacyGroup; });
    if (!known) S.privacyGroup = groups.length ? str(groups[0].key) : null;

    var out = '<nav class="cvs-subnav" role="tablist" aria-label="Privacy groups">';
    groups.forEach(function (g) {
      var on = str(g.key) === S.privacyGroup;
      out += '<button type="button" role="tab" aria-selected="' + (on ? 'true' : 'false') + '" class="cvs-subnav-item' +
        (on ? ' cvs-active' : '') + '" data-ui="privacy-group" data-value="' + esc(g.key) + '"' + fk('pgroup:' + str(g.key)) +
        '>' + esc(g.label) + '</button>';
    });
    out += '</nav>';
    if (S.privacyGroup === null) return out;

    if (S.privacyGroup === 'calendar') {
      out += heading('Calendar', 'Calendar has no category schema \u2014 this is its one privacy-relevant setting.');
      out += card('Show full event details in free/busy', 'When off, calendar_get_free_busy always returns busy/free ' +
        'blocks only, never titles or status, regardless of access.',
        row('Enabled', switchControl(p.calendar_free_busy !== false, 'Show full event details in free/busy',
          'toggle_calendar_free_busy', {}, false)));
      return out;
    }
    var key = S.privacyGroup;
    var label = '';
    groups.forEach(function (g) { if (str(g.key) === key) label = str(g.label); });
    out += heading(label, 'Applied before this data reaches the review popup, Claude, or the audit log \u2014 a floor ' +
      'under human review, not a substitute for it.');
    var body = row('Default policy', segmented('Default policy', POLICIES, str(obj(p.default_policy)[key]),
      'set_default_policy', function (v) { return { group: key, policy: v }; }, policyColour),
      { note: '(unlisted categories)' });
    arr(obj(p.categories)[key]).map(obj).forEach(function (c) {
      body += '<div class="cvs-row"><div class="cvs-row-text"><div class="cvs-row-title">' + esc(c.label) +
        '</div><div class="cvs-row-desc"><code>' + esc(c.key) + '</code></div></div><div class="cvs-row-control">' +
        segmented(str(c.label), POLICIES, str(c.policy), 'set_category_policy',
          function (v) { return { group: key, category: str(c.key), policy: v }; }, policyColour) + '</div></div>';
    });
    out += '<section class="cvs-card">' + body + '</section>';
    return out;
  }

  function decisionClass(decision) {
    if (decision === 'denied' || decision === 'rejected') return 'cvs-badge-denied';
    if (decision === 'auto_accepted') return 'cvs-badge-auto';
    return 'cvs-badge-neutral';
  }

  function auditSection(snap) {
    var a = obj(snap.audit);
    var out = heading('Audit Log', 'Every decision \u2014 accepted, denied, or auto-accepted \u2014 is recorded locally ' +
      'as JSON lines, then exported weekly to a formatted Excel workbook.');
    out += '<div class="cvs-actions">' + button('Export Audit Log\u2026', { action: 'export_audit_log', cls: 'cvs-btn-primary' }) +
      '<span class="cvs-muted">' + esc(a.export_hint) + '</span></div>';
    out += '<section class="cvs-card">' +
      row('Log level', segmented('Log level', LOG_LEVELS.map(function (l) { return [l, l]; }), str(a.log_level),
        'set_log_level', function (v) { return { level: v }; })) +
      row('Log file', '<code class="cvs-path">' + esc(a.log_file) + '</code>') + '</section>';
    out += '<h2 class="cvs-section-title">Recent decisions</h2><section class="cvs-card cvs-recent">';
    var recent = arr(a.recent).map(obj);
    if (!recent.length) {
      out += '<p class="cvs-empty">Nothing logged yet.</p>';
    } else {
      recent.forEach(function (e) {
        var decision = str(e.decision);
        var label = Object.prototype.hasOwnProperty.call(DECISION_LABELS, decision) ? DECISION_LABELS[decision] : decision;
        out += '<div class="cvs-entry"><span class="cvs-entry-conn">' + esc(e.connector) + '</span><span class="cvs-entry-tool">' +
          esc(e.tool) + '</span><span class="cvs-badge ' + decisionClass(decision) + '" title="' + esc(decision) + '">' +
          esc(label) + '</span><span class="cvs-muted cvs-entry-time">' + esc(e.time) + '</span></div>';
      });
    }
    return out + '</section>';
  }

  function aboutSection(snap) {
    var a = obj(snap.about);
    var address = str(a.repo_url).replace(/^[A-Za-z][A-Za-z0-9+.\-]*:\/\//, '');
    return '<section class="cvs-about"><div class="cvs-logo" aria-hidden="true">CV</div><h1>Corvane</h1>' +
      '<p class="cvs-muted">Version ' + esc(a.version) + '</p>' +
      '<p class="cvs-text">Human control and policy enforcement for AI access to enterprise data.</p>' +
      '<p><button type="button" class="cvs-link"' + actionAttrs('open_repo', {}) + fk('open-repo') + '>' +
      esc(address + ' \u2197') + '</button></p><p class="cvs-muted">' + esc(a.license) + '</p>' +
      '<div class="cvs-actions">' + button('Check for Updates', { action: 'check_for_updates_now' }) +
      button('Quit Corvane', { action: 'quit_app', cls: 'cvs-btn-danger' }) + '</div></section>';
  }

  // ---- navigation, banner, dialog ----------------------------------------

  function navigation(snap) {
    var out = '<nav class="cvs-nav" role="tablist" aria-orientation="vertical" aria-label="Settings sections">';
    SECTIONS.forEach(function (s) {
      var on = s[0] === S.section;
      out += '<button type="button" role="tab" aria-selected="' + (on ? 'true' : 'false') + '" class="cvs-nav-item' +
        (on ? ' cvs-active' : '') + '" data-ui="nav" data-value="' + s[0] + '"' + fk('nav:' + s[0]) + '>' + esc(s[1]) +
        '</button>';
    });
    var version = str(obj(snap.general).version) || str(obj(snap.about).version);
    return out + '<div class="cvs-nav-version">' + esc('Corvane ' + version) + '</div></nav>';
  }

  function telegramRow(snap) {
    var rows = arr(snap.connectors).map(obj);
    for (var i = 0; i < rows.length; i++) if (rows[i].key === 'telegram') return rows[i];
    return {};
  }

  function telegramStep(snap) {
    var step = str(obj(snap.telegram_auth).step);
    return TELEGRAM_STEPS[step] ? step : 'phone';
  }

  function telegramDialog(snap) {
    if (telegramRow(snap).has_org !== true) {
      // Said before a phone number is asked for: without the credentials no sign-in can start.
      return '<div class="cvs-backdrop"><div class="cvs-dialog" role="dialog" aria-modal="true" ' +
        'aria-labelledby="cvs-tg-title"><h2 id="cvs-tg-title">' + esc(TELEGRAM_STEPS.phone.title) + '</h2>' +
        '<p class="cvs-error-text" role="alert">' + esc(TELEGRAM_CREDENTIALS_MISSING) + '</p>' +
        '<div class="cvs-actions cvs-dialog-actions">' + button('Close', { ui: 'telegram-cancel' }) +
        '</div></div></div>';
    }
    var stepName = telegramStep(snap);
    var step = TELEGRAM_STEPS[stepName];
    var busy = telegramRow(snap).busy === true;
    // An earlier attempt's failure is not this dialog's: it shows once
    // something was sent from this opening of it.
    var error = S.telegramSubmitted ? str(obj(snap.telegram_auth).error) : '';
    if (S.telegramInputStep !== stepName) {
      S.telegramInput = '';
      S.telegramInputStep = stepName;
    }
    return '<div class="cvs-backdrop"><div class="cvs-dialog" role="dialog" aria-modal="true" aria-labelledby="cvs-tg-title">' +
      '<h2 id="cvs-tg-title">' + esc(step.title) + '</h2><p class="cvs-text">' + esc(step.text) + '</p>' +
      (error ? '<p class="cvs-error-text" role="alert">' + esc(error) + '</p>' : '') +
      '<input id="cvs-tg-input" class="cvs-input" type="' + step.type + '" placeholder="' + esc(step.placeholder) +
      '" aria-label="' + esc(step.placeholder) + '" autocomplete="off" value="' + esc(S.telegramInput) + '"' +
      (busy ? ' disabled' : '') + '>' +
      '<div class="cvs-actions cvs-dialog-actions">' + button('Cancel', { ui: 'telegram-cancel' }) +
      '<button type="button" class="cvs-btn cvs-btn-primary" data-ui="telegram-submit"' +
      (busy ? ' aria-disabled="true"' : '') + fk('telegram-submit') + '>' + esc(busy ? 'Working\u2026' : step.submit) +
      '</button></div></div></div>';
  }

  function submitTelegram() {
    var snap = obj(S.snapshot);
    if (telegramRow(snap).busy === true) return;
    var step = TELEGRAM_STEPS[telegramStep(snap)];
    var input = document.getElementById('cvs-tg-input');
    var payload = {};
    payload[step.arg] = input ? input.value : '';
    S.telegramSubmitted = true;
    post(step.action, payload);
  }

  function cancelTelegram() {
    S.telegramModalOpen = false;
    S.telegramAuthWasActive = false;
    S.telegramInput = '';
    post('telegram_cancel_auth', {});
    draw();
  }

  // ---- rendering -----------------------------------------------------------

  function pageHtml(snap) {
    // A plain column: the page shell around it holds the one main landmark.
    var out = navigation(snap) + '<div class="cvs-main">';
    if (str(snap.error) && str(snap.error) !== S.errorDismissed) {
      out += '<div class="cvs-error" role="alert"><span>' + esc(snap.error) + '</span>' +
        '<button type="button" class="cvs-dismiss" data-ui="error-dismiss" aria-label="Dismiss"' + fk('error-dismiss') +
        '>\u2715</button></div>';
    }
    // Standing failures (a sign-in kept only in memory, an audit log that
    // takes no entries): shown on every section until they no longer hold.
    (Array.isArray(snap.notices) ? snap.notices : []).forEach(function (notice) {
      out += '<section class="cvs-card cvs-notice" role="status" data-standing-notice><p class="cvs-text">' +
        esc(str(notice)) + '</p></section>';
    });
    if (S.section === 'general') out += generalSection(snap);
    else if (S.section === 'connectors') out += connectorsSection(snap);
    else if (S.section === 'auto_accept') out += autoAcceptSection(snap);
    else if (S.section === 'privacy') out += privacySection(snap);
    else if (S.section === 'audit') out += auditSection(snap);
    else out += aboutSection(snap);
    out += '</div>';
    if (S.telegramModalOpen) out += telegramDialog(snap);
    return out;
  }

  function draw() {
    var app = document.getElementById('app');
    if (!app || !S.snapshot) return;
    var active = document.activeElement;
    var focusKey = null, selStart = null, selEnd = null;
    if (active && app.contains(active)) {
      focusKey = active.id ? '#' + active.id : active.getAttribute('data-fk');
      try {
        selStart = active.selectionStart;
        selEnd = active.selectionEnd;
      } catch (e) { /* not a text field */ }
    }
    var tg = document.getElementById('cvs-tg-input');
    // A closed dialog's field is stale: closing clears what was typed.
    if (tg && S.telegramModalOpen) S.telegramInput = tg.value;
    app.innerHTML = '<div class="cvs-page">' + pageHtml(obj(S.snapshot)) + '</div>';

    var target = null;
    if (S.telegramModalOpen) {
      target = document.getElementById('cvs-tg-input');
      if (target && target.disabled) target = null;
      if (target && focusKey !== '#cvs-tg-input') { selStart = selEnd = target.value.length; }
    } else if (focusKey && focusKey.charAt(0) === '#') {
      target = document.getElementById(focusKey.slice(1));
    } else if (focusKey) {
      var all = app.querySelectorAll('[data-fk]');
      for (var i = 0; i < all.length; i++) if (all[i].getAttribute('data-fk') === focusKey) { target = all[i]; break; }
    }
    if (target) {
      target.focus();
      if (selStart !== null && selStart !== undefined && typeof target.setSelectionRange === 'function') {
        try { target.setSelectionRange(selStart, selEnd); } catch (e) { /* type without a caret */ }
      }
    }
  }

  function render(snapshot) {
    snapshot = obj(snapshot);
    // An action's answer and a pushed state travel on different
    // connections and can arrive out of order; when snapshots are numbered,
    // an older one never replaces a newer one already shown.
    var revision = snapshot.revision;
    if (typeof revision === 'number') {
      if (typeof S.revision === 'number' && revision < S.revision) return;
      S.revision = revision;
    }
    S.snapshot = snapshot;
    // A cleared error lets the same text show again when it comes back.
    if (!str(snapshot.error)) S.errorDismissed = '';
    var step = obj(S.snapshot.telegram_auth).step;
    var hasStep = step !== undefined && step !== null && step !== '';
    if (hasStep) S.telegramAuthWasActive = true;
    if (S.telegramModalOpen && S.telegramAuthWasActive && !hasStep && !str(obj(S.snapshot.telegram_auth).error)) {
      S.telegramModalOpen = false;
      S.telegramAuthWasActive = false;
      S.telegramInput = '';
    }
    draw();
  }
  window.__cvRender = render;

  // ---- events --------------------------------------------------------------

  function requestNotifications() {
    if (!('Notification' in window)) return;
    var done = function () { draw(); };
    try {
      var answer = window.Notification.requestPermission(done);
      if (answer && typeof answer.then === 'function') answer.then(done, done);
    } catch (e) { draw(); }
  }

  // Client-only controls; answers true when the click was theirs.
  function handleUi(el) {
    var ui = el.getAttribute('data-ui');
    var value = el.getAttribute('data-value');
    switch (ui) {
      case 'nav':
        // An error belongs to the section it happened in; leaving it
        // dismisses the banner.
        if (value !== S.section && S.snapshot) S.errorDismissed = str(S.snapshot.error);
        S.section = value;
        break;
      case 'privacy-group': S.privacyGroup = value; break;
      case 'aa-connector': S.aaConnectorFilter = toggled(S.aaConnectorFilter, value); break;
      case 'aa-family': S.aaFamilyFilter = toggled(S.aaFamilyFilter, value); break;
      case 'aa-expand': {
        var id = el.getAttribute('data-rule');
        S.aaExpanded[id] = S.aaExpanded[id] !== true;
        break;
      }
      case 'aa-verb': S.aaCheckedVerbs[value] = S.aaCheckedVerbs[value] !== true; break;
      case 'aa-add': addRule(); return true;
      case 'welcome-dismiss': S.welcomeBannerDismissed = true; break;
      case 'error-dismiss': if (S.snapshot) S.errorDismissed = str(S.snapshot.error); break;
      case 'notif-enable': requestNotifications(); return true;
      case 'telegram-open':
        S.telegramModalOpen = true;
        S.telegramAuthWasActive = false;
        S.telegramSubmitted = false;
        break;
      case 'telegram-submit': submitTelegram(); return true;
      case 'telegram-cancel': cancelTelegram(); return true;
      default: return false;
    }
    draw();
    return true;
  }

  function onClick(event) {
    var target = event.target instanceof Element ? event.target : null;
    if (!target) return;
    var ui = target.closest('[data-ui]');
    if (ui && !ui.disabled && handleUi(ui)) return;
    var control = target.closest('[data-action]');
    if (!control || control.disabled || control.getAttribute('aria-disabled') === 'true') return;
    var payload = {};
    try { payload = JSON.parse(control.getAttribute('data-payload') || '{}'); } catch (e) { payload = {}; }
    post(control.getAttribute('data-action'), payload);
  }

  function isTyping(el) {
    if (!el || !el.tagName) return false;
    var tag = el.tagName.toLowerCase();
    return tag === 'input' || tag === 'textarea' || tag === 'select' || el.isContentEditable;
  }

  function onKeyDown(event) {
    if (event.key === 'Escape' && S.telegramModalOpen) {
      event.preventDefault();
      cancelTelegram();
      return;
    }
    var el = event.target;
    if (event.key === 'Enter' && el && el.id === 'cvs-aa-value') {
      event.preventDefault();
      addRule();
      return;
    }
    if (event.key === 'Enter' && el && el.id === 'cvs-tg-input') {
      event.preventDefault();
      submitTelegram();
      return;
    }
    if ((event.key !== 'Enter' && event.key !== ' ') || isTyping(el)) return;
    var role = el && el.getAttribute ? el.getAttribute('role') : null;
    var tag = el && el.tagName ? el.tagName.toLowerCase() : '';
    if (has(KEY_ROLES, role) || (tag === 'button' && !role)) {
      // Ours instead of the browser's, so a native button is not pressed twice.
      event.preventDefault();
      el.click();
    }
  }

  function onInput(event) {
    var el = event.target;
    if (el.id === 'cvs-aa-search') {
      S.aaSearch = el.value;
      draw();
    } else if (el.id === 'cvs-aa-value') {
      S.aaValue = el.value;
    } else if (el.id === 'cvs-tg-input') {
      S.telegramInput = el.value;
    }
  }

  function onChange(event) {
    var el = event.target;
    if (el.id !== 'cvs-aa-group') return;
    S.aaGroup = el.value;
    S.aaValue = '';
    S.aaCheckedVerbs = {};
    draw();
  }

  // Copies through a hidden field and the copy command, which also works
  // where the asynchronous clipboard interface is not offered (plain http).
  function onContextMenu(event) {
    var target = event.target instanceof Element ? event.target : null;
    var holder = target && target.closest('[data-copy]');
    if (!holder) return;
    event.preventDefault();
    var field = document.createElement('textarea');
    field.value = holder.getAttribute('data-copy');
    field.setAttribute('readonly', '');
    field.className = 'cvs-copy-field';
    document.body.appendChild(field);
    field.select();
    try { document.execCommand('copy'); } catch (e) { /* nothing to copy with */ }
    document.body.removeChild(field);
    var note = document.createElement('div');
    note.className = 'cvs-copied';
    note.textContent = 'Copied ID';
    note.style.left = event.clientX + 'px';
    note.style.top = event.clientY + 'px';
    document.body.appendChild(note);
    setTimeout(function () { if (note.parentNode) note.parentNode.removeChild(note); }, 900);
  }

  function start() {
    var root = document.body || document.documentElement;
    root.addEventListener('click', onClick);
    document.addEventListener('keydown', onKeyDown);
    document.addEventListener('input', onInput);
    document.addEventListener('change', onChange);
    document.addEventListener('contextmenu', onContextMenu);
    // A pushed state that arrived first is newer than the embedded one.
    if (!S.snapshot) render(window.__cvInitialState || {});
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
