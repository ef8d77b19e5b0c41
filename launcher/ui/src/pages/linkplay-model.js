// Zaza Duze's rules as plain functions: reading the co-op keys of brv.ini,
// telling two connections apart, checking addresses, the edits of each
// situation and the address a host shares.

export const GAME_PORT = 47600;
export const RELAY_PORT = 47610;

const trueText = (v) => /^(1|true|yes|on)$/i.test(String(v ?? '').trim());
const text = (brv, key) => String((brv || {})[key] ?? '').trim();

export function readLink(brv) {
  const modeRaw = (brv || {})['net.mode'];
  const mode = modeRaw === undefined ? 'auto' : String(modeRaw).trim().toLowerCase();
  const off = mode === 'off' || mode === '0' || mode === '';
  const internet = trueText((brv || {})['net.internet']);
  const joinText = String(modeRaw ?? '').trim();
  return {
    legacy: text(brv, 'net.protocol').toLowerCase() === 'linkplay',
    mode, internet,
    relay: text(brv, 'net.relay'),
    code: text(brv, 'net.room_code'),
    interact: trueText((brv || {})['brv.link_interact_everywhere']),
    story: trueText((brv || {})['brv.link_story_coop']),
    view: off ? 'off' : internet ? 'internet' : 'lan',
    join: mode.startsWith('join:') ? joinText.slice(5).trim() : '',
  };
}

export function normalCode(code) {
  const c = String(code ?? '').trim();
  if (c.toLowerCase() === 'new') return '';
  return c.toUpperCase().replace(/[-\s]/g, '').replaceAll('O', '0').replace(/[IL]/g, '1');
}

export function signature(brv) {
  const r = readLink(brv);
  if (r.view === 'off') return 'off';
  const mode = r.mode === 'auto' || /^auto:/.test(r.mode) ? 'auto' : r.mode;
  if (!r.internet) return mode;
  return JSON.stringify([mode, r.relay, normalCode(r.code)]);
}

const ADDRESS = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})(?::(\d{1,5}))?$/;

// {valid, private, own, port} of an address text.
export function address(t) {
  const m = ADDRESS.exec(String(t ?? '').trim());
  if (!m) return { valid: false, private: false, own: false, port: null };
  const n = m.slice(1, 5).map(Number);
  const port = m[5] === undefined ? null : Number(m[5]);
  const valid = n.every((x) => x <= 255) && n[0] !== 0 && n[0] < 224 && (port === null || (port >= 1 && port <= 65535));
  const priv = n[0] === 127 || n[0] === 10 || (n[0] === 172 && n[1] >= 16 && n[1] <= 31) ||
    (n[0] === 192 && n[1] === 168) || (n[0] === 169 && n[1] === 254);
  return { valid, private: priv, own: n[0] === 127, port };
}

export const isValidAddress = (t) => address(t).valid;

export function addressMessage(t, port, { sameNetwork = false, remote = false } = {}) {
  const s = String(t ?? '').trim();
  if (!s) return '';
  const a = address(s);
  if (!a.valid) return `Type an address like 192.0.2.10 or 192.0.2.10:${port}`;
  if (remote && a.own) return 'That is your own PC. Type the address the host shares with you.';
  if (sameNetwork && !a.private) return 'Not on your network. Use Internet for this address.';
  return '';
}

const validOr = (t) => (isValidAddress(t) ? String(t).trim() : '');

// The page's model on opening, from the settings and the remembered choices.
export function initialModel(brv, remembered = {}) {
  const r = readLink(brv);
  const mem = remembered || {};
  const inet = r.view === 'internet';
  const role = inet && r.join ? 'visit' : inet && !r.relay ? 'host' : mem.role === 'visit' ? 'visit' : 'host';
  const through = inet && r.join ? false : inet && r.relay ? true : mem.through !== false;
  let visitAddr;
  if (inet && r.join) visitAddr = r.join;
  else if (inet && r.relay) visitAddr = r.relay;
  else if (through) visitAddr = validOr(mem.relayAddr);
  else visitAddr = validOr(mem.joinAddr);
  return {
    view: r.view, role, through, legacy: r.legacy,
    lanJoin: r.view === 'lan' ? r.join : '',
    lastJoin: validOr(mem.joinAddr),
    hostCode: inet && role === 'host' ? normalCodeOrEmpty(r.code) : String(mem.hostCode || ''),
    relay: inet && !r.join ? r.relay : r.relay || validOr(mem.relayAddr),
    visitAddr,
    visitCode: inet && role === 'visit' ? r.code : String((through ? mem.visitCode : mem.joinCode) || ''),
    interact: r.interact || r.story,
    story: r.story,
  };
}

function normalCodeOrEmpty(code) {
  return String(code).trim().toLowerCase() === 'new' ? '' : String(code).trim();
}

const net = (key, value) => ({ file: 'brv', section: 'net', key, value });
const brvKey = (key, value) => ({ file: 'brv', section: 'brv', key, value });

// The edits of a situation, or null when the model has none to write.
export function editSet(m) {
  const head = [net('protocol', 'native')];
  if (m.view === 'off') return [...head, net('mode', 'off')];
  if (m.view === 'lan') {
    const join = String(m.lanJoin || '').trim();
    if (addressMessage(join, GAME_PORT, { sameNetwork: true, remote: true })) return null;
    return [...head, net('mode', join ? `join:${join}` : 'auto'), net('internet', 'false'), net('relay', ''), net('room_code', '')];
  }
  if (m.role === 'host') {
    const relay = String(m.relay || '').trim();
    if (addressMessage(relay, RELAY_PORT)) return null;
    return [...head, net('mode', 'auto'), net('internet', 'true'), net('relay', relay), net('room_code', String(m.hostCode || ''))];
  }
  const addr = String(m.visitAddr || '').trim();
  const code = String(m.visitCode || '').trim();
  if (!isValidAddress(addr) || addressMessage(addr, m.through ? RELAY_PORT : GAME_PORT, { remote: true }) || !code) return null;
  if (m.through) return [...head, net('mode', 'auto'), net('internet', 'true'), net('relay', addr), net('room_code', code)];
  return [...head, net('mode', `join:${addr}`), net('internet', 'true'), net('relay', ''), net('room_code', code)];
}

export function interactEdits(on) {
  return [brvKey('link_interact_everywhere', on ? 'true' : 'false')];
}

export function storyEdits(on) {
  return on ? [brvKey('link_story_coop', 'true'), brvKey('link_interact_everywhere', 'true')] : [brvKey('link_story_coop', 'false')];
}

export function applyEdits(brv, edits) {
  const next = { ...(brv || {}) };
  for (const e of edits) next[`${e.section}.${e.key}`] = e.value;
  return next;
}

export function relayPort(status) {
  if (!status || !status.addr) return RELAY_PORT;
  const s = String(status.addr);
  const i = s.lastIndexOf(':');
  const p = i >= 0 ? Number(s.slice(i + 1)) : NaN;
  return Number.isInteger(p) && p > 0 ? p : RELAY_PORT;
}

// What a host over the internet shares: null when nothing can be shared,
// else {addr (empty while the public address is unknown), port, through, own}.
export function shareAddress(relayField, relayStatus, publicIp) {
  const relay = String(relayField || '').trim();
  if (relay && !address(relay).own) {
    const a = address(relay);
    return { addr: relay, port: a.port ?? RELAY_PORT, through: true, own: false };
  }
  if (relay && !relayStatus) return null;
  const port = relay ? relayPort(relayStatus) : GAME_PORT;
  return { addr: publicIp ? `${publicIp}:${port}` : '', port, through: Boolean(relay), own: true };
}
