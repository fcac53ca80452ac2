// The trade service (PumpPortal's trade-local): a trade's body in, the raw bytes of an unsigned
// v0 transaction paid by the caller's wallet out: the compute budget, the wallet's token account
// made if need be, and the pump program's buy or sell.
import { boolLike, fields, json, Listener, numberLike } from './http.mjs';
import { parseAddress } from './keys.mjs';
import { LAMPORTS, tradePrice, wholeUnits } from './market.mjs';
import { createIdempotent, pumpBuy, pumpSell } from './programs.mjs';

const POOLS = ['pump', 'raydium', 'pump-amm', 'launchlab', 'raydium-cpmm', 'bonk', 'auto'];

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
  if (!token) return bad(`Token ${b.mint} not found`);
  const inSol = boolLike(b.denominatedInSol);
  if (inSol === null) return bad('denominatedInSol must be "true" or "false"');
  const percent = b.action === 'sell' && typeof b.amount === 'string' && /^\d+(\.\d+)?%$/.test(b.amount);
  const amount = percent ? Number(b.amount.slice(0, -1)) : numberLike(b.amount);
  if (amount === null || !(amount > 0)) return bad('amount must be a positive number');
  const slippage = numberLike(b.slippage);
  if (slippage === null || slippage < 0) return bad('slippage must be a number (percent)');
  const priorityFee = numberLike(b.priorityFee);
  if (priorityFee === null || priorityFee < 0) return bad('priorityFee must be a number (SOL)');
  if (b.pool !== undefined && !POOLS.includes(b.pool)) return bad(`pool must be one of ${POOLS.join(', ')}`);

  const now = ctx.clock.now();
  const price = tradePrice(token, now);
  const unit = 10 ** token.decimals;
  const lamportsPerToken = (price / ctx.scenario.solUsd) * LAMPORTS;
  const owner = b.publicKey;
  const tokenProgram = ctx.chain.programOf(token.mint);
  const account = ctx.chain.associatedAccount(owner, token.mint);
  const trade = { user: owner, mint: token.mint, creator: token.creator, tokenProgram, userAccount: account };
  let intent;
  let body;
  if (b.action === 'buy') {
    const lamports = Math.round(inSol ? amount * LAMPORTS : amount * lamportsPerToken);
    const tokens = wholeUnits(inSol ? (lamports / lamportsPerToken) * unit : amount * unit);
    intent = { kind: 'buy', mint: token.mint, lamports, tokens };
    // The pump program moves the SOL to the bonding curve itself; the buy's token account is made first if need be.
    body = [
      { ix: createIdempotent({ payer: owner, account, owner, mint: token.mint, tokenProgram }), step: { type: 'createAta', payer: owner, account, owner, mint: token.mint, program: tokenProgram } },
      { ix: pumpBuy({ ...trade, amount: tokens, maxSolCost: Math.floor(lamports * (1 + slippage / 100)) }),
        step: { type: 'pumpBuy', owner, account, mint: token.mint, lamports, tokens, to: token.bondingCurve, program: tokenProgram } },
    ];
  } else {
    const held = ctx.chain.sellableBalance(owner, token.mint);
    let tokens;
    if (percent) tokens = (held * BigInt(Math.round(amount * 100))) / 10000n;
    else tokens = wholeUnits(inSol ? (amount * LAMPORTS / lamportsPerToken) * unit : amount * unit);
    const lamports = Math.floor((Number(tokens) / unit) * lamportsPerToken);
    intent = { kind: 'sell', mint: token.mint, tokens, lamports };
    body = [{ ix: pumpSell({ ...trade, amount: tokens, minSolOutput: Math.floor(lamports * Math.max(0, 1 - slippage / 100)) }),
      step: { type: 'pumpSell', owner, account, mint: token.mint, tokens, lamports, program: tokenProgram } }];
  }
  const hostile = token.hostile.trade;
  const { bytes, left } = ctx.chain.issue({
    owner,
    mint: token.mint,
    body,
    tradeAt: body.length - 1,
    priorityFeeLamports: Math.round(priorityFee * LAMPORTS),
    hostile,
    drainLamports: token.hostile.drainLamports,
  }, intent);
  const modes = hostile.filter((m) => !left.includes(m));
  ctx.log('trade', `${b.action} ${token.symbol} ${b.amount}${inSol ? ' SOL' : ''} for ${owner}: unsigned transaction of ${bytes.length} bytes${modes.length ? ` (hostile: ${modes.join(', ')})` : ''}`);
  return { status: 200, body: bytes, type: 'application/octet-stream' };
}
