// Exits at the speed of the chain: the real engine holds tokens that trade on their bonding
// curves in the sandbox, follows each curve's account on the node's websocket (and, with a key,
// the token's trades on the stream) and decides its exits on each update; the 8 s passes price
// only what no feed prices (a silent feed, a token that left its curve).
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { control } from './lib/engine.mjs';
import { passingPair } from './lib/trading.mjs';
import { sellProceeds } from '../../tools/sandbox/lib/curve.mjs';
import { ON_CURVE, SOL_USD, curvePriceUsd, short, sleep, withFeed } from './lib/feed.mjs';

// A key with characters the stream address must carry percent-encoded.
const KEY = 'feed+key/0123=';
const MONITOR_WAIT = 25000; // a silent feed's 10 s, a pass every 8 s, and the sale

const drySale = (mint, reason) => new RegExp(`^\\[DRY-RUN SELL\\] ${short(mint)} \\| reason=${reason} \\| `);
const confirmedSale = (mint) => new RegExp(`^\\[SELL\\] Confirmed ${short(mint)} in \\d+ ms$`);
const close = (a, b, what) => assert.ok(Math.abs(a / b - 1) < 1e-9, `${what}: ${a} is not ${b}`);

// What /status says of a held mint (its answer is one line): last price (USD), multiple and value (SOL).
async function status(f, mint) {
  const answer = await control(f.dir, '/status');
  const m = new RegExp(`${short(mint)} \\| entry [\\d.]+ \\| last ([\\d.]+) \\| x([\\d.]+)(?: \\| value ([\\d.]+) SOL)?`).exec(answer);
  if (!m) return { answer };
  return { answer, last: Number(m[1]), multiple: Number(m[2]), value: m[3] === undefined ? null : Number(m[3]) };
}

async function statusUntil(f, mint, check, what) {
  const start = Date.now();
  for (;;) {
    const s = await status(f, mint);
    if (s.last !== undefined && check(s)) return s;
    if (Date.now() - start > 15000) throw new Error(`timed out waiting for ${what}; status: ${s.answer}`);
    await sleep(100);
  }
}

// The journal's sale rows of a mint, in order.
const salesOf = (f, mint) =>
  f.journal(`SELECT s.* FROM sale_attempts s JOIN positions p ON p.id = s.position_id WHERE p.mint = '${mint}' ORDER BY s.id`);
const positionOf = (f, mint) => f.journal(`SELECT * FROM positions WHERE mint = '${mint}'`)[0];

// What selling `tokens` raw units brings on the mint's curve as confirmed now, in SOL, fees out.
const proceeds = (f, mint, tokens) => Number(sellProceeds(f.sb.curve(mint, 'confirmed'), tokens).net) / 1e9;
// What a sale through Jupiter pays the network: a signature and priority_fee_sol's 1,000,000 lamports.
const JUPITER_SALE_FEE = 0.001005;

// Jupiter's price requests for the mint in a window of wall-clock ms.
const pricedBetween = (f, mint, from, to) => f.priceRequests(mint).filter((r) => r.wallMs >= from && r.wallMs <= to);
// The node's reads of the mint's curve (getMultipleAccounts naming it) in a window of wall-clock ms.
const curveReadsBetween = (f, mint, from, to) => f.state.rpc.requests.filter((r) => r.rpcMethod === 'getMultipleAccounts'
  && r.wallMs >= from && r.wallMs <= to && (r.rpcParams?.[0] ?? []).includes(f.sb.token(mint).bondingCurve));

// A live position's fill is read after its tracking record: its tokens, cost and entry.
async function filled(f, mint) {
  await f.engine.waitFor(() => positionOf(f, mint)?.tokens_received, 15000, 'the fill');
  return positionOf(f, mint);
}

// USD a token at a trade message's reserves (whole tokens and whole SOL).
const tradePriceUsd = (message) => (message.vSolInBondingCurve / message.vTokensInBondingCurve) * SOL_USD;

