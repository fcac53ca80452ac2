// The RPC node's WebSocket: Solana's PubSub on the node's port. accountSubscribe answers an id and
// notifies each change of the account at the commitment asked for; unsubscribing, the limits,
// and the faults: a drop of every connection, a refusal window, a silent feed.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import WebSocket from 'ws';
import { PublicKey } from '@solana/web3.js';
import { sandboxFor, until } from './helpers.mjs';

// A PubSub client that keeps every frame; `call` sends one JSON-RPC call and waits for its answer.
class PubSubClient {
  constructor(url) {
    this.frames = [];
    this.nextId = 1;
    this.ws = new WebSocket(url);
    this.ws.on('message', (d) => this.frames.push({ at: Date.now(), value: JSON.parse(d.toString()) }));
    this.closed = new Promise((resolve) => this.ws.on('close', (code) => resolve(code)));
    this.ws.on('error', () => {});
    this.opened = new Promise((resolve, reject) => {
      this.ws.once('open', resolve);
      this.ws.once('unexpected-response', (req, res) => reject(Object.assign(new Error('refused'), { status: res.statusCode })));
    });
  }

  async call(method, params) {
    await this.opened;
    const id = this.nextId++;
    this.ws.send(JSON.stringify({ jsonrpc: '2.0', id, method, params }));
    return (await until(() => this.frames.find((f) => f.value.id === id), `the answer to ${method}`)).value;
  }

  notifications(subscription) {
    return this.frames.filter((f) => f.value.method === 'accountNotification' && f.value.params.subscription === subscription);
  }

  close() {
    this.ws.terminate();
  }
}

const wsOf = (sb, path = '/') => `${sb.endpoints.solana_rpc.replace(/^http/, 'ws').replace(/\/$/, '')}${path}`;

function client(t, sb, path) {
  const c = new PubSubClient(wsOf(sb, path));
  t.after(() => c.close());
  return c;
}

// The reserves a notification carries, read at the IDL's offsets.
const reserves = (n) => {
  const b = Buffer.from(n.value.params.result.value.data[0], 'base64');
  return [b.readBigUInt64LE(8), b.readBigUInt64LE(16)];
};

test('accountSubscribe: an id, then a notification for each change of the account at the commitment asked for (finalized unless named)', async (t) => {
  const sb = await sandboxFor(t, {
    clock: 'start', seed: 'pubsub', market: { trades: false }, chain: { slotMs: 50, confirmMs: 400, finalizeMs: 400 },
    tokens: [{ at: 0, name: 'Watched', price: { start: 0.00002 } }],
  });
  const curve = sb.token('Watched').bondingCurve;
  const c = client(t, sb, '/?api-key=any');
  const subs = {};
  for (const commitment of ['processed', 'confirmed', 'finalized', undefined]) {
    const answer = await c.call('accountSubscribe', [curve, { encoding: 'base64', ...(commitment ? { commitment } : {}) }]);
    assert.deepEqual(Object.keys(answer).sort(), ['id', 'jsonrpc', 'result']);
    assert.equal(typeof answer.result, 'number');
    subs[commitment ?? 'default'] = answer.result;
  }
  assert.equal(new Set(Object.values(subs)).size, 4);
  // Nothing is sent until the account changes.
  await new Promise((r) => setTimeout(r, 100));
  assert.equal(c.frames.filter((f) => f.value.method).length, 0);

  const traded = Date.now();
  sb.marketTrade('Watched', { side: 'buy', sol: 2 });
  const after = sb.curve('Watched');
  await until(() => c.notifications(subs.default).length === 1, 'the finalized notification', 5000);
  const at = (name) => c.notifications(subs[name]).map((f) => f.at - traded);
  // Each when its commitment sees the trade: confirmMs (400) and finalizeMs (400) later in turn.
  assert.deepEqual(['processed', 'confirmed', 'finalized', 'default'].map((name) => at(name).length), [1, 1, 1, 1]);
  assert.ok(at('processed')[0] < at('confirmed')[0] && at('confirmed')[0] < at('finalized')[0]);
  assert.ok(at('confirmed')[0] >= 380, `confirmed after ${at('confirmed')[0]} ms`);
  assert.ok(at('finalized')[0] >= 780, `finalized after ${at('finalized')[0]} ms`);
  assert.ok(at('default')[0] >= 780, 'the default is finalized');

  for (const name of ['processed', 'confirmed', 'finalized']) {
    const [n] = c.notifications(subs[name]);
    assert.equal(n.value.jsonrpc, '2.0');
    const { result } = n.value.params;
    assert.deepEqual(Object.keys(result.value).sort(), ['data', 'executable', 'lamports', 'owner', 'rentEpoch', 'space']);
    assert.deepEqual([result.value.owner, result.value.space, result.value.executable, result.value.data[1]], ['6EF8rrecthR5Dkzon8Nwu78hRvfCKubJ14M5uBEwF6P', 150, false, 'base64']);
    assert.deepEqual(reserves(n), [after.virtualTokens, after.virtualSol], name);
    assert.equal(result.value.lamports, (128 + 150) * 6960 + Number(after.realSol));
    assert.equal(typeof result.context.slot, 'number');
  }
  // The slot of each is its commitment's: processed runs ahead of finalized.
  const slotOf = (name) => c.notifications(subs[name])[0].value.params.result.context.slot;
  assert.ok(slotOf('processed') > slotOf('finalized') - 8, 'slots are near each other');
  assert.deepEqual(sb.state.rpcWs.subscriptions.map((s) => s.commitment), ['processed', 'confirmed', 'finalized', 'finalized']);
  assert.equal(sb.state.rpcWs.notifications.length, 4);
  assert.equal(sb.state.rpcWs.connections, 1);
});

