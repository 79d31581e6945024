// The approval list's behaviour. It runs inside a function that defines
// EMPTY_HTML, CSRF and ICON_SLUGS. Live renders reuse the first paint's
// grouping and row markup; every row value goes through esc() before it
// meets markup, and the details disclosure is built from text nodes only.
var SEP = ' \u00b7 ';
var BATCH_URL = '/api/approvals/batch/decide';
var TEXT = {
  promptFailed: 'Approving needs your passkey, and the prompt failed: ',
  noPasskey: 'Approving needs a passkey, and none is available in this browser.',
  unverified: 'That passkey check could not be verified \u2014 please try Approve again.',
  enroll: 'This install requires a passkey to approve. Set one up at ',
  notApproved: 'Could not approve this batch \u2014 please reload and try again.',
  submitFailed: 'Could not submit the batch \u2014 please reload and try again.',
  detailsFailed: 'Could not load details.',
  noDetails: 'No further details.'
};

var page = document.querySelector('.cv-list-page');
var list = document.getElementById('cv-list');
var heading = document.getElementById('cv-list-heading');
var selectAll = document.getElementById('cv-select-all');
var countText = document.getElementById('cv-selected-count');
var approveButton = document.getElementById('cv-approve-selected');
var denyButton = document.getElementById('cv-deny-selected');

var iconSlugs = new Set(ICON_SLUGS);
var selected = new Set();
var previews = new Map();
var openDetails = new Set();
// Kept disabled while their request runs, whatever a live render does.
var approving = false;
var denying = false;

function str(value) { return value === null || value === undefined ? '' : String(value); }
function esc(value) {
  return str(value).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}
function firstLetterUpper(text) {
  var chars = Array.from(text);
  return chars.length ? chars[0].toUpperCase() : '';
}
function capitalised(text) {
  var chars = Array.from(text);
  return chars.length ? chars[0].toUpperCase() + chars.slice(1).join('') : '';
}
function iconSlug(connector) {
  return /^[A-Za-z0-9_-]+$/.test(connector) ? connector.toLowerCase() : '';
}
function counted(n, one, many) { return n + ' ' + (n === 1 ? one : many); }
function joinParts(parts, sep) { return parts.filter(function (p) { return p; }).join(sep); }
function composition(rows) {
  var reads = 0, writes = 0;
  rows.forEach(function (r) {
    if (r.gate_kind === 'review') reads++;
    if (r.gate_kind === 'popup') writes++;
  });
  var parts = [];
  if (reads) parts.push(counted(reads, 'read', 'reads'));
  if (writes) parts.push(counted(writes, 'write', 'writes'));
  return parts;
}
function ageText(iso) {
  if (!iso) return '';
  var t = Date.parse(iso);
  if (isNaN(t)) return '';
  var secs = Math.max(0, Math.floor((Date.now() - t) / 1000));
  if (secs < 60) return 'just now';
  if (secs < 3600) return Math.floor(secs / 60) + 'm ago';
  if (secs < 86400) return Math.floor(secs / 3600) + 'h ago';
  return Math.floor(secs / 86400) + 'd ago';
}
function groupKey(connector, operationKey) { return JSON.stringify([connector, operationKey]); }
function groupLabel(connector, operationKey, count) {
  var dot = operationKey.indexOf('.');
  var verb = (dot < 0 ? operationKey : operationKey.slice(dot + 1)).replace(/_/g, ' ');
  return joinParts([connector ? capitalised(connector) : 'Unknown', verb, String(count)], SEP);
}

function normalise(r) {
  return {
    id: str(r.id), kind: str(r.kind), connector: str(r.connector), tool: str(r.tool),
    tool_name: str(r.tool_name), gate_kind: str(r.gate_kind), operation_key: str(r.operation_key),
    summary: str(r.summary), destinations: str(r.destinations), created_at: str(r.created_at),
    batchable: r.batchable === true,
    blocked_reason: str(r.blocked_reason)
  };
}

