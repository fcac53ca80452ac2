// What the simulation before signing adds to a live buy. The real engine buys tokens one
// after another from the sandbox's services; the sandbox's records give, for each buy, the
// time from the trade service's request to the sendTransaction that follows it, and the
// part of that time from the check's first call (getBalance, getAccountInfo and
// simulateTransaction go out together) to the send.
//
//   node bench/buy_check.mjs [--engine build/bin/krv_core] [--buys 10] [--rpc-delay-ms 0]
//
// --rpc-delay-ms holds every answer of the RPC node back, as a distant node would.
// Run it against a build without the check for the figures without it.
import path from 'node:path';

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(`--${name}`);
  return at === -1 ? fallback : args[at + 1];
};
process.env.KRV_CORE = path.resolve(option('engine', 'build/bin/krv_core'));
const buys = Number(option('buys', 10));
const rpcDelayMs = Number(option('rpc-delay-ms', 0));

const { Engine, configWith } = await import('../tests/functional/lib/engine.mjs');
const { newMint, newWallet, startTradingServices } = await import('../tests/functional/lib/trading.mjs');

const services = await startTradingServices({ faults: rpcDelayMs > 0 ? [{ service: 'rpc', delayMs: rpcDelayMs }] : [] });
const wallet = newWallet();
const config = configWith(services.endpoints, {
  min_confidence_score: 3, rpc: services.rpc.url, dry_run: false, private_key: wallet.secret,
  max_trades_per_hour: 10000, max_open_positions: 10000,
});
const engine = new Engine({ config }).start();
const rows = [];
try {
  await services.stream.waitForConnections(1);
  const { state } = services.sb;
  for (let i = 0; i < buys; i++) {
    const mint = newMint();
    services.launch(mint);
    await engine.waitForRecord(new RegExp(`^\\[POS\\] Tracking position ${mint.slice(0, 6)} `), 60_000);
    const trade = state.trade.requests.find((r) => r.body?.mint === mint);
    const calls = state.rpc.calls.filter((c) => c.wallMs >= trade.wallMs);
    const send = calls.find((c) => c.method === 'sendTransaction' && c.transaction?.mint === mint);
    const check = calls.find((c) => c.wallMs <= send.wallMs && ['getBalance', 'getAccountInfo', 'simulateTransaction'].includes(c.method)
      && (c.method !== 'getAccountInfo' || c.params[0] !== mint));
    // A call is recorded when the node takes it up, after the held-back time.
    rows.push({ toSend: send.wallMs - rpcDelayMs - trade.wallMs, check: check ? send.wallMs - check.wallMs : 0 });
  }
} finally {
  await engine.kill();
  engine.cleanup();
  await services.stop();
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const summary = (xs) => `median ${median(xs)} ms, min ${Math.min(...xs)}, max ${Math.max(...xs)}`;
console.log(`${path.relative(process.cwd(), process.env.KRV_CORE)}: ${buys} live buys, RPC answers held ${rpcDelayMs} ms`);
console.log(`  trade request → sendTransaction: ${summary(rows.map((r) => r.toSend))}`);
console.log(`  of which the check (first call → send): ${summary(rows.map((r) => r.check))}`);
