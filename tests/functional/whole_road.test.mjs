// The whole road: the real krv_core against the market sandbox, one dry run of the demo
// scenario and one live run of the faults scenario (with every secret set), both at once.
// Each run goes on until everything it is checked for has happened; the tests then read
// the engine's log and what the sandbox's services received.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync, writeFileSync, existsSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Keypair } from '@solana/web3.js';
import bs58 from 'bs58';
import { Engine, makeWorkDir } from './lib/engine.mjs';
import { startSandbox, mergeConfig } from '../../tools/sandbox/sandbox.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const ROOT = process.env.KRV_SOURCE_DIR ?? path.resolve(HERE, '..', '..');
const SCENARIOS = path.join(ROOT, 'tools', 'sandbox', 'scenarios');

const FAULTS = JSON.parse(readFileSync(path.join(SCENARIOS, 'faults.json'), 'utf8')).faults;
const short = (mint) => mint.slice(0, 6);
const escape = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
// Generous: the exit monitor prices every 8 s, and two engines share the machine.
const RUN_LIMIT = 120_000;

const SECRETS = {
  jupiter_api_key: 'SECRETJUPKEY456',
  telegram_token: '987654321:SECRETTGTOKEN789',
  rpc_api_key: 'SECRETRPCKEY123',
};

// A sandbox playing `scenario` and the engine in a fresh directory pointed at it.
async function startRun(scenario, { live = false, extra = (sb) => ({}) } = {}) {
  const sb = await startSandbox(path.join(SCENARIOS, scenario));
  const dir = makeWorkDir();
  const file = path.join(dir, 'config.json');
  const config = { ...mergeConfig(file, sb, { live }), ...extra(sb) };
  writeFileSync(file, `${JSON.stringify(config, null, 2)}\n`, { mode: 0o600 });
  const engine = new Engine({ dir }).start();
  return { sb, engine, config };
}

async function stopRun(run) {
  if (!run) return;
  await run.engine.interrupt();
  await run.sb.stop();
  run.engine.cleanup();
}

// Waits for every record in `wanted` (strings match whole messages, regexps anywhere).
async function waitForAll(engine, wanted, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  for (const match of wanted) await engine.waitForRecord(match, Math.max(1, deadline - Date.now()));
}

// The text of a notice as sent, also of one the sandbox refused (it reads only the ones it takes).
function noticeText(request) {
  if (request.body?.text !== undefined) return String(request.body.text);
  try {
    return String(JSON.parse(request.raw).text);
  } catch {
    return new URLSearchParams(request.raw).get('text') ?? request.query?.text;
  }
}