// The first paint's rows as far as selection and the toolbar need them.
function rowsFromPage() {
  return Array.prototype.map.call(list.querySelectorAll('.cv-row'), function (el) {
    var d = el.dataset;
    return {
      id: str(d.approvalId), tool: str(d.tool), connector: str(d.connector),
      operation_key: str(d.operationKey), gate_kind: str(d.gateKind), batchable: d.batchable === '1'
    };
  });
}
var rows = rowsFromPage();

// A row control's accessible name carries the row's title, so a screen
// reader tells which approval a Deny applies to.
function controlName(verb, title) { return verb + ': ' + title; }

function rowHtml(r) {
  var id = esc(r.id);
  var slug = iconSlug(r.connector);
  var html = '<div class="cv-row" data-approval-id="' + id + '" data-tool="' + esc(r.tool) +
    '" data-batchable="' + (r.batchable ? '1' : '0') + '" data-connector="' + esc(r.connector) +
    '" data-operation-key="' + esc(r.operation_key) + '" data-gate-kind="' + esc(r.gate_kind) +
    '"><div class="cv-row-main">';
  if (r.batchable) {
    html += '<label class="cv-check-label"><input type="checkbox" class="cv-row-box" data-select="' + id +
      '" aria-label="Select this approval"></label>';
  }
  if (slug && iconSlugs.has(slug)) {
    html += '<span class="cv-mark cv-ico cv-ico-' + slug + '" aria-hidden="true"></span>';
  } else {
    html += '<span class="cv-mark cv-badge" aria-hidden="true">' +
      esc(r.connector ? firstLetterUpper(r.connector) : '?') + '</span>';
  }
  html += '<div class="cv-row-text"><div class="cv-meta">';
  if (r.gate_kind === 'review') html += '<span class="cv-pill cv-pill-read">Read</span>';
  if (r.gate_kind === 'popup') html += '<span class="cv-pill cv-pill-write">Write</span>';
  html += '<span class="cv-kicker">' +
    esc(joinParts([r.tool_name, capitalised(r.connector), ageText(r.created_at)], SEP)) + '</span></div>';
  var title = r.summary || r.tool_name || (r.kind === 'card' ? 'Approval' : 'Confirmation');
  html += '<div class="cv-title">' + esc(title) + '</div>';
  // Where the data goes is never clamped with the title.
  if (r.destinations) html += '<p class="cv-destinations">' + esc(r.destinations) + '</p>';
  if (!r.batchable && r.blocked_reason) html += '<p class="cv-reason"><em>' + esc(r.blocked_reason) + '</em></p>';
  html += '</div></div><div class="cv-actions">' +
    '<button type="button" class="cv-btn cv-btn-quiet" data-details="' + id + '" aria-expanded="false"' +
    ' aria-label="' + esc(controlName('Details', title)) + '">Details</button>' +
    '<a class="cv-btn cv-btn-review" href="' + esc('/approvals/' + encodeURIComponent(r.id)) + '"' +
    ' aria-label="' + esc(controlName('Review', title)) + '">Review \u2192</a>' +
    '<button type="button" class="cv-btn cv-btn-deny" data-deny="' + id + '"' +
    ' aria-label="' + esc(controlName('Deny', title)) + '">Deny</button>' +
    '</div><div class="cv-details" hidden></div></div>';
  return html;
}

