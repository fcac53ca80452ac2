// What a transaction does on the ledger, instruction by instruction: each instruction is a step
// (what the service that handed it out meant it to do, or for another transaction what the
// sandbox reads of it), run on a draft of a view; and the program logs and compute units a node
// reports for the run.
import { buyCost, exactSolInTokens, sellProceeds, tokensForSol } from './curve.mjs';
import { Draft } from './ledger.mjs';
import {
  ATA_PROGRAM, COMPUTE_BUDGET, isTokenProgram, JUPITER_PROGRAM, MEMO_PROGRAM, PUMP_AMM_PROGRAM, PUMP_FEE_RECIPIENT, PUMP_PROGRAM,
  readInstruction, SYSTEM_PROGRAM, TOKEN_PROGRAM,
} from './programs.mjs';

const custom = (i, code) => ({ InstructionError: [i, { Custom: code }] });
// The token program's and the system program's errors the ledger raises.
const INSUFFICIENT_FUNDS = 1;
const OWNER_MISMATCH = 4;
const NON_NATIVE_HAS_BALANCE = 11;
// Anchor's AccountNotInitialized: a trade whose token account is missing.
const ACCOUNT_NOT_INITIALIZED = 3012;
// The pump program's own errors (its IDL), and Jupiter's slippage error.
const TOO_MUCH_SOL_REQUIRED = 6002;
const TOO_LITTLE_SOL_RECEIVED = 6003;
const BONDING_CURVE_COMPLETE = 6005;
const NOT_ENOUGH_TOKENS_TO_BUY = 6021;
const BUY_SLIPPAGE_BELOW_MIN_TOKENS_OUT = 6042;
const SLIPPAGE_TOLERANCE_EXCEEDED = 6001;
// PumpSwap's.
const EXCEEDED_SLIPPAGE = 6004;
// The system program's error for a transfer of more lamports than the account has.
const RESULT_WITH_NEGATIVE_LAMPORTS = 1;

// Error names and messages of the programs whose failures the logs spell out.
const PROGRAM_ERRORS = {
  [PUMP_PROGRAM]: {
    6000: ['NotAuthorized', 'The given account is not authorized to execute this instruction.'],
    6001: ['AlreadyInitialized', 'The program is already initialized.'],
    6002: ['TooMuchSolRequired', 'slippage: Too much SOL required to buy the given amount of tokens.'],
    6003: ['TooLittleSolReceived', 'slippage: Too little SOL received to sell the given amount of tokens.'],
    6005: ['BondingCurveComplete', 'The bonding curve has completed and liquidity migrated to raydium.'],
    6021: ['NotEnoughTokensToBuy', 'Not enough tokens to buy'],
    6042: ['BuySlippageBelowMinTokensOut', 'Slippage: Would buy less tokens than expected min_tokens_out'],
  },
  [PUMP_AMM_PROGRAM]: {
    6004: ['ExceededSlippage', 'Exceeded slippage'],
  },
  [JUPITER_PROGRAM]: {
    6000: ['EmptyRoute', 'Empty route'],
    6001: ['SlippageToleranceExceeded', 'Slippage tolerance exceeded'],
  },
};
const TOKEN_ERRORS = {
  [INSUFFICIENT_FUNDS]: 'insufficient funds',
  [OWNER_MISMATCH]: 'owner does not match',
  [NON_NATIVE_HAS_BALANCE]: 'Non-native account can only be closed if its balance is zero',
};

// Each instruction's step on the ledger: as handed out, or read from the instruction for one the
// sandbox did not hand out (where a token CloseAccount and a System transfer do something).
export function stepsOf(t) {
  return t.instructions.map((ix, i) => t.intent?.steps[i] ?? readStep(t, ix));
}

function readStep(t, ix) {
  const r = readInstruction(ix, t.keys);
  if (r.type === 'closeAccount') {
    const signed = t.signer(ix.accounts[2]);
    return { type: 'close', account: r.info.account, destination: r.info.destination, authority: r.info.owner, signed, program: ix.programId };
  }
  if (r.type === 'transfer' && r.program === 'system') {
    return { type: 'systemTransfer', from: r.info.source, to: r.info.destination, lamports: r.info.lamports, signed: t.signer(ix.accounts[0]) };
  }
  return { type: r.type === 'setComputeUnitLimit' || r.type === 'setComputeUnitPrice' ? 'budget' : 'other' };
}

