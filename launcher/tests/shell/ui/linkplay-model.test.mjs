// Zaza Duze's address rule, connection signature, edit sets and shared
// address as plain functions.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  addressMessage, signature, editSet, initialModel, shareAddress, storyEdits, readLink,
} from '../../../ui/src/pages/linkplay-model.js';

const BAD = 'Type an address like 192.0.2.10 or 192.0.2.10:47600';
const OWN = 'That is your own PC. Type the address the host shares with you.';
const FAR = 'Not on your network. Use Internet for this address.';

test('addresses are checked for form, range, the own PC and the same network', () => {
  const lan = { sameNetwork: true, remote: true };
  const remote = { remote: true };
  const cases = [
    ['', lan, ''],
    ['0.1.2.3', {}, BAD], ['224.0.0.1', {}, BAD], ['10.0.0.1:70000', {}, BAD], ['10.0.0.1:0', {}, BAD],
    ['256.1.1.1', {}, BAD], ['1.2.3', {}, BAD], ['1.2.3.4:', {}, BAD], ['1.2.3.4 x', {}, BAD], ['1.2.3.4567', {}, BAD],
    ['127.0.0.1:47610', remote, OWN], ['127.0.0.1:47610', {}, ''],
    ['203.0.113.7', lan, FAR], ['203.0.113.7', remote, ''],
    ['10.0.0.1:65535', lan, ''], ['172.16.0.9', lan, ''], ['172.32.0.9', lan, FAR], ['192.168.1.4', lan, ''],
    ['169.254.3.3', lan, ''], [' 223.255.255.255 ', remote, ''],
  ];
  for (const [t, flags, want] of cases) assert.equal(addressMessage(t, 47600, flags), want, `${t} ${JSON.stringify(flags)}`);
});

test('two settings with the same signature describe the same connection', () => {
  const inet = (code, extra = {}) => ({ 'net.mode': 'auto', 'net.internet': 'true', 'net.room_code': code, ...extra });
  const same = [
    [{ 'net.mode': 'auto' }, { 'net.mode': 'AUTO:47600' }],
    [{}, { 'net.mode': 'auto', 'net.internet': 'no' }],
    [{ 'net.mode': 'off' }, { 'net.mode': '0', 'net.internet': 'true' }],
    [{ 'net.mode': '' }, { 'net.mode': 'off' }],
    [inet('abcd-efgh'), inet(' ABCD EFGH ')],
    [inet('O0IL-1'), inet('00111')],
    [inet('new'), inet('')],
  ];
  const differ = [
    [{ 'net.mode': 'auto' }, { 'net.mode': 'join:10.0.0.2' }],
    [{ 'net.mode': 'auto' }, inet('')],
    [inet('AB12'), inet('AB13')],
    [inet('X', { 'net.relay': '1.2.3.4:47610' }), inet('X')],
  ];
  for (const [a, b] of same) assert.equal(signature(a), signature(b), `${JSON.stringify(a)} ~ ${JSON.stringify(b)}`);
  for (const [a, b] of differ) assert.notEqual(signature(a), signature(b), `${JSON.stringify(a)} != ${JSON.stringify(b)}`);
});

