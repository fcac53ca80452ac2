// The stream: the notice first, tokens at their times, drops and refusals; trades of the mints a
// connection follows with an accepted key, migrations, duplicates and silences.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { PublicKey } from '@solana/web3.js';
import { sandboxFor, send, signed, StreamClient, startSandbox, unsignedBuy, until, wallet } from './helpers.mjs';

const TOKENS = [
  { at: 0.3, name: 'First One', symbol: 'ONE' },
  { at: 0.9, name: 'Second One', symbol: 'TWO' },
];

test('the notice comes first, then each token at its time, shaped like a create message', async (t) => {
  const sb = await sandboxFor(t, { seed: 'stream-1', tokens: TOKENS });
  const client = await new StreamClient(sb.endpoints.pump_ws).subscribe();
  t.after(() => client.close());
  const msgs = await client.waitFrames(3);
  assert.deepEqual(msgs[0], { message: 'Successfully subscribed to token creation events.' });
  assert.deepEqual(msgs.slice(1).map((m) => m.name), ['First One', 'Second One']);
  for (const [i, m] of msgs.slice(1).entries()) {
    assert.equal(m.txType, 'create');
    assert.equal(m.symbol, TOKENS[i].symbol);
    assert.equal(m.mint, sb.token(TOKENS[i].name).mint);
    for (const key of ['mint', 'traderPublicKey', 'bondingCurveKey']) {
      assert.equal(new PublicKey(m[key]).toBytes().length, 32, key);
    }
    // The pump program's bonding curve of the mint, as its IDL derives it.
    const [curve] = PublicKey.findProgramAddressSync([Buffer.from('bonding-curve'), new PublicKey(m.mint).toBuffer()], new PublicKey('6EF8rrecthR5Dkzon8Nwu78hRvfCKubJ14M5uBEwF6P'));
    assert.equal(m.bondingCurveKey, curve.toBase58());
    assert.match(m.signature, /^[1-9A-HJ-NP-Za-km-z]{80,90}$/);
    for (const key of ['initialBuy', 'solAmount', 'vTokensInBondingCurve', 'vSolInBondingCurve', 'marketCapSol']) {
      assert.equal(typeof m[key], 'number', key);
    }
    assert.equal(m.pool, 'pump');
  }
  // Scenario time starts at the subscription; each token goes out at its time, never before.
  const sent = sb.state.stream.sent.map((x) => x.at);
  assert.ok(sent[0] >= 0.29 && sent[1] >= 0.89 && sent[1] > sent[0], `sent at ${sent}`);
  assert.ok(client.frames[2].at - client.frames[0].at < 5000, 'both tokens within seconds');
  assert.equal(sb.state.stream.subscriptions, 1);
  assert.deepEqual(JSON.parse(sb.state.stream.received[0].text), { method: 'subscribeNewToken' });
});

test('a seed gives the same mints every time; without one they differ', async () => {
  const mints = async (scenario) => {
    const sb = await startSandbox(scenario);
    await sb.stop();
    return sb.scenario.tokens.map((x) => x.mint);
  };
  assert.deepEqual(await mints({ seed: 7, tokens: TOKENS }), await mints({ seed: 7, tokens: TOKENS }));
  assert.notDeepEqual(await mints({ seed: 7, tokens: TOKENS }), await mints({ seed: 8, tokens: TOKENS }));
  assert.notDeepEqual(await mints({ tokens: TOKENS }), await mints({ tokens: TOKENS }));
});

test('tokens due while nobody subscribes wait for the next subscriber', async (t) => {
  const sb = await sandboxFor(t, { clock: 'start', tokens: [{ at: 0, name: 'Early Bird' }] });
  await sb.waitFor(() => sb.now() > 0.2);
  const client = await new StreamClient(sb.endpoints.pump_ws).subscribe();
  t.after(() => client.close());
  const msgs = await client.waitFrames(2);
  assert.equal(msgs[1].name, 'Early Bird');
});

for (const [drop, expected] of [['close1000', 1000], ['close1011', 1011], ['reset', 1006]]) {
  test(`a stream drop (${drop}) ends the connection and a new one can subscribe`, async (t) => {
    const sb = await sandboxFor(t, { faults: [{ service: 'stream', at: 0.3, drop }] });
    const client = await new StreamClient(sb.endpoints.pump_ws).subscribe();
    assert.equal(await client.closed, expected);
    assert.equal(sb.state.stream.drops.length, 1);
    const again = await new StreamClient(sb.endpoints.pump_ws).subscribe();
    t.after(() => again.close());
    const msgs = await again.waitFrames(1);
    assert.equal(msgs[0].message, 'Successfully subscribed to token creation events.');
  });
}

