// Telegram's sendMessage: what arrives is recorded; floods are answered with 429 and retry_after.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { getJson, sandboxFor } from './helpers.mjs';

function sendMessage(sb, fields, token = '123:abc') {
  return getJson(`${sb.endpoints.telegram_api}/bot${token}/sendMessage`, {
    method: 'POST',
    headers: { 'content-type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams(fields).toString(),
  });
}

test('sendMessage records the form fields and answers ok', async (t) => {
  const sb = await sandboxFor(t, {});
  const r = await sendMessage(sb, { chat_id: '424242', text: '🚀 NEW PUMPFUN TOKEN: abc\nsecond line' });
  assert.equal(r.status, 200);
  assert.equal(r.body.ok, true);
  assert.equal(r.body.result.text, '🚀 NEW PUMPFUN TOKEN: abc\nsecond line');
  assert.deepEqual(sb.state.telegram.messages.map(({ token, chat_id, text }) => ({ token, chat_id, text })),
    [{ token: '123:abc', chat_id: '424242', text: '🚀 NEW PUMPFUN TOKEN: abc\nsecond line' }]);
});

test('sendMessage refuses a missing chat, an empty text and a text over 4096 characters', async (t) => {
  const sb = await sandboxFor(t, {});
  for (const fields of [{ text: 'x' }, { chat_id: '1', text: '' }, { chat_id: '1', text: 'x'.repeat(4097) }]) {
    const r = await sendMessage(sb, fields);
    assert.equal(r.status, 400);
    assert.deepEqual([r.body.ok, r.body.error_code], [false, 400]);
  }
  assert.equal(sb.state.telegram.messages.length, 0);
  assert.equal(sb.state.telegram.requests.length, 3);
});

test('a flood fault answers 429 with retry_after, then messages go through', async (t) => {
  const sb = await sandboxFor(t, { faults: [{ service: 'telegram', first: 2, status: 429, retryAfter: 3 }] });
  const replies = [];
  for (let i = 0; i < 3; i++) replies.push(await sendMessage(sb, { chat_id: '1', text: `n${i}` }));
  assert.deepEqual(replies.map((r) => r.status), [429, 429, 200]);
  assert.deepEqual(replies[0].body, { ok: false, error_code: 429, description: 'Too Many Requests: retry after 3', parameters: { retry_after: 3 } });
  assert.equal(replies[0].headers.get('retry-after'), '3');
  assert.deepEqual(sb.state.telegram.messages.map((m) => m.text), ['n2']);
});

function getUpdates(sb, params, { json: asJson = true, token = '123:abc' } = {}) {
  const url = `${sb.endpoints.telegram_api}/bot${token}/getUpdates`;
  if (!asJson) {
    const query = new URLSearchParams(Object.entries(params).map(([k, v]) => [k, typeof v === 'string' ? v : JSON.stringify(v)]));
    return getJson(`${url}?${query}`);
  }
  return getJson(url, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(params) });
}

const CHAT = 424242;