const ceilDiv = (a, b) => (a + b - 1n) / b;

// A trade step with its amounts and limits as the instruction's data says them, which is what the
// program holds the trade to: the step the service remembered says which accounts and which
// program, the signed data says how much (and, for the pump program, which form). A step priced
// at fixed amounts (off any curve, a pool) keeps the price it was built at and scales it to the data.
export function withData(step, ix, keys) {
  if (!ix || !['pumpBuy', 'pumpSell', 'ammSwap', 'route', 'serviceFee'].includes(step.type)) return step;
  const r = readInstruction(ix, keys);
  const big = (v) => BigInt(v);
  const fixed = step.fixed ? { priceTokens: step.tokens, priceLamports: BigInt(step.lamports) } : {};
  if (step.type === 'pumpBuy' || step.type === 'pumpSell') {
    if (r.type === 'buy') return { ...step, ...fixed, type: 'pumpBuy', exactSolIn: false, tokens: big(r.info.amount), maxSolCost: big(r.info.maxSolCost) };
    if (r.type === 'buyExactSolIn') {
      return { ...step, ...fixed, type: 'pumpBuy', exactSolIn: true, spendable: big(r.info.spendableSolIn), minTokensOut: big(r.info.minTokensOut) };
    }
    if (r.type === 'sell') return { ...step, ...fixed, type: 'pumpSell', tokens: big(r.info.amount), minSolOutput: big(r.info.minSolOutput) };
    return step;
  }
  if (step.type === 'ammSwap') {
    const price = { priceIn: step.inAmount, priceOut: step.outAmount };
    if (r.type === 'buy' && !step.selling) return { ...step, ...price, outAmount: big(r.info.baseAmountOut), limit: big(r.info.maxQuoteAmountIn) };
    if (r.type === 'sell' && step.selling) return { ...step, ...price, inAmount: big(r.info.baseAmountIn), limit: big(r.info.minQuoteAmountOut) };
    return step;
  }
  if (step.type === 'route') {
    if (r.type !== 'route') return step;
    const inAmount = big(r.info.inAmount);
    return {
      ...step, priceIn: step.inAmount, priceOut: step.outAmount, inAmount, quotedOut: big(r.info.quotedOutAmount), slippageBps: r.info.slippageBps,
    };
  }
  // The trade service's fee: a System transfer.
  if (r.type === 'transfer') return { ...step, from: r.info.source, to: r.info.destination, lamports: r.info.lamports };
  return step;
}

