// An engine, dry run or live, against one sandbox whose tokens trade on their bonding curves,
// for the tests of the exits the curves' account feed and the stream's trades decide. The
// scenario is the test's own (a trade key, duplicate trades, traders off, faults), and the
// sandbox keeps running while the engine is killed and started again on the same directory.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { decodeCurve } from '../../../tools/sandbox/lib/curve.mjs';
import { configWith, makeWorkDir } from './engine.mjs';
import { Run } from './live.mjs';
import { Rpc, startServices } from './services.mjs';
import { WALLET_LAMPORTS, newWallet, passingPair } from './trading.mjs';

export const short = (mint) => mint.slice(0, 6);
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
export const SOL_USD = 150;
// USD a token where traders hold its curve: far below a complete curve's 6.16e-5.
export const ON_CURVE = 0.00002;

// The price a curve account's data gives, USD a whole token (6 decimals, SOL at SOL_USD).
export function curvePriceUsd(base64) {
  const c = decodeCurve(Buffer.from(base64, 'base64'));
  return (Number(c.virtualSol) / Number(c.virtualTokens)) * 1e6 / 1e9 * SOL_USD;
}

// `scenario`: members over the sandbox's (stream, market, chain, faults); `config`: settings
// over the test's, or a function of the sandbox that gives them; `live`: a fresh wallet signs,
// else a dry run.
export async function setupFeed({ scenario = {}, config: extra = {}, live = false, hooks = {} } = {}) {
  const endpoints = ['pump_ws', 'pump_api', 'dexscreener_tokens', 'jupiter_price', 'jupiter_swap', 'solana_rpc'];
  let sb = null;
  sb = await startServices(endpoints, {
    scenario: { wallet: { lamports: WALLET_LAMPORTS }, ...scenario },
    // Every token has one pair that passes, at its starting price.
    hooks: { dexscreener: { pairs: (mint) => [passingPair(mint, sb?.token(mint)?.price?.start ?? undefined)] }, ...hooks },
  });
  const rpc = new Rpc(sb);
  const wallet = live ? newWallet() : null;
  const dir = makeWorkDir();
  // The recording's follow of assessed tokens keeps a sold token's curve subscribed for its
  // minutes: these tests watch the held tokens' own subscriptions, so it is off unless asked for.
  const config = configWith(sb.endpoints, {
    min_confidence_score: 3, rpc: rpc.url, record_follow_minutes: 0,
    ...(live ? { dry_run: false, private_key: wallet.secret } : {}),
    ...(typeof extra === 'function' ? extra(sb) : extra),
  });
  const journalFile = path.join(dir, 'data', live ? 'journal.sqlite3' : 'journal-dry.sqlite3');
  const { state } = sb;
  let engine = null;
  const f = {
    sb,
    state,
    rpc,
    wallet,
    dir,
    config,
    passed: false,
    get engine() {
      return engine;
    },
    // A run on the directory, once it has subscribed to new tokens (after its restore).
    async start() {
      const before = state.stream.subscriptions;
      engine = new Run({ dir, config: engine ? undefined : config }).start();
      const run = engine;
      await run.waitFor(() => state.stream.subscriptions > before || run.proc.exitCode !== null, 30000, 'the stream subscription');
      assert.equal(run.proc.exitCode, null, 'the engine runs');
      return run;
    },
    kill: () => engine?.kill(),
    async restart() {
      await f.kill();
      return f.start();
    },
    // A new token on the stream, as the service announces it (its creator in traderPublicKey),
    // trading on its curve at `usd`; gives its mint once the engine tracks it.
    async buy(usd = ON_CURVE, extra = {}) {
      const token = sb.addToken({ price: { start: usd }, ...extra });
      await engine.waitForRecord(new RegExp(`^\\[POS\\] Tracking position ${short(token.mint)} \\| entry `), 20000);
      return token.mint;
    },
    journal(sql) {
      const out = execFileSync('sqlite3', ['-json', '-cmd', '.timeout 5000', journalFile, sql], { encoding: 'utf8' });
      return out.trim() === '' ? [] : JSON.parse(out);
    },
    // The node's subscriptions to the mint's curve (accepted ones), and their notifications.
    curveSubscriptions: (mint) => state.rpcWs.subscriptions.filter((s) => s.account === sb.token(mint).bondingCurve && s.id !== undefined),
    notifications: (mint) => state.rpcWs.notifications.filter((n) => n.account === sb.token(mint).bondingCurve),
    // Jupiter's requests that asked for the mint's price.
    priceRequests: (mint) => state.price.requests.filter((r) => (r.mints ?? []).includes(mint)),
    // What the engine's client frames on the stream were, parsed.
    streamFrames: () => state.stream.received.map((r) => ({ ...r, message: JSON.parse(r.text) })),
    chainTxs: (kind, mint) => state.rpc.transactions.filter((x) => x.kind === kind && (mint === undefined || x.mint === mint)),
    held: (mint) => sb.tokenBalance(wallet.address, mint),
    async close() {
      await f.kill();
      await sb.stop();
      if (f.passed) engine?.cleanup();
      else if (engine) process.stderr.write(`feed test: working directory kept in ${dir}\n`);
    },
  };
  return f;
}

// A test on its own sandbox and folder; the folder is kept when it fails.
export async function withFeed(options, body) {
  const f = await setupFeed(options);
  try {
    await f.start();
    await body(f);
    f.passed = true;
  } finally {
    await f.close();
  }
}