test('every situation writes its own edit set, and a situation with a problem writes none', () => {
  const n = (key, value) => ({ file: 'brv', section: 'net', key, value });
  const head = n('protocol', 'native');
  const base = { view: 'off', role: 'host', through: true, lanJoin: '', relay: '', hostCode: '', visitAddr: '', visitCode: '' };
  const cases = [
    [{ view: 'off' }, [head, n('mode', 'off')]],
    [{ view: 'lan' }, [head, n('mode', 'auto'), n('internet', 'false'), n('relay', ''), n('room_code', '')]],
    [{ view: 'lan', lanJoin: ' 192.168.1.9 ' }, [head, n('mode', 'join:192.168.1.9'), n('internet', 'false'), n('relay', ''), n('room_code', '')]],
    [{ view: 'lan', lanJoin: '203.0.113.7' }, null],
    [{ view: 'internet', relay: '127.0.0.1:47610', hostCode: 'AB12' },
      [head, n('mode', 'auto'), n('internet', 'true'), n('relay', '127.0.0.1:47610'), n('room_code', 'AB12')]],
    [{ view: 'internet', relay: '1.2.3' }, null],
    [{ view: 'internet', role: 'visit', visitAddr: '203.0.113.5:47610', visitCode: 'C0DE' },
      [head, n('mode', 'auto'), n('internet', 'true'), n('relay', '203.0.113.5:47610'), n('room_code', 'C0DE')]],
    [{ view: 'internet', role: 'visit', through: false, visitAddr: '203.0.113.5', visitCode: 'C0DE' },
      [head, n('mode', 'join:203.0.113.5'), n('internet', 'true'), n('relay', ''), n('room_code', 'C0DE')]],
    [{ view: 'internet', role: 'visit', visitAddr: '203.0.113.5', visitCode: '' }, null],
    [{ view: 'internet', role: 'visit', visitAddr: '127.0.0.1', visitCode: 'C0DE' }, null],
    [{ view: 'internet', role: 'visit', visitAddr: '', visitCode: 'C0DE' }, null],
  ];
  for (const [m, want] of cases) assert.deepEqual(editSet({ ...base, ...m }), want, JSON.stringify(m));
  assert.deepEqual(storyEdits(false), [{ file: 'brv', section: 'brv', key: 'link_story_coop', value: 'false' }]);
});

test('the model on opening follows the settings first and the remembered choices second', () => {
  const mem = { role: 'visit', through: false, joinAddr: '10.0.0.7', joinCode: 'J1', relayAddr: '5.6.7.8:47610', hostCode: 'H1', visitCode: 'V1' };
  const cases = [
    [{ 'net.mode': 'join:203.0.113.9', 'net.internet': '1', 'net.room_code': 'RC' }, mem,
      { view: 'internet', role: 'visit', through: false, visitAddr: '203.0.113.9', visitCode: 'RC' }],
    [{ 'net.internet': 'true', 'net.relay': '9.9.9.9:47610', 'net.room_code': 'RC' }, {},
      { view: 'internet', role: 'host', through: true, relay: '9.9.9.9:47610', visitAddr: '9.9.9.9:47610', hostCode: 'RC' }],
    [{ 'net.internet': 'true', 'net.room_code': 'new' }, mem, { view: 'internet', role: 'host', hostCode: '' }],
    [{ 'net.mode': 'join:10.0.0.3' }, mem, { view: 'lan', lanJoin: '10.0.0.3', role: 'visit', through: false, visitAddr: '10.0.0.7',
      visitCode: 'J1', hostCode: 'H1', relay: '5.6.7.8:47610', lastJoin: '10.0.0.7' }],
    [{ 'net.mode': 'off', 'brv.link_story_coop': 'on' }, { joinAddr: 'bad', relayAddr: '0.0.0.0' },
      { view: 'off', role: 'host', through: true, visitAddr: '', relay: '', lastJoin: '', interact: true, story: true }],
  ];
  for (const [brv, remembered, want] of cases) {
    const got = initialModel(brv, remembered);
    for (const [k, v] of Object.entries(want)) assert.deepEqual(got[k], v, `${k} of ${JSON.stringify(brv)}`);
  }
  assert.equal(readLink({ 'net.protocol': ' LinkPlay ' }).legacy, true);
});

test('a host shares the public address, its own relay or another PC\'s relay', () => {
  const cases = [
    ['', null, '198.51.100.4', { addr: '198.51.100.4:47600', port: 47600, through: false, own: true }],
    ['127.0.0.1:47610', { addr: '0.0.0.0:47610', clients: 0 }, '198.51.100.4', { addr: '198.51.100.4:47610', port: 47610, through: true, own: true }],
    ['127.0.0.1:47610', { addr: '0.0.0.0:47612', clients: 1 }, '', { addr: '', port: 47612, through: true, own: true }],
    ['127.0.0.1:47610', null, '198.51.100.4', null],
    ['203.0.113.5:47611', null, '198.51.100.4', { addr: '203.0.113.5:47611', port: 47611, through: true, own: false }],
    ['203.0.113.5', null, '', { addr: '203.0.113.5', port: 47610, through: true, own: false }],
  ];
  for (const [relayField, status, ip, want] of cases) assert.deepEqual(shareAddress(relayField, status, ip), want, relayField);
});