// Batchable rows of one (connector, operation key) share a group placed at
// the pair's first appearance; every other row stands alone.
function listHtml(current) {
  var entries = [];
  var groups = new Map();
  current.forEach(function (r) {
    if (!r.batchable) { entries.push([r]); return; }
    var key = groupKey(r.connector, r.operation_key);
    var entry = groups.get(key);
    if (!entry) { entry = []; groups.set(key, entry); entries.push(entry); }
    entry.push(r);
  });
  return entries.map(function (entry) {
    if (entry.length === 1) return rowHtml(entry[0]);
    var first = entry[0];
    var pair = ' data-connector="' + esc(first.connector) + '" data-operation-key="' + esc(first.operation_key) + '"';
    return '<div class="cv-group"' + pair + '><div class="cv-group-head"><label class="cv-check-label">' +
      '<input type="checkbox" class="cv-group-box" aria-label="Select all in this group"' + pair + '>' +
      '<span class="cv-group-label">' + esc(groupLabel(first.connector, first.operation_key, entry.length)) +
      '</span></label></div>' + entry.map(rowHtml).join('') + '</div>';
  }).join('');
}

function rowElement(id) {
  var found = null;
  list.querySelectorAll('.cv-row').forEach(function (el) {
    if (!found && el.dataset.approvalId === id) found = el;
  });
  return found;
}
function rowData(id) {
  for (var i = 0; i < rows.length; i++) if (rows[i].id === id) return rows[i];
  return null;
}
function selectableIds() {
  return rows.filter(function (r) { return r.batchable; }).map(function (r) { return r.id; });
}
function chosenRows() {
  return rows.filter(function (r) { return r.batchable && selected.has(r.id); });
}
function groupIds(box) {
  var key = groupKey(str(box.dataset.connector), str(box.dataset.operationKey));
  return rows.filter(function (r) {
    return r.batchable && groupKey(r.connector, r.operation_key) === key;
  }).map(function (r) { return r.id; });
}
function setSelected(ids, on) {
  ids.forEach(function (id) { if (on) selected.add(id); else selected.delete(id); });
}

function applyChecks() {
  list.querySelectorAll('input.cv-row-box').forEach(function (box) {
    box.checked = selected.has(str(box.dataset.select));
  });
}

function updateToolbar() {
  var selectable = selectableIds();
  var chosen = chosenRows();
  var n = chosen.length;
  if (selectAll) {
    selectAll.disabled = selectable.length === 0;
    selectAll.checked = selectable.length > 0 && n === selectable.length;
    selectAll.indeterminate = n > 0 && n < selectable.length;
  }
  if (countText) countText.textContent = n ? n + ' selected' : '';
  if (approveButton) {
    var parts = composition(chosen);
    approveButton.textContent = n ? 'Approve ' + n + (parts.length ? SEP + parts.join(', ') : '') : 'Approve selected';
    approveButton.disabled = n === 0 || approving;
  }
  if (denyButton) denyButton.disabled = n === 0 || denying;
  list.querySelectorAll('input.cv-group-box').forEach(function (box) {
    var ids = groupIds(box);
    var on = ids.filter(function (id) { return selected.has(id); }).length;
    box.checked = ids.length > 0 && on === ids.length;
    box.indeterminate = on > 0 && on < ids.length;
  });
}

