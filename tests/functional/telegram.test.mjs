// The operator's commands, end to end: the real engine reads its bot's updates from the
// sandbox's Telegram and answers through its notices; the panel's control socket takes
// the same commands. Strangers and stale commands are ignored.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, statSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { Engine, configWith, control } from './lib/engine.mjs';
import { newMint, newWallet, startTradingServices } from './lib/trading.mjs';

const CHAT = 424242;
const STRANGER = 990001;
const TOKEN = '123456:COMMANDS-SECRET-TOKEN';
const short = (mint) => mint.slice(0, 6);
const tracking = (mint) => new RegExp(`^\\[POS\\] Tracking position ${short(mint)} \\| entry `);
// Notices begin with an emoji, or are the start-up notice; answers begin with a word.
const ANSWER = /^(?!Korvane\n)[\x20-\x7e]/;
const ACCEPTED = 'Commands: /status, /profit, /balance, /sell <mint or its first 6+ characters> | all, /pause, /resume, /help';

// An engine on the trading services and the sandbox's Telegram, its chat `chat`. `before(sb)`
// runs before the engine starts (messages already waiting for it).
// `prepare(dir)` runs in the working directory's place before the engine starts; `extra`
// adds settings.
async function setup({ wallet, before, prepare, telegram = true, chat = CHAT, extra = {} } = {}) {
  const services = await startTradingServices({ telegram });
  const { sb } = services;
  if (before) before(sb);
  const config = configWith(services.endpoints, {
    min_confidence_score: 3, rpc: services.rpc.url,
    ...(telegram ? { telegram_token: TOKEN, telegram_chat_id: String(chat) } : {}),
    ...(wallet ? { dry_run: false, private_key: wallet.secret } : {}),
    ...extra,
  });
  const engine = new Engine({ config });
  if (prepare) prepare(engine.dir);
  engine.start();
  await services.stream.waitForConnections(1);
  if (telegram) await sb.waitFor((s) => s.telegram.waiting, 15000, 'the engine waiting for updates');
  const sent = () => sb.state.telegram.messages.map((m) => m.text);
  return {
    sb, engine, services,
    sent,
    // Sends `text` from the configured chat (by `fromId`, the chat's own user by default) and
    // gives the first message the engine sends afterwards that matches `answer` (by default:
    // the next one that is not a notice).
    async ask(text, answer = ANSWER, { timeoutMs = 15000, fromId = chat } = {}) {
      const from = sb.state.telegram.messages.length;
      sb.telegram.incoming({ text, chatId: chat, fromId });
      const found = await sb.waitFor((s) => s.telegram.messages.slice(from).find((m) => answer.test(m.text)), timeoutMs,
        `an answer to ${text} matching ${answer}`);
      return found.text;
    },
    close: async () => {
      await engine.kill();
      engine.cleanup();
      await services.stop();
    },
  };
}