// One suite: the groups run side by side (the statistics line alone takes a minute).
describe('exits at the speed of the chain', { concurrency: true }, () => {
  describe('exits decided on the curve account feed', { concurrency: true }, () => {
    // Each case moves the curve (or waits) and expects one exit, decided on a notification.
    const cases = [
      { reason: 'SL', start: ON_CURVE, move: async (f, mint) => f.sb.setPrice(mint, ON_CURVE * 0.3) },
      { reason: 'TP', start: 0.00001, move: async (f, mint) => f.sb.setPrice(mint, 0.00004) },
      {
        // Up to twice the entry (the highest value), then back to 1.5 times: 25 % off the top.
        reason: 'TRAIL', start: 0.00001, config: { trailing_stop_percent: 20, trailing_activation_percent: 50 },
        move: async (f, mint) => {
          f.sb.setPrice(mint, 0.00002);
          await statusUntil(f, mint, (s) => s.multiple >= 1.9, 'the top');
          assert.equal(salesOf(f, mint).length, 0, 'nothing sold on the way up');
          f.sb.setPrice(mint, 0.000015);
        },
      },
      { reason: 'TIME', start: ON_CURVE, config: { max_hold_minutes: 0.1 }, move: async () => {} },
    ];
    for (const c of cases) {
      test(`${c.reason}: sold on the notification that crossed it, the passes never asked for its price`, () => withFeed(
        { config: c.config }, async (f) => {
          const mint = await f.buy(c.start);
          const curve = f.sb.token(mint).bondingCurve;
          // Watched on the node's websocket at processed (the newest state), base64 (a curve is too long for base58).
          await f.sb.waitFor(() => f.notifications(mint).length > 0, 5000, 'a first notification');
          const [subscription, ...more] = f.curveSubscriptions(mint);
          assert.deepEqual(more, []);
          assert.deepEqual(subscription.params, [curve, { encoding: 'base64', commitment: 'processed' }]);
          await c.move(f, mint);

          await f.engine.waitForRecord(drySale(mint, c.reason), 20000);
          const [sale, ...others] = salesOf(f, mint);
          assert.deepEqual(others, []);
          assert.equal(sale.reason, c.reason);
          const soldAt = sale.created_at * 1000;
          // Its price is one the node sent: the account's virtual reserves, read at their offsets.
          // (The sandbox notes a notification just after sending it: the engine may have sold by then.)
          const fed = f.notifications(mint);
          assert.ok(fed.some((n) => Math.abs(curvePriceUsd(n.data[0]) / sale.price - 1) < 1e-9),
            `sold at ${sale.price}, which no notification gave`);
          assert.deepEqual(pricedBetween(f, mint, fed[0].wallMs, soldAt), [], 'no pass priced it while the feed did');
          assert.equal(positionOf(f, mint).close_reason, c.reason);

          // Closed: its curve is no longer watched.
          await f.sb.waitFor(() => f.state.rpcWs.unsubscriptions.some((u) => u.id === subscription.id && u.ok), 5000, 'the unsubscription');
          // Without a key nothing but new tokens is asked of the stream.
          assert.deepEqual(f.streamFrames().map((x) => x.message), [{ method: 'subscribeNewToken' }]);
          assert.deepEqual(f.state.stream.tradeSubscriptions, []);
        }));
    }

    test('a feed gone silent: the passes read the token\'s curve and still sell it', () => withFeed(
      { config: (sb) => ({ rpc_ws: `ws://127.0.0.1:${sb.ports.solana_rpc}/explicit-ws` }) }, async (f) => {
        const mint = await f.buy();
        await f.sb.waitFor(() => f.notifications(mint).length > 0, 5000, 'a first notification');
        f.sb.rpcWs.silence(mint);
        const silentFrom = Date.now();
        const heard = f.notifications(mint).length;
        f.sb.setPrice(mint, ON_CURVE * 0.3);

        await f.engine.waitForRecord(drySale(mint, 'SL'), MONITOR_WAIT);
        const [sale] = salesOf(f, mint);
        const soldAt = sale.created_at * 1000;
        // The fall was withheld from the engine; a pass read the curve before the sale, as the
        // feed values it, and Jupiter was not asked.
        assert.ok(f.state.rpcWs.withheld.some((w) => w.account === f.sb.token(mint).bondingCurve));
        assert.equal(f.notifications(mint).length, heard);
        assert.ok(curveReadsBetween(f, mint, silentFrom, soldAt).length > 0, 'a pass read the curve');
        assert.deepEqual(pricedBetween(f, mint, silentFrom, soldAt), [], 'Jupiter not asked');
        assert.ok(Math.abs(sale.price / (ON_CURVE * 0.3) - 1) < 0.05, `sold at ${sale.price}, near the curve's price`);
        // rpc_ws, when set, is where the engine watches from.
        assert.deepEqual(f.sb.rpcWs.connections.map((ws) => ws.info.url), ['/explicit-ws']);
      }));

    test('a curve the node refuses to watch is priced by the passes', () => withFeed(
      { scenario: { rpcWs: { maxSubscriptions: 1 } } }, async (f) => {
        const watched = await f.buy();
        const refused = await f.buy();
        const curve = f.sb.token(refused).bondingCurve;
        const warning = await f.engine.waitForRecord(
          new RegExp(`^\\[FEED\\] The node refused to watch ${curve}: .*Subscription limit reached`), 5000);
        assert.equal(warning.level, 'WARNING');
        assert.equal(f.curveSubscriptions(watched).length, 1);
        const from = Date.now();
        f.sb.setPrice(refused, ON_CURVE * 0.3);
        await f.engine.waitForRecord(drySale(refused, 'SL'), MONITOR_WAIT);
        const [sale] = salesOf(f, refused);
        assert.ok(curveReadsBetween(f, refused, from, sale.created_at * 1000).length > 0, 'a pass read the curve');
        assert.ok(Math.abs(sale.price / (ON_CURVE * 0.3) - 1) < 0.05, `sold at ${sale.price}, near the curve's price`);
        assert.deepEqual(salesOf(f, watched), []);
      }));

    test('a token the price services no longer price still leaves at its time limit, priced by its curve', (t) => {
      let unpriced = false;
      // Jupiter never lists it; DexScreener lists it for the assessment, then no more; its curve
      // still trades where it was bought.
      const pairs = (mint) => (unpriced ? null : [passingPair(mint, ON_CURVE)]);
      // 18 s: past the 10 s a silent feed still counts as fresh.
      return withFeed({ config: { max_hold_minutes: 0.3 }, hooks: { dexscreener: { pairs } } }, async (f) => {
        const mint = await f.buy(ON_CURVE, { price: { start: ON_CURVE, after: 3600 } });
        unpriced = true;
        f.sb.rpcWs.silence(mint);
        const record = await f.engine.waitForRecord(drySale(mint, 'TIME'), 40000);
        assert.equal(positionOf(f, mint).close_reason, 'TIME');
        await t.test('its sale is shown and journaled at the last price known, its curve\'s near its entry', () => {
          const { entry_price: entry } = positionOf(f, mint);
          assert.match(record.message, / \| x1\.00$/);
          const [sale] = salesOf(f, mint);
          assert.ok(Math.abs(sale.price / entry - 1) < 0.01, `sold at ${sale.price}, bought at ${entry}`);
          assert.ok(sale.sol_received > 0, `a dry-run sale worth ${sale.sol_received} lamports`);
        });
      });
    });
  });

  describe('the node websocket lost and back', { concurrency: true }, () => {
    test('every held curve is watched again on the new connection, and exits still come from it', () => withFeed(
      // A hosted node's key in its address, which the websocket's address takes too.
      { config: (sb) => ({ rpc: `http://127.0.0.1:${sb.ports.solana_rpc}/v2/nodekey0123456789?cluster=test` }) }, async (f) => {
        const first = await f.buy();
        const second = await f.buy();
        const watchedOn = (connection) => [first, second].every((m) => f.curveSubscriptions(m).some((s) => s.connection === connection));
        await f.sb.waitFor(() => watchedOn(1), 5000, 'both watched');
        // Cut, then turned away for a few seconds: tried again every 3 s, said once.
        f.sb.scenario.faults.push({ service: 'rpc_ws', refuse: true, from: f.sb.now(), until: f.sb.now() + 5 });
        f.sb.rpcWs.drop('reset');
        const lost = await f.engine.waitForRecord(/^\[FEED\] Account notifications from /, 5000);
        assert.equal(lost.level, 'WARNING');
        const address = `ws://127.0.0.1:${f.sb.ports.solana_rpc}`;
        assert.match(lost.message,
          new RegExp(`^\\[FEED\\] Account notifications from ${address}\\S* lost \\(.+\\) – connecting again every 3 s$`));
        await f.engine.waitForRecord(new RegExp(`^\\[FEED\\] Account notifications from ${address}\\S* back$`), 15000);
        assert.ok(f.state.rpcWs.refused >= 1, 'turned away at least once');
        await f.sb.waitFor(() => watchedOn(2), 5000, 'both watched again');
        for (const mint of [first, second]) {
          assert.deepEqual(f.curveSubscriptions(mint).map((s) => [s.connection, s.encoding, s.commitment]),
            [[1, 'base64', 'processed'], [2, 'base64', 'processed']]);
        }
        assert.deepEqual(f.sb.rpcWs.connections.map((ws) => ws.info.url),
          ['/v2/nodekey0123456789?cluster=test', '/v2/nodekey0123456789?cluster=test']);

        // The first falls past its stop loss: sold on the new connection's notification.
        const back = Date.now();
        await f.sb.waitFor(() => f.notifications(first).some((n) => n.connection === 2), 5000, 'a notification on the new connection');
        f.sb.setPrice(first, ON_CURVE * 0.3);
        await f.engine.waitForRecord(drySale(first, 'SL'), 10000);
        const [sale] = salesOf(f, first);
        assert.ok(f.notifications(first).some((n) => n.connection === 2 && Math.abs(curvePriceUsd(n.data[0]) / sale.price - 1) < 1e-9));
        assert.deepEqual(pricedBetween(f, first, back, sale.created_at * 1000), []);
        // Its subscription on the new connection ends; the other's stays.
        const [, now] = f.curveSubscriptions(first);
        await f.sb.waitFor(() => f.state.rpcWs.unsubscriptions.some((u) => u.connection === 2 && u.id === now.id && u.ok),
          5000, 'the unsubscription');
        assert.ok(!f.state.rpcWs.unsubscriptions.some((u) => u.id === f.curveSubscriptions(second)[1].id));
        assert.equal(f.engine.countRecords(/^\[FEED\] Account notifications from .* (lost|back)/), 2);
        assert.ok(!f.engine.log().includes('nodekey0123456789'), 'the node key is never shown');
      }));
  });

  describe('a held token leaves its curve (live, sell_route auto)', { concurrency: true }, () => {
    const cases = [
      { name: 'its curve account says complete', record: 'left its bonding curve', route: 'via Jupiter...' },
      {
        name: 'the stream says it migrated (the curve feed silent)', key: true, silence: true, record: 'migrated', route: 'via Jupiter...',
      },
      // No feed saw it: a pass reads its curve complete.
      { name: 'no feed tells (silent)', silence: true, record: 'left its bonding curve', route: 'via Jupiter...' },
    ];
    for (const c of cases) {
      test(`${c.name}: the passes price it from Jupiter and Jupiter sells it`, () => withFeed({
        live: true,
        scenario: c.key ? { stream: { apiKeys: [KEY] } } : {},
        config: { sell_route: 'auto', ...(c.key ? { pump_api_key: KEY } : {}) },
      }, async (f) => {
        const mint = await f.buy();
        await filled(f, mint);
        await f.sb.waitFor(() => f.notifications(mint).length > 0, 5000, 'a first notification');
        if (c.silence) f.sb.rpcWs.silence(mint);
        f.sb.migrate(mint);
        const [migration] = f.state.market.migrations;
        assert.equal(migration.mint, mint);
        const feedRecords = () => f.engine.messages().filter((m) => m.startsWith(`[FEED] ${short(mint)} `));
        // Told by a feed at once; found by a pass once the feed has been silent for 10 s.
        if (c.record) await f.engine.waitForRecord(`[FEED] ${short(mint)} ${c.record} – priced by the passes`, MONITOR_WAIT);
        // Well past take profit on its pool.
        f.sb.setPrice(mint, 0.0001);

        await f.engine.waitForRecord(confirmedSale(mint), MONITOR_WAIT);
        const m = f.engine.messages();
        assert.ok(m.includes(`[SELL] Attempting LIVE SELL for ${short(mint)} ${c.route}`), 'the route first said');
        if (c.found) assert.ok(m.includes(`[SELL] ${short(mint)} ${c.found}`));
        assert.deepEqual(feedRecords(), c.record ? [`[FEED] ${short(mint)} ${c.record} – priced by the passes`] : []);
        const [sale] = salesOf(f, mint);
        assert.equal(sale.reason, 'TP');
        const asked = pricedBetween(f, mint, migration.wallMs, sale.created_at * 1000).at(-1);
        assert.ok(asked, 'a pass priced it');
        close(sale.price, asked.answer[mint].usdPrice, 'the price Jupiter gave');
        // Not one sale asked of the trade service: it refuses a complete curve.
        assert.deepEqual(f.state.trade.requests.map((r) => r.body.action), ['buy']);
        assert.ok(f.state.swap.requests.length >= 1);
        assert.equal(f.held(mint), 0n);
        await f.engine.waitFor(() => positionOf(f, mint).state === 'closed', 10000, 'the close');
        assert.equal(positionOf(f, mint).close_reason, 'TP');
      }));
    }
  });

  describe('the trade stream, with a key', { concurrency: true }, () => {
    const trades = { scenario: { stream: { apiKeys: [KEY] } }, config: { pump_api_key: KEY } };

    test('held mints are followed on the stream connection the engine holds, again after a drop; trades alone decide', () => withFeed(
      trades, async (f) => {
        const frames = (connection) => f.streamFrames().filter((x) => x.connection === connection).map((x) => x.message);
        assert.deepEqual(f.state.stream.opened.map((o) => [o.apiKey, o.keyAccepted]), [[KEY, true]]);
        const mint = await f.buy();
        // Only the trades price it from here.
        f.sb.rpcWs.silence(mint);
        await f.sb.waitFor(() => f.state.stream.trades.some((t) => t.mint === mint && t.connections.includes(1)), 5000, 'a trade');
        const subscriptions = [{ method: 'subscribeNewToken' }, { method: 'subscribeMigration' }, { method: 'subscribeTokenTrade', keys: [mint] }];
        assert.deepEqual(frames(1), subscriptions);

        f.sb.stream.drop({ drop: 'close1011' });
        await f.sb.waitFor(() => frames(2).length === 3, 10000, 'the subscriptions again');
        assert.deepEqual(frames(2), subscriptions);
        assert.deepEqual(f.state.stream.opened.map((o) => [o.connection, o.apiKey, o.keyAccepted]), [[1, KEY, true], [2, KEY, true]]);
        assert.ok(f.state.stream.tradeSubscriptions.every((s) => s.answer === 'ok'));
        const back = Date.now();
        await f.sb.waitFor(() => f.state.stream.trades.some((t) => t.mint === mint && t.connections.includes(2)), 5000, 'a trade, again');

        f.sb.setPrice(mint, ON_CURVE * 0.3);
        await f.engine.waitForRecord(drySale(mint, 'SL'), 10000);
        const [sale] = salesOf(f, mint);
        const sent = new Set(f.state.stream.trades.filter((t) => t.connections.includes(2)).map((t) => t.signature));
        assert.ok(f.state.market.trades.some((t) => sent.has(t.signature) && Math.abs((t.priceSol * SOL_USD) / sale.price - 1) < 1e-9),
          `sold at ${sale.price}, which no trade sent gave`);
        assert.deepEqual(f.notifications(mint).filter((n) => n.wallMs >= back), [], 'the curve feed said nothing');
        assert.deepEqual(pricedBetween(f, mint, back, sale.created_at * 1000), []);
        await f.sb.waitFor(() => frames(2).length === 4, 5000, 'the unsubscription');
        assert.deepEqual(frames(2)[3], { method: 'unsubscribeTokenTrade', keys: [mint] });
        assert.equal(f.state.stream.connections, 2, 'no connection of its own for the trades');
        assert.ok(!f.engine.log().includes(KEY), 'the key is never shown');
      }));

    test('a trade seen before is passed over, however late it comes again', () => withFeed({
      // Every trade twice, and a curve that moves only when told.
      scenario: { stream: { apiKeys: [KEY], duplicateTrades: 1 }, market: { trades: false } }, config: { pump_api_key: KEY },
    }, async (f) => {
      const mint = await f.buy();
      f.sb.rpcWs.silence(mint);
      await f.sb.waitFor(() => f.state.stream.following[1]?.includes(mint), 5000, 'the trade subscription');
      const near = (usd) => (s) => Math.abs(s.last - usd) < 6e-9;
      const first = f.sb.marketTrade(mint, { side: 'buy', sol: 0.5 });
      await statusUntil(f, mint, near(tradePriceUsd(first)), 'the first trade');
      const second = f.sb.marketTrade(mint, { side: 'buy', sol: 1 });
      await statusUntil(f, mint, near(tradePriceUsd(second)), 'the second trade');
      assert.ok(tradePriceUsd(second) - tradePriceUsd(first) > 5e-7, 'two prices /status tells apart');
      assert.ok(f.state.stream.trades.filter((t) => t.mint === mint).every((t) => t.twice));

      // The first again, then a frame the engine records: the replay was read before it.
      f.sb.stream.send(first);
      f.sb.stream.send([]);
      await f.engine.waitForRecord(/^\[WS\] Error processing message: /, 5000);
      const after = await status(f, mint);
      assert.ok(near(tradePriceUsd(second))(after), `priced again by the old trade: ${after.answer}`);

      // Valued at what selling the holding into that curve brings, every fee out (the curve's, and the
      // network's for a sale through Jupiter); journaled so at the next pass.
      const { tokens_received: tokens } = positionOf(f, mint);
      const worth = proceeds(f, mint, BigInt(tokens)) - JUPITER_SALE_FEE;
      assert.ok(Math.abs(after.value - worth) < 0.00006, `valued at ${after.value} SOL, not ${worth}`);
      const since = Date.now() / 1000;
      await f.engine.waitFor(() => positionOf(f, mint).last_price_at > since, 10000, 'a pass');
      const journaled = positionOf(f, mint);
      close(journaled.last_price, tradePriceUsd(second), 'the last price journaled');
      // (A lamport either way: each fee rounded up, or both together.)
      assert.ok(Math.abs(journaled.last_value - worth * 1e9) <= 2, `journaled at ${journaled.last_value} lamports, not ${worth * 1e9}`);
    }));

    const creatorCases = [
      { name: 'with a key, the creator\'s sale on the stream sells at once (CREATOR)', key: true },
      { name: 'without a key the creator\'s sale is not seen: the curve feed does not say who sold', key: false },
    ];
    for (const c of creatorCases) {
      test(c.name, () => withFeed({
        scenario: c.key ? trades.scenario : {},
        config: { exit_on_creator_sell: true, max_hold_minutes: 30, ...(c.key ? trades.config : {}) },
      }, async (f) => {
        const mint = await f.buy();
        const creator = f.sb.token(mint).creator;
        if (c.key) {
          // Others' sales are no exit.
          await f.sb.waitFor(() => f.state.stream.trades.filter((t) => t.mint === mint && t.txType === 'sell' && t.trader !== creator
            && t.connections.length).length >= 3, 15000, 'three sales by others');
        } else {
          await f.sb.waitFor(() => f.notifications(mint).length >= 3, 5000, 'notifications');
        }
        assert.deepEqual(salesOf(f, mint), []);

        const dump = f.sb.creatorSell(mint, 0.2);
        assert.equal(dump.traderPublicKey, creator);
        const dumped = f.state.market.trades.find((t) => t.signature === dump.signature);
        if (c.key) {
          await f.engine.waitForRecord(drySale(mint, 'CREATOR'), 5000);
          const [sale, ...more] = salesOf(f, mint);
          assert.deepEqual(more, []);
          assert.ok(sale.created_at * 1000 >= dumped.wallMs, 'sold after the creator did');
          assert.equal(positionOf(f, mint).close_reason, 'CREATOR');
          // The statistics count the exit among those turned on (the first line comes after a minute).
          const stats = await f.engine.waitForRecord(/^\[STATS\] /, 75000);
          assert.match(stats.message, / \| OpenPos=0 \| TIME_Exits=0 \| CREATOR_Exits=1$/);
        } else {
          await f.sb.waitFor(() => f.notifications(mint).some((n) => n.wallMs > dumped.wallMs), 5000, 'the curve after the sale');
          await sleep(2000);
          assert.deepEqual(salesOf(f, mint), []);
          assert.equal(positionOf(f, mint).state, 'open');
        }
      }));
    }
  });

  describe('a sale on the curve (live)', { concurrency: true }, () => {
    test('sell_route auto: a token on its curve is sold there through the trade service, Jupiter never asked', () => withFeed({
      live: true, config: { sell_route: 'auto', priority_fee_sol: 0.002 },
    }, async (f) => {
      const mint = await f.buy(0.00001);
      const { tokens_received: received } = await filled(f, mint);
      await f.sb.waitFor(() => f.notifications(mint).length > 0, 5000, 'a first notification');
      const fedFrom = f.notifications(mint)[0].wallMs;
      f.sb.setPrice(mint, 0.000045);

      await f.engine.waitForRecord(confirmedSale(mint), 20000);
      const m = f.engine.messages();
      assert.ok(m.includes(`[SELL] Attempting LIVE SELL for ${short(mint)} on its bonding curve via the trade service...`));
      const [, sell, ...more] = f.state.trade.requests;
      assert.deepEqual(more, []);
      // The whole holding, as "100%" (never a number that could round); the fee the settings give.
      assert.deepEqual(Object.entries(sell.body).map(([k, v]) => (k === 'amount' ? [k] : [k, v])), [
        ['publicKey', f.wallet.address], ['action', 'sell'], ['mint', mint], ['amount'], ['denominatedInSol', 'false'],
        ['slippage', 2], ['priorityFee', 0.002], ['pool', 'pump'],
      ]);
      assert.equal(sell.body.amount, '100%');
      assert.equal(f.state.trade.requests[0].body.priorityFee, 0.002);
      assert.equal(f.state.quote.requests.length + f.state.swap.requests.length, 0, 'Jupiter never asked');

      const [tx] = f.chainTxs('sell', mint);
      assert.equal(tx.err, null);
      assert.equal(tx.effect.tokens, `-${received}`);
      assert.equal(tx.fee, 5000 + 2_000_000);
      assert.ok(m.includes(`[SELL] LIVE SELL SENT! Tx: ${tx.signature}`));
      assert.equal(f.held(mint), 0n);
      await f.engine.waitFor(() => positionOf(f, mint).state === 'closed', 10000, 'the close');
      const [sale] = salesOf(f, mint);
      assert.deepEqual([sale.reason, sale.state, sale.tokens, sale.partial, sale.sol_received],
        ['TP', 'confirmed', received, 0, tx.effect.lamports]);
      assert.deepEqual(pricedBetween(f, mint, fedFrom, sale.created_at * 1000), []);
    }));

  });

  describe('across a kill -9', { concurrency: true }, () => {
    // Killed once the partial sale is confirmed, or while it is on its way to the chain.
    const partialCases = [
      { name: 'after kill -9 the rest is restored and sold later', killWhen: 'confirmed' },
      {
        name: 'a kill while it lands: settled at the restart, the rest held and sold later', killWhen: 'sent',
        chain: { transactions: [{ kind: 'sell', nth: 1, landMs: 4000 }] },
      },
    ];
    for (const c of partialCases) {
      test(`a partial take profit sells its share and keeps the rest watched; ${c.name}`, () => withFeed({
        live: true,
        scenario: c.chain ? { chain: c.chain } : {},
        config: { partial_take_profit_percent: 50, partial_take_profit_fraction: 0.4 },
      }, async (f) => {
        const mint = await f.buy(0.00001);
        const { tokens_received: received } = await filled(f, mint);
        await f.sb.waitFor(() => f.notifications(mint).length > 0, 5000, 'a first notification');
        // ×1.8: past the partial take profit (+50 %), far from the take profit (+250 %).
        f.sb.setPrice(mint, 0.000018);
        const part = BigInt(Math.floor(Number(received) * 0.4));
        const rest = BigInt(received) - part;
        const partSold = () => salesOf(f, mint)[0]?.state === 'confirmed' && positionOf(f, mint).state === 'open';
        if (c.killWhen === 'confirmed') {
          await f.engine.waitForRecord(confirmedSale(mint), 20000);
          await f.engine.waitFor(partSold, 10000, 'the partial sale journaled');
          // Still held and watched, valued at what is left.
          const subscription = f.curveSubscriptions(mint)[0];
          assert.ok(!f.state.rpcWs.unsubscriptions.some((u) => u.id === subscription.id));
          const kept = await statusUntil(f, mint, (s) => s.value !== null, 'its value');
          assert.ok(Math.abs(kept.value / proceeds(f, mint, rest) - 1) < 0.03, `valued at ${kept.value} SOL: ${kept.answer}`);
        } else {
          await f.sb.waitFor(() => f.chainTxs('sell', mint).length === 1, 20000, 'the partial sale sent');
        }
        await f.kill();
        const run = await f.restart();
        const position = positionOf(f, mint);
        await run.waitForRecord(
          new RegExp(`^\\[POS\\] Position ${mint} restored \\| entry ${position.entry_price.toFixed(8)} \\| opened at `), 5000);
        if (c.killWhen === 'sent') {
          const [sent] = f.chainTxs('sell', mint);
          await run.waitForRecord(`[RESTORE] Sale of ${short(mint)} (PARTIAL) confirmed | tx ${sent.signature}`, 10000);
          await run.waitFor(partSold, 5000, 'the partial sale journaled');
        }
        const [partial] = salesOf(f, mint);
        assert.deepEqual([partial.reason, partial.partial, partial.tokens], ['PARTIAL', 1, String(part)]);
        assert.equal(f.state.quote.requests[0].query.amount, String(part));
        assert.equal(f.held(mint), rest);

        // Watched again from the new run, valued at the rest, and not sold in part again though
        // the price stays past +50 %.
        await f.sb.waitFor(() => f.notifications(mint).filter((n) => n.connection === 2).length >= 3, 10000, 'the new run fed');
        const fedFrom = f.notifications(mint).find((n) => n.connection === 2).wallMs;
        const restored = await statusUntil(f, mint, (s) => s.value !== null && s.multiple >= 1.5, 'its value');
        assert.ok(Math.abs(restored.value / proceeds(f, mint, rest) - 1) < 0.03, `valued at ${restored.value} SOL: ${restored.answer}`);
        assert.equal(salesOf(f, mint).length, 1);

        f.sb.setPrice(mint, 0.000045);
        await run.waitForRecord(confirmedSale(mint), 20000);
        await run.waitFor(() => positionOf(f, mint).state === 'closed', 10000, 'the close');
        const sales = salesOf(f, mint);
        assert.deepEqual(sales.map((s) => [s.reason, s.state, s.partial, s.tokens]),
          [['PARTIAL', 'confirmed', 1, String(part)], ['TP', 'confirmed', 0, String(rest)]]);
        assert.deepEqual(pricedBetween(f, mint, fedFrom, sales[1].created_at * 1000), []);
        const onChain = f.chainTxs('sell', mint);
        assert.deepEqual(onChain.map((x) => [x.err, x.effect.tokens]), [[null, `-${part}`], [null, `-${rest}`]]);
        assert.deepEqual(sales.map((s) => s.sol_received), onChain.map((x) => x.effect.lamports));
        assert.equal(f.held(mint), 0n);
        assert.equal(positionOf(f, mint).close_reason, 'TP');
        // Both sales are the trade's proceeds.
        const [profit] = f.journal(`SELECT p.* FROM trade_profits p JOIN positions q ON q.id = p.position_id WHERE q.mint = '${mint}'`);
        assert.equal(profit.sol_out, sales[0].sol_received + sales[1].sol_received);
      }));
    }

    // A node without a websocket: the trade stream is the only feed, and the creator is known
    // from the new-token message of the run that bought.
    test('after a restart the creator\'s sale on the stream still sells (CREATOR)', () => withFeed({
      scenario: { stream: { apiKeys: [KEY] }, faults: [{ service: 'rpc_ws', refuse: true }] },
      config: { pump_api_key: KEY, exit_on_creator_sell: true },
    }, async (f) => {
      const mint = await f.buy();
      const run = await f.restart();
      await f.sb.waitFor(() => f.state.stream.trades.some((t) => t.mint === mint && t.connections.includes(2)), 5000, 'a trade, again');
      assert.deepEqual(f.notifications(mint), []);
      f.sb.creatorSell(mint, 0.2);
      await run.waitForRecord(drySale(mint, 'CREATOR'), 5000);
    }));

    // Held positions all priced by their feeds: no pass asks Jupiter for anything, SOL's price included.
    test('after a restart, prices are still shown and journaled in USD', () => withFeed({}, async (f) => {
      const mint = await f.buy(0.00001);
      const run = await f.restart();
      const { entry_price: entry } = positionOf(f, mint);
      assert.equal(run.countRecords(new RegExp(`^\\[POS\\] Position ${mint} restored \\| entry ${entry.toFixed(8)} \\| `)), 1);
      await f.sb.waitFor(() => f.notifications(mint).some((n) => n.connection === 2), 5000, 'a notification to the new run');
      f.sb.setPrice(mint, 0.00004);
      const record = await run.waitForRecord(drySale(mint, 'TP'), 20000);
      const [sale] = salesOf(f, mint);
      assert.ok(f.notifications(mint).some((n) => Math.abs(curvePriceUsd(n.data[0]) / sale.price - 1) < 1e-9),
        `journaled at ${sale.price}, which is no USD price the curve had`);
      assert.match(record.message, new RegExp(`\\| entry=${entry.toFixed(8)} \\| `));
    }));
  });
});
