// What the engine checks before it starts: one engine per folder, the wallet key from a
// key file, keys that others can read, and a live wallet that cannot pay for one buy.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { Keypair } from '@solana/web3.js';
import bs58 from 'bs58';
import { Engine, configWith, control } from './lib/engine.mjs';
import { startStream, startRpc } from './lib/services.mjs';

const wallet = Keypair.generate();
const WALLET_KEY = bs58.encode(wallet.secretKey);
const WALLET_ADDRESS = wallet.publicKey.toBase58();
// solana-keygen's form of the same key.
const KEY_FILE_TEXT = `${JSON.stringify(Array.from(wallet.secretKey))}\n`;
const SUBSCRIBED = '[WS] Subscribed to Pump.fun new tokens.';

function writeKeyFile(dir, name, text, mode) {
  const file = path.join(dir, name);
  writeFileSync(file, text, { mode });
  chmodSync(file, mode);
}

// Nothing of the key in anything the engine wrote.
function assertNoKey(engine) {
  for (const text of [engine.log(), engine.stderr, engine.stdout]) {
    assert.ok(!text.includes(WALLET_KEY.slice(0, 20)), 'the base58 key shows');
    assert.ok(!text.includes(KEY_FILE_TEXT.slice(0, 30)), 'the key file\'s text shows');
  }
}

describe('one engine per working directory', () => {
  let stream;
  before(async () => { stream = await startStream(); });
  after(async () => { await stream.stop(); });

  test('a second engine is refused before it touches anything; a killed one\'s lock blocks no one', async () => {
    const first = new Engine({ config: configWith({ pump_ws: stream.url }) }).start();
    const socketFile = path.join(first.dir, 'data', 'control.sock');
    const lockFile = path.join(first.dir, 'data', 'engine.lock');
    try {
      await first.waitForRecord(SUBSCRIBED);
      await first.waitFor(() => existsSync(socketFile), 10000, 'the control socket');
      assert.equal(statSync(lockFile).mode & 0o777, 0o600);
      assert.equal(statSync(path.dirname(lockFile)).mode & 0o777, 0o700);
      const socketBefore = statSync(socketFile).ino;
      const journal = path.join(first.dir, 'data', 'journal-dry.sqlite3');
      const journalBefore = statSync(journal).mtimeMs;

      for (const mode of [{}, { dry_run: false, private_key: WALLET_KEY }]) {
        const second = new Engine({ dir: first.dir });
        writeFileSync(path.join(first.dir, 'config.json'), JSON.stringify(configWith({ pump_ws: stream.url }, mode)), { mode: 0o600 });
        const { code } = await second.runToEnd();
        assert.equal(code, 2);
        assert.match(second.stderr,
          /^\d\d:\d\d:\d\d \| ERROR \| \[ENGINE\] Cannot start: another krv_core runs in this folder \(data\/engine\.lock is held\); stop it first\n$/);
      }
      // The first one's socket is the same file and still answers; its journal was not opened.
      assert.equal(statSync(socketFile).ino, socketBefore);
      assert.equal(await control(first.dir, '/status'), 'DRY RUN | buying on | 0 open positions\n');
      assert.equal(statSync(journal).mtimeMs, journalBefore);
      assert.equal(stream.connections.length >= 1, true);
    } finally {
      await first.kill();
    }

    // Killed: the lock file stays, its lock went with the process.
    assert.ok(existsSync(lockFile));
    writeFileSync(path.join(first.dir, 'config.json'), JSON.stringify(configWith({ pump_ws: stream.url })), { mode: 0o600 });
    const third = new Engine({ dir: first.dir }).start();
    try {
      await third.waitFor(() => third.stderr.includes(SUBSCRIBED), 10000, 'the third engine subscribed');
      await third.waitFor(() => existsSync(socketFile) && statSync(socketFile).ino !== undefined, 10000, 'its socket');
      assert.equal(await control(third.dir, '/status'), 'DRY RUN | buying on | 0 open positions\n');
      assert.doesNotMatch(third.stderr, /Cannot start/);
    } finally {
      await third.kill();
      third.cleanup();
    }
  });
});