describe('commands from Telegram', { concurrency: true }, () => {
  test('dry run: every command answered in the chat, a stale one skipped, strangers ignored', async () => {
    const t = await setup({
      // Sent an hour ago and never read: it must not pause today's run.
      before: (sb) => sb.telegram.incoming({ text: '/pause', chatId: CHAT, ageSeconds: 3600 }),
    });
    try {
      const skipped = t.engine.records().filter((r) => r.message.startsWith('[TG] Skipped '));
      assert.deepEqual(skipped.map((r) => [r.level, r.message]),
        [['INFO', '[TG] Skipped 1 message sent before the start: commands act only when they are fresh']]);

      assert.equal(await t.ask('/status'), 'DRY RUN | buying on | 0 open positions');
      assert.match(await t.ask('/help@korvane_sandbox_bot'), /^Commands:\n\/status – .*\n\/profit – .*\n\/balance – .*\n\/sell .*\n\/pause – stop buying, for this run only/);
      assert.equal(await t.ask('/balance'), 'Dry run: there is no wallet (no key is set).');
      assert.equal(await t.ask('/frobnicate'), `Unknown command /frobnicate. ${ACCEPTED}`);
      assert.equal(await t.ask('/sell ab'), '"ab" is too short: give at least 6 characters of the mint. Usage: /sell <mint or its first 6 or more characters>, or /sell all');
      assert.equal(await t.ask('/sell all'), 'No open positions to sell.');

      // A stranger, in a chat of its own and in a group, is never obeyed nor quoted.
      const before = t.sent().length;
      t.sb.telegram.incoming({ text: '/sell all stranger-words-1', chatId: STRANGER });
      t.sb.telegram.incoming({ text: '/pause stranger-words-2', chatId: -100555, fromId: STRANGER });
      assert.equal(await t.ask('/status'), 'DRY RUN | buying on | 0 open positions');
      assert.equal(t.sent().length, before + 1, 'only the answer to /status');
      const ignored = t.engine.records().filter((r) => r.message.startsWith('[TG] Ignored '));
      assert.deepEqual(ignored.map((r) => [r.level, r.message]), [['WARNING',
        `[TG] Ignored a message from sender ${STRANGER} in chat ${STRANGER}: commands are taken only from the configured chat`]]);
      assert.doesNotMatch(t.engine.log(), /stranger-words/);

      // Paused: a passing token is assessed but not bought; resumed: the next one is.
      assert.match(await t.ask('/pause'), /^Buying paused for this run/);
      const skippedMint = newMint();
      t.services.launch(skippedMint);
      await t.engine.waitForRecord(`[PAUSE] Buying is paused – not buying ${short(skippedMint)}`);
      assert.match(await t.ask('/status'), /^DRY RUN \| buying PAUSED \(until \/resume or a restart\) \| 0 open positions$/);
      assert.equal(await t.ask('/resume'), 'Buying resumed.');
      const mint = newMint();
      t.services.launch(mint);
      await t.engine.waitForRecord(tracking(mint));
      assert.equal(t.engine.countRecords(tracking(skippedMint)), 0);
      assert.match(await t.ask('/status'),
        new RegExp(`^DRY RUN \\| buying on \\| 1 open position\\n${short(mint)} \\| entry 0\\.00100000 \\| last 0\\.00100000 \\| x1\\.00 \\| \\d+s$`));

      // /sell by a prefix: answered at once, then the dry-run exit's own notice.
      t.services.setPrice(mint, 0.0015);
      const answer = await t.ask(`/sell ${mint.slice(0, 9)}`);
      assert.equal(answer, `Selling ${short(mint)}… (MANUAL)`);
      const outcome = await t.sb.waitFor((s) => s.telegram.messages.find((m) => m.text.startsWith(`🟡 DRY-RUN SELL ${short(mint)} (MANUAL)`)),
        15000, 'the sale notice');
      assert.ok(t.sent().indexOf(answer) < t.sent().indexOf(outcome.text), JSON.stringify(t.sent().slice(-6)));
      assert.equal(await t.ask('/status'), 'DRY RUN | buying on | 0 open positions');
      assert.match(await t.ask('/profit'),
        /^Profit, simulated \(dry run\):\nToday \(UTC\): 1 trade, [01] won, [01] lost, [+-]?\d\.\d{4} SOL\nSince the journal began: 1 trade, /);

      // Each command taken is one record; the token never shows.
      assert.equal(t.engine.countRecords(/^\[CMD\] \/status from Telegram$/), 5);
      assert.doesNotMatch(t.engine.log(), /COMMANDS-SECRET-TOKEN/);
      assert.ok(t.sb.state.telegram.requests.every((r) => r.token === TOKEN));
    } finally {
      await t.close();
    }
  });

  test('a group: the listed users command it; a stranger is ignored, one warning each; talk is left alone', async () => {
    const GROUP = -100777;
    const LISTED = 555001;
    const t = await setup({ chat: GROUP, extra: { telegram_command_user_ids: `${LISTED}, 555002` } });
    try {
      assert.equal(t.engine.countRecords(/^\[TG\] telegram_chat_id /), 0);
      const before = t.sent().length;
      t.sb.telegram.incoming({ text: '/pause stranger-words-1', chatId: GROUP, fromId: STRANGER });
      t.sb.telegram.incoming({ text: '/pause@korvane_sandbox_bot stranger-words-2', chatId: GROUP, fromId: STRANGER });
      // A chat whose type is not given is a group by its negative id.
      t.sb.telegram.incoming({ text: '/pause stranger-words-3', chatId: GROUP, fromId: STRANGER + 1, chatType: '' });
      t.sb.telegram.incoming({ text: 'good morning, listed-words', chatId: GROUP, fromId: LISTED });
      assert.equal(await t.ask('/status', ANSWER, { fromId: LISTED }), 'DRY RUN | buying on | 0 open positions');
      assert.equal(await t.ask('/status', ANSWER, { fromId: 555002 }), 'DRY RUN | buying on | 0 open positions');
      assert.deepEqual(t.sent().slice(before).filter((m) => ANSWER.test(m)), Array(2).fill('DRY RUN | buying on | 0 open positions'),
        'only the two answers');

      const ignored = t.engine.records().filter((r) => r.message.startsWith('[TG] Ignored '));
      assert.deepEqual(ignored.map((r) => [r.level, r.message]), [STRANGER, STRANGER + 1].map((sender) => ['WARNING',
        `[TG] Ignored a command from sender ${sender} in chat ${GROUP}: only the users in telegram_command_user_ids command the engine in a group`]));
      assert.doesNotMatch(t.engine.log(), /stranger-words|listed-words/);
      assert.equal(t.engine.countRecords(/^\[CMD\] \/status from Telegram$/), 2);
    } finally {
      await t.close();
    }
  });

  test('a group with nobody listed gives no commands, as a warning at the start says', async () => {
    const GROUP = -100888;
    const t = await setup({ chat: GROUP });
    try {
      assert.deepEqual(t.engine.records().filter((r) => r.message.startsWith('[TG] telegram_chat_id ')).map((r) => [r.level, r.message]),
        [['WARNING', `[TG] telegram_chat_id ${GROUP} is a group and telegram_command_user_ids lists nobody: the group gives no commands (notices still go there)`]]);
      const before = t.sent().length;
      t.sb.telegram.incoming({ text: '/pause', chatId: GROUP, fromId: 555001 });
      await t.engine.waitForRecord(`[TG] Ignored a command from sender 555001 in chat ${GROUP}: only the users in telegram_command_user_ids command the engine in a group`);
      assert.deepEqual(t.sent().slice(before).filter((m) => ANSWER.test(m)), [], 'no answer');
      assert.equal(t.engine.countRecords(/^\[CMD\]/), 0);
    } finally {
      await t.close();
    }
  });

  test('live: /sell sells the position through Jupiter now; /balance reads the wallet', async () => {
    const t = await setup({ wallet: newWallet() });
    try {
      assert.match(await t.ask('/balance'), /^Wallet: \d+\.\d{4} SOL$/);
      const mint = newMint();
      t.services.launch(mint);
      await t.engine.waitForRecord(tracking(mint));
      // No exit level is near: only the command sells.
      assert.equal(await t.ask(`/sell ${mint}`), `Selling ${short(mint)}… (MANUAL)`);
      const sold = await t.sb.waitFor((s) => s.telegram.messages.find((m) => m.text.startsWith(`🟠 LIVE SELL ${short(mint)}\n`)),
        20000, 'the live sale notice');
      assert.match(sold.text, /\nTx: \w+$/);
      assert.equal(t.services.market.quotes.length, 1);
      assert.equal(t.services.rpc.sent.at(-1).check.ok, true);
      assert.equal(await t.ask('/status'), 'LIVE | buying on | 0 open positions');
      assert.match(await t.ask('/profit'), /^Profit, realised \(live\):\nToday \(UTC\): 1 trade, /);
      assert.equal(t.engine.countRecords(/^\[SELL\] Attempt 1\/10 \| Slippage 50.0% /), 1);  // a protective sale
    } finally {
      await t.close();
    }
  });
});

