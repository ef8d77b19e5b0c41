// The Zaza Duze page: co-op for the next start of the game, written to the
// [net] keys of brv.ini, with the launcher's relay and router mapping.
import { call } from '../call.js';
import { escapeHtml, errorText, setHtml } from '../html.js';
import { icon } from '../icons.js';
import { store, gameBusy } from '../store.js';
import { toast, segmented, switchControl, textInput, banner } from '../ui.js';
import {
  GAME_PORT, RELAY_PORT, readLink, signature, addressMessage, initialModel, editSet, interactEdits, storyEdits,
  applyEdits, relayPort, shareAddress,
} from './linkplay-model.js';

const MEMORY_KEY = 'brv.linkplay';
const PROTOCOL_EDIT = { file: 'brv', section: 'net', key: 'protocol', value: 'native' };
const POLL_MS = 3000;
// The game's own menu entries, as the path chips name them.
const INVITE = 'Invite visitors';
const VISIT = 'Visit a friend';

function readMemory() {
  try {
    const v = JSON.parse(localStorage.getItem(MEMORY_KEY) || '{}');
    return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
  } catch {
    return {};
  }
}

function remember(fields) {
  const next = { ...readMemory(), ...fields };
  try {
    localStorage.setItem(MEMORY_KEY, JSON.stringify(next));
  } catch (err) {
    console.warn('cannot remember the Zaza Duze choices', err);
  }
}

const copyButton = (t, disabled = false, label = `Copy ${t}`) =>
  `<button type="button" class="btn icon-only" data-copy="${escapeHtml(t)}" aria-label="${escapeHtml(label)}" title="Copy"` +
  `${disabled ? ' disabled' : ''}>${icon('copy')}</button>`;

const rowHtml = (label, control, id = '') =>
  `<div class="row-item"${id ? ` data-row="${escapeHtml(id)}"` : ''}><span class="row-label">${escapeHtml(label)}</span>` +
  `<div class="row-control">${control}</div></div>`;

const groupHtml = (title, rows) =>
  `<section class="group">${title ? `<h2 class="group-title">${escapeHtml(title)}</h2>` : ''}` +
  `<div class="group-body glass">${rows.join('')}</div></section>`;

const addrCode = (t) => `<code class="selectable">${escapeHtml(t)}</code>${copyButton(t)}`;

