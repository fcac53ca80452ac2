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