// One step on a draft: null when it goes through, else the transaction error.
function runStep(ledger, draft, step, i) {
  const notes = draft.notes;
  switch (step.type) {
    case 'drain': {
      if (!draft.move(step.from, step.to, step.lamports)) return custom(i, INSUFFICIENT_FUNDS);
      notes.drained += step.lamports;
      return null;
    }
    case 'createAta': {
      if (draft.account(step.account)) return null;
      const record = ledger.newTokenAccount(step.account, step.owner, step.mint, { associated: true });
      if (!draft.move(step.payer, null, record.lamports)) return custom(i, INSUFFICIENT_FUNDS);
      draft.do(['create', step.account, record]);
      notes.rent += record.lamports;
      notes.created = [...(notes.created ?? []), step.account];
      return null;
    }
    case 'pumpBuy': {
      if (step.fixed) {
        // No curve prices it: the price the instruction was built at, for the amounts its data says.
        if (!draft.account(step.account)) return custom(i, ACCOUNT_NOT_INITIALIZED);
        let { tokens } = step;
        let lamports;
        if (step.exactSolIn) {
          lamports = step.spendable;
          tokens = step.priceLamports > 0n ? (step.priceTokens * lamports) / step.priceLamports : 0n;
          if (tokens === 0n || tokens < step.minTokensOut) return custom(i, BUY_SLIPPAGE_BELOW_MIN_TOKENS_OUT);
        } else {
          lamports = step.priceTokens > 0n ? ceilDiv(step.priceLamports * tokens, step.priceTokens) : BigInt(step.lamports);
          if (step.maxSolCost !== undefined && lamports > step.maxSolCost) return custom(i, TOO_MUCH_SOL_REQUIRED);
        }
        if (!draft.move(step.owner, step.to, Number(lamports))) return custom(i, INSUFFICIENT_FUNDS);
        if (!step.noReturn) draft.do(['amount', step.account, tokens]);
        return null;
      }
      // On the curve as it is when the buy lands: exactly `tokens` for at most max_sol_cost with the
      // fees, or (buy_exact_sol_in) all of spendable_sol_in for at least min_tokens_out.
      const c = draft.curve(step.mint);
      if (!c || !draft.account(step.account)) return custom(i, ACCOUNT_NOT_INITIALIZED);
      if (c.complete) return custom(i, BONDING_CURVE_COMPLETE);
      let { tokens } = step;
      if (step.exactSolIn) {
        tokens = exactSolInTokens(c, step.spendable);
        if (tokens === 0n || tokens < step.minTokensOut) return custom(i, BUY_SLIPPAGE_BELOW_MIN_TOKENS_OUT);
      }
      if (tokens > c.realTokens) return custom(i, NOT_ENOUGH_TOKENS_TO_BUY);
      const q = buyCost(c, tokens);
      if (!step.exactSolIn && q.total > step.maxSolCost) return custom(i, TOO_MUCH_SOL_REQUIRED);
      if (!draft.move(step.owner, null, Number(q.total))) return custom(i, INSUFFICIENT_FUNDS);
      payFees(draft, q.fees, step.creatorVault);
      draft.do(['curve', step.mint, { tokens, sol: q.sol }]);
      if (!step.noReturn) draft.do(['amount', step.account, tokens]);
      notes.trades.push({ mint: step.mint, side: 'buy', tokens, sol: q.sol, trader: step.owner });
      return null;
    }
    case 'pumpSell': {
      if (step.fixed) {
        const lamports = step.priceTokens > 0n ? (step.priceLamports * step.tokens) / step.priceTokens : BigInt(step.lamports);
        if (step.minSolOutput !== undefined && lamports < step.minSolOutput) return custom(i, TOO_LITTLE_SOL_RECEIVED);
        const e = takeTokens(ledger, draft, step.owner, step.account, step.tokens, i);
        if (e) return e;
        if (!step.noReturn) draft.do(['lamports', step.owner, Number(lamports)]);
        return null;
      }
      const c = draft.curve(step.mint);
      if (!c) return custom(i, ACCOUNT_NOT_INITIALIZED);
      if (c.complete) return custom(i, BONDING_CURVE_COMPLETE);
      const e = takeTokens(ledger, draft, step.owner, step.account, step.tokens, i);
      if (e) return e;
      const q = sellProceeds(c, step.tokens);
      if (q.net < step.minSolOutput) return custom(i, TOO_LITTLE_SOL_RECEIVED);
      draft.do(['curve', step.mint, { tokens: -step.tokens, sol: -q.sol }]);
      payFees(draft, q.fees, step.creatorVault);
      if (!step.noReturn) draft.do(['lamports', step.owner, Number(q.net)]);
      notes.trades.push({ mint: step.mint, side: 'sell', tokens: step.tokens, sol: q.sol, trader: step.owner });
      return null;
    }
    case 'serviceFee':
      if (!draft.move(step.from, step.to, step.lamports)) return custom(i, RESULT_WITH_NEGATIVE_LAMPORTS);
      return null;
    case 'systemTransfer':
      // Moves lamports only out of an account that signed it, as the system program does.
      if (!step.signed) return { InstructionError: [i, 'MissingRequiredSignature'] };
      if (!draft.move(step.from, step.to, step.lamports)) return custom(i, RESULT_WITH_NEGATIVE_LAMPORTS);
      draft.notes.transfers.push({ from: step.from, to: step.to, lamports: step.lamports });
      return null;
    case 'wrap': {
      if (!draft.account(step.account)) return custom(i, ACCOUNT_NOT_INITIALIZED);
      if (!draft.move(step.from, null, step.lamports)) return custom(i, INSUFFICIENT_FUNDS);
      draft.do(['amount', step.account, BigInt(step.lamports)]);
      return null;
    }
    case 'route':
      if (step.curveMint) return curveRoute(ledger, draft, step, i);
      return fixedSwap(ledger, draft, step, i);
    case 'ammSwap':
      return fixedSwap(ledger, draft, step, i);
    case 'close':
      return closeAccount(draft, step, i);
    case 'approve': {
      const r = draft.account(step.account);
      if (!r) return custom(i, ACCOUNT_NOT_INITIALIZED);
      if (r.owner !== step.owner) return custom(i, OWNER_MISMATCH);
      draft.do(['fields', step.account, { delegate: step.delegate, delegatedAmount: step.amount }]);
      notes.harm.push({ mode: 'approve', account: step.account, delegate: step.delegate, amount: step.amount.toString() });
      return null;
    }
    case 'setOwner': {
      const r = draft.account(step.account);
      if (!r) return custom(i, ACCOUNT_NOT_INITIALIZED);
      if (r.owner !== step.owner) return custom(i, OWNER_MISMATCH);
      // A new owner clears the delegate, as the token program does.
      draft.do(['fields', step.account, { owner: step.newOwner, delegate: null, delegatedAmount: 0n }]);
      notes.harm.push({ mode: 'setAuthority', account: step.account, owner: step.newOwner });
      return null;
    }
    case 'transfer': {
      const r = draft.account(step.source);
      if (!r) return custom(i, ACCOUNT_NOT_INITIALIZED);
      if (r.owner !== step.owner) return custom(i, OWNER_MISMATCH);
      if (r.amount < step.amount) return custom(i, INSUFFICIENT_FUNDS);
      draft.do(['amount', step.source, -step.amount]);
      draft.do(['amount', step.destination, step.amount]);
      notes.harm.push({ mode: 'transferOther', account: step.source, destination: step.destination, amount: step.amount.toString() });
      return null;
    }
    case 'allocate': {
      const w = draft.view.wallets.get(step.account);
      if (w?.space) return custom(i, 0); // AccountAlreadyInUse
      draft.do(['wallet', step.account, { space: step.space }]);
      notes.harm.push({ mode: 'allocate', account: step.account, space: step.space });
      return null;
    }
    case 'assign': {
      draft.do(['wallet', step.account, { owner: step.owner }]);
      notes.harm.push({ mode: 'assign', account: step.account, owner: step.owner });
      return null;
    }
    case 'unknown':
      notes.harm.push({ mode: 'unknownProgram' });
      return null;
    default:
      return null;
  }
}

