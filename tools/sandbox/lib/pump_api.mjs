// The trade service (PumpPortal's trade-local): a trade's body in, the raw bytes of an unsigned
// v0 transaction paid by the caller's wallet out. A token on its bonding curve trades through the
// pump program's buy or sell, priced on the curve; a migrated one through its PumpSwap pool.
import { boolLike, fields, json, Listener, numberLike } from './http.mjs';
import { parseAddress } from './keys.mjs';
import { buyCost, sellProceeds, tokensForSol } from './curve.mjs';
import { LAMPORTS, tradePrice, wholeUnits } from './market.mjs';
import {
  createIdempotent, programAddress, pumpAmmSwap, pumpBuy, pumpSell, PUMP_PROGRAM, systemTransfer, TOKEN_PROGRAM, tokenCloseAccount,
  tokenSyncNative, WSOL_MINT,
} from './programs.mjs';

const POOLS = ['pump', 'raydium', 'pump-amm', 'launchlab', 'raydium-cpmm', 'bonk', 'auto'];
// PumpSwap's fees: 0.20 % to the pool's liquidity, 0.05 % to the protocol.
const AMM_FEE = 0.0025;

export function tradeService(ctx) {
  return new Listener(ctx, 'trade', (req, url) => {
    if (url.pathname === '/api/trade-local') {
      return {
        service: 'trade',
        prepare: (entry) => { entry.body = fields(entry); },
        handle: (entry) => (req.method === 'POST' ? tradeLocal(ctx, entry) : json({ error: 'use POST' }, 405)),
      };
    }
    if (url.pathname === '/api/trade') {
      return { service: 'trade', handle: () => json({ errors: ['this sandbox takes trades at /api/trade-local only'] }, 400) };
    }
    return null;
  });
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
  // What a sale sells: a share of what the wallet's token account holds, or a number of tokens.
  const sold = () => {
    if (percent) return (ctx.chain.sellableBalance(owner, token.mint) * BigInt(Math.round(amount * 100))) / 10000n;
    return null;
  };
  const args = { b, token, owner, account, tokenProgram, inSol, amount, slippage, unit, sold };
  const built = state === 'curve' ? curveTrade(ctx, args) : state === 'migrated' ? poolTrade(ctx, args) : pathTrade(ctx, args);
  if (built.error) return bad(built.error);
  const hostile = token.hostile.trade;
  const { bytes, left } = ctx.chain.issue({
    owner,
    mint: token.mint,
    body: built.body,
    tradeAt: built.tradeAt,
    priorityFeeLamports: Math.round(priorityFee * LAMPORTS),
    hostile,
    drainLamports: token.hostile.drainLamports,
  }, built.intent);
  const modes = hostile.filter((m) => !left.includes(m));
  const venue = { curve: 'curve', migrated: 'PumpSwap pool', offCurve: 'path' }[state];
  ctx.log('trade', `${b.action} ${token.symbol} ${b.amount}${inSol ? ' SOL' : ''} on its ${venue} for ${owner}: unsigned transaction of ${bytes.length} bytes${modes.length ? ` (hostile: ${modes.join(', ')})` : ''}`);
  return { status: 200, body: bytes, type: 'application/octet-stream' };
}

