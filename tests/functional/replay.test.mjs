// A recorded dry run replayed: the real engine trades the demo scenario in the sandbox (loose
// enough to buy six tokens and sell them by take profit, stop loss, trailing stop and time
// limit) and records itself; krv_backtest, given that recording and the session's own settings,
// must buy the same tokens and leave them for the same reasons at the prices the session had,
// as its journal and the recording's own trades table tell them. Other settings must move the
// outcome the way they say.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Engine, makeWorkDir } from './lib/engine.mjs';
import { startSandbox, mergeConfig } from '../../tools/sandbox/sandbox.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const ROOT = process.env.KRV_SOURCE_DIR ?? path.resolve(HERE, '..', '..');
export const KRV_BACKTEST = process.env.KRV_BACKTEST ?? path.resolve('build/bin/krv_backtest');

const short = (mint) => mint.slice(0, 6);
const RUN_LIMIT = 120_000;

// Over the demo's own: every token with a pair that is no honeypot, no bot swarm and not
// frozen is bought, one that goes nowhere is sold after 30 s, and one worth 30 % more than it
// cost is sold once it gives a fifth of its top back.
const SETTINGS = {
  min_confidence_score: 3, min_liquidity_usd: 4000, min_volume_5m: 5000, max_hold_minutes: 0.5,
  trailing_stop_percent: 20, trailing_activation_percent: 30,
};
const MAX_HOLD_S = 30;
// Added to the demo as the session starts: up to 1.33 times its start, held there from 4 s to
// 10 s, then down to 0.9 by 14 s. At its top the holding is worth 1.31 times its cost as a dry
// run counts it (0.25 SOL at the entry price, no fee: engine/trade/positions.cpp), past the
// trailing stop's 30 %; counted as a fill on the curve (its 1.25 % fee and the buy's price impact
// out: 1.7 % fewer tokens) it would be worth 1.29 times and the stop would never start. So a
// replay that decides a dry run's exits on any other count than the session's holds it to its
// time limit.
const NEAR_TOP = {
  name: 'Near Top', pairAfter: 0.3,
  pair: { liquidityUsd: 25000, volume5m: 20000, volume24h: 250000, buys5m: 40, sells5m: 12 },
  price: { start: 0.000012, path: [[4, 1.33], [10, 1.33], [14, 0.9]] },
};
// What the session does with each token it buys (the scenario's paths make it so).
const EXPECTED = {
  'Moon Cat': 'TP', 'Rug Dog': 'SL', 'Thin Pool': 'TIME', 'Sleepy Frog': 'TIME', 'Meh Token': 'TIME', 'Near Top': 'TRAIL',
};
const without = (map, name) => Object.fromEntries(Object.entries(map).filter(([k]) => k !== name));

// Tolerances, relative, from what the two sides price on:
// - an entry: the session's is the curve its buy read; the replay fills on the first curve
//   state recorded after the assessment, which is that read or the follow's read of the same
//   curve a few milliseconds before it. Between two such reads there is at most one trader's
//   trade, 0.01 to 0.1 SOL into a curve of 30 and more virtual SOL: under 0.7 % of the price.
//   (Observed: the same price.)
const ENTRY_TOLERANCE = 0.01;
// - a take profit, stop loss or trailing stop: both decide on the same recorded curve state, the
//   first past the level, and take its price: the same number but for the float's last digits.
const PRICE_EXIT_TOLERANCE = 1e-9;
// - a time limit: the replay sells at the deadline at the last price before it, the session on
//   the first curve update after it (or its 8 s pass, at the last price it saw); traders hold
//   a flat token within 0.3 % of its path plus one small trade either way. (Observed: 0.25 %.)
const TIME_EXIT_TOLERANCE = 0.01;
const MONITOR_PASS_S = 8;

const near = (a, b, tolerance, what) =>
  assert.ok(Math.abs(a / b - 1) <= tolerance, `${what}: ${a} and ${b} differ by more than ${tolerance * 100} %`);

function sqlite(file, sql) {
  const out = execFileSync('sqlite3', ['-json', '-cmd', '.timeout 5000', file, sql], { encoding: 'utf8' });
  return out.trim() === '' ? [] : JSON.parse(out);
}