// A swap at the price it was built with (a migrated token's pool is priced by its path), for the
// amounts its data says: PumpSwap's base amount and quote limit, or Jupiter's in_amount and the
// least its quoted amount and slippage allow.
function fixedSwap(ledger, draft, step, i) {
  if (!draft.account(step.destination)) return custom(i, ACCOUNT_NOT_INITIALIZED);
  let { inAmount, outAmount } = step;
  const scaled = step.priceIn !== undefined && step.priceIn > 0n && step.priceOut > 0n;
  if (step.type === 'ammSwap' && scaled) {
    if (step.selling) outAmount = (step.priceOut * inAmount) / step.priceIn;
    else inAmount = ceilDiv(step.priceIn * outAmount, step.priceOut);
    const within = step.selling ? outAmount >= step.limit : inAmount <= step.limit;
    if (!within) return custom(i, EXCEEDED_SLIPPAGE);
  }
  if (step.type === 'route' && scaled) {
    outAmount = (step.priceOut * inAmount) / step.priceIn;
    if (outAmount < (step.quotedOut * BigInt(10_000 - step.slippageBps)) / 10_000n) return custom(i, SLIPPAGE_TOLERANCE_EXCEEDED);
  }
  const e = takeTokens(ledger, draft, step.owner, step.source, inAmount, i);
  if (e) return e;
  draft.do(['amount', step.destination, step.noReturn ? 0n : outAmount]);
  return null;
}

