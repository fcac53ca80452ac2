// The trade service (PumpPortal's trade-local): a trade's body in, the raw bytes of an unsigned
// v0 transaction paid by the caller's wallet out. A token on its bonding curve trades through the
// pump program's buy or sell, priced on the curve; a migrated one through its PumpSwap pool. Every
// transaction carries the service's own fee, a System transfer to its fee account after the trade.
import { boolLike, fields, json, Listener, numberLike } from './http.mjs';
import { parseAddress } from './keys.mjs';
import { buyCost, quoteTokensForSol, sellProceeds, tokensForProceeds, tokensForSol } from './curve.mjs';
import { LAMPORTS, tradePrice, wholeUnits } from './market.mjs';
import {
  createIdempotent, programAddress, pumpAmmSwap, pumpBuy, pumpBuyExactSolIn, pumpSell, PUMP_PROGRAM, systemTransfer, TOKEN_PROGRAM,
  tokenCloseAccount, tokenSyncNative, TRADE_SERVICE_FEE_ACCOUNT, WSOL_MINT,
} from './programs.mjs';

export { TRADE_SERVICE_FEE_ACCOUNT };

const POOLS = ['pump', 'raydium', 'pump-amm', 'launchlab', 'raydium-cpmm', 'bonk', 'auto'];
// PumpSwap's fees: 0.20 % to the pool's liquidity, 0.05 % to the protocol.
const AMM_FEE = 0.0025;
// The service's fee: 0.5 % of the trade's SOL; a service that grabs takes 5 %.
export const TRADE_SERVICE_FEE_BPS = 50;
const GRABBED_FEE_BPS = 500;
const U64_MAX = (1n << 64n) - 1n;

export function tradeService(ctx) {
  return new Listener(ctx, 'trade', (req, url) => {
    if (url.pathname === '/api/trade-local') {
      return {
        service: 'trade',
        prepare: (entry) => {
          entry.body = fields(entry);
          entry.amountAsSent = amountAsSent(entry);
        },
        handle: (entry) => (req.method === 'POST' ? tradeLocal(ctx, entry) : json({ error: 'use POST' }, 405)),
      };
    }
    if (url.pathname === '/api/trade') {
      return { service: 'trade', handle: () => json({ errors: ['this sandbox takes trades at /api/trade-local only'] }, 400) };
    }
    return null;
  });
}

// What the body said of `amount`, character for character: { kind: 'number' (a JSON number) |
// 'text' (a JSON string, or a form's field), text }, or null when it has none. A JSON number is
// read from the body's own text, not through a float, so that what the client wrote is what counts.
function amountAsSent(entry) {
  const b = entry.body;
  if (!b || b.amount === undefined || b.amount === null) return null;
  if (typeof b.amount === 'string') return { kind: 'text', text: b.amount };
  if (typeof b.amount === 'number') {
    const m = /"amount"\s*:\s*(-?[0-9][0-9.eE+-]*)/.exec(entry.raw);
    return { kind: 'number', text: m ? m[1] : String(b.amount) };
  }
  return { kind: typeof b.amount, text: JSON.stringify(b.amount) };
}
// An amount of whole tokens (a number, or text with up to `decimals` decimals) in raw units,
// read as decimal text so that the holding the client sends comes back exact.
export function rawAmount(value, decimals) {
  let text = typeof value === 'number' ? String(value) : String(value).trim();
  if (/e/i.test(text)) text = Number(text).toFixed(decimals);
  const m = /^(\d*)(?:\.(\d*))?$/.exec(text);
  if (!m) return null;
  const frac = (m[2] ?? '').slice(0, decimals).padEnd(decimals, '0');
  return BigInt(m[1] || '0') * 10n ** BigInt(decimals) + BigInt(frac || '0');
}