// A socket file whose server was killed: nothing listens on it any more.
function leaveStaleSocket(dir) {
  mkdirSync(path.join(dir, 'data'), { mode: 0o700 });
  const file = path.join(dir, 'data', 'control.sock');
  spawnSync(process.execPath, ['-e', `require('net').createServer().listen(${JSON.stringify(file)}, () => process.kill(process.pid, 'SIGKILL'))`]);
  assert.ok(statSync(file).isSocket(), 'a stale socket left behind');
}

describe('the control socket', () => {
  test('takes one command line from the engine\'s own user, answers one line and is gone after the stop', async () => {
    // No Telegram: the socket works without it. A killed run's socket file is in the way.
    const t = await setup({ telegram: false, prepare: leaveStaleSocket });
    const socketFile = path.join(t.engine.dir, 'data', 'control.sock');
    try {
      await t.engine.waitFor(() => existsSync(socketFile), 10000, 'the control socket');
      assert.equal(statSync(socketFile).mode & 0o777, 0o600);
      assert.equal(statSync(path.dirname(socketFile)).mode & 0o777, 0o700);

      const mint = newMint();
      t.services.launch(mint);
      await t.engine.waitForRecord(tracking(mint));
      assert.equal(await control(t.engine.dir, `/sell ${mint}`), `Selling ${short(mint)}… (MANUAL)\n`);
      await t.engine.waitForRecord(new RegExp(`^\\[DRY-RUN SELL\\] ${short(mint)} \\| reason=MANUAL \\| `));
      assert.equal(t.engine.countRecords(`[CMD] /sell ${mint} from the panel`), 1);
      assert.equal(await control(t.engine.dir, `/sell ${mint}`), `No open position matches ${mint}.\n`);

      // Several lines become one; a line without its line feed counts once the client ends its side.
      const help = await new Promise((resolve, reject) => {
        const s = net.connect({ path: socketFile });
        let data = '';
        s.on('connect', () => s.end('/help'));
        s.on('data', (d) => { data += d; });
        s.on('end', () => resolve(data));
        s.on('error', reject);
      });
      assert.match(help, /^Commands: \| \/status – .* \| \/help – this list\n$/);

      assert.equal(await control(t.engine.dir, `/${'x'.repeat(600)}`), 'The command is too long (512 bytes at most).\n');
    } finally {
      const stopped = await t.engine.interrupt();
      assert.equal(stopped.code, 0);
      assert.equal(existsSync(socketFile), false, 'the socket file is removed at the stop');
      t.engine.cleanup();
      await t.services.stop();
    }
  });

  const runuser = ['/usr/sbin/runuser', '/sbin/runuser'].find((p) => existsSync(p));
  test('refuses a client of another user', { skip: process.getuid?.() !== 0 || !runuser ? 'needs root and runuser' : false }, async () => {
    const t = await setup({ telegram: false });
    try {
      const socketFile = path.join(t.engine.dir, 'data', 'control.sock');
      await t.engine.waitFor(() => existsSync(socketFile), 10000, 'the control socket');
      // Opened up only so that another user can reach the socket: the engine's own check must refuse it.
      chmodSync(t.engine.dir, 0o711);
      chmodSync(path.dirname(socketFile), 0o711);
      chmodSync(socketFile, 0o666);
      const client = `const s = require('net').connect({ path: ${JSON.stringify(socketFile)} });
        let d = ''; s.on('connect', () => s.write('/pause\\n')); s.on('data', (x) => { d += x; });
        s.on('close', () => { process.stdout.write(JSON.stringify(d)); });
        s.on('error', () => {}); // EPIPE or a reset when the engine closes first`;
      const run = spawnSync(runuser, ['-u', 'nobody', '--', '/usr/bin/node', '-e', client], { encoding: 'utf8', timeout: 15000 });
      assert.equal(run.stdout, '""', run.stderr);
      const refused = await t.engine.waitForRecord(/^\[CMD\] Refused a control connection from uid \d+/);
      assert.equal(refused.level, 'WARNING');
      assert.equal(t.engine.countRecords(/^\[CMD\] \/pause/), 0);
      assert.equal(t.engine.countRecords(/^\[PAUSE\]/), 0);
    } finally {
      await t.close();
    }
  });
});