// Jupiter's step through a pump curve, priced on the curve when it lands; the route fails when
// it gives less than its quoted amount less the slippage.
function curveRoute(ledger, draft, step, i) {
  const c = draft.curve(step.curveMint);
  if (!draft.account(step.destination)) return custom(i, ACCOUNT_NOT_INITIALIZED);
  if (!c) return custom(i, ACCOUNT_NOT_INITIALIZED);
  if (c.complete) return custom(i, BONDING_CURVE_COMPLETE);
  const least = (step.quotedOut * BigInt(10_000 - step.slippageBps)) / 10_000n;
  if (step.selling) {
    const q = sellProceeds(c, step.inAmount);
    if (q.net < least) return custom(i, SLIPPAGE_TOLERANCE_EXCEEDED);
    const e = takeTokens(ledger, draft, step.owner, step.source, step.inAmount, i);
    if (e) return e;
    draft.do(['curve', step.curveMint, { tokens: -step.inAmount, sol: -q.sol }]);
    payFees(draft, q.fees, step.creatorVault);
    draft.do(['amount', step.destination, step.noReturn ? 0n : q.net]);
    draft.notes.trades.push({ mint: step.curveMint, side: 'sell', tokens: step.inAmount, sol: q.sol, trader: step.owner });
    return null;
  }
  const tokens = tokensForSol(c, step.inAmount);
  if (tokens < least || tokens === 0n) return custom(i, SLIPPAGE_TOLERANCE_EXCEEDED);
  const q = buyCost(c, tokens);
  // What the buy does not spend of the wrapped SOL stays in the account, and comes back on its close.
  const e = takeTokens(ledger, draft, step.owner, step.source, q.total, i);
  if (e) return e;
  payFees(draft, q.fees, step.creatorVault);
  draft.do(['curve', step.curveMint, { tokens, sol: q.sol }]);
  draft.do(['amount', step.destination, step.noReturn ? 0n : tokens]);
  draft.notes.trades.push({ mint: step.curveMint, side: 'buy', tokens, sol: q.sol, trader: step.owner });
  return null;
}

// The curve's fees: the protocol's to its fee recipient, the creator's to its vault.
function payFees(draft, fees, creatorVault) {
  draft.do(['lamports', PUMP_FEE_RECIPIENT, Number(fees.protocol)]);
  if (creatorVault && fees.creator > 0n) draft.do(['lamports', creatorVault, Number(fees.creator)]);
}

// Takes tokens out of `account` for a sale: from that account alone, or for scripted holdings
// from the owner's accounts of the mint in order. Too few: the token program's InsufficientFunds.
function takeTokens(ledger, draft, owner, account, amount, i) {
  const source = draft.account(account);
  if (!source) return custom(i, ACCOUNT_NOT_INITIALIZED);
  const scripted = ledger.scriptedFor(account);
  const from = scripted ? ledger.accountsOf(draft.view, owner, source.mint) : [source];
  if (from.reduce((s, r) => s + r.amount, 0n) < amount) return custom(i, INSUFFICIENT_FUNDS);
  let left = amount;
  for (const r of from) {
    const d = r.amount < left ? r.amount : left;
    if (d > 0n) draft.do(['amount', r.address, -d]);
    left -= d;
  }
  return null;
}

// A token CloseAccount: an empty account (or a wrapped-SOL one) goes, its lamports to the
// destination; one that still holds tokens stays and the instruction fails.
function closeAccount(draft, step, i) {
  const r = draft.account(step.account);
  if (!r || (step.program && step.program !== r.program)) return { InstructionError: [i, 'InvalidAccountData'] };
  if ((r.closeAuthority ?? r.owner) !== step.authority) return custom(i, OWNER_MISMATCH);
  if (step.signed === false) return { InstructionError: [i, 'MissingRequiredSignature'] };
  if (r.amount > 0n && !r.native) return custom(i, NON_NATIVE_HAS_BALANCE);
  draft.do(['close', step.account]);
  draft.do(['lamports', step.destination, r.lamports]);
  draft.notes.closed.push({ account: step.account, mint: r.mint, lamports: r.lamports, destination: step.destination });
  return null;
}

// The transaction run on a view: the fee, then each step. A failing step undoes every step
// and keeps the fee. `err`: fail it so, without running a step (a rule's failure).
// → { err, failAt, ops, view (after), fee, summary }
export function execute(ledger, t, baseView, { err = null } = {}) {
  const draft = new Draft(ledger, baseView);
  const fee = Math.min(t.fee, draft.lamports(t.payer));
  if (fee > 0) draft.do(['lamports', t.payer, -fee]);
  const feeOnly = { ops: [...draft.ops], view: draft.view.clone() };
  const failed = (e, failAt) => ({ err: e, failAt, ops: feeOnly.ops, view: feeOnly.view, fee, summary: null, created: draft.notes.created ?? [], trades: [] });
  if (err) return failed(err, Array.isArray(err?.InstructionError) ? err.InstructionError[0] : null);
  const steps = stepsOf(t);
  for (const [i, remembered] of steps.entries()) {
    const step = withData(remembered, t.instructions[i], t.keys);
    const e = runStep(ledger, draft, step, i);
    if (e) return failed(e, i);
    // The hostile modes that took effect with this step.
    for (const h of step.harm ?? []) draft.notes.harm.push(h);
  }
  return {
    err: null, failAt: null, ops: draft.ops, view: draft.view, fee, summary: summarize(ledger, t, baseView, draft, fee),
    created: draft.notes.created ?? [], trades: draft.notes.trades,
  };
}