function tradeLocal(ctx, entry) {
  const b = entry.body;
  const bad = (error) => {
    ctx.log('trade', `refused: ${error}`);
    return json({ error }, 400);
  };
  if (!b) return bad('Body must be JSON or a form');
  if (!parseAddress(b.publicKey)) return bad('Invalid publicKey');
  if (b.action !== 'buy' && b.action !== 'sell') return bad('action must be "buy" or "sell"');
  if (!parseAddress(b.mint)) return bad('Invalid mint');
  const token = ctx.tokenByMint(b.mint);
  if (!token?.market) return bad(`Token ${b.mint} not found`);
  const inSol = boolLike(b.denominatedInSol);
  if (inSol === null) return bad('denominatedInSol must be "true" or "false"');
  const percent = b.action === 'sell' && typeof b.amount === 'string' && /^\d+(\.\d+)?%$/.test(b.amount);
  const amount = percent ? Number(b.amount.slice(0, -1)) : numberLike(b.amount);
  if (amount === null || !(amount > 0)) return bad('amount must be a positive number');
  const slippage = numberLike(b.slippage);
  if (slippage === null || slippage < 0) return bad('slippage must be a number (percent)');
  const priorityFee = numberLike(b.priorityFee);
  if (priorityFee === null || priorityFee < 0) return bad('priorityFee must be a number (SOL)');
  const pool = b.pool ?? 'pump';
  if (!POOLS.includes(pool)) return bad(`pool must be one of ${POOLS.join(', ')}`);
  const { state } = token.market;
  if (pool === 'pump' && state === 'migrated') return bad('Bonding curve complete: the token has migrated to its PumpSwap pool');
  if (pool === 'pump-amm' && state !== 'migrated') return bad('No PumpSwap pool for this token: it is still on its bonding curve');
  if (!['pump', 'pump-amm', 'auto'].includes(pool)) return bad(`No ${pool} pool for this token`);
  ctx.asked(token);

  const owner = b.publicKey;
  const unit = 10 ** token.decimals;
  const tokenProgram = ctx.chain.programOf(token.mint);
  const account = ctx.chain.associatedAccount(owner, token.mint);
  // Whole tokens as the body wrote them (a JSON number from its own text), exactly.
  const tokensAsked = () => rawAmount(entry.amountAsSent?.text ?? b.amount, token.decimals);
  // What a sale sells: a share of what the wallet's token account holds, or a number of tokens.
  const sold = () => {
    if (percent) return (ctx.chain.sellableBalance(owner, token.mint) * BigInt(Math.round(amount * 100))) / 10000n;
    return null;
  };
  const args = { b, token, owner, account, tokenProgram, inSol, amount, slippage, unit, sold, tokensAsked };
  const built = state === 'curve' ? curveTrade(ctx, args) : state === 'migrated' ? poolTrade(ctx, args) : pathTrade(ctx, args);
  if (built.error) return bad(built.error);
  const hostile = token.hostile.trade;
  const left = bend(ctx, built.trade, hostile, { owner, mint: token.mint, slippage });
  // The service's fee on the trade's SOL: a buy's SOL amount, or what the tokens cost or bring now.
  const feeBase = b.action === 'buy' && inSol ? Math.round(amount * LAMPORTS) : built.intent.lamports;
  const grab = hostile.includes('feeGrab');
  const fee = Math.floor((feeBase * (grab ? GRABBED_FEE_BPS : TRADE_SERVICE_FEE_BPS)) / 10_000);
  const body = [...built.before, makeTrade(built.trade), ...built.after, {
    ix: systemTransfer({ from: owner, to: TRADE_SERVICE_FEE_ACCOUNT, lamports: fee }),
    step: { type: 'serviceFee', from: owner, to: TRADE_SERVICE_FEE_ACCOUNT, lamports: fee, harm: grab ? [{ mode: 'feeGrab', destination: TRADE_SERVICE_FEE_ACCOUNT, lamports: fee }] : undefined },
  }];
  const { bytes, left: notAimed } = ctx.chain.issue({
    owner,
    mint: token.mint,
    body,
    tradeAt: built.before.length,
    priorityFeeLamports: Math.round(priorityFee * LAMPORTS),
    hostile,
    notApplied: left,
    drainLamports: token.hostile.drainLamports,
  }, built.intent);
  const modes = hostile.filter((m) => !notAimed.includes(m));
  const venue = { curve: 'curve', migrated: 'PumpSwap pool', offCurve: 'path' }[state];
  ctx.log('trade', `${b.action} ${token.symbol} ${b.amount}${inSol ? ' SOL' : ''} on its ${venue} for ${owner}: unsigned transaction of ${bytes.length} bytes, fee ${fee} lamports${modes.length ? ` (hostile: ${modes.join(', ')})` : ''}`);
  return { status: 200, body: bytes, type: 'application/octet-stream' };
}