describe('a dry run replayed from its own recording', () => {
  let sb;
  let engine;
  let files; // the session's day files (two when it crossed midnight UTC)
  let journal; // the session's sales, with their positions, in order
  let recorded; // the recording's own trades table
  let replayed; // krv_backtest with the recorded settings: the set's report and trades
  let solUsd;
  let failures = 0;
  const nameOf = {};
  // A test whose failure keeps the working directory.
  const check = (name, body) => test(name, async () => {
    try {
      await body();
    } catch (error) {
      failures++;
      throw error;
    }
  });
  const reasons = (trades) => Object.fromEntries(trades.map((t) => [nameOf[t.mint], t.sales.map((s) => s.reason).join('+')]));

  // krv_backtest over the session's files, `sets` (--set KEY=VALUE) changing every set.
  function backtest(...sets) {
    const args = [...files, '--json', '--trades', ...sets.flatMap((s) => ['--set', s])];
    const out = JSON.parse(execFileSync(KRV_BACKTEST, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] }));
    assert.equal(out.sets.length, 1);
    return out.sets[0];
  }

  before(async () => {
    sb = await startSandbox(path.join(ROOT, 'tools', 'sandbox', 'scenarios', 'demo.json'));
    solUsd = sb.scenario.solUsd;
    const dir = makeWorkDir();
    const file = path.join(dir, 'config.json');
    const config = { ...mergeConfig(file, sb), ...SETTINGS };
    writeFileSync(file, `${JSON.stringify(config, null, 2)}\n`, { mode: 0o600 });
    engine = new Engine({ dir }).start();
    await engine.waitFor(() => sb.state.stream.subscriptions > 0, 30_000, 'the stream subscription');
    sb.addToken(NEAR_TOP);
    for (const t of sb.scenario.tokens) nameOf[t.mint] = t.name;
    const sold = (name) => new RegExp(`^\\[DRY-RUN SELL\\] ${short(sb.token(name).mint)} \\| reason=`);
    const deadline = Date.now() + RUN_LIMIT;
    for (const name of Object.keys(EXPECTED)) await engine.waitForRecord(sold(name), Math.max(1, deadline - Date.now()));
    // Stopped as the operator stops it: what it queued for the recording is written on the way out.
    const { code } = await engine.interrupt();
    assert.equal(code, 0, engine.stderr);

    const folder = path.join(dir, 'data', 'recordings');
    files = readdirSync(folder).filter((f) => /^\d{4}-\d\d-\d\d\.sqlite3$/.test(f)).sort().map((f) => path.join(folder, f));
    assert.ok(files.length >= 1, 'the session recorded itself');
    journal = sqlite(path.join(dir, 'data', 'journal-dry.sqlite3'),
      `SELECT p.mint, p.entry_price, p.entry_sol, p.opened_at, p.tokens_received, p.close_reason, s.reason, s.price,
              s.created_at, s.partial
       FROM positions p JOIN sale_attempts s ON s.position_id = p.id ORDER BY p.id, s.id`);
    recorded = files.flatMap((f) => sqlite(f, 'SELECT mint, side, live, decided_at, landed_at, price_sol, reason FROM trades ORDER BY id'));
    replayed = backtest();
  });

  after(async () => {
    await engine?.kill();
    await sb?.stop();
    // The working directory is kept when a test failed, for its recording and journal.
    if (!failures && files) engine?.cleanup();
    else if (engine) process.stderr.write(`replay test: working directory kept in ${engine.dir}\n`);
  });

  check('the replay buys the tokens the session bought and sells each for the reason the session did', () => {
    const sessionExits = Object.fromEntries(journal.map((s) => [nameOf[s.mint], s.reason]));
    assert.deepEqual(sessionExits, EXPECTED, 'the session traded as the scenario makes it');
    assert.ok(journal.every((s) => s.close_reason === s.reason && s.partial === 0));
    // The recording's own trades table says the same: a dry buy, then a dry sale, of each.
    const recordedExits = Object.fromEntries(recorded.filter((t) => t.side === 'sell').map((t) => [nameOf[t.mint], t.reason]));
    assert.deepEqual(recordedExits, EXPECTED);
    assert.deepEqual(recorded.filter((t) => t.side === 'buy').map((t) => nameOf[t.mint]).sort(), Object.keys(EXPECTED).sort());
    assert.ok(recorded.every((t) => t.live === 0));

    const { report, trades } = replayed;
    assert.deepEqual(reasons(trades), EXPECTED);
    assert.deepEqual([report.trades, report.unpriced, report.open_at_end], [6, [], []]);
    assert.deepEqual(report.exits, { TP: 1, SL: 1, TRAIL: 1, TIME: 3, PARTIAL: 0, CREATOR: 0 });
  });

  check('at the entry and exit prices the session had, and when it had them', () => {
    for (const sale of journal) {
      const name = nameOf[sale.mint];
      const trade = replayed.trades.find((t) => t.mint === sale.mint);
      const [exit] = trade.sales;
      const own = recorded.find((t) => t.mint === sale.mint && t.side === 'sell');
      // The journal shows prices in USD, at SOL's price (the sandbox's, from its Jupiter); its entry in SOL too.
      near(sale.entry_price / solUsd, sale.entry_sol, 1e-9, `${name}: the journal's entry at SOL's price`);
      near(sale.price / solUsd, own.price_sol, 1e-9, `${name}: the journal's sale at SOL's price`);

      near(trade.entry_price_sol, sale.entry_sol, ENTRY_TOLERANCE, `${name}: entry`);
      near(trade.entry_price_sol, recorded.find((t) => t.mint === sale.mint && t.side === 'buy').price_sol, ENTRY_TOLERANCE,
        `${name}: entry in the recording's trades`);
      assert.ok(Math.abs(trade.bought_at - sale.opened_at) < 1, `${name}: bought at ${trade.bought_at}, the session at ${sale.opened_at}`);
      if (sale.reason === 'TIME') {
        near(exit.price_sol, own.price_sol, TIME_EXIT_TOLERANCE, `${name}: exit price`);
        assert.equal(exit.at, trade.bought_at + MAX_HOLD_S, `${name}: sold at its deadline`);
        assert.ok(own.decided_at >= exit.at && own.decided_at <= exit.at + MONITOR_PASS_S + 1,
          `${name}: the session decided at ${own.decided_at}, the replay's deadline is ${exit.at}`);
      } else {
        near(exit.price_sol, own.price_sol, PRICE_EXIT_TOLERANCE, `${name}: exit price`);
        assert.ok(Math.abs(exit.at - own.decided_at) < 0.5, `${name}: sold at ${exit.at}, the session decided at ${own.decided_at}`);
      }
    }
  });

  describe('the same recording under other settings', () => {
    const cases = [
      {
        name: 'a minimum confidence of 100 buys nothing', set: ['min_confidence_score=100'],
        check: ({ report, trades }) => {
          assert.deepEqual(trades, []);
          assert.equal(report.trades, 0);
        },
      },
      {
        name: 'a lower take profit sells the riser sooner and lower, the others as before', set: ['take_profit_percent=100'],
        check: ({ trades }) => {
          const moon = trades.find((t) => nameOf[t.mint] === 'Moon Cat');
          const [before, now] = [replayed.trades.find((t) => t.mint === moon.mint).sales[0], moon.sales[0]];
          assert.equal(now.reason, 'TP');
          assert.ok(now.at < before.at, `sold at ${now.at}, not before ${before.at}`);
          assert.ok(now.price_sol >= moon.entry_price_sol * 2 && now.price_sol < before.price_sol, `sold at ${now.price_sol}`);
          assert.deepEqual(without(reasons(trades), 'Moon Cat'), without(reasons(replayed.trades), 'Moon Cat'));
        },
      },
      {
        name: 'a tighter stop loss sells the faller sooner and higher', set: ['stop_loss_percent=30'],
        check: ({ trades }) => {
          const rug = trades.find((t) => nameOf[t.mint] === 'Rug Dog');
          const [before, now] = [replayed.trades.find((t) => t.mint === rug.mint).sales[0], rug.sales[0]];
          assert.equal(now.reason, 'SL');
          assert.ok(now.at < before.at, `sold at ${now.at}, not before ${before.at}`);
          assert.ok(now.price_sol <= rug.entry_price_sol * 0.7 && now.price_sol > before.price_sol, `sold at ${now.price_sol}`);
        },
      },
      {
        name: 'a shorter time limit sells the flat tokens at their new deadline', set: ['max_hold_minutes=0.25'],
        check: ({ trades }) => {
          const flat = trades.filter((t) => EXPECTED[nameOf[t.mint]] === 'TIME');
          assert.equal(flat.length, 3);
          for (const t of flat) {
            assert.equal(t.sales[0].reason, 'TIME');
            assert.equal(t.sales[0].at, t.bought_at + 15);
          }
        },
      },
    ];
    for (const c of cases) {
      check(c.name, () => {
        const set = backtest(...c.set);
        const changes = Object.fromEntries(c.set.map((s) => s.split('=')).map(([k, v]) => [k, Number(v)]));
        assert.deepEqual(set.changes, changes);
        c.check(set);
      });
    }
  });
});