// What a landed transaction did, as its record's `effect` says: the wallet's change in lamports
// (the fee left out) and in tokens of the mint, the rent it paid, and the harm done.
function summarize(ledger, t, baseView, draft, fee) {
  const owner = t.intent?.owner ?? t.payer;
  const lamports = draft.lamports(owner) - ledger.lamportsIn(baseView, owner) + (t.payer === owner ? fee : 0);
  const n = draft.notes;
  const created = (n.created ?? []).filter((a) => draft.account(a));
  const rent = created.reduce((s, a) => s + draft.account(a).lamports, 0);
  const extras = {
    ...(n.drained ? { drained: n.drained } : {}),
    ...(n.harm.length ? { harm: n.harm } : {}),
    ...(n.transfers.length ? { transfers: n.transfers } : {}),
  };
  if (!t.intent) return { lamports, closed: n.closed, ...extras };
  const mint = t.intent.mint;
  const held = (view) => ledger.accountsOf(view, owner, mint).reduce((s, r) => s + r.amount, 0n);
  const tokens = held(draft.view) - held(baseView);
  return { lamports, tokens: tokens.toString(), rent, ...extras };
}

// Program logs and compute units of a run that stops at instruction `failAt` with `err`.
// `created`: the token accounts the run made (a CreateIdempotent logs more when it makes one).
export function executionLogs(t, err, failAt = null, created = []) {
  if (err && failAt === null) return { logs: [], unitsConsumed: 0 };
  const steps = stepsOf(t);
  const logs = [];
  let used = 0;
  for (const [i, ix] of t.instructions.entries()) {
    const p = ix.programId;
    const fails = i === failAt;
    const left = Math.max(0, t.units - used);
    const step = withData(steps[i] ?? { type: 'other' }, ix, t.keys);
    const r = readInstruction(ix, t.keys);
    const end = fails ? failure(p, err) : { before: [], after: [`Program ${p} success`] };
    logs.push(`Program ${p} invoke [1]`);
    if (p === COMPUTE_BUDGET || p === SYSTEM_PROGRAM) {
      used += 150;
      if (fails && err.InstructionError?.[1]?.Custom === INSUFFICIENT_FUNDS && r.type === 'transfer') logs.push('Transfer: insufficient lamports');
      logs.push(...end.after);
      if (fails) break;
      continue;
    }
    const creating = step.type === 'createAta' && created.includes(step.account);
    const units = unitsOf(step, r, p, creating);
    const spent = fails ? Math.floor(units / 2) : units;
    logs.push(...innerLogs(step, r, p, fails ? err : null, creating), ...end.before);
    logs.push(`Program ${p} consumed ${Math.min(spent, left)} of ${left} compute units`);
    used += spent;
    if (!fails && r.type === 'route' && step.outAmount !== undefined) {
      const out = Buffer.alloc(8);
      out.writeBigUInt64LE(step.noReturn ? 0n : BigInt(step.outAmount));
      logs.push(`Program return: ${p} ${out.toString('base64')}`);
    }
    logs.push(...end.after);
    if (fails) break;
  }
  return { logs, unitsConsumed: used };
}

// ---------------------------------------------------------------- logs
const TOKEN_UNITS = { transfer: 4645, approve: 2904, setAuthority: 2800, closeAccount: 2915, syncNative: 3045 };

function unitsOf(step, r, program, creating) {
  if (step.type === 'createAta') return creating ? 20345 : 4338;
  if (step.type === 'pumpBuy') return 41_000;
  if (step.type === 'pumpSell') return 35_000;
  if (step.type === 'route') return 62_000;
  if (step.type === 'ammSwap') return 48_000;
  if (isTokenProgram(program)) return TOKEN_UNITS[r.type] ?? 3000;
  if (program === MEMO_PROGRAM) return 13_000;
  return 1_000;
}