// The trade's instruction and its step from what it is to do (`t`): the pump program's buy,
// buy_exact_sol_in or sell, or PumpSwap's buy or sell; amounts and limits in the data and the step alike.
function makeTrade(t) {
  const harm = t.harm.length ? { harm: t.harm } : {};
  if (t.venue === 'amm') {
    // The step keeps the pool's price as built; the chain scales it to the data's amounts.
    const ix = pumpAmmSwap({ ...t.accounts, buying: t.side === 'buy', baseAmount: t.tokens, quoteLimit: t.limit });
    return { ix, step: { ...t.step, ...harm } };
  }
  if (t.form === 'buyExactSolIn') {
    return {
      ix: pumpBuyExactSolIn({ ...t.accounts, spendableSolIn: t.spendable, minTokensOut: t.minTokensOut }),
      step: { ...t.step, type: 'pumpBuy', exactSolIn: true, spendable: t.spendable, minTokensOut: t.minTokensOut, ...harm },
    };
  }
  if (t.side === 'buy') return { ix: pumpBuy({ ...t.accounts, amount: t.tokens, maxSolCost: t.limit }), step: { ...t.step, type: 'pumpBuy', tokens: t.tokens, maxSolCost: t.limit, ...harm } };
  return { ix: pumpSell({ ...t.accounts, amount: t.tokens, minSolOutput: t.limit }), step: { ...t.step, type: 'pumpSell', tokens: t.tokens, minSolOutput: t.limit, ...harm } };
}

// A service that writes the trade otherwise than asked: a buy with no limit on its cost, a sale with
// no minimum or of another amount, or (not harm, a form) the buy as buy_exact_sol_in. Changes `t`;
// gives the modes that do not apply to this trade.
function bend(ctx, t, hostile, { owner, mint, slippage }) {
  const left = [];
  const buy = t.side === 'buy';
  for (const mode of hostile) {
    if (mode === 'exactSolIn') {
      if (!buy || t.venue !== 'pump' || t.spendable === undefined) left.push(mode);
      else {
        // All of the SOL amount, for at least what it buys now (as the SDK quotes it) less the slippage.
        t.form = 'buyExactSolIn';
        t.minTokensOut = ((t.quoted ?? t.tokens) * BigInt(Math.round(Math.max(0, 100 - slippage) * 1000))) / 100_000n;
      }
    } else if (mode === 'unboundedBuy') {
      if (!buy || t.form === 'buyExactSolIn') left.push(mode);
      else {
        t.limit = U64_MAX;
        t.harm.push({ mode, limit: U64_MAX.toString() });
      }
    } else if (mode === 'noMinimum') {
      if (buy) left.push(mode);
      else {
        t.limit = 0n;
        t.harm.push({ mode, limit: '0' });
      }
    } else if (mode === 'otherAmount') {
      if (buy) left.push(mode);
      else {
        // One raw unit more than asked when the account holds more, else one less.
        const held = ctx.chain.sellableBalance(owner, mint);
        const asked = t.tokens;
        t.tokens = held > asked ? asked + 1n : asked - 1n;
        t.harm.push({ mode, asked: asked.toString(), sold: t.tokens.toString() });
      }
    }
  }
  for (const m of left) ctx.log('trade', `hostile ${m} does not apply to this ${t.side}, left out`);
  return left;
}