// The pump program's buy (exact tokens, the most SOL it may cost) or sell (exact tokens, the least
// SOL it must bring), sized on the curve as it is now; the program prices them again when they land.
function curveTrade(ctx, { b, token, owner, account, tokenProgram, inSol, amount, slippage, unit, sold }) {
  const c = ctx.chain.curveOf(token.mint);
  const trade = { user: owner, mint: token.mint, creator: token.creator, tokenProgram, userAccount: account };
  const creatorVault = programAddress([Buffer.from('creator-vault'), parseAddress(token.creator).toBuffer()], PUMP_PROGRAM);
  const common = { owner, account, mint: token.mint, creatorVault, program: tokenProgram };
  if (b.action === 'buy') {
    let tokens;
    let maxSolCost;
    if (inSol) {
      const lamports = BigInt(Math.round(amount * LAMPORTS));
      tokens = tokensForSol(c, lamports);
      maxSolCost = (lamports * BigInt(Math.round((100 + slippage) * 1000))) / 100_000n;
    } else {
      tokens = rawAmount(b.amount, token.decimals);
      maxSolCost = (buyCost(c, tokens).total * BigInt(Math.round((100 + slippage) * 1000))) / 100_000n;
    }
    if (!tokens) return { error: 'amount buys no tokens' };
    return {
      intent: { kind: 'buy', mint: token.mint, tokens, lamports: Number(buyCost(c, tokens).total) },
      body: [
        { ix: createIdempotent({ payer: owner, account, owner, mint: token.mint, tokenProgram }), step: { type: 'createAta', payer: owner, account, owner, mint: token.mint, program: tokenProgram } },
        { ix: pumpBuy({ ...trade, amount: tokens, maxSolCost }), step: { type: 'pumpBuy', ...common, tokens, maxSolCost } },
      ],
      tradeAt: 1,
    };
  }
  let tokens = sold();
  if (tokens === null) tokens = inSol ? tokensForSellOf(c, BigInt(Math.round(amount * LAMPORTS))) : rawAmount(b.amount, token.decimals);
  if (tokens === null) return { error: 'amount must be a number of tokens (up to their decimals) or a percentage' };
  const net = sellProceeds(c, tokens).net;
  const minSolOutput = (net * BigInt(Math.round(Math.max(0, 100 - slippage) * 1000))) / 100_000n;
  return {
    intent: { kind: 'sell', mint: token.mint, tokens, lamports: Number(net) },
    body: [{ ix: pumpSell({ ...trade, amount: tokens, minSolOutput }), step: { type: 'pumpSell', ...common, tokens, minSolOutput } }],
    tradeAt: 0,
  };
}

// The tokens whose sale brings about `lamports` after the fees.
function tokensForSellOf(c, lamports) {
  const gross = (lamports * 10_000n) / 9_875n;
  if (gross >= c.virtualSol) return null;
  return (gross * c.virtualTokens) / (c.virtualSol - gross);
}

// A token priced past any curve: the pump program's buy or sell at its path's price, as the
// instruction gives it (no curve prices it again).
function pathTrade(ctx, { b, token, owner, account, tokenProgram, inSol, amount, slippage, unit, sold }) {
  const lamportsPerToken = (tradePrice(ctx, token, ctx.clock.now()) / ctx.scenario.solUsd) * LAMPORTS;
  const trade = { user: owner, mint: token.mint, creator: token.creator, tokenProgram, userAccount: account };
  if (b.action === 'buy') {
    const lamports = Math.round(inSol ? amount * LAMPORTS : amount * lamportsPerToken);
    const tokens = wholeUnits(inSol ? (lamports / lamportsPerToken) * unit : amount * unit);
    const maxSolCost = Math.floor(lamports * (1 + slippage / 100));
    return {
      intent: { kind: 'buy', mint: token.mint, lamports, tokens },
      body: [
        { ix: createIdempotent({ payer: owner, account, owner, mint: token.mint, tokenProgram }), step: { type: 'createAta', payer: owner, account, owner, mint: token.mint, program: tokenProgram } },
        { ix: pumpBuy({ ...trade, amount: tokens, maxSolCost }),
          step: { type: 'pumpBuy', fixed: true, owner, account, mint: token.mint, lamports, tokens, to: token.bondingCurve, program: tokenProgram } },
      ],
      tradeAt: 1,
    };
  }
  let tokens = sold();
  if (tokens === null) tokens = inSol ? wholeUnits(((amount * LAMPORTS) / lamportsPerToken) * unit) : rawAmount(b.amount, token.decimals);
  if (tokens === null) return { error: 'amount must be a number of tokens (up to their decimals) or a percentage' };
  const lamports = Math.floor((Number(tokens) / unit) * lamportsPerToken);
  return {
    intent: { kind: 'sell', mint: token.mint, tokens, lamports },
    body: [{ ix: pumpSell({ ...trade, amount: tokens, minSolOutput: Math.floor(lamports * Math.max(0, 1 - slippage / 100)) }),
      step: { type: 'pumpSell', fixed: true, owner, account, mint: token.mint, tokens, lamports, program: tokenProgram } }],
    tradeAt: 0,
  };
}

