// The engine's start-up, settings, notices and new-token stream, end to end.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { Engine, configWith as withFakes, makeWorkDir } from './lib/engine.mjs';

// The default buying hours, whose texts these tests check (none of them buys).
const configWith = (endpoints, extra = {}) => withFakes(endpoints, { session_end_hour_utc: 23, ...extra });
import { startStream, startTelegram, deadAddress } from './lib/services.mjs';

const MINT = '7GCihgDB8fe6KNjn2MYtkzZcRjQy3t9GHdC8uHYmW2hr';

const BANNER = [
  '[ENGINE] Tuned parameters: MIN_CONF=67.0 | MAX_TRADES/h=18 | MAX_POS=10',
  'Korvane – Mode: DRY RUN | RPC: N/A | Buy: 0.25 SOL | TP: 250.0% | SL: 60.0% | Filters: Min Liq $8,000, Vol 5m $15,000 | Limits: Max 18 trades / hour | Min Conf: 67.0 | MaxOpenPos=10 | SessionUTC=00-23',
  'Engine: ELITE – Aggressive Momentum Engine: Fastest entries, early pump detection, maximum profit potential. (risk_mult=1.05, dex_initial=1.0s, dex_max_wait=20.0s)',
  'Ultra Features: TrailingStop=❌ | EarlyEntry=0.5s | PriorityFee=2.0x | FullAlerts=✅',
];

const NOTICE = [
  'Korvane',
  'Mode: DRY RUN',
  'RPC: N/A',
  'Buy: 0.25 SOL | TP: 250.0% | SL: 60.0%',
  'Filters: Min Liq $8,000, Vol 5m $15,000',
  'Limits: Max 18 trades/hour | Min Conf: 67.0',
  'Max Open Positions: 10',
  'Session (UTC): 00-23',
  'Engine: ELITE: Aggressive Momentum Engine: Fastest entries, early pump detection, maximum profit potential.',
].join('\n');

describe('start-up', () => {
  let stream;
  before(async () => { stream = await startStream(); });
  after(async () => { await stream.stop(); });

  test('writes the banner and the start-up notice, then subscribes', async () => {
    const engine = new Engine({ config: configWith({ pump_ws: stream.url }) }).start();
    try {
      await engine.waitForRecord('[TG-OFF] ⚡ Connected to Pump.fun stream (Korvane).');
      const messages = engine.messages();
      assert.deepEqual(messages.slice(0, 4), BANNER);
      assert.equal(messages[4], '[TG-OFF] ' + NOTICE);
      assert.equal(messages[5], `[WS] Connecting to ${stream.url} ...`);
      assert.equal(messages[6], '[WS] Subscribed to Pump.fun new tokens.');
      await stream.waitForConnections(1);
      assert.deepEqual(JSON.parse(stream.received.at(-1)), { method: 'subscribeNewToken' });
      // Only the first line of a multi-line record carries time and level.
      assert.match(engine.log(), /\| INFO \| \[TG-OFF\] Korvane\nMode: DRY RUN\nRPC: N\/A\n/);
      // The console gets the same records as the file.
      assert.equal(engine.stderr, engine.log());
    } finally {
      await engine.kill();
      engine.cleanup();
    }
  });

  test('shows session hours with two digits, fractions and the trailing stop as the notice and banner want them', async () => {
    const engine = new Engine({
      config: configWith({ pump_ws: stream.url }, {
        session_start_hour_utc: 5, session_end_hour_utc: 17, buy_amount_sol: 0.1, trailing_stop_percent: 20,
        rpc: 'https://user:secret@rpc.example.com:8899/path?api-key=SECRETKEY',
      }),
    }).start();
    try {
      await engine.waitForRecord('[WS] Subscribed to Pump.fun new tokens.');
      const banner = engine.messages()[1];
      assert.match(banner, /RPC: https:\/\/rpc\.example\.com:8899 \|/);
      assert.match(banner, /Buy: 0\.10 SOL/);
      assert.match(banner, /SessionUTC=05-17$/);
      assert.match(engine.messages()[3], /^Ultra Features: TrailingStop=✅ \|/);  // set, so on
      const notice = engine.messages()[4];
      assert.match(notice, /\nBuy: 0\.1 SOL \|/);
      assert.match(notice, /\nSession \(UTC\): 05-17\n/);
      assert.doesNotMatch(engine.log(), /SECRETKEY|secret|\/path/);
    } finally {
      await engine.kill();
      engine.cleanup();
    }
  });
});