describe('the wallet key at a live start', () => {
  let stream;
  before(async () => { stream = await startStream(); });
  after(async () => { await stream.stop(); });

  async function runLive(rpc, settings, { configMode, prepare } = {}) {
    const engine = new Engine({
      config: configWith({ pump_ws: stream.url }, { dry_run: false, rpc: rpc.url, ...settings }), configMode,
    });
    if (prepare) prepare(engine.dir);
    return engine;
  }

  test('a key file is read once: the wallet it names is the one asked about, and the key never shows', async () => {
    const rpc = await startRpc({ wallet: { lamports: 1_500_000_000 } });
    // config.json holds no key, so its own mode does not matter.
    const engine = (await runLive(rpc, { private_key_file: 'keys/id.json' }, {
      configMode: 0o644,
      prepare: (dir) => {
        mkdirSync(path.join(dir, 'keys'));
        writeKeyFile(path.join(dir, 'keys'), 'id.json', KEY_FILE_TEXT, 0o600);
      },
    })).start();
    try {
      await engine.waitForRecord(SUBSCRIBED);
      assert.equal(engine.countRecords('💰 Wallet Balance: 1.5000 SOL'), 1);
      assert.deepEqual(rpc.callsOf('getBalance').map((c) => c.params[0]), [WALLET_ADDRESS]);
      assert.equal(engine.records().filter((r) => r.level !== 'INFO').length, 0, engine.log());
      assertNoKey(engine);
    } finally {
      await engine.kill();
      engine.cleanup();
      await rpc.stop();
    }
  });

  const refusals = [
    ['config.json 0644 holding a key', { private_key: WALLET_KEY }, { configMode: 0o644 },
      '[ENGINE] Cannot start: config.json holds the wallet key, and its mode 0644 opens it to group or others; run: chmod 600 config.json'],
    ['config.json that the group may write', { private_key: WALLET_KEY }, { configMode: 0o620 },
      '[ENGINE] Cannot start: config.json holds the wallet key, and its mode 0620 opens it to group or others; run: chmod 600 config.json'],
    ['a key file others may read', { private_key_file: 'id.json' },
      { prepare: (dir) => writeKeyFile(dir, 'id.json', KEY_FILE_TEXT, 0o604) },
      '[ENGINE] Cannot start: id.json holds the wallet key, and its mode 0604 opens it to group or others; run: chmod 600 id.json'],
    ['a key file in base58', { private_key_file: 'id.json' },
      { prepare: (dir) => writeKeyFile(dir, 'id.json', WALLET_KEY, 0o600) },
      '[ENGINE] Cannot start: config.json: key "private_key_file": "id.json" is not a solana-keygen key file (a JSON array of 64 numbers)'],
    ['a key file whose halves do not belong together', { private_key_file: 'id.json' },
      { prepare: (dir) => writeKeyFile(dir, 'id.json', JSON.stringify([...Array(32).fill(1), ...Array(32).fill(2)]), 0o600) },
      /^\[ENGINE\] Cannot start: config\.json: key "private_key_file": live trading \(dry_run false\) needs a usable key: /],
  ];
  for (const [name, settings, options, refusal] of refusals) {
    test(`live, ${name}: refused before anything starts`, async () => {
      const rpc = await startRpc({ wallet: { lamports: 1_500_000_000 } });
      const engine = await runLive(rpc, settings, options);
      try {
        const { code } = await engine.runToEnd();
        assert.equal(code, 2);
        const errors = engine.records().filter((r) => r.level === 'ERROR').map((r) => r.message);
        if (typeof refusal === 'string') assert.deepEqual(errors, [refusal]);
        else assert.match(errors[0], refusal);
        assert.equal(rpc.calls.length, 0);
        assert.ok(!existsSync(path.join(engine.dir, 'data', 'journal.sqlite3')));
        assertNoKey(engine);
      } finally {
        engine.cleanup();
        await rpc.stop();
      }
    });
  }

  test('dry run with a config.json others may read: one warning, and the run goes on', async () => {
    const engine = new Engine({ config: configWith({ pump_ws: stream.url }, { private_key: WALLET_KEY }), configMode: 0o640 }).start();
    try {
      await engine.waitForRecord(SUBSCRIBED);
      const warnings = engine.records().filter((r) => r.level === 'WARNING').map((r) => r.message);
      assert.deepEqual(warnings, ['[ENGINE] config.json holds the wallet key, and its mode 0640 opens it to group or others; '
        + 'run: chmod 600 config.json (a live start would refuse it)']);
      assertNoKey(engine);
    } finally {
      await engine.kill();
      engine.cleanup();
    }
  });

  test('a live wallet that cannot pay for one buy is one warning with the figures', async () => {
    const rpc = await startRpc({ wallet: { lamports: 100_000_000 } });
    const engine = (await runLive(rpc, { private_key: WALLET_KEY, buy_amount_sol: 0.1, fee_allowance_sol: 0.005 })).start();
    try {
      await engine.waitForRecord(SUBSCRIBED);
      const wallet = engine.records().filter((r) => r.message.includes('WALLET') || r.message.includes('Wallet'));
      assert.deepEqual(wallet.map((r) => [r.level, r.message]), [
        ['INFO', '💰 Wallet Balance: 0.1000 SOL'],
        ['INFO', '[TG-OFF] 💰 Wallet Balance: 0.1000 SOL'],
        ['WARNING', '[WALLET] The balance of 0.1 SOL is below one buy: buy_amount_sol 0.1 + fee_allowance_sol 0.005 = '
          + '0.105 SOL; no buy will be made until the wallet is topped up'],
      ]);
    } finally {
      await engine.kill();
      engine.cleanup();
      await rpc.stop();
    }
  });
});
