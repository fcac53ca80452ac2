// The new-token stream: the notice first, tokens at their times, drops and refusals.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { PublicKey } from '@solana/web3.js';
import { sandboxFor, StreamClient, startSandbox } from './helpers.mjs';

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