describe('settings files', () => {
  test('missing config.json and sample: exit status 1 with the two-line record', async () => {
    const engine = new Engine();
    const { code } = await engine.runToEnd();
    assert.equal(code, 1);
    assert.deepEqual(engine.messages(), [
      'config.json not found and config.sample.json missing.\nPlease create config.json before running the bot.',
    ]);
    engine.cleanup();
  });

  test('copies the sample into config.json, owner-only, in the written layout', async () => {
    const dir = makeWorkDir();
    const deadWs = `ws://${await deadAddress()}/api/data`;
    writeFileSync(path.join(dir, 'config.sample.json'),
      `{"dry_run": true, "name": "Zoë 🚀", "buy_amount_sol": 1e-05, "fee_allowance_sol": 5e-06, "max_open_positions": 8, "endpoints": {"pump_ws": "${deadWs}"}}`);
    const engine = new Engine({ dir }).start();
    try {
      await engine.waitForRecord(/^\[WS\] Connecting to /);
      const messages = engine.messages();
      assert.equal(messages[0], 'config.json not found. Creating from config.sample.json for you...');
      assert.equal(messages[1], 'config.json created from config.sample.json.');
      const written = readFileSync(path.join(dir, 'config.json'), 'utf8');
      assert.equal(written, [
        '{',
        '  "dry_run": true,',
        '  "name": "Zo\\u00eb \\ud83d\\ude80",',
        '  "buy_amount_sol": 1e-05,',
        '  "fee_allowance_sol": 5e-06,',
        '  "max_open_positions": 8,',
        '  "endpoints": {',
        `    "pump_ws": "${deadWs}"`,
        '  }',
        '}',
      ].join('\n'));
      assert.equal(statSync(path.join(dir, 'config.json')).mode & 0o777, 0o600);
    } finally {
      await engine.kill();
      engine.cleanup();
    }
  });

  test('a copy that cannot be written leaves no cut-off config.json behind and the engine runs on', async () => {
    const dir = makeWorkDir();
    const deadWs = `ws://${await deadAddress()}/api/data`;
    writeFileSync(path.join(dir, 'config.sample.json'), `{"dry_run": true, "endpoints": {"pump_ws": "${deadWs}"}}`);
    // No file may grow past 0 bytes: every write fails as on a full disk (the log file's too).
    const launcher = ['sh', '-c', 'trap "" XFSZ; ulimit -f 0; exec "$0"'];
    const engine = new Engine({ dir, launcher }).start();
    try {
      await engine.waitFor((e) => e.stderr.includes('[WS] Connecting to '), 10000, 'the stream record');
      assert.match(engine.stderr, /ERROR \| Failed to write config\.json: \[Errno 27\] File too large: 'config\.json'/);
      assert.ok(!existsSync(path.join(dir, 'config.json')));
      assert.deepEqual(readdirSync(dir).filter((f) => f.startsWith('config.json.')), [], 'nothing left beside it');
    } finally {
      await engine.kill();
      engine.cleanup();
    }
  });

  const refused = [
    ['telegram_chat_id as a number', '{"telegram_chat_id": 12345}', /telegram_chat_id/],
    ['rpc of null', '{"rpc": null}', /"rpc"/],
    ['max_trades_per_hour as the text 12.5', '{"max_trades_per_hour": "12.5"}', /max_trades_per_hour/],
    ['an endpoint that is not text', '{"endpoints": {"pump_ws": 5}}', /endpoints\.pump_ws/],
    ['not JSON', '{"dry_run": tru', /config\.json/],
    ['a top level that is not an object', '[1, 2]', /config\.json/],
    ['a byte-order mark', '\ufeff{}', /config\.json.*byte-order mark/],
    ['an empty file', '', /config\.json/],
    ['a key written twice', '{"dry_run": true, "buy_amount_sol": 0.1, "buy_amount_sol": 50}',
      /config\.json: key "buy_amount_sol" appears more than once/],
    ['live mode without a key', '{"dry_run": false}', /key "private_key": live trading \(dry_run false\) needs the wallet's key; it is empty, and so is private_key_file/],
    ['live mode with a key that cannot sign', '{"dry_run": false, "private_key": "notAKey"}', /key "private_key": live trading .* needs a usable key/],
    ['a stream endpoint of another scheme', '{"endpoints": {"pump_ws": "https://127.0.0.1:1/api/data"}}',
      /key "endpoints\.pump_ws": must start with ws:\/\/ or wss:\/\//],
    ['an RPC endpoint of another scheme', '{"endpoints": {"solana_rpc": "file:///etc/passwd"}}',
      /key "endpoints\.solana_rpc": must start with http:\/\/ or https:\/\//],
    ['no open positions allowed', '{"max_open_positions": 0}', /key "max_open_positions": must be at least 1/],
    ['no trades an hour allowed', '{"max_trades_per_hour": 0}', /key "max_trades_per_hour": must be at least 1/],
    ['a buy of nothing', '{"buy_amount_sol": 0}', /key "buy_amount_sol": must be above 0/],
    ['a buy of more SOL than exists', '{"buy_amount_sol": 1e308}', /key "buy_amount_sol": must be at most 1000000000/],
    ['a buy below the default fee allowance', '{"buy_amount_sol": 0.005}',
      /key "fee_allowance_sol": 0\.01 \(its default\) is above buy_amount_sol \(0\.005\), .*: lower fee_allowance_sol or raise buy_amount_sol/],
    ['a key and a key file', '{"private_key": "5Secret", "private_key_file": "id.json"}',
      /keys "private_key" and "private_key_file" are both set; keep one of them/],
    ['a key file that is not there', '{"private_key_file": "missing.json"}',
      /key "private_key_file": "missing\.json" cannot be read: No such file or directory/],
    ['a user name among the command users', '{"telegram_command_user_ids": ["@alice"]}',
      /key "telegram_command_user_ids": "@alice" is not a Telegram user id/],
  ];
  for (const [name, text, named] of refused) {
    test(`refuses ${name}: non-zero exit, the cause on standard error, nothing started`, async () => {
      const engine = new Engine({ configText: text });
      const { code } = await engine.runToEnd();
      assert.notEqual(code, 0);
      assert.match(engine.stderr, named);
      assert.doesNotMatch(engine.log(), /Korvane|\[WS\]|Tuned parameters/);
      engine.cleanup();
    });
  }

  test('a config.json that is a directory is named as one', async () => {
    const dir = makeWorkDir();
    mkdirSync(path.join(dir, 'config.json'));
    const engine = new Engine({ dir });
    const { code } = await engine.runToEnd();
    assert.equal(code, 2);
    assert.match(engine.stderr, /ERROR \| \[ENGINE\] Cannot start: config\.json: is a directory, not a file/);
    engine.cleanup();
  });

  test('unknown keys are named with the nearest known key, and the engine runs on', async () => {
    const deadWs = `ws://${await deadAddress()}/api/data`;
    const engine = new Engine({ config: { ...configWith({ pump_ws: deadWs }), buy_amount: 0.1,
      endpoints: { pump_ws: deadWs, pump_wss: deadWs } } }).start();
    try {
      await engine.waitForRecord(/^\[WS\] Connecting to /);
      assert.deepEqual(engine.messages().slice(0, 2), [
        'config.json: unknown key "buy_amount" is ignored; the nearest known key is "buy_amount_sol"',
        'config.json: unknown key "endpoints.pump_wss" is ignored; the nearest known key is "endpoints.pump_ws"',
      ]);
      assert.deepEqual(engine.records().filter((r) => r.level === 'WARNING').map((r) => r.message.slice(0, 24)),
        ['config.json: unknown key', 'config.json: unknown key']);
      assert.match(engine.messages()[3], /Buy: 0\.25 SOL/);
    } finally {
      await engine.kill();
      engine.cleanup();
    }
  });

  test('a key left without its closing quote is not shown in the refusal', async () => {
    const key = '5KdSecretWalletKey9x7Qm3NvR2pL8';
    const engine = new Engine({ configText: `{"dry_run": true,\n"private_key": "${key},\n"rpc": ""}` });
    const { code } = await engine.runToEnd();
    assert.equal(code, 2);
    assert.match(engine.stderr, /config\.json: not valid JSON: .*line 3/);
    for (const text of [engine.stderr, engine.stdout, engine.log()]) assert.ok(!text.includes(key.slice(3)), text);
    engine.cleanup();
  });
});

describe('new-token stream', () => {
  let stream;
  before(async () => { stream = await startStream(); });
  after(async () => { await stream.stop(); });

  test('announces tokens, skips messages without a mint and survives frames that are not JSON', async () => {
    const engine = new Engine({ config: configWith({ pump_ws: stream.url }) }).start();
    try {
      const before = stream.received.length;
      await engine.waitForRecord('[WS] Subscribed to Pump.fun new tokens.');
      await stream.waitForConnections(before + 1);
      stream.send({ message: 'Successfully subscribed to token creation events.' });
      stream.send({ mint: '', name: 'empty' });
      stream.send({ mint: null });
      stream.send({ mint: 0 });
      stream.send({ mint: false });
      stream.send('this is not json');
      stream.send('[1,2,3]');
      stream.send({ mint: MINT, txType: 'create', name: 'Coin' });
      await engine.waitForRecord(`[TG-OFF] 🚀 NEW PUMPFUN TOKEN: ${MINT}`);
      const messages = engine.messages();
      const errors = messages.filter((m) => m.startsWith('[WS] Error processing message: '));
      assert.equal(errors.length, 2);
      assert.equal(engine.countRecords(`\n🚀 NEW TOKEN: ${MINT}`), 1);
      // The new-token record opens with a line feed: its first line ends after the level.
      assert.match(engine.log(), new RegExp(`\\| INFO \\| \\n🚀 NEW TOKEN: ${MINT}\\n`));
      // Only the token with a mint was counted and announced.
      assert.equal(messages.filter((m) => /NEW TOKEN|NEW PUMPFUN TOKEN/.test(m)).length, 2);
    } finally {
      await engine.kill();
      engine.cleanup();
    }
  });

  test('hostile frames: each is one short record of one line, and nothing is announced', async () => {
    const engine = new Engine({ config: configWith({ pump_ws: stream.url }) }).start();
    try {
      const before = stream.received.length;
      await engine.waitForRecord('[WS] Subscribed to Pump.fun new tokens.');
      await stream.waitForConnections(before + 1);
      for (let i = 0; i < 3; i++) stream.send('{"mint":"' + 'x'.repeat(2_000_000));  // never closed
      stream.send({ mint: 'x\n07:00:00 | INFO | [DRY-RUN BUY] FORGED | Amount: 99 SOL' });
      stream.send({ mint: '\u001b[2J' });
      stream.send({ mint: 'a\u0000b' });
      stream.send({ mint: MINT });
      await engine.waitForRecord(`[TG-OFF] 🚀 NEW PUMPFUN TOKEN: ${MINT}`);
      const log = engine.log();
      const errors = engine.records().filter((r) => r.message.startsWith('[WS] Error processing message: '));
      assert.equal(errors.length, 3);
      for (const r of errors) assert.ok(r.message.length < 400, `${r.message.length} characters`);
      assert.ok(log.length < 10_000, `${log.length} characters of log`);
      assert.doesNotMatch(log, /^07:00:00/m);
      assert.ok(!log.includes('\u001b') && !log.includes('\u0000'));
      const dropped = engine.records().filter((r) => r.message.startsWith('[WS] Dropped a token whose mint is not an address: '));
      assert.deepEqual(dropped.map((r) => [r.level, r.message.slice(51)]), [
        ['WARNING', 'x\\n07:00:00 | INFO | [DRY-RUN BUY] FORGED | Amount: 99 SOL'],
        ['WARNING', '\\x1b[2J'],
        ['WARNING', 'a\\x00b'],
      ]);
      assert.equal(engine.countRecords(/NEW TOKEN/), 1);
    } finally {
      await engine.kill();
      engine.cleanup();
    }
  });

  test('a normal close reconnects at once; any other close is an error and a 3-second pause', async () => {
    const engine = new Engine({ config: configWith({ pump_ws: stream.url }) }).start();
    try {
      let base = stream.connections.length;
      await stream.waitForConnections(base + 1);
      await engine.waitForRecord('[WS] Subscribed to Pump.fun new tokens.');

      const closedAt = Date.now();
      stream.current.close(1000, 'bye');
      await stream.waitForConnections(base + 2);
      assert.ok(Date.now() - closedAt < 2000, 'reconnects without a pause');
      assert.equal(engine.countRecords(/^\[WS\] Error/), 0);
      await engine.waitFor((e) => e.countRecords('[WS] Subscribed to Pump.fun new tokens.') === 2);

      const failedAt = Date.now();
      stream.current.close(1011, 'internal');
      const error = await engine.waitForRecord(/^\[WS\] Error: /);
      assert.match(error.message, /1011/);
      await engine.waitForRecord(/^\[TG-OFF\] ⚠️ Pump\.fun WS error – reconnecting in 3s\.\.\.\n.*1011/);
      await stream.waitForConnections(base + 3);
      const waited = Date.now() - failedAt;
      assert.ok(waited >= 2900 && waited < 6000, `paused ${waited} ms`);

      stream.send({ mint: MINT });
      await engine.waitForRecord(`\n🚀 NEW TOKEN: ${MINT}`);
    } finally {
      await engine.kill();
      engine.cleanup();
    }
  });

  test('an unreachable stream is retried every 3 seconds with an error record and a notice', async () => {
    const dead = `ws://${await deadAddress()}/api/data`;
    const engine = new Engine({ config: configWith({ pump_ws: dead }) }).start();
    try {
      await engine.waitFor((e) => e.countRecords(/^\[WS\] Error: /) >= 2, 12000, 'two errors');
      const connects = engine.records().filter((r) => r.message.startsWith('[WS] Connecting to'));
      assert.ok(connects.length >= 2);
      // Each error's notice follows its record: read once both are written.
      const notices = (e) => e.countRecords(/^\[TG-OFF\] ⚠️ Pump\.fun WS error – reconnecting in 3s\.\.\.\n/);
      await engine.waitFor((e) => notices(e) >= 2, 5000, 'a notice for each error');
      assert.ok(Math.abs(notices(engine) - engine.countRecords(/^\[WS\] Error: /)) <= 1, 'one notice an error');
    } finally {
      await engine.kill();
      engine.cleanup();
    }
  });

  test('a console whose reader has gone does not end the engine: the log file goes on', async () => {
    const engine = new Engine({ config: configWith({ pump_ws: stream.url }) }).start();
    try {
      await engine.waitForRecord('[WS] Subscribed to Pump.fun new tokens.');
      engine.proc.stderr.destroy();
      stream.send({ mint: MINT });
      await engine.waitForRecord(`\n🚀 NEW TOKEN: ${MINT}`);
      stream.send({ mint: 'Second1111111111111111111111111111111111111' });
      await engine.waitForRecord('\n🚀 NEW TOKEN: Second1111111111111111111111111111111111111');
      assert.equal(engine.proc.exitCode, null);
      assert.equal(engine.proc.signalCode, null);
    } finally {
      await engine.kill();
      engine.cleanup();
    }
  });

  // SIGTERM (the panel's or a service manager's stop) and SIGHUP (a closed terminal) end it the same way.
  for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
    test(`${signal === 'SIGINT' ? 'Ctrl+C' : signal} closes the stream, writes the stop record and exits 0`, async () => {
      const engine = new Engine({ config: configWith({ pump_ws: stream.url }) }).start();
      const base = stream.closes.length;
      await engine.waitForRecord('[WS] Subscribed to Pump.fun new tokens.');
      const { code } = await engine.interrupt(10000, signal);
      assert.equal(code, 0);
      assert.equal(engine.messages().at(-1), '🛑 Bot stopped by user (Ctrl+C).');
      await new Promise((r) => setTimeout(r, 200));
      assert.ok(stream.closes.length > base, 'the service saw the connection close');
      engine.cleanup();
    });
  }
});

// The bot API also gets the engine's getUpdates polls: notices are the sendMessage requests.
const isNotice = (r) => r.url.endsWith('/sendMessage');
async function notices(telegram, n) {
  const start = Date.now();
  while (telegram.requests.filter(isNotice).length < n) {
    if (Date.now() - start > 10000) throw new Error(`telegram: ${n} notices`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

describe('Telegram notices', () => {
  let stream;
  before(async () => { stream = await startStream(); });
  after(async () => { await stream.stop(); });

  test('with token and chat: records without prefix, one form post per notice, in order', async () => {
    const telegram = await startTelegram();
    const token = '123456:SECRET-BOT-TOKEN';
    const engine = new Engine({
      config: configWith({ pump_ws: stream.url, telegram_api: telegram.url }, { telegram_token: token, telegram_chat_id: ' -100200 ' }),
    }).start();
    try {
      await engine.waitForRecord('⚡ Connected to Pump.fun stream (Korvane).');
      stream.send({ mint: MINT });
      await notices(telegram, 3);
      const sent = telegram.requests.filter(isNotice).map((r) => ({ path: r.url, ...Object.fromEntries(new URLSearchParams(r.body)) }));
      assert.deepEqual(sent.map((s) => s.text), [NOTICE, '⚡ Connected to Pump.fun stream (Korvane).', `🚀 NEW PUMPFUN TOKEN: ${MINT}`]);
      for (const s of sent) {
        assert.equal(s.path, `/bot${token}/sendMessage`);
        assert.equal(s.chat_id, '-100200');
        assert.deepEqual(Object.keys(s), ['path', 'chat_id', 'text']);
      }
      assert.equal(engine.messages()[4], NOTICE);
      assert.doesNotMatch(engine.log(), /SECRET-BOT-TOKEN/);
    } finally {
      await engine.kill();
      engine.cleanup();
      await telegram.stop();
    }
  });

  test('a 429 is sent again after its retry_after', async () => {
    const telegram = await startTelegram([{ service: 'telegram', method: 'sendMessage', first: 1, status: 429, retryAfter: 1 }]);
    const engine = new Engine({
      config: configWith({ pump_ws: stream.url, telegram_api: telegram.url }, { telegram_token: 't', telegram_chat_id: 'c' }),
    }).start();
    try {
      await notices(telegram, 2);
      const [first, second] = telegram.requests.filter(isNotice);
      assert.equal(new URLSearchParams(first.body).get('text'), NOTICE);
      assert.equal(new URLSearchParams(second.body).get('text'), NOTICE);
      assert.ok(second.at - first.at >= 950, `resent after ${second.at - first.at} ms`);
    } finally {
      await engine.kill();
      engine.cleanup();
      await telegram.stop();
    }
  });

  test('an unreachable Telegram loses notices silently and stalls nothing', async () => {
    const dead = `http://${await deadAddress()}`;
    const engine = new Engine({
      config: configWith({ pump_ws: stream.url, telegram_api: dead }, { telegram_token: 't', telegram_chat_id: 'c' }),
    }).start();
    try {
      await engine.waitForRecord('⚡ Connected to Pump.fun stream (Korvane).');
      stream.send({ mint: MINT });
      await engine.waitForRecord(`🚀 NEW PUMPFUN TOKEN: ${MINT}`);
      assert.equal(engine.countRecords(/ERROR|WARNING/), 0);
      assert.equal(engine.records().filter((r) => r.level !== 'INFO').length, 0);
    } finally {
      await engine.kill();
      engine.cleanup();
    }
  });
});