test('getUpdates hands out scripted messages until the offset confirms them, by JSON, form or query', async (t) => {
  const sb = await sandboxFor(t, {});
  const first = sb.telegram.incoming({ text: '/status', chatId: CHAT });
  const second = sb.telegram.incoming({ text: '/sell@korvane_sandbox_bot ABCDEF', chatId: -100777, fromId: 555 });

  const all = await getUpdates(sb, { timeout: 0, allowed_updates: ['message'] });
  assert.equal(all.status, 200);
  assert.deepEqual(all.body.result.map((u) => u.update_id), [first.update_id, second.update_id]);
  const [a, b] = all.body.result.map((u) => u.message);
  assert.deepEqual([a.chat, a.from.id, a.text, a.entities], [{ id: CHAT, type: 'private' }, CHAT, '/status',
    [{ offset: 0, length: 7, type: 'bot_command' }]]);
  assert.deepEqual([b.chat, b.from.id, b.entities[0].length], [{ id: -100777, type: 'group' }, 555, 25]);
  assert.ok(Math.abs(a.date - Date.now() / 1000) < 5);

  // Unconfirmed updates come again; an offset past the first forgets it, for good.
  assert.equal((await getUpdates(sb, { timeout: 0 }, { json: false })).body.result.length, 2);
  const form = await getJson(`${sb.endpoints.telegram_api}/bot123:abc/getUpdates`, {
    method: 'POST', headers: { 'content-type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams({ offset: String(first.update_id + 1), timeout: '0', allowed_updates: '["message"]' }).toString(),
  });
  assert.deepEqual(form.body.result.map((u) => u.update_id), [second.update_id]);
  assert.deepEqual((await getUpdates(sb, { timeout: 0 })).body.result.map((u) => u.update_id), [second.update_id]);
  assert.deepEqual((await getUpdates(sb, { offset: second.update_id + 1, timeout: 0 })).body.result, []);
  assert.deepEqual((await getUpdates(sb, { timeout: 0 })).body.result, []);
});

test('a long poll answers when a message arrives, or empty when its timeout ends', async (t) => {
  const sb = await sandboxFor(t, {});
  const started = Date.now();
  const poll = getUpdates(sb, { timeout: 20 });
  await sb.waitFor((s) => s.telegram.waiting, 5000, 'a waiting poll');
  setTimeout(() => sb.telegram.incoming({ text: '/help', chatId: CHAT }), 300);
  const r = await poll;
  assert.deepEqual(r.body.result.map((u) => u.message.text), ['/help']);
  assert.ok(Date.now() - started < 5000, 'answered on arrival, not at the timeout');

  const quiet = Date.now();
  const empty = await getUpdates(sb, { offset: r.body.result[0].update_id + 1, timeout: 1 });
  assert.deepEqual(empty.body, { ok: true, result: [] });
  assert.ok(Date.now() - quiet >= 900, 'held for its timeout');
});

test('a second poller ends the waiting one with 409; bad parameters are 400; faults answer as Telegram does', async (t) => {
  const sb = await sandboxFor(t, { faults: [{ service: 'telegram', first: 1, status: 429, retryAfter: 2 }] });
  const limited = await getUpdates(sb, { timeout: 0 });
  assert.deepEqual([limited.status, limited.body.parameters], [429, { retry_after: 2 }]);

  const waiting = getUpdates(sb, { timeout: 20 });
  await sb.waitFor((s) => s.telegram.waiting, 5000, 'a waiting poll');
  const second = getUpdates(sb, { timeout: 1 });
  const ended = await waiting;
  assert.equal(ended.status, 409);
  assert.deepEqual([ended.body.ok, ended.body.error_code], [false, 409]);
  assert.match(ended.body.description, /^Conflict: terminated by other getUpdates request/);
  assert.equal((await second).status, 200);

  for (const params of [{ timeout: 'soon' }, { offset: 1.5 }, { allowed_updates: 'message' }]) {
    const r = await getUpdates(sb, params, { json: false });
    assert.deepEqual([r.status, r.body.ok, r.body.error_code], [400, false, 400], JSON.stringify(params));
  }
});

test('a scenario scripts messages on its clock, a stale one dated in the past', async (t) => {
  const sb = await sandboxFor(t, { clock: 'start', telegram: { messages: [
    { at: 0, text: '/sell all', chatId: CHAT, ageSeconds: 7200 },
    { at: 0.2, text: '/status', chatId: CHAT, fromId: 9 },
  ] } });
  await sb.waitFor((s) => s.telegram.updates.length === 2, 5000, 'two scripted messages');
  const r = await getUpdates(sb, { timeout: 0 });
  const now = Date.now() / 1000;
  assert.deepEqual(r.body.result.map((u) => [u.message.text, u.message.from.id]), [['/sell all', CHAT], ['/status', 9]]);
  assert.ok(Math.abs(now - 7200 - r.body.result[0].message.date) < 5);
});
