// The wallet balance at start-up against a local JSON-RPC node.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Keypair } from '@solana/web3.js';
import bs58 from 'bs58';
import { Engine, configWith } from './lib/engine.mjs';
import { startStream, startRpc } from './lib/services.mjs';

const wallet = Keypair.generate();
const WALLET_KEY = bs58.encode(wallet.secretKey);
const WALLET_ADDRESS = wallet.publicKey.toBase58();
const SUBSCRIBED = '[WS] Subscribed to Pump.fun new tokens.';

describe('wallet balance at start-up', () => {
  let stream;
  before(async () => { stream = await startStream(); });
  after(async () => { await stream.stop(); });

  async function run(rpc, settings, endpoints = {}) {
    const engine = new Engine({ config: configWith({ pump_ws: stream.url, ...endpoints }, settings) }).start();
    try {
      await engine.waitForRecord(SUBSCRIBED);
      return engine;
    } catch (e) {
      await engine.kill();
      engine.cleanup();
      throw e;
    }
  }

  test('live with a key: the balance as a record and a notice, asked of the rpc address with its key', async () => {
    const rpc = await startRpc({ wallet: { lamports: 1_500_000_000 } });
    const engine = await run(rpc, { dry_run: false, private_key: ` ${WALLET_KEY} `, rpc: `${rpc.url}/v2/path?api-key=SECRETKEY` });
    try {
      const messages = engine.messages();
      const notice = messages.findIndex((m) => m.startsWith('[TG-OFF] Korvane\n'));
      assert.deepEqual(messages.slice(notice + 1, notice + 4), [
        '💰 Wallet Balance: 1.5000 SOL',
        '[TG-OFF] 💰 Wallet Balance: 1.5000 SOL',
        `[WS] Connecting to ${stream.url} ...`,
      ]);
      const calls = rpc.callsOf('getBalance');
      assert.equal(calls.length, 1);
      assert.deepEqual(calls[0].params, [WALLET_ADDRESS, { commitment: 'confirmed' }]); // fresh, not finalized
      assert.equal(calls[0].target, '/v2/path?api-key=SECRETKEY');
      // Besides the balance, a live start asks only which cluster the node serves, what the wallet
      // holds, and the curve's fees (the fee program's FeeConfig and the pump Global, in one read).
      assert.deepEqual([...new Set(rpc.calls.map((c) => c.method))].sort(),
        ['getBalance', 'getGenesisHash', 'getMultipleAccounts', 'getTokenAccountsByOwner']);
      assert.deepEqual(rpc.callsOf('getMultipleAccounts').map((c) => c.params[0]),
        [['8Wf5TiAheLUqBrKXeYg2JtAFFMWtKdG2BSFgqUcPVwTt', '4wTV1YmiEkRvAtNtsSGPtUrqRYQMe5SKy2uB4Jjaxnjf']]);
      assert.doesNotMatch(engine.log(), new RegExp(`SECRETKEY|${WALLET_KEY}`));
    } finally {
      await engine.kill();
      engine.cleanup();
      await rpc.stop();
    }
  });

  test('live with a key and no rpc setting: the balance comes from the default address', async () => {
    const rpc = await startRpc({ wallet: { lamports: 0 } });
    const engine = await run(rpc, { dry_run: false, private_key: WALLET_KEY }, { solana_rpc: rpc.url });
    try {
      assert.equal(engine.countRecords('💰 Wallet Balance: 0.0000 SOL'), 1);
      assert.equal(rpc.callsOf('getBalance').length, 1);
    } finally {
      await engine.kill();
      engine.cleanup();
      await rpc.stop();
    }
  });

  const failures = [
    ['a node error', { faults: [{ service: 'rpc', method: 'getBalance', rpcError: { code: -32005, message: 'Node is behind' } }] }, WALLET_KEY,
      '[WALLET] Failed to fetch balance: RPC error -32005: Node is behind'],
  ];
  for (const [name, node, key, warning] of failures) {
    test(`live with ${name}: a warning, "Could not fetch", and the listener still starts`, async () => {
      const rpc = await startRpc(node);
      const engine = await run(rpc, { dry_run: false, private_key: key, rpc: rpc.url });
      try {
        const records = engine.records();
        const at = records.findIndex((r) => r.message.startsWith('[WALLET] Failed to fetch balance: '));
        assert.ok(at > 0, 'the failure is recorded');
        assert.equal(records[at].level, 'WARNING');
        if (typeof warning === 'string') assert.equal(records[at].message, warning);
        else assert.match(records[at].message, warning);
        assert.equal(records[at + 1].level, 'WARNING');
        assert.equal(records[at + 1].message, '[WALLET] Could not fetch wallet balance.');
        assert.equal(engine.countRecords(/Wallet Balance/), 0);
        assert.ok(!engine.log().includes(key), 'the key never shows');
      } finally {
        await engine.kill();
        engine.cleanup();
        await rpc.stop();
      }
    });
  }

  // Live trading with nothing to sign is refused before anything starts.
  for (const [name, key, why] of [
    ['without a key', '', /needs the wallet's key; it is empty/],
    ['with a key that neither reading accepts', 'Zz9' + WALLET_KEY.slice(3, 40), /needs a usable key: private key is not a valid base58 key pair/],
  ]) {
    test(`live ${name}: the start is refused naming private_key, and the node is never asked`, async () => {
      const rpc = await startRpc({ wallet: { lamports: 1 } });
      const engine = new Engine({ config: configWith({ pump_ws: stream.url, solana_rpc: rpc.url },
        { dry_run: false, private_key: key, rpc: rpc.url }) });
      try {
        const { code } = await engine.runToEnd();
        assert.equal(code, 2);
        assert.match(engine.stderr, /ERROR \| \[ENGINE\] Cannot start: config\.json: key "private_key": live trading \(dry_run false\) /);
        assert.match(engine.stderr, why);
        assert.equal(rpc.calls.length, 0);
        if (key) assert.ok(!engine.log().includes(key.slice(3)), 'the key never shows');
      } finally {
        engine.cleanup();
        await rpc.stop();
      }
    });
  }

  const skipped = [
    ['dry run with a key', { dry_run: true, private_key: WALLET_KEY }],
  ];
  for (const [name, settings] of skipped) {
    test(`${name}: no balance step, and the listener starts`, async () => {
      const rpc = await startRpc({ wallet: { lamports: 1 } });
      // The rpc setting makes the listener create its client, which asks nothing of the node.
      const engine = await run(rpc, { ...settings, rpc: rpc.url }, { solana_rpc: rpc.url });
      try {
        assert.equal(rpc.calls.length, 0);
        assert.equal(engine.countRecords(/WALLET|Wallet Balance/), 0);
      } finally {
        await engine.kill();
        engine.cleanup();
        await rpc.stop();
      }
    });
  }

  test('Ctrl+C while the balance is awaited stops the engine at once, with no wallet warning', async () => {
    const rpc = await startRpc({ faults: [{ service: 'rpc', method: 'getBalance', hang: true }] });
    const engine = new Engine({
      config: configWith({ pump_ws: stream.url }, { dry_run: false, private_key: WALLET_KEY, rpc: rpc.url }),
    }).start();
    try {
      await rpc.waitForRequests(1);
      const { code } = await engine.interrupt();
      assert.equal(code, 0);
      assert.equal(engine.messages().at(-1), '🛑 Bot stopped by user (Ctrl+C).');
      assert.equal(engine.countRecords(/WALLET|\[WS\]/), 0);
    } finally {
      await engine.kill();
      engine.cleanup();
      await rpc.stop();
    }
  });
});