// Where the keyboard is, in terms a re-render can find again: which control
// of which row (or group box), and the rows' order at that moment.
var CONTROL_SELECTORS = {
  deny: '[data-deny]', details: '[data-details]', review: 'a.cv-btn-review', box: 'input.cv-row-box'
};
function renderedIds() {
  return Array.prototype.map.call(list.querySelectorAll('.cv-row'), function (el) { return str(el.dataset.approvalId); });
}
function focusSpot(el) {
  if (!el || el === document.body || !list.contains(el)) return null;
  var kind = null;
  Object.keys(CONTROL_SELECTORS).forEach(function (k) { if (!kind && el.matches(CONTROL_SELECTORS[k])) kind = k; });
  var row = el.closest('.cv-row');
  if (el.classList.contains('cv-group-box')) {
    // A group box that goes falls back to its first row that is left.
    var first = el.closest('.cv-group').querySelector('.cv-row');
    return { kind: 'box', group: groupKey(str(el.dataset.connector), str(el.dataset.operationKey)),
      id: first ? str(first.dataset.approvalId) : '', order: renderedIds() };
  }
  if (!row) return null;
  return { kind: kind || 'review', group: null, id: str(row.dataset.approvalId), order: renderedIds() };
}
function groupBoxFor(key) {
  var found = null;
  list.querySelectorAll('input.cv-group-box').forEach(function (box) {
    if (!found && groupKey(str(box.dataset.connector), str(box.dataset.operationKey)) === key) found = box;
  });
  return found;
}
// The same control when it is still there, else the same control of the
// next row (the previous one at the end of the list), else the empty state.
function restoreFocus(spot) {
  if (!spot) return;
  var active = document.activeElement;
  if (active && active !== document.body && document.contains(active)) return;
  var target = spot.group !== null ? groupBoxFor(spot.group) : null;
  if (!target) {
    var at = Math.max(0, spot.order.indexOf(spot.id));
    var candidates = spot.order.slice(at).concat(spot.order.slice(0, at).reverse());
    for (var i = 0; i < candidates.length && !target; i++) {
      var row = rowElement(candidates[i]);
      if (row) target = row.querySelector(CONTROL_SELECTORS[spot.kind]) || row.querySelector(CONTROL_SELECTORS.review);
    }
  }
  if (!target) {
    var empty = list.querySelector('.cv-empty');
    target = empty && (empty.querySelector('a') || empty);
    if (target === empty) empty.tabIndex = -1;
  }
  if (target) target.focus();
}

function render(next) {
  var spot = focusSpot(document.activeElement);
  rows = (Array.isArray(next) ? next : []).filter(function (r) { return r && typeof r === 'object'; }).map(normalise);
  var present = new Set(rows.map(function (r) { return r.id; }));
  Array.from(selected).forEach(function (id) { if (!present.has(id)) selected.delete(id); });
  Array.from(openDetails).forEach(function (id) { if (!present.has(id)) openDetails.delete(id); });
  list.innerHTML = rows.length ? listHtml(rows) : EMPTY_HTML;
  applyChecks();
  // A live event should not close the details someone is reading.
  openDetails.forEach(function (id) {
    var el = rowElement(id);
    if (el) showDetails(el, id);
  });
  heading.textContent = rows.length
    ? joinParts([counted(rows.length, 'approval pending', 'approvals pending')].concat(composition(rows)), SEP)
    : '';
  updateToolbar();
  restoreFocus(spot);
}
window.__cvRenderApprovals = render;

function removeRow(id) {
  rows = rows.filter(function (r) { return r.id !== id; });
  selected.delete(id);
  openDetails.delete(id);
  var el = rowElement(id);
  if (el) {
    var group = el.closest('.cv-group');
    el.remove();
    if (group) {
      var left = group.querySelectorAll('.cv-row').length;
      if (!left) group.remove();
      else group.querySelector('.cv-group-label').textContent =
        groupLabel(str(group.dataset.connector), str(group.dataset.operationKey), left);
    }
  }
  if (!rows.length) render([]);
}

function offerNotifications() {
  if (typeof window.__cvNotifPrompt === 'function') window.__cvNotifPrompt();
}

function postJson(url, body) {
  return fetch(url, {
    method: 'POST', credentials: 'same-origin',
    headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body)
  });
}

// 'denied', 'gone' (409: decided elsewhere, so done) or 'kept'.
function requestDeny(id) {
  return postJson('/api/approvals/' + encodeURIComponent(id) + '/decide', { result: 'deny', csrf: CSRF })
    .then(function (resp) {
      if (resp.ok) return 'denied';
      return resp.status === 409 ? 'gone' : 'kept';
    }, function () { return 'kept'; });
}

function focusLost() {
  var active = document.activeElement;
  return !active || active === document.body || !document.contains(active);
}

// A disabled button drops the focus to the page: a toolbar button that had
// it takes it back, or hands it to Select all (or the first row) once
// nothing is left for it to act on.
function refocusToolbar(button, hadFocus) {
  if (!hadFocus || !focusLost()) return;
  var target = !button.disabled ? button
    : selectAll && !selectAll.disabled ? selectAll
    : list.querySelector('a.cv-btn-review');
  if (target) target.focus();
  else restoreFocus({ kind: 'review', group: null, id: '', order: [] });
}