export async function render(host, ctx) {
  const settings = await call('read_settings');
  let brv = (settings && settings.brv) || {};
  const m = initialModel(brv, readMemory());
  let relay = await call('relay_status').catch(() => null);
  if (!relay && m.relay.startsWith('127.')) m.relay = '';
  let lan = null;
  const pub = { state: 'none', ip: '' };
  let mapping = null;
  let gameCode = null;
  let replacedCode = null;
  const msgs = { lanJoin: '', relay: '', visitAddr: '', visitCode: '' };
  let queue = Promise.resolve();
  let poll = 0;
  let left = false;

  const hostingOnline = () => m.view === 'internet' && m.role === 'host';
  const visitPort = () => (m.through ? RELAY_PORT : GAME_PORT);
  const visitPlaceholder = () => (m.through ? `203.0.113.5:${RELAY_PORT}` : '192.0.2.10');

  // Every change and commit runs here, one after the other.
  function serial(fn) {
    queue = queue.then(fn).catch((err) => toast(errorText(err), 'error'));
    return queue;
  }

  // --- drawing ---------------------------------------------------------------

  function field(id, value, placeholder, extra = '') {
    const msg = msgs[id];
    const input = textInput(id, value, placeholder, { mono: true, label: '' }).replace('<input',
      `<input${msg ? ` aria-invalid="true" aria-describedby="${id}-msg"` : ''}${extra}`);
    return `<span class="field">${input}${msg ? `<span class="field-msg" id="${id}-msg">${escapeHtml(msg)}</span>` : ''}</span>`;
  }

  function bannersMarkup() {
    let out = '';
    if (m.legacy) {
      out += `<div class="banner warn">${icon('triangle-alert')}<span>This install uses the old Zaza Duze protocol</span>` +
        `<button type="button" class="btn" data-act="current">Switch to current</button></div>`;
    }
    if (gameBusy(store.state)) out += banner('info', 'info', 'Changes apply next time the game starts');
    return out;
  }

  function pathMarkup() {
    if (m.view === 'off' && !m.legacy) return '';
    let third;
    if (m.view === 'internet') third = m.role === 'host' ? INVITE : VISIT;
    else if (m.view === 'lan' && String(m.lanJoin).trim()) third = VISIT;
    else third = `${INVITE} / ${VISIT}`;
    const chips = ['Zaza Duze', 'Local connection', third].map((t) => `<span class="chip">${escapeHtml(t)}</span>`);
    return `<div class="lp-path"><span class="lp-lead">${icon('gamepad-2')}<span>In game</span></span>` +
      `${chips.join(icon('arrow-right'))}</div>`;
  }

  function lanRows(port) {
    const rows = [];
    for (const e of (lan && lan.lan) || []) rows.push([String(e.adapter ?? ''), `${e.ip}:${port}`]);
    for (const e of (lan && lan.overlay) || []) rows.push([String(e.label ?? '').replace(/^internet via /, ''), `${e.ip}:${port}`]);
    return rows;
  }

  function lanMarkup() {
    if (!lan) return '';
    let out = '';
    const notes = [lan.warning, lan.firewall_hint].filter((t) => t);
    if (notes.length) {
      out += `<div class="banner warn">${icon('triangle-alert')}<span>${escapeHtml(notes[0])}` +
        `${notes[1] ? `<br>${escapeHtml(notes[1])}` : ''}</span></div>`;
    }
    const rows = lanRows(GAME_PORT).map(([label, a]) => rowHtml(label, addrCode(a)));
    out += groupHtml('This PC', rows.length ? rows : [rowHtml('No address found', '')]);
    return out;
  }

  function shownCode() {
    const game = gameCode && gameCode !== replacedCode ? gameCode : '';
    if (gameBusy(store.state) || !m.hostCode) return game || m.hostCode;
    return m.hostCode;
  }

  function bodyMarkup() {
    if (m.view === 'off') return '';
    if (m.view === 'lan') {
      const list = m.lastJoin ? `<datalist id="lp-last"><option value="${escapeHtml(m.lastJoin)}"></option></datalist>` : '';
      return lanMarkup() + groupHtml('', [rowHtml('Join directly', field('lanJoin', m.lanJoin, '192.0.2.10', m.lastJoin ? ' list="lp-last"' : '') + list)]);
    }
    const roles = `<div class="lp-roles">${segmented('lp-role', [['host', 'Host'], ['visit', 'Visit']], m.role, { label: 'Host or visit' })}</div>`;
    if (m.role === 'host') {
      const code = shownCode();
      const codeHtml = code ? `<code class="selectable" id="lp-code">${escapeHtml(code)}</code>`
        : '<span class="faint" id="lp-code">New each time the game starts</span>';
      return roles + groupHtml('', [
        rowHtml('Room code', codeHtml + copyButton(code, !code, 'Copy room code') +
          '<button type="button" class="btn" data-act="new-code">New code</button>'),
        rowHtml('Relay address', field('relay', m.relay, 'No relay')),
        rowHtml('Run a relay on this PC', switchControl('lp-relay', Boolean(relay), { label: 'Run a relay on this PC' })),
      ]);
    }
    return roles + groupHtml('', [
      rowHtml('Address', field('visitAddr', m.visitAddr, visitPlaceholder())),
      rowHtml('Room code', field('visitCode', m.visitCode, 'XXXX-XXXX-XXXX-XXXX')),
      rowHtml('Through a relay', switchControl('lp-through', m.through, { label: 'Through a relay' })),
    ]);
  }

  function portBanner(share) {
    const port = share.port;
    const entry = mapping && mapping.enabled && Array.isArray(mapping.maps) ? mapping.maps.find((e) => Number(e.port) === port) : null;
    if (entry) {
      if (entry.state === 'trying') return `<div class="banner info">${icon('loader-circle', 'spin')}<span>${escapeHtml(entry.message)}</span></div>`;
      if (entry.state === 'open' && !entry.unreachable) return banner('ok', 'circle-check', String(entry.message ?? ''));
      return banner('warn', 'triangle-alert', String(entry.message ?? ''));
    }
    if (mapping && mapping.enabled) {
      return banner('info', 'info', share.through
        ? `While the relay runs, the launcher asks your router to open port ${port} (TCP and UDP) for you.`
        : `When the game starts, the launcher asks your router to open port ${port} (TCP and UDP) for you.`);
    }
    return banner('info', 'info', `Your router must forward port ${port} (TCP and UDP) to this PC.`);
  }

  function shareMarkup() {
    if (!hostingOnline()) return '';
    const share = shareAddress(m.relay, relay, pub.state === 'known' ? pub.ip : '');
    if (!share) return banner('warn', 'triangle-alert', 'The relay on this PC is off, so visitors cannot join. Turn on Run a relay on this PC.');
    const open = mapping && Array.isArray(mapping.maps)
      ? mapping.maps.find((e) => Number(e.port) === share.port && e.state === 'open' && !e.unreachable && e.external) : null;
    const shown = open ? String(open.external) : share.addr;
    let outside;
    if (shown) outside = addrCode(shown);
    else if (pub.state === 'failed') outside = '<span class="faint">Could not find this PC\'s public address. Search "what is my IP" in a browser.</span>';
    else outside = '<span class="faint">Looking it up…</span>';
    const rows = [rowHtml('Over the internet', outside)];
    if (share.own && relay && lan) {
      for (const e of (lan.lan || [])) rows.push(rowHtml(`Same network (${e.adapter})`, addrCode(`${e.ip}:${share.port}`)));
      for (const e of (lan.overlay || [])) rows.push(rowHtml(String(e.label ?? '').replace(/^internet via /, ''), addrCode(`${e.ip}:${share.port}`)));
    }
    if (relay) rows.push(rowHtml('Links', `<span id="lp-links">${escapeHtml(relay.clients ?? 0)}</span>`));
    if (share.own) {
      rows.push(rowHtml('Open the router port automatically',
        switchControl('lp-map', !mapping || Boolean(mapping.enabled), { label: 'Open the router port automatically', disabled: !mapping })));
    }
    return groupHtml('Share with visitors', rows) + (share.own ? portBanner(share) : '') +
      banner('info', 'info', `Visitors pick Visit and type this address and the room code, with Through a relay ${share.through ? 'on' : 'off'}.` +
        ' Never give out 127.0.0.1: on a visitor\'s PC it means their own PC.');
  }

  function switchesMarkup() {
    if (m.view === 'off' && !m.legacy) return '';
    const chip = '<span class="chip small">Experimental</span>';
    return groupHtml('Same for everyone', [
      rowHtml('Visitors can build everywhere', chip + switchControl('lp-interact', m.interact || m.story,
        { label: 'Visitors can build everywhere', disabled: m.story })),
      rowHtml('Visitors can talk to story characters', chip + switchControl('lp-story', m.story, { label: 'Visitors can talk to story characters' })),
    ]);
  }

  host.innerHTML = `<div class="page linkplay"><div class="page-head"><h1 class="page-title">Zaza Duze</h1>` +
    `<div id="lp-view"></div></div><div id="lp-banners"></div><div id="lp-path"></div><div id="lp-body"></div>` +
    `<div id="lp-share"></div><div id="lp-switches"></div></div>`;
  const $ = (id) => host.querySelector(`#${id}`);

  function draw(force = false) {
    if (left) return;
    const el = document.activeElement;
    const keep = el instanceof HTMLElement && host.contains(el)
      ? (el instanceof HTMLInputElement && el.type === 'radio' ? { radio: el.name } : { id: el.id }) : null;
    // A field rebuilt under the user's typing keeps its caret.
    const caret = el instanceof HTMLInputElement && el.type === 'text' ? [el.selectionStart, el.selectionEnd] : null;
    const parts = [['lp-view', segmented('lp-view', [['off', 'Off'], ['lan', 'Same network'], ['internet', 'Internet']], m.view, { label: 'Zaza Duze' })],
      ['lp-banners', bannersMarkup()], ['lp-path', pathMarkup()], ['lp-body', bodyMarkup()], ['lp-share', shareMarkup()],
      ['lp-switches', switchesMarkup()]];
    for (const [id, markup] of parts) {
      if (force) $(id).__brvMarkup = undefined;
      setHtml($(id), markup);
    }
    if (keep && keep.id && document.activeElement !== host.querySelector(`#${CSS.escape(keep.id)}`)) {
      const back = host.querySelector(`#${CSS.escape(keep.id)}`);
      if (back) back.focus({ preventScroll: true });
      if (back instanceof HTMLInputElement && caret) back.setSelectionRange(caret[0], caret[1]);
    } else if (keep && keep.radio) {
      const back = host.querySelector(`input[name="${CSS.escape(keep.radio)}"]:checked`);
      if (back && document.activeElement !== back) back.focus({ preventScroll: true });
    }
  }

  // --- reports -------------------------------------------------------------

  async function askLan() {
    lan = await call('lan_report').catch(() => null);
    draw();
  }

  async function askMapping() {
    mapping = await call('port_forward_status').catch(() => null);
    draw();
  }

  async function askGameCode() {
    gameCode = await call('room_code_host').catch(() => null);
    draw();
  }

  function askPublic() {
    if (pub.state === 'known' || pub.state === 'asking') return;
    pub.state = 'asking';
    // No answer (null: offline, or no service knew) is as final as a failure.
    call('public_ip').then((ip) => {
      pub.ip = String(ip ?? '');
      pub.state = pub.ip ? 'known' : 'failed';
    }, () => { pub.state = 'failed'; }).then(() => draw());
  }

  function fetchNeeds() {
    if (m.view === 'lan' && !lan) askLan();
    if (hostingOnline()) {
      askGameCode();
      askPublic();
      askMapping();
      if (relay && !lan) askLan();
    }
  }

  // --- commits -------------------------------------------------------------

  async function commit(source = '') {
    for (const k of Object.keys(msgs)) msgs[k] = '';
    if (m.view === 'lan') msgs.lanJoin = addressMessage(m.lanJoin, GAME_PORT, { sameNetwork: true, remote: true });
    else if (hostingOnline()) msgs.relay = addressMessage(m.relay, RELAY_PORT);
    else if (m.view === 'internet') {
      msgs.visitAddr = addressMessage(m.visitAddr, visitPort(), { remote: true });
      const code = String(m.visitCode).trim();
      if (code) {
        try {
          m.visitCode = String(await call('room_code_check', { code }));
        } catch (err) {
          msgs.visitCode = errorText(err);
        }
      }
      const addr = String(m.visitAddr).trim();
      if (source === 'visitAddr' && !addr && code) msgs.visitAddr = 'Needed';
      if (source === 'visitCode' && !code && addr) msgs.visitCode = 'Needed';
    }
    draw();
    if (Object.values(msgs).some(Boolean)) return;
    let edits = editSet(m);
    if (!edits || signature(brv) === signature(applyEdits(brv, edits))) return;
    if (hostingOnline() && !m.hostCode) {
      m.hostCode = String(readMemory().hostCode || '') || String(await call('room_code_new'));
      remember({ hostCode: m.hostCode });
      edits = editSet(m);
    }
    await call('write_settings', { edits });
    brv = applyEdits(brv, edits);
    m.legacy = readLink(brv).legacy;
    if (m.view === 'lan' && String(m.lanJoin).trim()) {
      m.lastJoin = String(m.lanJoin).trim();
      remember({ joinAddr: m.lastJoin });
    } else if (hostingOnline()) remember({ relayAddr: m.relay, hostCode: m.hostCode });
    else if (m.view === 'internet' && m.through) {
      m.relay = m.visitAddr;
      remember({ relayAddr: m.visitAddr, visitCode: m.visitCode });
    } else if (m.view === 'internet') remember({ joinAddr: m.visitAddr, joinCode: m.visitCode });
    draw();
  }

  function changeView(view) {
    serial(async () => {
      const before = m.view;
      m.view = view;
      for (const k of Object.keys(msgs)) msgs[k] = '';
      draw();
      fetchNeeds();
      try {
        await commit();
      } catch (err) {
        m.view = before;
        draw(true);
        throw err;
      }
    });
  }

  function changeRole(role) {
    serial(async () => {
      m.role = role;
      remember({ role });
      if (role === 'visit' && m.through && m.relay) m.visitAddr = m.relay;
      for (const k of Object.keys(msgs)) msgs[k] = '';
      draw();
      fetchNeeds();
      await commit();
    });
  }

  function relaySwitch(on) {
    serial(async () => {
      try {
        if (on) {
          relay = await call('relay_start', { port: RELAY_PORT });
          askLan();
          askMapping();
          if (!String(m.relay).trim()) m.relay = `127.0.0.1:${relayPort(relay)}`;
          await commit();
        } else {
          const port = relayPort(relay);
          await call('relay_stop');
          relay = null;
          askMapping();
          if (String(m.relay).trim() === `127.0.0.1:${port}`) {
            m.relay = '';
            await commit();
          }
        }
      } finally {
        draw(true);
      }
    });
  }

  function gameplaySwitch(edits, el) {
    serial(async () => {
      try {
        await call('write_settings', { edits });
        brv = applyEdits(brv, edits);
        const r = readLink(brv);
        m.story = r.story;
        m.interact = r.interact || r.story;
      } catch (err) {
        el.checked = !el.checked;
        throw err;
      } finally {
        draw();
      }
    });
  }

  function newCode() {
    serial(async () => {
      const code = String(await call('room_code_new'));
      replacedCode = gameCode;
      m.hostCode = code;
      remember({ hostCode: code });
      const r = readLink(brv);
      if (r.view === 'internet' && !r.join) {
        // A connection write, so it moves an old install to the current protocol too.
        const edits = [PROTOCOL_EDIT, { file: 'brv', section: 'net', key: 'room_code', value: code }];
        await call('write_settings', { edits });
        brv = applyEdits(brv, edits);
        m.legacy = readLink(brv).legacy;
      }
      draw();
    });
  }

  async function copy(t) {
    try {
      await navigator.clipboard.writeText(t);
      toast('Copied.', 'ok');
    } catch {
      toast('Cannot copy here. Select the text and press Ctrl+C.', 'error');
    }
  }

  // --- events ----------------------------------------------------------------

  const FIELDS = ['lanJoin', 'relay', 'visitAddr', 'visitCode'];

  host.addEventListener('input', (ev) => {
    const el = ev.target;
    if (el instanceof HTMLInputElement && FIELDS.includes(el.id)) m[el.id] = el.value;
  });

  host.addEventListener('focusout', (ev) => {
    const el = ev.target;
    if (el instanceof HTMLInputElement && FIELDS.includes(el.id)) serial(() => commit(el.id));
  });

  host.addEventListener('keydown', (ev) => {
    const el = ev.target;
    if (ev.key === 'Enter' && el instanceof HTMLInputElement && FIELDS.includes(el.id)) serial(() => commit(el.id));
  });

  host.addEventListener('change', (ev) => {
    const el = ev.target;
    if (!(el instanceof HTMLInputElement)) return;
    if (el.name === 'lp-view') return changeView(el.value);
    if (el.name === 'lp-role') return changeRole(el.value);
    switch (el.id) {
      case 'lp-relay': return relaySwitch(el.checked);
      case 'lp-through':
        m.through = el.checked;
        remember({ through: m.through });
        draw();
        return serial(() => commit());
      case 'lp-map':
        return serial(async () => {
          try {
            mapping = await call('port_forward_set', { enabled: el.checked });
          } catch (err) {
            el.checked = !el.checked;
            throw err;
          } finally {
            draw();
          }
        });
      case 'lp-interact': return gameplaySwitch(interactEdits(el.checked), el);
      case 'lp-story': return gameplaySwitch(storyEdits(el.checked), el);
      default: return undefined;
    }
  });

  host.addEventListener('click', (ev) => {
    const t = ev.target instanceof Element ? ev.target : null;
    const btn = t && t.closest('button');
    if (!btn || btn.disabled) return;
    if (btn.dataset.copy !== undefined) copy(btn.dataset.copy);
    else if (btn.dataset.act === 'new-code') newCode();
    else if (btn.dataset.act === 'current') {
      serial(async () => {
        const edits = [PROTOCOL_EDIT];
        await call('write_settings', { edits });
        brv = applyEdits(brv, edits);
        m.legacy = readLink(brv).legacy;
        draw();
      });
    }
  });

  // --- opening ---------------------------------------------------------------

  if (m.view === 'lan') msgs.lanJoin = addressMessage(m.lanJoin, GAME_PORT, { sameNetwork: true, remote: true });
  else if (hostingOnline()) msgs.relay = addressMessage(m.relay, RELAY_PORT);
  else if (m.view === 'internet') msgs.visitAddr = addressMessage(m.visitAddr, visitPort(), { remote: true });
  draw(true);
  fetchNeeds();

  poll = setInterval(async () => {
    if (document.visibilityState !== 'visible' || !hostingOnline()) return;
    const was = Boolean(relay);
    try {
      relay = await call('relay_status');
    } catch {
      // A failed poll keeps what was known.
    }
    if (left) return;
    if (Boolean(relay) !== was) draw(true);
    else if (relay && $('lp-links')) $('lp-links').textContent = String(relay.clients ?? 0);
    askGameCode();
    askMapping();
  }, POLL_MS);

  ctx.on((state, reason) => {
    setHtml($('lp-banners'), bannersMarkup());
    setHtml($('lp-path'), pathMarkup());
    if (reason === 'game' && hostingOnline()) askGameCode();
  });

  return () => {
    left = true;
    clearInterval(poll);
  };
}
