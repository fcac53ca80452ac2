// Makes the journal the positions tab's tests read: the real krv_core trades a dry run against
// the market sandbox until one position has closed at take profit, one at stop loss and one is
// still held, then stops on SIGINT as a user would. Writes <out>/journal-dry.sqlite3 and
// <out>/run.json (the mints and the prices the sandbox gave them).
// Usage: node make_sandbox_journal.mjs <out>   (KRV_CORE: the engine to run)
import assert from 'node:assert/strict';
import { copyFileSync, existsSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { Engine, configWith } from '../functional/lib/engine.mjs';
import { newMint, startTradingServices } from '../functional/lib/trading.mjs';

const out = process.argv[2];
assert.ok(out, 'usage: make_sandbox_journal.mjs <out>');
const short = (mint) => mint.slice(0, 6);
const MONITOR_WAIT = 25000; // a pass every 8 s, plus the sale
const run = { buy_amount_sol: 0.25, entry: 0.001, take_profit_price: 0.004, stop_loss_price: 0.0003, held_price: 0.0015 };

const services = await startTradingServices();
const engine = new Engine({ config: configWith(services.endpoints, { min_confidence_score: 3, rpc: services.rpc.url }) });
const journal = path.join(engine.dir, 'data', 'journal-dry.sqlite3');
const query = (sql) => {
  const text = execFileSync('sqlite3', ['-json', '-cmd', '.timeout 5000', journal, sql], { encoding: 'utf8' });
  return text.trim() === '' ? [] : JSON.parse(text);
};
let ok = false;
try {
  engine.start();
  await services.stream.waitForConnections(1);
  run.take_profit = newMint();
  run.stop_loss = newMint();
  run.held = newMint();
  for (const mint of [run.take_profit, run.stop_loss, run.held]) {
    services.launch(mint, run.entry);
    await engine.waitForRecord(`[POS] Tracking position ${short(mint)} | entry 0.00100000 | amount 0.25 SOL`);
  }
  services.setPrice(run.held, run.held_price);
  // One after the other, so that the closing order is known.
  services.setPrice(run.take_profit, run.take_profit_price);
  await engine.waitForRecord(new RegExp(`^\\[DRY-RUN SELL\\] ${short(run.take_profit)} \\| reason=TP`), MONITOR_WAIT);
  services.setPrice(run.stop_loss, run.stop_loss_price);
  await engine.waitForRecord(new RegExp(`^\\[DRY-RUN SELL\\] ${short(run.stop_loss)} \\| reason=SL`), MONITOR_WAIT);
  await engine.waitFor(() => query(`SELECT 1 FROM positions WHERE mint = '${run.held}' AND last_price = ${run.held_price}`).length,
    MONITOR_WAIT, 'the held position\'s last price in the journal');

  const { code, signal } = await engine.interrupt();
  assert.equal(signal, null, `the engine ended on ${signal}`);
  assert.equal(code, 0, `the engine exited with ${code}:\n${engine.stderr}`);
  // Stopped cleanly, the engine leaves the whole journal in the one file (still in WAL mode).
  assert.ok(!existsSync(`${journal}-wal`), 'no -wal file after the stop');
  assert.equal(query('PRAGMA journal_mode')[0].journal_mode, 'wal');

  rmSync(out, { recursive: true, force: true });
  mkdirSync(out, { recursive: true });
  copyFileSync(journal, path.join(out, 'journal-dry.sqlite3'));
  writeFileSync(path.join(out, 'run.json'), JSON.stringify(run, null, 2));
  ok = true;
  process.stdout.write(`make_sandbox_journal: wrote ${out}\n`);
} finally {
  await engine.kill();
  await services.stop();
  if (ok) engine.cleanup();
  else process.stderr.write(`make_sandbox_journal: engine directory kept in ${engine.dir}\nlog:\n${engine.log()}\n`);
}