// A migrated token's PumpSwap buy or sell, at its pool's price (its path's) and fee. Its quote side
// is the wallet's wrapped SOL: made, funded (a buy, up to its slippage) and closed in the transaction.
function poolTrade(ctx, { b, token, owner, account, tokenProgram, inSol, amount, slippage, unit, sold }) {
  const price = tradePrice(ctx, token, ctx.clock.now());
  const lamportsPerToken = (price / ctx.scenario.solUsd) * LAMPORTS;
  const wsol = ctx.chain.associatedAccount(owner, WSOL_MINT);
  const createWsol = { ix: createIdempotent({ payer: owner, account: wsol, owner, mint: WSOL_MINT, tokenProgram: TOKEN_PROGRAM }), step: { type: 'createAta', payer: owner, account: wsol, owner, mint: WSOL_MINT, program: TOKEN_PROGRAM } };
  const closeWsol = { ix: tokenCloseAccount({ account: wsol, destination: owner, authority: owner }), step: { type: 'close', account: wsol, destination: owner, authority: owner, signed: true, program: TOKEN_PROGRAM } };
  const swap = { user: owner, mint: token.mint, creator: token.creator, tokenProgram, userBase: account, userQuote: wsol };
  if (b.action === 'buy') {
    const lamports = Math.round(inSol ? amount * LAMPORTS : amount * lamportsPerToken * (1 + AMM_FEE));
    const tokens = wholeUnits(((lamports * (1 - AMM_FEE)) / lamportsPerToken) * unit);
    const most = Math.floor(lamports * (1 + slippage / 100));
    return {
      intent: { kind: 'buy', mint: token.mint, tokens, lamports },
      body: [
        createWsol,
        { ix: systemTransfer({ from: owner, to: wsol, lamports: most }), step: { type: 'wrap', from: owner, account: wsol, lamports: most } },
        { ix: tokenSyncNative({ account: wsol }), step: { type: 'syncNative' } },
        { ix: createIdempotent({ payer: owner, account, owner, mint: token.mint, tokenProgram }), step: { type: 'createAta', payer: owner, account, owner, mint: token.mint, program: tokenProgram } },
        { ix: pumpAmmSwap({ ...swap, buying: true, baseAmount: tokens, quoteLimit: most }),
          step: { type: 'ammSwap', owner, source: wsol, destination: account, inAmount: BigInt(lamports), outAmount: tokens, selling: false, program: tokenProgram } },
        closeWsol,
      ],
      tradeAt: 4,
    };
  }
  let tokens = sold();
  if (tokens === null) tokens = inSol ? wholeUnits(((amount * LAMPORTS) / (lamportsPerToken * (1 - AMM_FEE))) * unit) : rawAmount(b.amount, token.decimals);
  if (tokens === null) return { error: 'amount must be a number of tokens (up to their decimals) or a percentage' };
  const lamports = Math.floor((Number(tokens) / unit) * lamportsPerToken * (1 - AMM_FEE));
  return {
    intent: { kind: 'sell', mint: token.mint, tokens, lamports },
    body: [
      createWsol,
      { ix: pumpAmmSwap({ ...swap, buying: false, baseAmount: tokens, quoteLimit: Math.floor(lamports * Math.max(0, 1 - slippage / 100)) }),
        step: { type: 'ammSwap', owner, source: account, destination: wsol, inAmount: tokens, outAmount: BigInt(lamports), selling: true, program: tokenProgram } },
      closeWsol,
    ],
    tradeAt: 1,
  };
}