test('a refusal window turns handshakes away with 503', async (t) => {
  const sb = await sandboxFor(t, { clock: 'start', faults: [{ service: 'stream', from: 0, until: 60, refuse: true }] });
  const client = new StreamClient(sb.endpoints.pump_ws);
  const err = await new Promise((resolve) => client.ws.once('unexpected-response', (req, res) => resolve(res.statusCode)));
  assert.equal(err, 503);
  client.close();
  assert.equal(sb.state.stream.refused, 1);
});

test('raw frames go out as they are', async (t) => {
  const sb = await sandboxFor(t, { tokens: [{ at: 0.1, raw: 'not json' }, { at: 0.2, raw: [1, 2] }, { at: 0.3, raw: { mint: '' } }] });
  const client = await new StreamClient(sb.endpoints.pump_ws).subscribe();
  t.after(() => client.close());
  await client.waitFrames(4);
  assert.deepEqual(client.frames.slice(1).map((f) => f.text), ['not json', '[1,2]', '{"mint":""}']);
});

test('a token added at run time is sent at once; a frame a test sends goes out as it is', async (t) => {
  const sb = await sandboxFor(t, { seed: 'stream-2' }, { only: ['pump_ws'] });
  assert.deepEqual(Object.keys(sb.endpoints), ['pump_ws']);
  const client = await new StreamClient(sb.endpoints.pump_ws).subscribe();
  t.after(() => client.close());
  await client.waitFrames(1);
  sb.addToken({ name: 'Late Comer' });
  sb.stream.send({ mint: 'odd', txType: 'create' });
  const msgs = await client.waitFrames(3);
  assert.equal(msgs[1].name, 'Late Comer');
  assert.equal(msgs[1].mint, sb.token('Late Comer').mint);
  assert.equal(client.frames[2].text, '{"mint":"odd","txType":"create"}');
  assert.equal(sb.stream.connections.length, 1);
});

// A client of the stream opened at `url`, that subscribes to the trades of `mints` once open.
async function tradeClient(t, url, mints) {
  const client = new StreamClient(url);
  t.after(() => client.close());
  await new Promise((resolve, reject) => {
    client.ws.once('open', resolve);
    client.ws.once('error', reject);
  });
  client.ws.send(JSON.stringify({ method: 'subscribeTokenTrade', keys: mints }));
  await client.waitFrames(1);
  return client;
}

const trades = (client) => client.messages().filter((m) => m?.txType === 'buy' || m?.txType === 'sell');

test('trades go only to a connection made with an accepted API key; each is one message as the service writes it', async (t) => {
  const sb = await sandboxFor(t, {
    clock: 'start', seed: 'trades', stream: { apiKeys: ['good-key'] }, market: { intervalMs: [30, 60] },
    tokens: [{ at: 0, name: 'Busy', price: { start: 0.00002 } }, { at: 0, name: 'Other', price: { start: 0.00002 } }],
  });
  const mint = sb.token('Busy').mint;
  const base = sb.endpoints.pump_ws;
  const cases = [
    ['no key', base, /API key/],
    ['an unknown key', `${base}?api-key=bad-key`, /Invalid API key/],
    ['an accepted key', `${base}?api-key=good-key`, null],
  ];
  const clients = [];
  for (const [what, url, refused] of cases) {
    const client = await tradeClient(t, url, [mint]);
    const [answer] = client.messages();
    if (refused) assert.match(answer.errors, refused, what);
    else assert.deepEqual(answer, { message: 'Successfully subscribed to keys.' }, what);
    clients.push(client);
  }
  await until(() => trades(clients[2]).length >= 5, 'five trades');
  assert.deepEqual([trades(clients[0]).length, trades(clients[1]).length], [0, 0], 'nothing without an accepted key');
  const got = trades(clients[2]);
  assert.ok(got.every((m) => m.mint === mint), 'only the mint it follows');
  const curve = sb.token('Busy').bondingCurve;
  for (const m of got) {
    assert.deepEqual(Object.keys(m).sort(), ['bondingCurveKey', 'marketCapSol', 'mint', 'newTokenBalance', 'pool', 'signature', 'solAmount', 'tokenAmount',
      'traderPublicKey', 'txType', 'vSolInBondingCurve', 'vTokensInBondingCurve'].sort());
    assert.deepEqual([m.bondingCurveKey, m.pool], [curve, 'pump']);
    assert.match(m.signature, /^[1-9A-HJ-NP-Za-km-z]{80,90}$/);
    // Whole units: the market cap is the price (vSol / vTokens) times the billion tokens.
    assert.ok(Math.abs(m.marketCapSol - (m.vSolInBondingCurve / m.vTokensInBondingCurve) * 1e9) < 1e-6);
    assert.ok(m.tokenAmount > 0 && m.solAmount > 0 && m.newTokenBalance >= 0);
  }
  // Each message is the curve after its trade: a buy lowers the tokens in it, a sale raises them.
  for (let i = 1; i < got.length; i++) {
    const step = got[i].vTokensInBondingCurve - got[i - 1].vTokensInBondingCurve;
    assert.ok(Math.abs(step - (got[i].txType === 'buy' ? -got[i].tokenAmount : got[i].tokenAmount)) < 1e-3, `trade ${i}`);
  }
  assert.deepEqual(sb.state.stream.opened.map((o) => [o.apiKey, o.keyAccepted]), [[null, false], ['bad-key', false], ['good-key', true]]);
  assert.deepEqual(sb.state.stream.following, { 1: [], 2: [], 3: [mint] });
  assert.deepEqual(sb.state.stream.tradeSubscriptions.map((s) => s.answer === 'ok'), [false, false, true]);
});