test('accountUnsubscribe answers true and ends the notifications; bad calls and calls past the limit are errors', async (t) => {
  const sb = await sandboxFor(t, {
    clock: 'start', seed: 'unsub', market: { trades: false }, rpcWs: { maxSubscriptions: 2 },
    tokens: [{ at: 0, name: 'Watched', price: { start: 0.00002 } }],
  });
  const curve = sb.token('Watched').bondingCurve;
  const c = client(t, sb);
  const { result: id } = await c.call('accountSubscribe', [curve, { encoding: 'base64', commitment: 'confirmed' }]);
  sb.marketTrade('Watched', { side: 'buy', sol: 1 });
  await until(() => c.notifications(id).length === 1, 'one notification');
  assert.deepEqual(await c.call('accountUnsubscribe', [id]), { jsonrpc: '2.0', result: true, id: 2 });
  sb.marketTrade('Watched', { side: 'buy', sol: 1 });
  await new Promise((r) => setTimeout(r, 150));
  assert.equal(c.notifications(id).length, 1, 'none after unsubscribing');

  const cases = [
    ['accountUnsubscribe', [id], -32602],
    ['accountSubscribe', ['not-a-key', { encoding: 'base64' }], -32602],
    ['accountSubscribe', [curve, { encoding: 'base64', commitment: 'soon' }], -32602],
    ['accountSubscribe', [curve, { encoding: 'binary64' }], -32602],
    // 150 bytes of curve do not go in base58.
    ['accountSubscribe', [curve], -32602],
    ['slotSubscribe', [], -32601],
  ];
  for (const [method, params, code] of cases) assert.equal((await c.call(method, params)).error?.code, code, `${method} ${JSON.stringify(params)}`);
  const mint = sb.token('Watched').mint;
  assert.equal(typeof (await c.call('accountSubscribe', [curve, { encoding: 'base64' }])).result, 'number');
  assert.equal(typeof (await c.call('accountSubscribe', [mint, { encoding: 'jsonParsed' }])).result, 'number');
  const over = await c.call('accountSubscribe', [curve, { encoding: 'base64' }]);
  assert.match(over.error.message, /at most 2 subscriptions/);
  // Another connection has its own allowance.
  assert.equal(typeof (await client(t, sb).call('accountSubscribe', [curve, { encoding: 'base64' }])).result, 'number');
});

test('faults: a drop ends every connection, a refusal window turns new ones away, and a silent feed withholds a curve\'s changes', async (t) => {
  const sb = await sandboxFor(t, {
    clock: 'start', seed: 'ws-faults', market: { trades: false },
    tokens: [{ at: 0, name: 'Quiet', price: { start: 0.00002 } }, { at: 0, name: 'Loud', price: { start: 0.00002 } }],
    faults: [
      { service: 'rpc_ws', at: 0.5, drop: 'close1011' },
      { service: 'rpc_ws', from: 0.5, until: 0.9, refuse: true },
      { service: 'rpc_ws', silent: true, mint: 'Quiet', from: 0, until: 1.2 },
    ],
  });
  const c = client(t, sb);
  const sub = async (cl, name) => (await cl.call('accountSubscribe', [sb.token(name).bondingCurve, { encoding: 'base64', commitment: 'processed' }])).result;
  const [quiet, loud] = [await sub(c, 'Quiet'), await sub(c, 'Loud')];
  sb.marketTrade('Quiet', { side: 'buy', sol: 1 });
  sb.marketTrade('Loud', { side: 'buy', sol: 1 });
  await until(() => c.notifications(loud).length === 1, 'Loud\'s change');
  assert.equal(c.notifications(quiet).length, 0, 'Quiet\'s feed is silent');
  assert.equal(sb.state.rpcWs.withheld.length, 1);

  assert.equal(await c.closed, 1011);
  assert.deepEqual(sb.state.rpcWs.drops.map((d) => [d.kind, d.connections]), [['close1011', [1]]]);
  await sb.waitFor(() => sb.now() > 0.55);
  await assert.rejects(client(t, sb).opened, (e) => e.status === 503);
  assert.equal(sb.state.rpcWs.refused, 1);

  await sb.waitFor(() => sb.now() > 1.25);
  const again = client(t, sb);
  const quietAgain = await sub(again, 'Quiet');
  const before = sb.curve('Quiet');
  sb.marketTrade('Quiet', { side: 'sell', tokens: 1_000_000_000n, trader: sb.state.market.trades.find((x) => x.mint === sb.token('Quiet').mint && x.txType === 'buy').trader });
  await until(() => again.notifications(quietAgain).length === 1, 'Quiet heard again');
  assert.deepEqual(reserves(again.notifications(quietAgain)[0]), [before.virtualTokens + 1_000_000_000n, sb.curve('Quiet').virtualSol]);

  // A hook silences a feed until it lifts it; the HTTP node goes on answering meanwhile.
  sb.rpcWs.silence('Quiet');
  sb.marketTrade('Quiet', { side: 'buy', sol: 0.1 });
  await new Promise((r) => setTimeout(r, 100));
  assert.equal(again.notifications(quietAgain).length, 1);
  sb.rpcWs.silence('Quiet', false);
  sb.marketTrade('Quiet', { side: 'buy', sol: 0.1 });
  await until(() => again.notifications(quietAgain).length === 2, 'heard after the hook lifts it');
  assert.equal(new PublicKey(sb.token('Quiet').bondingCurve).toBase58(), sb.state.rpcWs.notifications.at(-1).account);
});