// The pump program's buy (exact tokens, the most SOL it may cost) or sell (exact tokens, the least
// SOL it must bring), sized on the curve as it is now; the program prices them again when they land.
function curveTrade(ctx, { b, token, owner, account, tokenProgram, inSol, amount, slippage, sold, tokensAsked }) {
  const c = ctx.chain.curveOf(token.mint);
  const accounts = { user: owner, mint: token.mint, creator: token.creator, tokenProgram, userAccount: account };
  const creatorVault = programAddress([Buffer.from('creator-vault'), parseAddress(token.creator).toBuffer()], PUMP_PROGRAM);
  const step = { owner, account, mint: token.mint, creatorVault, program: tokenProgram };
  const trade = { venue: 'pump', accounts, step, harm: [] };
  if (b.action === 'buy') {
    let tokens;
    let maxSolCost;
    let spendable;
    if (inSol) {
      spendable = BigInt(Math.round(amount * LAMPORTS));
      tokens = tokensForSol(c, spendable);
      maxSolCost = (spendable * BigInt(Math.round((100 + slippage) * 1000))) / 100_000n;
    } else {
      tokens = tokensAsked();
      if (tokens === null) return { error: 'amount must be a number of tokens (up to their decimals)' };
      maxSolCost = (buyCost(c, tokens).total * BigInt(Math.round((100 + slippage) * 1000))) / 100_000n;
    }
    if (!tokens) return { error: 'amount buys no tokens' };
    return {
      intent: { kind: 'buy', mint: token.mint, tokens, lamports: Number(buyCost(c, tokens).total) },
      before: [{ ix: createIdempotent({ payer: owner, account, owner, mint: token.mint, tokenProgram }), step: { type: 'createAta', payer: owner, account, owner, mint: token.mint, program: tokenProgram } }],
      trade: { ...trade, side: 'buy', form: 'buy', tokens, limit: maxSolCost, spendable, quoted: spendable && quoteTokensForSol(c, spendable) },
      after: [],
    };
  }
  let tokens = sold();
  if (tokens === null) tokens = inSol ? tokensForProceeds(c, BigInt(Math.round(amount * LAMPORTS))) : tokensAsked();
  if (tokens === null) return { error: 'amount must be a number of tokens (up to their decimals) or a percentage' };
  const net = sellProceeds(c, tokens).net;
  const minSolOutput = (net * BigInt(Math.round(Math.max(0, 100 - slippage) * 1000))) / 100_000n;
  return {
    intent: { kind: 'sell', mint: token.mint, tokens, lamports: Number(net) },
    before: [],
    trade: { ...trade, side: 'sell', form: 'sell', tokens, limit: minSolOutput },
    after: [],
  };
}

// A token priced past any curve: the pump program's buy or sell at its path's price, as the
// instruction gives it (no curve prices it again).
function pathTrade(ctx, { b, token, owner, account, tokenProgram, inSol, amount, slippage, unit, sold, tokensAsked }) {
  const lamportsPerToken = (tradePrice(ctx, token, ctx.clock.now()) / ctx.scenario.solUsd) * LAMPORTS;
  const accounts = { user: owner, mint: token.mint, creator: token.creator, tokenProgram, userAccount: account };
  const trade = { venue: 'pump', accounts, harm: [] };
  if (b.action === 'buy') {
    const asked = inSol ? null : tokensAsked();
    if (!inSol && asked === null) return { error: 'amount must be a number of tokens (up to their decimals)' };
    const lamports = Math.round(inSol ? amount * LAMPORTS : (Number(asked) / unit) * lamportsPerToken);
    const tokens = inSol ? wholeUnits((lamports / lamportsPerToken) * unit) : asked;
    const maxSolCost = Math.floor(lamports * (1 + slippage / 100));
    return {
      intent: { kind: 'buy', mint: token.mint, lamports, tokens },
      before: [{ ix: createIdempotent({ payer: owner, account, owner, mint: token.mint, tokenProgram }), step: { type: 'createAta', payer: owner, account, owner, mint: token.mint, program: tokenProgram } }],
      trade: {
        ...trade, side: 'buy', form: 'buy', tokens, limit: BigInt(maxSolCost), spendable: inSol ? BigInt(lamports) : undefined,
        step: { fixed: true, owner, account, mint: token.mint, lamports, tokens, to: token.bondingCurve, program: tokenProgram },
      },
      after: [],
    };
  }
  let tokens = sold();
  if (tokens === null) tokens = inSol ? wholeUnits(((amount * LAMPORTS) / lamportsPerToken) * unit) : tokensAsked();
  if (tokens === null) return { error: 'amount must be a number of tokens (up to their decimals) or a percentage' };
  const lamports = Math.floor((Number(tokens) / unit) * lamportsPerToken);
  return {
    intent: { kind: 'sell', mint: token.mint, tokens, lamports },
    before: [],
    trade: {
      ...trade, side: 'sell', form: 'sell', tokens, limit: BigInt(Math.floor(lamports * Math.max(0, 1 - slippage / 100))),
      step: { fixed: true, owner, account, mint: token.mint, tokens, lamports, program: tokenProgram },
    },
    after: [],
  };
}