test('unsubscribing stops a mint\'s trades; a message of more than 5000 keys is refused; a duplicated trade keeps its signature', async (t) => {
  const sb = await sandboxFor(t, {
    clock: 'start', seed: 'unsubscribe', stream: { apiKeys: ['k'], duplicateTrades: 4 }, market: { intervalMs: [20, 40] },
    tokens: [{ at: 0, name: 'One', price: { start: 0.00002 } }, { at: 0, name: 'Two', price: { start: 0.00002 } }],
  });
  const [one, two] = ['One', 'Two'].map((n) => sb.token(n).mint);
  const client = await tradeClient(t, `${sb.endpoints.pump_ws}?api-key=k`, [one, two]);
  await until(() => new Set(trades(client).map((m) => m.mint)).size === 2 && trades(client).length >= 12, 'trades of both');
  client.ws.send(JSON.stringify({ method: 'unsubscribeTokenTrade', keys: [one] }));
  await until(() => client.messages().some((m) => m?.message === 'Unsubscribed from keys.'), 'the answer');
  const cut = client.frames.length;
  await until(() => trades(client).length > cut + 6, 'more trades of Two');
  assert.ok(client.messages().slice(cut).filter((m) => m?.mint).every((m) => m.mint === two), 'One is no longer sent');
  assert.deepEqual(sb.state.stream.following[1], [two]);

  // Every fourth trade went out twice: the same message, signature and all.
  const seen = trades(client).map((m) => m.signature);
  const twice = seen.filter((s, i) => seen.indexOf(s) !== i);
  assert.ok(twice.length >= 2, `${twice.length} repeated`);
  assert.equal(new Set(seen).size, seen.length - twice.length);
  assert.equal(sb.state.stream.trades.filter((x) => x.twice).length, Math.floor(sb.state.stream.trades.length / 4));

  client.ws.send(JSON.stringify({ method: 'subscribeTokenTrade', keys: Array(5001).fill(one) }));
  await until(() => client.messages().some((m) => /5000 keys/.test(m?.errors ?? '')), 'the refusal');
  assert.deepEqual(sb.state.stream.following[1], [two], 'nothing subscribed from it');
});

test('a silent stream withholds a mint\'s trades for its window; the engine\'s own landed trade comes with its signature and wallet', async (t) => {
  const sb = await sandboxFor(t, {
    clock: 'start', seed: 'silent-stream', stream: { apiKeys: ['k'] }, market: { trades: false },
    tokens: [{ at: 0, name: 'Hushed', price: { start: 0.00002 } }],
    faults: [{ service: 'stream', silent: true, mint: 'Hushed', from: 0, until: 0.6 }],
  });
  const mint = sb.token('Hushed').mint;
  const client = await tradeClient(t, `${sb.endpoints.pump_ws}?api-key=k`, [mint]);
  const hushed = sb.marketTrade('Hushed', { side: 'buy', sol: 0.5 });
  await sb.waitFor(() => sb.now() > 0.7);
  const heard = sb.marketTrade('Hushed', { side: 'buy', sol: 0.5 });
  await until(() => trades(client).length >= 1, 'the trade after the window');
  assert.deepEqual(trades(client).map((m) => m.signature), [heard.signature]);
  assert.deepEqual(sb.state.stream.withheld.map((w) => w.signature), [hushed.signature]);

  // A buy through the trade service and the node is a trade of the wallet's.
  const owner = wallet();
  const { result: signature } = await send(sb, signed(await unsignedBuy(sb, owner, 'Hushed'), owner));
  await until(() => trades(client).length >= 2, 'the wallet\'s trade');
  const own = trades(client)[1];
  assert.deepEqual([own.signature, own.traderPublicKey, own.txType], [signature, owner.publicKey.toBase58(), 'buy']);
  assert.equal(BigInt(Math.round(own.newTokenBalance * 1e6)), sb.tokenBalance(owner.publicKey.toBase58(), mint));
});