function denyRow(button, id) {
  var spot = document.activeElement === button ? focusSpot(button) : null;
  button.disabled = true;
  requestDeny(id).then(function (outcome) {
    if (outcome === 'kept') {
      button.disabled = false;
      // A live render meanwhile may have replaced the button: find it anew.
      if (focusLost()) restoreFocus(spot);
      return;
    }
    removeRow(id);
    updateToolbar();
    restoreFocus(spot);
    if (outcome === 'denied') offerNotifications();
  });
}

function denySelected() {
  var ids = chosenRows().map(function (r) { return r.id; });
  if (!ids.length) return;
  var hadFocus = document.activeElement === denyButton;
  denying = true;
  denyButton.disabled = true;
  Promise.all(ids.map(function (id) {
    return requestDeny(id).then(function (outcome) {
      if (outcome !== 'kept') removeRow(id);
      return outcome;
    });
  })).then(function (outcomes) {
    denying = false;
    updateToolbar();
    refocusToolbar(denyButton, hadFocus);
    if (outcomes.indexOf('denied') >= 0) offerNotifications();
  });
}

function passkeysAvailable() {
  return typeof window.PublicKeyCredential !== 'undefined' && typeof window.cvWebauthnGet === 'function';
}

async function approveSelected() {
  var ids = chosenRows().map(function (r) { return r.id; });
  if (!ids.length) return;
  var hadFocus = document.activeElement === approveButton;
  approving = true;
  approveButton.disabled = true;
  var items = ids.map(function (id) { return { id: id, result: 'accept' }; });
  var body = { items: items, csrf: CSRF };
  try {
    for (;;) {
      var resp = await postJson(BATCH_URL, body);
      if (resp.status === 428) {
        var challenge = await resp.json();
        if (!challenge || !challenge.webauthn_options || !passkeysAvailable()) {
          window.alert(TEXT.noPasskey);
          break;
        }
        var assertion;
        try {
          assertion = await window.cvWebauthnGet(JSON.stringify(challenge.webauthn_options));
        } catch (error) {
          window.alert(TEXT.promptFailed + (error && error.message ? error.message : str(error)));
          break;
        }
        body = { items: items, csrf: CSRF, batch_id: challenge.batch_id, webauthn_assertion: assertion };
        continue;
      }
      if (resp.status === 401) {
        window.alert(TEXT.unverified);
      } else if (resp.status === 403 || resp.status === 400) {
        var refusal = await resp.json();
        if (refusal && refusal.enroll_url) window.alert(TEXT.enroll + str(refusal.enroll_url) + '.');
        else if (refusal && refusal.message) window.alert(str(refusal.message));
        else window.alert(TEXT.notApproved);
      } else if (resp.ok) {
        var answer = await resp.json();
        if (!answer || !Array.isArray(answer.results)) throw new Error('unreadable reply');
        var applied = false;
        answer.results.forEach(function (result) {
          if (!result || (result.outcome !== 'applied' && result.outcome !== 'already_decided')) return;
          removeRow(str(result.id));
          if (result.outcome === 'applied') applied = true;
        });
        if (applied) offerNotifications();
      } else {
        // Nothing was applied; a refusal that says why (the passkey files
        // not answering, say) is shown, the rows kept to try again.
        var other = await resp.json().catch(function () { return null; });
        if (other && typeof other.message === 'string' && other.message) window.alert(other.message);
      }
      break;
    }
  } catch (error) {
    window.alert(TEXT.submitFailed);
  }
  approving = false;
  updateToolbar();
  refocusToolbar(approveButton, hadFocus);
}