// The mints a DexScreener request asked for (the sandbox notes them only on requests it answers itself).
const dexMints = (request) => request.mints
  ?? decodeURIComponent(request.path.replace(/^.*\//, '')).split(',').map((x) => x.trim()).filter(Boolean);

const has = (messages, match) =>
  messages.some((m) => (typeof match === 'string' ? m === match : match.test(m)));

// Both runs start together, so the file takes as long as the longer one.
const dryRunStarted = startRun('demo.json');
const liveRunStarted = startRun('faults.json', {
  live: true,
  extra: (sb) => ({
    jupiter_api_key: SECRETS.jupiter_api_key,
    jupiter_requests_per_second: 10,  // a paid plan's rate, as a user with a key sets it
    // The sandbox starts a token's price path at the first question about it, and the
    // recording's follow reads each assessed token's curve before its buy: the rising token
    // would then be bought later on its path, where its top no longer reaches the take profit
    // this run is written for.
    record_follow_minutes: 0,
    telegram_token: SECRETS.telegram_token,
    rpc: `${sb.endpoints.solana_rpc.replace(/\/?$/, '/')}?api-key=${SECRETS.rpc_api_key}`,
  }),
});
dryRunStarted.catch(() => {});
liveRunStarted.catch(() => {});

describe('dry run of the demo scenario', () => {
  let run;
  let messages;
  const mintOf = (name) => run.sb.token(name).mint;

  before(async () => {
    run = await dryRunStarted;
    const { sb, engine } = run;
    const m = (name) => short(sb.token(name).mint);
    await waitForAll(engine, [
      new RegExp(`^\\[DRY-RUN SELL\\] ${m('Moon Cat')} \\| reason=TP `),
      new RegExp(`^\\[DRY-RUN SELL\\] ${m('Rug Dog')} \\| reason=SL `),
      new RegExp(`^\\[RISK\\] ${m('Frozen Pup')} Rejected`),
      new RegExp(`^\\[FILTER\\] Confidence .* – Skipped ${m('Meh Token')}$`),
      new RegExp(`^\\[DEX\\] No data for ${m('Ghost Mint')} `),
    ], RUN_LIMIT);
    // The counters come once a minute; wait a while for them, but they are not required.
    await engine.waitForRecord(/^\[STATS\] /, 45_000).catch(() => null);
    messages = engine.messages();
  });
  after(() => stopRun(run));

  test('a rising token is bought and sold at take profit, a falling one at stop loss', () => {
    for (const [name, reason, holds] of [
      ['Moon Cat', 'TP', (x) => x >= 3.5],
      ['Rug Dog', 'SL', (x) => x <= 0.4],
    ]) {
      const s = short(mintOf(name));
      const buy = messages.findIndex((x) => x.startsWith(`[DRY-RUN BUY] ${s} | Amount: 0.25 SOL | Conf `));
      assert.ok(buy >= 0, `dry-run buy of ${name}`);
      const sell = messages.findIndex((x) => x.startsWith(`[DRY-RUN SELL] ${s} | reason=${reason} | entry=`));
      assert.ok(sell > buy, `dry-run sell of ${name} after its buy`);
      const multiple = Number(/ \| x(\d+\.\d\d)$/.exec(messages[sell])?.[1]);
      assert.ok(holds(multiple), `${name} sold at x${multiple}: ${messages[sell]}`);
    }
    // Only those two were bought.
    assert.equal(messages.filter((x) => x.startsWith('[DRY-RUN BUY] ')).length, 2);
  });

  test('each filter refuses its token', () => {
    const cases = [
      ['Thin Pool', (s) => `[FILTER] Low liquidity – Skipped ${s} | Liq $5,000`],
      ['Sleepy Frog', (s) => `[FILTER] Low 5m volume – Skipped ${s} | Vol5m $6,000`],
      ['Trap Coin', (s) => `[FILTER] Honeypot heuristic triggered – Skipped ${s}`],
      ['Bot Swarm', (s) => `[FILTER] High bot density (90.0%) – Skipped ${s}`],
      ['Meh Token', (s) => `[FILTER] Confidence 33.6 < 47.0 – Skipped ${s}`],
    ];
    for (const [name, expected] of cases) {
      const s = short(mintOf(name));
      assert.ok(has(messages, expected(s)), `${name}: ${expected(s)}`);
      assert.ok(!has(messages, new RegExp(`^\\[DRY-RUN BUY\\] ${s} `)), `${name} not bought`);
    }
  });

  test('a token with a freeze authority is seen on chain and refused', () => {
    const mint = mintOf('Frozen Pup');
    const s = short(mint);
    assert.ok(has(messages, new RegExp(`^\\[RUG-CHECK\\] ⚠️ Freeze Authority DETECTED for ${s}`)));
    assert.ok(has(messages, `[RISK] ${s} Rejected: Freeze Authority Enabled`));
    assert.ok(has(messages, new RegExp(`^\\[RISK\\] ${s} \\| Conf 0\\.0 \\|.*FREEZE_AUTH_DETECTED`)));
    assert.ok(!has(messages, new RegExp(`^\\[DRY-RUN BUY\\] ${s} `)));
    // The check asked the sandbox's node about this very mint.
    assert.ok(run.sb.state.rpc.calls.some((c) => c.method === 'getAccountInfo' && c.params?.[0] === mint));
  });

  test('a token whose pair never comes is given up after 13 s of waiting', () => {
    const mint = mintOf('Ghost Mint');
    assert.ok(has(messages, `[DEX] No data for ${short(mint)} even after 13.0s total wait – skipping.`));
    // Asked for again and again, as the retries go.
    const asked = run.sb.state.dexscreener.requests.filter((r) => dexMints(r).includes(mint)).length;
    assert.ok(asked >= 6, `DexScreener asked ${asked} times for the mint`);
  });

  test('nothing reaches a trade, swap or send service; the counters add up if they came', (t) => {
    const { state } = run.sb;
    assert.equal(state.trade.requests.length + state.quote.requests.length + state.swap.requests.length, 0);
    assert.equal(state.rpc.calls.filter((c) => c.method === 'sendTransaction').length, 0);
    // The sell notice reached the sandbox's Telegram.
    const s = short(mintOf('Moon Cat'));
    assert.ok(state.telegram.messages.some((m) => m.text.startsWith(`🟡 DRY-RUN SELL ${s} (TP)`)));

    const stats = messages.find((x) => x.startsWith('[STATS] '));
    if (!stats) {
      t.diagnostic('no [STATS] line within the run');
      return;
    }
    const n = Object.fromEntries([...stats.matchAll(/(\w+)=(\d+)/g)].map(([, k, v]) => [k, Number(v)]));
    assert.equal(n.Seen, 9);
    assert.equal(n.DRY_BUYS, 2);
    assert.equal(n.LIVE_BUYS, 0);
    assert.equal(n.TP_Exits, 1);
    assert.equal(n.SL_Exits, 1);
    assert.equal(n.OpenPos, 0);
  });
});

describe('live run of the faults scenario, with every secret set', () => {
  let run;
  let messages;
  let wallet;
  let firstSellMint;
  const mintOf = (name) => run.sb.token(name).mint;

  before(async () => {
    run = await liveRunStarted;
    const { sb, engine, config } = run;
    wallet = Keypair.fromSecretKey(bs58.decode(config.private_key)).publicKey.toBase58();
    const m = (name) => short(sb.token(name).mint);
    await waitForAll(engine, [
      /^\[SELL\] LIVE SELL SENT! Tx: /,
      new RegExp(`^\\[SELL\\] Confirmed ${m('Steady Rise')} in `),
      new RegExp(`^\\[SELL\\] Confirmed ${m('Slow Slide')} in `),
      new RegExp(`^\\[RUG-CHECK\\] Failed to check freeze auth for ${sb.token('Blind Spot').mint}`),
      new RegExp(`^\\[RISK\\] ${m('Blind Spot')} \\| Conf `),
    ], RUN_LIMIT);
    // Every token of the scenario announced, after all the drops.
    await engine.waitFor(() => sb.state.tokens.every((t) => engine.messages().includes(`\n🚀 NEW TOKEN: ${t.mint}`)),
      RUN_LIMIT, 'every token announced');
    await sb.waitFor((s) => s.telegram.requests.length > 0 && s.telegram.requests.every(
      (r) => r.status !== 429 || s.telegram.requests.some((o) => o.wallMs > r.wallMs && o.status === 200 && noticeText(o) === noticeText(r))),
    30_000, 'every refused notice resent');
    await engine.interrupt();
    messages = engine.messages();
    firstSellMint = sb.state.quote.requests[0]?.query?.inputMint;
  });
  after(() => stopRun(run));

  test('a live buy and a live sell are signed by the wallet and accepted by the node', () => {
    const { transactions, calls } = run.sb.state.rpc;
    const mint = firstSellMint;
    assert.ok(mint, 'a sell asked for a quote');
    const s = short(mint);
    const buy = transactions.find((t) => t.kind === 'buy' && t.mint === mint);
    const sell = transactions.find((t) => t.kind === 'sell' && t.mint === mint);
    assert.ok(buy, 'the buy was accepted');
    assert.ok(sell, 'the sell was accepted');
    assert.equal(buy.payer, wallet);
    assert.equal(sell.payer, wallet);
    assert.ok(has(messages, new RegExp(`^\\[BUY\\] LIVE BUY ${s} @ 0\\.1 SOL \\| txid=${buy.signature}$`)));
    assert.ok(has(messages, `[SELL] LIVE SELL SENT! Tx: ${sell.signature}`));
    // The sandbox refused no signature.
    assert.equal(calls.filter((c) => c.method === 'sendTransaction' && c.error?.code === -32003).length, 0);
    // The sale gave the tokens back.
    assert.equal(run.sb.tokenBalance(wallet, mint), 0n);
  });

  test('a failing sell is tried again until it goes through, a stop loss at its exit slippage, a take profit a point more each time', () => {
    // Both sales of the run (take profit and stop loss at the same pass) run side by side
    // and share the scripted faults: a quote 500, two swap 400s and a node error. The node's
    // "behind" on a send is no refusal of the transaction: it is sent again until it lands,
    // so that attempt goes through. The chain holds a swap to its quote less the slippage:
    // the falling token's sale may land below it and fail on chain, to be tried again.
    const sold = [...new Set(run.sb.state.quote.requests.map((r) => r.query?.inputMint))];
    assert.equal(sold.length, 2, 'two sales');
    let tries = 0;
    for (const mint of sold) {
      const slippages = run.sb.state.quote.requests.filter((r) => r.query?.inputMint === mint).map((r) => Number(r.slippageBps));
      // A stop loss accepts exit_slippage_percent every time; a take profit climbs a point an attempt.
      const ladder = slippages.map((_, i) => Math.min(200 + 100 * i, 600));
      assert.ok(slippages.every((x) => x === 5000) || JSON.stringify(slippages) === JSON.stringify(ladder),
        `${short(mint)}: ${slippages.join(', ')}`);
      assert.ok(messages.some((x) => x.startsWith(`[SELL] Confirmed ${short(mint)} in `)),
        `${short(mint)}: sold in the end`);
      tries += slippages.length;
    }
    const failures = messages.filter((x) => /^\[SELL\] Attempt \d+ failed: /.test(x)).map((x) => x.replace(/^\[SELL\] Attempt \d+ failed: /, ''));
    const slipped = failures.filter((x) => /^the sale failed on chain: \{"InstructionError":\[\d+,\{"Custom":6001\}\]\}$/.test(x));
    assert.equal(tries, 5 + slipped.length, 'three failed attempts, any that slipped on chain, and two that went through');
    const behind = run.sb.state.rpc.requests.filter((r) => r.rpcMethod === 'sendTransaction' && r.fault !== null);
    assert.equal(behind.length, 1, 'one send met the node behind');
    const attempts = messages.filter((x) => /^\[SELL\] Attempt \d+\/10 \| Slippage /.test(x));
    assert.equal(attempts.length, tries);
    assert.equal(failures.length, 3 + slipped.length, failures.join('\n'));
    assert.equal(failures.filter((x) => x.startsWith('Quote failed: ')).length, 1);
    assert.equal(failures.filter((x) => x.startsWith('Swap build failed: ')).length, 2);
    // The send the node answered "behind" was followed, not failed.
    assert.ok(messages.some((x) => /^\[SELL\] No answer to the send of \w+ \(RPC error -32005: /.test(x)));
  });

  test('the stream is dropped three ways and no token announced meanwhile is lost', () => {
    const { stream } = run.sb.state;
    assert.deepEqual(stream.drops.map((d) => d.kind), ['close1000', 'close1011', 'reset']);
    assert.ok(stream.subscriptions >= 4, `${stream.subscriptions} subscriptions`);
    // A normal close (1000) is no error; a 1011 close and a reset are, each followed by a pause.
    const errors = messages.filter((x) => x.startsWith('[WS] Error: '));
    assert.equal(errors.length, 2, errors.join('\n'));
    const subscribed = stream.received.filter((r) => r.text.includes('subscribeNewToken')).map((r) => r.at);
    for (const close of [14, 24]) {
      const next = subscribed.find((at) => at > close);
      assert.ok(next !== undefined && next - close >= 2.9, `subscribed again ${next - close} s after the drop at ${close} s`);
    }
    // Each token announced exactly once.
    for (const token of run.sb.state.tokens) {
      assert.equal(messages.filter((x) => x === `\n🚀 NEW TOKEN: ${token.mint}`).length, 1, token.name);
    }
  });

  test('DexScreener answering 429 and 503 is retried on schedule and the engine goes on', () => {
    const requests = run.sb.state.dexscreener.requests;
    const failed = requests.filter((r) => r.status === 429 || r.status >= 500);
    assert.ok(failed.some((r) => r.status === 429), 'some 429');
    assert.ok(failed.some((r) => r.status === 503), 'some 503');
    for (const r of failed) {
      for (const mint of dexMints(r)) {
        // An error answer counts as no pair yet: the look-up is made again after the next wait,
        // and the token is assessed in the end.
        assert.ok(has(messages, new RegExp(`^\\[RISK\\] ${short(mint)} \\| Conf `)), `${mint} assessed`);
        const again = requests.find((o) => o.wallMs > r.wallMs && dexMints(o).includes(mint));
        assert.ok(again, `${mint} asked for again`);
        assert.ok(again.wallMs - r.wallMs >= 1400, `asked again after ${again.wallMs - r.wallMs} ms`);
      }
    }
    // The first token met the 429s and was still bought.
    const steady = mintOf('Steady Rise');
    assert.ok(failed.some((r) => dexMints(r).includes(steady)));
    assert.ok(run.sb.state.rpc.transactions.some((t) => t.kind === 'buy' && t.mint === steady));
  });

  test('Telegram answering 429 has the notice sent again after retry_after', () => {
    const requests = run.sb.state.telegram.requests;
    const refused = requests.filter((r) => r.status === 429);
    assert.ok(refused.length >= 3, `${refused.length} refused`);
    for (const r of refused) {
      const { retryAfter } = FAULTS[r.fault];
      assert.ok(retryAfter > 0);
      const again = requests.find((o) => o.wallMs > r.wallMs && noticeText(o) === noticeText(r));
      assert.ok(again, `resent: ${noticeText(r)}`);
      assert.ok(again.wallMs - r.wallMs >= retryAfter * 1000 - 50, `resent after ${again.wallMs - r.wallMs} ms, retry_after ${retryAfter}`);
    }
  });

  test('with the node unreachable the freeze check fails closed: read again later, the token is never bought', () => {
    const mint = mintOf('Blind Spot');
    const s = short(mint);
    assert.ok(has(messages, new RegExp(`^\\[RUG-CHECK\\] Failed to check freeze auth for ${mint}: `)));
    // Read again once the node is back (its authority seen), or never read: rejected either way.
    const risk = messages.find((x) => x.startsWith(`[RISK] ${s} | Conf `));
    assert.match(risk, /^\[RISK\] \w+ \| Conf 0\.0 \|.* \| FREEZE_AUTH_(DETECTED|UNREAD)$/);
    assert.ok(has(messages, new RegExp(`^\\[RISK\\] ${s} Rejected: `)));
    assert.ok(!run.sb.state.rpc.transactions.some((t) => t.kind === 'buy' && t.mint === mint), 'not bought');
  });

  test('no secret appears in the log, on standard output or on standard error', () => {
    const { sb, engine, config } = run;
    // The secrets were in use.
    assert.ok(sb.state.rpc.requests.some((r) => r.query['api-key'] === SECRETS.rpc_api_key), 'the node got the API key');
    assert.ok(sb.state.quote.requests.some((r) => r.headers?.['x-api-key'] === SECRETS.jupiter_api_key), 'Jupiter got its key');
    assert.ok(sb.state.telegram.requests.some((r) => r.path.includes(SECRETS.telegram_token)), 'Telegram got the token');

    const logs = path.join(engine.dir, 'logs');
    assert.ok(existsSync(logs));
    const outputs = [
      ...readdirSync(logs).map((f) => [`logs/${f}`, readFileSync(path.join(logs, f))]),
      ['stdout', Buffer.from(engine.stdout)],
      ['stderr', Buffer.from(engine.stderr)],
    ];
    assert.ok(outputs[0][1].length > 0, 'the log is not empty');
    const secrets = [
      ['private key', config.private_key],
      ['private key, first 10 characters', config.private_key.slice(0, 10)],
      ['Jupiter API key', SECRETS.jupiter_api_key],
      ['Telegram token', SECRETS.telegram_token],
      ['Telegram token, secret part', SECRETS.telegram_token.split(':')[1]],
      ['RPC API key', SECRETS.rpc_api_key],
    ];
    for (const [where, bytes] of outputs) {
      for (const [what, secret] of secrets) {
        assert.equal(bytes.indexOf(Buffer.from(secret)), -1, `${what} found in ${where}`);
      }
    }
  });
});