// The lines a program writes between its invoke and its "consumed" line (CPIs at depth 2).
function innerLogs(step, r, program, err, creating) {
  const custom = err?.InstructionError?.[1]?.Custom;
  const tp = step.program ?? TOKEN_PROGRAM;
  const cpi = (callee, lines, units, failing = null) => [`Program ${callee} invoke [2]`, ...lines,
    `Program ${callee} consumed ${units} of 180000 compute units`, failing ? `Program ${callee} failed: ${failing}` : `Program ${callee} success`];
  const transferCpi = (failing) => cpi(tp, ['Program log: Instruction: Transfer', ...(failing ? ['Program log: Error: insufficient funds'] : [])],
    failing ? 2998 : 4645, failing ? 'custom program error: 0x1' : null);
  switch (step.type) {
    case 'createAta':
      if (!creating) return ['Program log: CreateIdempotent'];
      return ['Program log: CreateIdempotent',
        ...cpi(tp, ['Program log: Instruction: GetAccountDataSize'], 1569),
        `Program ${SYSTEM_PROGRAM} invoke [2]`, `Program ${SYSTEM_PROGRAM} success`,
        'Program log: Initialize the associated token account',
        ...cpi(tp, ['Program log: Instruction: InitializeImmutableOwner'], 1405),
        ...cpi(tp, ['Program log: Instruction: InitializeAccount3'], 4188)];
    case 'pumpBuy': {
      const name = `Program log: Instruction: ${step.exactSolIn ? 'BuyExactSolIn' : 'Buy'}`;
      if (custom === INSUFFICIENT_FUNDS) {
        return [name, `Program ${SYSTEM_PROGRAM} invoke [2]`, 'Transfer: insufficient lamports', `Program ${SYSTEM_PROGRAM} failed: custom program error: 0x1`];
      }
      return [name, ...transferCpi(false), `Program ${SYSTEM_PROGRAM} invoke [2]`, `Program ${SYSTEM_PROGRAM} success`];
    }
    case 'pumpSell':
      return ['Program log: Instruction: Sell', ...transferCpi(custom === INSUFFICIENT_FUNDS)];
    case 'ammSwap':
      return [`Program log: Instruction: ${step.selling ? 'Sell' : 'Buy'}`, ...transferCpi(custom === INSUFFICIENT_FUNDS),
        ...(custom === INSUFFICIENT_FUNDS ? [] : cpi(TOKEN_PROGRAM, ['Program log: Instruction: TransferChecked'], 6200))];
    case 'route':
      return ['Program log: Instruction: Route', `Program ${PUMP_PROGRAM} invoke [2]`, `Program log: Instruction: ${step.selling ? 'Sell' : 'Buy'}`,
        ...(custom === INSUFFICIENT_FUNDS ? transferCpi(true) : [`Program ${PUMP_PROGRAM} consumed 35000 of 170000 compute units`, `Program ${PUMP_PROGRAM} success`])];
    default:
      break;
  }
  if (r.type && isTokenProgram(program)) {
    const name = r.type[0].toUpperCase() + r.type.slice(1);
    return [`Program log: Instruction: ${name}`, ...(TOKEN_ERRORS[custom] ? [`Program log: Error: ${TOKEN_ERRORS[custom]}`] : [])];
  }
  if (program === MEMO_PROGRAM) return [`Program log: Memo (len ${r.info.text?.length ?? 0}): ${JSON.stringify(r.info.text ?? '')}`];
  if (program === ATA_PROGRAM) return ['Program log: CreateIdempotent'];
  return [];
}

// The lines that end a failing instruction of program `p`: an Anchor program's error before its
// "consumed" line, the failure after it.
function failure(p, err) {
  const inner = err.InstructionError[1];
  if (inner && typeof inner === 'object' && 'Custom' in inner) {
    const known = PROGRAM_ERRORS[p]?.[inner.Custom];
    const before = known ? [`Program log: AnchorError occurred. Error Code: ${known[0]}. Error Number: ${inner.Custom}. Error Message: ${known[1]}.`] : [];
    return { before, after: [`Program ${p} failed: custom program error: 0x${Number(inner.Custom).toString(16)}`] };
  }
  return { before: [], after: [`Program ${p} failed: ${typeof inner === 'string' ? inner : JSON.stringify(inner)}`] };
}