function fillDetails(box, id) {
  var row = rowData(id);
  var preview = previews.get(id) || {};
  var lines = [];
  if (row && row.tool) lines.push(['Tool:', row.tool]);
  Object.keys(preview).forEach(function (key) { lines.push([key + ':', str(preview[key])]); });
  box.textContent = '';
  if (!lines.length) { box.textContent = TEXT.noDetails; return; }
  lines.forEach(function (line) {
    var div = document.createElement('div');
    div.className = 'cv-detail-line';
    var key = document.createElement('span');
    key.className = 'cv-detail-key';
    key.textContent = line[0];
    div.appendChild(key);
    div.appendChild(document.createTextNode(' ' + line[1]));
    box.appendChild(div);
  });
}

function showDetails(el, id) {
  var box = el.querySelector('.cv-details');
  var button = el.querySelector('[data-details]');
  box.hidden = false;
  if (button) button.setAttribute('aria-expanded', 'true');
  if (previews.has(id)) fillDetails(box, id);
}

function toggleDetails(el, id) {
  var box = el.querySelector('.cv-details');
  if (!box.hidden) {
    box.hidden = true;
    el.querySelector('[data-details]').setAttribute('aria-expanded', 'false');
    openDetails.delete(id);
    return;
  }
  openDetails.add(id);
  showDetails(el, id);
  if (previews.has(id)) return;
  fetch('/api/approvals/' + encodeURIComponent(id) + '/preview', { credentials: 'same-origin' })
    .then(function (resp) {
      if (!resp.ok) return {};
      return resp.json().then(function (data) {
        return data && data.preview && typeof data.preview === 'object' ? data.preview : {};
      }, function () { return {}; });
    })
    .then(function (preview) {
      previews.set(id, preview);
      var current = rowElement(id);
      if (current && openDetails.has(id)) fillDetails(current.querySelector('.cv-details'), id);
    }, function () {
      var current = rowElement(id);
      if (current && openDetails.has(id)) current.querySelector('.cv-details').textContent = TEXT.detailsFailed;
    });
}

document.addEventListener('change', function (event) {
  var target = event.target;
  if (!(target instanceof HTMLInputElement) || !page.contains(target)) return;
  if (target.classList.contains('cv-row-box')) setSelected([str(target.dataset.select)], target.checked);
  else if (target.classList.contains('cv-group-box')) setSelected(groupIds(target), target.checked);
  else if (target === selectAll) setSelected(selectableIds(), target.checked);
  else return;
  applyChecks();
  updateToolbar();
});

document.addEventListener('click', function (event) {
  var button = event.target instanceof Element ? event.target.closest('button') : null;
  if (!button || !page.contains(button)) return;
  if (button === approveButton) { approveSelected(); return; }
  if (button === denyButton) { denySelected(); return; }
  var row = button.closest('.cv-row');
  if (!row) return;
  if (button.hasAttribute('data-deny')) denyRow(button, str(row.dataset.approvalId));
  else if (button.hasAttribute('data-details')) toggleDetails(row, str(row.dataset.approvalId));
});

// The card page leaves its toast in session storage; taking it out as it is
// shown keeps a reload from showing it twice.
function showStoredToast() {
  var stored;
  try {
    stored = window.sessionStorage.getItem('cv_toast');
    if (stored === null) return;
    window.sessionStorage.removeItem('cv_toast');
  } catch (error) {
    return;
  }
  var message = '';
  try { message = str(JSON.parse(stored).msg); } catch (error) { return; }
  if (!message) return;
  var toast = document.getElementById('cv-shell-toast');
  if (toast) {
    toast.textContent = message;
    toast.classList.add('shown');
    setTimeout(function () { toast.classList.remove('shown'); }, 4000);
  }
  offerNotifications();
}

function onLoaded() {
  showStoredToast();
  // The keyboard lands on the next item to review, never inside a decision.
  var review = list.querySelector('.cv-row a.cv-btn-review');
  if (review) review.focus({ preventScroll: true });
}

updateToolbar();
if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', onLoaded);
else onLoaded();
