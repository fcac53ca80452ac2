// The market on each token's bonding curve: the creator's buy when the token is made, traders who
// buy and sell so that the price goes where the scenario's path says, the creator's sales, the
// curve's completion and the token's migration to its PumpSwap pool. Every trade moves the curve,
// shows at each commitment in turn, and goes out on the stream to those who follow the mint.
import {
  buyCost, completionPriceSol, freshCurve, marketCapSol, moved, priceSol, sellProceeds, tokensForProceeds, tokensForSol, tradeToward,
} from './curve.mjs';
import { LAMPORTS, pathPrice } from './market.mjs';

// Within this of its target the curve gets only small trades either way, as a live market does.
const NEAR = 0.003;
const SMALL_TRADE_SOL = [0.01, 0.1];
// How many traders take a new token from the creator's buy to its starting price.
const OPENING_TRADES = [2, 5];
// The traders a token sees before they start coming back.
const TRADERS = 24;
// A minute after its path ends a token draws ten times fewer trades, as old tokens do.
const QUIET_AFTER_S = 60;
const QUIET_SLOWER = 10;

// A small seeded generator, so a seeded scenario trades alike each time.
function generator(bytes) {
  let a = Buffer.from(bytes).readUInt32LE(0);
  return () => {
    a = (a + 0x6d2b79f5) | 0;
    let t = Math.imul(a ^ (a >>> 15), 1 | a);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const min = (a, b) => (a < b ? a : b);

export class Market {
  constructor(ctx) {
    this.ctx = ctx;
    this.chain = ctx.chain;
    // A transaction the node lands that trades on a curve is a trade like the others.
    this.chain.onTrade = (trade) => this.landed(trade);
    // A trader who gets in ahead of a transaction the node has seen.
    this.chain.frontRunner = (mint, sol) => this.frontRun(mint, sol);
  }

  get state() {
    return this.ctx.state.market;
  }

  now() {
    return this.ctx.clock.now();
  }

  // At the token's announcement: its curve made by the creator's buy, then traders take it to the
  // path's start. A token priced at or past a complete curve has no curve to play: its path alone
  // prices it and its trades (`offCurve`).
  create(token) {
    if (token.raw !== undefined || token.market) return;
    const { keys, solUsd } = this.ctx.scenario;
    const d = token.decimals;
    let c = freshCurve(token.creator, this.ctx.scenario.fees);
    const bought = tokensForSol(c, BigInt(Math.round(token.creatorBuy * LAMPORTS)));
    const paid = buyCost(c, bought);
    c = moved(c, { tokens: bought, sol: paid.sol });
    const m = {
      state: 'curve',
      // What the path's price is multiplied by: what a creator's sale took off, or where the curve
      // left the price when the token migrated.
      shift: 1,
      creatorHeld: bought,
      holders: new Map(),
      traders: 0,
      trades: 0,
      rng: generator(keys.bytes(`market/${token.mint}`, 4)),
      creation: { tokens: bought, lamports: paid.total, curve: { ...c } },
      migratedAt: null,
      migration: null,
    };
    token.market = m;
    const start = token.price ? token.price.start / solUsd : null;
    if (start !== null && start >= completionPriceSol(c, d)) {
      m.state = 'offCurve';
      this.ctx.log('market', `${token.symbol}: priced past a complete curve, its path alone prices it`);
      return;
    }
    this.chain.createCurve(token.mint, token.bondingCurve, c);
    if (start !== null) this.open(token, start);
    this.schedule(token);
  }

  // The first traders' buys, seen at every commitment at once: the curve stands at the start.
  open(token, target) {
    const m = token.market;
    const want = tradeToward(this.chain.curveOf(token.mint), target, token.decimals);
    if (want.side !== 'buy' || want.tokens === 0n) return;
    const n = OPENING_TRADES[0] + Math.floor(m.rng() * (OPENING_TRADES[1] - OPENING_TRADES[0] + 1));
    let left = want.tokens;
    for (let i = 0; i < n && left > 0n; i++) {
      const part = i === n - 1 ? left : (left * BigInt(Math.round((0.2 + m.rng() * 0.5) * 1000))) / 1000n;
      this.trade(token, { side: 'buy', tokens: part, trader: this.newTrader(token), source: 'market', everywhere: true });
      left -= part;
    }
  }

  schedule(token) {
    const m = token.market;
    const later = (ms, fn) => this.ctx.later(ms, () => {
      if (!this.ctx.stopped) fn();
    });
    for (const [seconds, fraction] of token.creatorSells) later(seconds * 1000, () => this.creatorSell(token, fraction));
    if (token.migrateAt !== null) later(token.migrateAt * 1000, () => this.complete(token));
    const { trades, intervalMs: [lo, hi] } = this.ctx.scenario.market;
    if (!token.price || !trades) return;
    const end = (token.price.path.at(-1)?.[0] ?? 0) + QUIET_AFTER_S;
    const next = () => {
      if (m.state !== 'curve') return;
      this.tick(token);
      const base = token.price.from === 'announce' ? token.announcedAt : token.firstPriceAt;
      const quiet = base !== null && this.now() - base > end ? QUIET_SLOWER : 1;
      later((lo + m.rng() * (hi - lo)) * quiet, next);
    };
    later(lo + m.rng() * (hi - lo), next);
  }

  // One trader's trade: toward the path's price when the curve is off it, else a small one.
  tick(token) {
    const m = token.market;
    const c = this.chain.curveOf(token.mint);
    const usd = pathPrice(token, this.now());
    if (!c || c.complete || usd === null) return;
    const d = token.decimals;
    const target = (usd * m.shift) / this.ctx.scenario.solUsd;
    if (target >= completionPriceSol(c, d)) {
      this.trade(token, { side: 'buy', tokens: c.realTokens, trader: this.someTrader(token), source: 'market' });
      return;
    }
    if (Math.abs(priceSol(c, d) / target - 1) > NEAR) {
      const want = tradeToward(c, target, d);
      if (want.side === 'buy') {
        this.trade(token, { side: 'buy', tokens: want.tokens, trader: this.someTrader(token), source: 'market' });
        return;
      }
      // Only those who hold can sell: the biggest holder sells what the path asks, or all it has.
      const [seller, held] = [...m.holders].reduce((best, h) => (!best || h[1] > best[1] ? h : best), null) ?? [];
      if (seller) this.trade(token, { side: 'sell', tokens: min(want.tokens, held), trader: seller, source: 'market' });
      return;
    }
    const lamports = BigInt(Math.round((SMALL_TRADE_SOL[0] + m.rng() * (SMALL_TRADE_SOL[1] - SMALL_TRADE_SOL[0])) * LAMPORTS));
    const tokens = tokensForSol(c, lamports);
    const holders = [...m.holders];
    if (holders.length && m.rng() < 0.5) {
      const [seller, held] = holders[Math.floor(m.rng() * holders.length)];
      this.trade(token, { side: 'sell', tokens: min(tokens, held), trader: seller, source: 'market' });
    } else {
      this.trade(token, { side: 'buy', tokens, trader: this.someTrader(token), source: 'market' });
    }
  }

  newTrader(token) {
    return this.ctx.scenario.keys.address(`trader/${token.mint}/${token.market.traders++}`);
  }

  // A trader who has bought before, or a new one.
  someTrader(token) {
    const m = token.market;
    const known = [...m.holders.keys()];
    if (known.length && (known.length >= TRADERS || m.rng() < 0.5)) return known[Math.floor(m.rng() * known.length)];
    return this.newTrader(token);
  }

  // A trade by someone the sandbox plays (a trader or the creator): `tokens` raw units bought from
  // or sold to the curve now. Gives the trade's message, or null when the curve takes no trades.
  trade(token, { side, tokens, trader, source, everywhere = false }) {
    const m = token.market;
    const c = this.chain.curveOf(token.mint);
    if (!m || m.state !== 'curve' || !c || c.complete || tokens <= 0n) return null;
    let sol;
    if (side === 'buy') {
      tokens = min(tokens, c.realTokens);
      sol = buyCost(c, tokens).sol;
      this.chain.curveTrade(token.mint, { tokens, sol }, { atAllCommitments: everywhere });
    } else {
      sol = sellProceeds(c, tokens).sol;
      this.chain.curveTrade(token.mint, { tokens: -tokens, sol: -sol }, { atAllCommitments: everywhere });
    }
    const change = side === 'buy' ? tokens : -tokens;
    let balance;
    if (source === 'creator') {
      m.creatorHeld += change;
      balance = m.creatorHeld;
    } else {
      balance = (m.holders.get(trader) ?? 0n) + change;
      if (balance > 0n) m.holders.set(trader, balance);
      else m.holders.delete(trader);
    }
    const signature = this.ctx.scenario.keys.signature(`trade/${token.mint}/${m.trades}`);
    return this.record(token, { signature, trader, side, tokens, sol, balance, source });
  }

  // A new trader's trade on the mint's curve now: a buy of `sol` SOL, or for `sol` below 0 a sale of
  // the tokens that bring that much (fees out). Gives { side, tokens (text), lamports (into or out
  // of the curve), trader, signature, priceBefore, priceAfter } or null when the curve takes no trades.
  frontRun(mint, sol) {
    const token = this.ctx.tokenByMint(mint);
    const c = this.chain.curveOf(mint);
    if (!token?.market || token.market.state !== 'curve' || !c || c.complete) return null;
    const lamports = BigInt(Math.round(Math.abs(sol) * LAMPORTS));
    const side = sol > 0 ? 'buy' : 'sell';
    let tokens = side === 'buy' ? tokensForSol(c, lamports) : tokensForProceeds(c, lamports);
    // A sale takes no more SOL out than the curve really holds.
    const most = c.realSol > 0n ? (c.realSol * c.virtualTokens) / (c.virtualSol - c.realSol) : 0n;
    if (side === 'sell' && (tokens === null || tokens > most)) tokens = most;
    if (!tokens) return null;
    const priceBefore = priceSol(c, token.decimals);
    const trader = this.newTrader(token);
    const message = this.trade(token, { side, tokens, trader, source: 'frontRun' });
    if (!message) return null;
    const last = this.state.trades.at(-1);
    return { side, tokens: last.tokens, lamports: last.sol, trader, signature: message.signature, priceBefore, priceAfter: last.priceSol };
  }

  // A landed transaction's trade on a curve (the engine's own, or anyone's through the node).
  landed(trade) {
    const token = this.ctx.tokenByMint(trade.mint);
    if (!token?.market) return;
    const balance = this.chain.tokenBalance(trade.trader, trade.mint, 'processed');
    this.record(token, { ...trade, balance, source: 'transaction' });
  }

  // The trade's message as the stream writes it (whole tokens, whole SOL), sent to the mint's
  // followers; a trade that takes the last real tokens completes the curve and the token migrates.
  record(token, t) {
    const m = token.market;
    m.trades++;
    const c = this.chain.curveOf(token.mint);
    const d = token.decimals;
    const message = {
      signature: t.signature,
      mint: token.mint,
      traderPublicKey: t.trader,
      txType: t.side,
      tokenAmount: Number(t.tokens) / 10 ** d,
      solAmount: Number(t.sol) / LAMPORTS,
      newTokenBalance: Number(t.balance) / 10 ** d,
      bondingCurveKey: token.bondingCurve,
      vTokensInBondingCurve: Number(c.virtualTokens) / 10 ** d,
      vSolInBondingCurve: Number(c.virtualSol) / LAMPORTS,
      marketCapSol: marketCapSol(c, d),
      pool: 'pump',
    };
    this.state.trades.push({
      at: this.now(), wallMs: Date.now(), mint: token.mint, signature: t.signature, trader: t.trader, txType: t.side,
      tokens: t.tokens.toString(), sol: Number(t.sol), source: t.source, priceSol: priceSol(c, d), complete: c.complete,
    });
    this.ctx.stream?.trade(message);
    if (c.complete) this.migrate(token);
    return message;
  }

  // The creator sells `fraction` of what it holds now; the market does not buy the dump back.
  creatorSell(token, fraction) {
    const m = token.market;
    if (!m || m.state !== 'curve') {
      this.ctx.log('market', `${token.symbol}: the creator's sale is not played, the token is off its curve`);
      return null;
    }
    const tokens = (m.creatorHeld * BigInt(Math.round(Math.min(1, fraction) * 1e6))) / 1_000_000n;
    const before = priceSol(this.chain.curveOf(token.mint), token.decimals);
    const message = this.trade(token, { side: 'sell', tokens, trader: token.creator, source: 'creator' });
    if (message) {
      m.shift *= priceSol(this.chain.curveOf(token.mint), token.decimals) / before;
      this.ctx.log('market', `${token.symbol}: the creator sells ${message.tokenAmount} tokens for ${message.solAmount.toFixed(3)} SOL`);
    }
    return message;
  }

  // Traders take the curve to `usd` now, in one trade (a sale only as far as holders have tokens);
  // past a complete curve it completes, and its pool then trades at `usd`.
  moveTo(token, usd) {
    const m = token.market;
    const c = this.chain.curveOf(token.mint);
    if (!m || m.state !== 'curve' || !c) return;
    const target = usd / this.ctx.scenario.solUsd;
    if (target >= completionPriceSol(c, token.decimals)) {
      this.complete(token);
      m.shift = 1;
      return;
    }
    const want = tradeToward(c, target, token.decimals);
    if (want.side === 'buy') {
      this.trade(token, { side: 'buy', tokens: want.tokens, trader: this.someTrader(token), source: 'market' });
      return;
    }
    for (const [seller, held] of [...m.holders].sort((a, b) => (a[1] < b[1] ? 1 : -1))) {
      const now = tradeToward(this.chain.curveOf(token.mint), target, token.decimals);
      if (now.side !== 'sell' || now.tokens === 0n) break;
      this.trade(token, { side: 'sell', tokens: min(now.tokens, held), trader: seller, source: 'market' });
    }
  }

  // Someone buys every real token left: the curve completes and the token migrates.
  complete(token) {
    const c = this.chain.curveOf(token.mint);
    if (!c || c.complete) return null;
    return this.trade(token, { side: 'buy', tokens: c.realTokens, trader: this.newTrader(token), source: 'market' });
  }

  // The curve is complete: the token moves to its PumpSwap pool, priced from then on by its path,
  // taken up where the curve left it.
  migrate(token) {
    const m = token.market;
    if (m.state !== 'curve') return;
    const now = this.now();
    const c = this.chain.curveOf(token.mint);
    const path = pathPrice(token, now);
    if (path) m.shift = (priceSol(c, token.decimals) * this.ctx.scenario.solUsd) / path;
    m.state = 'migrated';
    m.migratedAt = now;
    m.migration = { signature: this.ctx.scenario.keys.signature(`migrate/${token.mint}`), mint: token.mint, txType: 'migrate', pool: 'pump-amm' };
    this.state.migrations.push({ at: now, wallMs: Date.now(), mint: token.mint, signature: m.migration.signature });
    this.ctx.log('market', `${token.symbol}: its curve is complete; it migrates to its PumpSwap pool`);
    this.ctx.stream?.migration(m.migration);
  }
}