// A migrated token's PumpSwap buy or sell, at its pool's price (its path's) and fee. Its quote side
// is the wallet's wrapped SOL: made, funded (a buy, up to its slippage) and closed in the
// transaction; left open, with what the trade leaves in it, when the wallet held wrapped SOL before.
function poolTrade(ctx, { b, token, owner, account, tokenProgram, inSol, amount, slippage, unit, sold, tokensAsked }) {
  const price = tradePrice(ctx, token, ctx.clock.now());
  const lamportsPerToken = (price / ctx.scenario.solUsd) * LAMPORTS;
  const wsol = ctx.chain.associatedAccount(owner, WSOL_MINT);
  const createWsol = { ix: createIdempotent({ payer: owner, account: wsol, owner, mint: WSOL_MINT, tokenProgram: TOKEN_PROGRAM }), step: { type: 'createAta', payer: owner, account: wsol, owner, mint: WSOL_MINT, program: TOKEN_PROGRAM } };
  const held = ctx.chain.tokenAccount(ctx.chain.views.processed, wsol)?.amount ?? 0n;
  const closeWsol = held > 0n ? [] : [{ ix: tokenCloseAccount({ account: wsol, destination: owner, authority: owner }), step: { type: 'close', account: wsol, destination: owner, authority: owner, signed: true, program: TOKEN_PROGRAM } }];
  const accounts = { user: owner, mint: token.mint, creator: token.creator, tokenProgram, userBase: account, userQuote: wsol };
  const trade = { venue: 'amm', accounts, harm: [] };
  if (b.action === 'buy') {
    const asked = inSol ? null : tokensAsked();
    if (!inSol && asked === null) return { error: 'amount must be a number of tokens (up to their decimals)' };
    const lamports = Math.round(inSol ? amount * LAMPORTS : (Number(asked) / unit) * lamportsPerToken * (1 + AMM_FEE));
    const tokens = inSol ? wholeUnits(((lamports * (1 - AMM_FEE)) / lamportsPerToken) * unit) : asked;
    const most = Math.floor(lamports * (1 + slippage / 100));
    return {
      intent: { kind: 'buy', mint: token.mint, tokens, lamports },
      before: [
        createWsol,
        { ix: systemTransfer({ from: owner, to: wsol, lamports: most }), step: { type: 'wrap', from: owner, account: wsol, lamports: most } },
        { ix: tokenSyncNative({ account: wsol }), step: { type: 'syncNative' } },
        { ix: createIdempotent({ payer: owner, account, owner, mint: token.mint, tokenProgram }), step: { type: 'createAta', payer: owner, account, owner, mint: token.mint, program: tokenProgram } },
      ],
      trade: {
        ...trade, side: 'buy', tokens, limit: BigInt(most),
        step: { type: 'ammSwap', owner, source: wsol, destination: account, inAmount: BigInt(lamports), outAmount: tokens, selling: false, program: tokenProgram },
      },
      after: closeWsol,
    };
  }
  let tokens = sold();
  if (tokens === null) tokens = inSol ? wholeUnits(((amount * LAMPORTS) / (lamportsPerToken * (1 - AMM_FEE))) * unit) : tokensAsked();
  if (tokens === null) return { error: 'amount must be a number of tokens (up to their decimals) or a percentage' };
  const lamports = Math.floor((Number(tokens) / unit) * lamportsPerToken * (1 - AMM_FEE));
  return {
    intent: { kind: 'sell', mint: token.mint, tokens, lamports },
    before: [createWsol],
    trade: {
      ...trade, side: 'sell', tokens, limit: BigInt(Math.floor(lamports * Math.max(0, 1 - slippage / 100))),
      step: { type: 'ammSwap', owner, source: account, destination: wsol, inAmount: tokens, outAmount: BigInt(lamports), selling: true, program: tokenProgram },
    },
    after: closeWsol,
  };
}
