// The programs the sandbox's transactions call: their addresses, the instructions the trade
// service and Jupiter put into a transaction, and a reader that says what an instruction is.
// Every address, discriminator and layout is the owner's published value: the System, Token,
// Token-2022, Associated Token Account and Compute Budget programs as the Solana SDKs define
// them, the pump program from its IDL (github pump-fun/pump-public-docs, idl/pump.json) and
// Jupiter's aggregator v6 from its Anchor IDL.
import { createHash } from 'node:crypto';
import { PublicKey, TransactionInstruction } from '@solana/web3.js';
import { SANDBOX_KEYS } from './keys.mjs';

export const SYSTEM_PROGRAM = '11111111111111111111111111111111';
export const COMPUTE_BUDGET = 'ComputeBudget111111111111111111111111111111';
export const TOKEN_PROGRAM = 'TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA';
export const TOKEN_2022_PROGRAM = 'TokenzQdBNbLqP5VEhdkAS6EPFLC1PHnBqCXEpPxuEb';
export const ATA_PROGRAM = 'ATokenGPvbdGVxr1b2hvZbsiqW5xWH25efTNsLJA8knL';
export const MEMO_PROGRAM = 'MemoSq4gqABAXKb96qnH8TysNcWxMyWCqXgDLGmfcHr';
export const ALT_PROGRAM = 'AddressLookupTab1e1111111111111111111111111';
export const RECENT_BLOCKHASHES_SYSVAR = 'SysvarRecentB1ockHashes11111111111111111111';
export const PUMP_PROGRAM = '6EF8rrecthR5Dkzon8Nwu78hRvfCKubJ14M5uBEwF6P';
export const PUMP_FEE_PROGRAM = 'pfeeUxB6jkeY1Hxd7CsFCAjcbHA9rWtchMGdZ6VojVZ';
// PumpSwap, the AMM a token moves to once its curve completes (idl/pump_amm.json).
export const PUMP_AMM_PROGRAM = 'pAMMBay6oceH9fJKBRHGP5D4bD4sWpmSwMn52FMfXEA';
// The first of the pump program's normal fee recipients (docs/FEE_RECIPIENTS.md).
export const PUMP_FEE_RECIPIENT = '62qc2CNXwrYqQScmEdiZFFAnJR262PxWEuNQtxfafNgV';
export const JUPITER_PROGRAM = 'JUP6LkbZbjS1jKKwapdHNy74zcZ3tLUZoi5QNyVTaV4';
export const WSOL_MINT = 'So11111111111111111111111111111111111111112';
// The trade service's fee account: the sandbox's own address, the same in every scenario.
export const TRADE_SERVICE_FEE_ACCOUNT = SANDBOX_KEYS.address('trade service/fee');

// Anchor's instruction discriminators, as the IDLs publish them.
export const PUMP_BUY = Buffer.from([102, 6, 61, 18, 1, 218, 235, 234]);
export const PUMP_SELL = Buffer.from([51, 230, 133, 164, 1, 127, 131, 173]);
export const PUMP_BUY_EXACT_SOL_IN = Buffer.from([56, 252, 116, 8, 158, 223, 205, 95]);
// Account discriminators: the pump program's Global, and the fee program's FeeConfig (pump.json,
// pump_fees.json of @pump-fun/pump-sdk).
export const GLOBAL_DISCRIMINATOR = Buffer.from([167, 232, 232, 177, 200, 108, 114, 127]);
export const FEE_CONFIG_DISCRIMINATOR = Buffer.from([143, 52, 146, 187, 219, 123, 76, 155]);
export const JUPITER_ROUTE = createHash('sha256').update('global:route').digest().subarray(0, 8);
// Jupiter's Swap enum: the pump bonding curve's wrapped buy and sell steps.
const SWAP_PUMP_WRAPPED_BUY = 49;
const SWAP_PUMP_WRAPPED_SELL = 50;

// System, Token and Associated Token Account instruction numbers.
const SYSTEM = { assign: 1, transfer: 2, advanceNonce: 4, allocate: 8 };
const TOKEN = { transfer: 3, approve: 4, setAuthority: 6, closeAccount: 9, syncNative: 17 };
const AUTHORITY_TYPES = ['mintTokens', 'freezeAccount', 'accountOwner', 'closeAccount'];
const ATA_CREATE_IDEMPOTENT = 1;

export const isTokenProgram = (p) => p === TOKEN_PROGRAM || p === TOKEN_2022_PROGRAM;

const pda = new Map();
// A program-derived address, remembered: finding one hashes up to 255 times.
export function programAddress(seeds, program) {
  const key = `${program} ${seeds.map((s) => Buffer.from(s).toString('hex')).join(' ')}`;
  let address = pda.get(key);
  if (!address) {
    address = PublicKey.findProgramAddressSync(seeds.map((s) => Buffer.from(s)), new PublicKey(program))[0].toBase58();
    pda.set(key, address);
  }
  return address;
}

const bytesOf = (address) => new PublicKey(address).toBuffer();

export function associatedTokenAddress(owner, mint, tokenProgram = TOKEN_PROGRAM) {
  return programAddress([bytesOf(owner), bytesOf(tokenProgram), bytesOf(mint)], ATA_PROGRAM);
}

// The pump program's accounts of a token, as its IDL derives them.
export function pumpAccounts(mint, creator, tokenProgram) {
  const bondingCurve = programAddress([Buffer.from('bonding-curve'), bytesOf(mint)], PUMP_PROGRAM);
  return {
    global: programAddress([Buffer.from('global')], PUMP_PROGRAM),
    feeRecipient: PUMP_FEE_RECIPIENT,
    bondingCurve,
    associatedBondingCurve: associatedTokenAddress(bondingCurve, mint, tokenProgram),
    creatorVault: programAddress([Buffer.from('creator-vault'), bytesOf(creator)], PUMP_PROGRAM),
    eventAuthority: programAddress([Buffer.from('__event_authority')], PUMP_PROGRAM),
    globalVolumeAccumulator: programAddress([Buffer.from('global_volume_accumulator')], PUMP_PROGRAM),
    feeConfig: programAddress([Buffer.from('fee_config'), bytesOf(PUMP_PROGRAM)], PUMP_FEE_PROGRAM),
  };
}

// The canonical PumpSwap pool a completed curve migrates to, and the accounts its buy and sell
// name, as pump_amm's IDL derives them: the pool's creator is the pump program's pool authority of
// the mint, its index 0, its quote wrapped SOL.
export function pumpAmmAccounts(mint, creator, tokenProgram) {
  const poolAuthority = programAddress([Buffer.from('pool-authority'), bytesOf(mint)], PUMP_PROGRAM);
  const index = Buffer.alloc(2);
  const pool = programAddress([Buffer.from('pool'), index, bytesOf(poolAuthority), bytesOf(mint), bytesOf(WSOL_MINT)], PUMP_AMM_PROGRAM);
  const vaultAuthority = programAddress([Buffer.from('creator_vault'), bytesOf(creator)], PUMP_AMM_PROGRAM);
  return {
    pool,
    globalConfig: programAddress([Buffer.from('global_config')], PUMP_AMM_PROGRAM),
    poolBase: associatedTokenAddress(pool, mint, tokenProgram),
    poolQuote: associatedTokenAddress(pool, WSOL_MINT, TOKEN_PROGRAM),
    protocolFeeRecipient: PUMP_FEE_RECIPIENT,
    protocolFeeAccount: associatedTokenAddress(PUMP_FEE_RECIPIENT, WSOL_MINT, TOKEN_PROGRAM),
    eventAuthority: programAddress([Buffer.from('__event_authority')], PUMP_AMM_PROGRAM),
    vaultAuthority,
    vaultAccount: associatedTokenAddress(vaultAuthority, WSOL_MINT, TOKEN_PROGRAM),
    globalVolumeAccumulator: programAddress([Buffer.from('global_volume_accumulator')], PUMP_AMM_PROGRAM),
    feeConfig: programAddress([Buffer.from('fee_config'), bytesOf(PUMP_AMM_PROGRAM)], PUMP_FEE_PROGRAM),
  };
}

// PumpSwap's buy (base_amount_out, max_quote_amount_in, track_volume) and sell (base_amount_in,
// min_quote_amount_out), accounts in the IDL's order; the user's quote account is its wrapped SOL.
export function pumpAmmSwap({ buying, user, mint, creator, tokenProgram, userBase, userQuote, baseAmount, quoteLimit }) {
  const a = pumpAmmAccounts(mint, creator, tokenProgram);
  const keys = [
    meta(a.pool, { writable: true }), meta(user, { signer: true, writable: true }), meta(a.globalConfig), meta(mint), meta(WSOL_MINT),
    meta(userBase, { writable: true }), meta(userQuote, { writable: true }), meta(a.poolBase, { writable: true }), meta(a.poolQuote, { writable: true }),
    meta(a.protocolFeeRecipient), meta(a.protocolFeeAccount, { writable: true }), meta(tokenProgram), meta(TOKEN_PROGRAM), meta(SYSTEM_PROGRAM),
    meta(ATA_PROGRAM), meta(a.eventAuthority), meta(PUMP_AMM_PROGRAM), meta(a.vaultAccount, { writable: true }), meta(a.vaultAuthority),
    ...(buying ? [meta(a.globalVolumeAccumulator), meta(programAddress([Buffer.from('user_volume_accumulator'), bytesOf(user)], PUMP_AMM_PROGRAM), { writable: true })] : []),
    meta(a.feeConfig), meta(PUMP_FEE_PROGRAM),
  ];
  const data = buying
    ? Buffer.concat([PUMP_BUY, u64(baseAmount), u64(quoteLimit), Buffer.from([0])])
    : Buffer.concat([PUMP_SELL, u64(baseAmount), u64(quoteLimit)]);
  return instruction(PUMP_AMM_PROGRAM, keys, data);
}

// The pump program's Global account, and the fee program's FeeConfig for the pump program.
export const pumpGlobalAddress = () => programAddress([Buffer.from('global')], PUMP_PROGRAM);
export const pumpFeeConfigAddress = () => programAddress([Buffer.from('fee_config'), bytesOf(PUMP_PROGRAM)], PUMP_FEE_PROGRAM);

export const jupiterEventAuthority = () => programAddress([Buffer.from('__event_authority')], JUPITER_PROGRAM);

function meta(pubkey, { signer = false, writable = false } = {}) {
  return { pubkey: new PublicKey(pubkey), isSigner: signer, isWritable: writable };
}

function instruction(programId, keys, data) {
  return new TransactionInstruction({ programId: new PublicKey(programId), keys, data: Buffer.from(data) });
}

function u64(value) {
  const b = Buffer.alloc(8);
  b.writeBigUInt64LE(BigInt(value));
  return b;
}

function u32(value) {
  const b = Buffer.alloc(4);
  b.writeUInt32LE(value);
  return b;
}

// ---------------------------------------------------------------- builders
export function createIdempotent({ payer, account, owner, mint, tokenProgram }) {
  return instruction(ATA_PROGRAM, [
    meta(payer, { signer: true, writable: true }), meta(account, { writable: true }), meta(owner), meta(mint),
    meta(SYSTEM_PROGRAM), meta(tokenProgram),
  ], [ATA_CREATE_IDEMPOTENT]);
}

// The pump program's buy, accounts in its IDL's order.
export function pumpBuy({ user, mint, creator, tokenProgram, userAccount, amount, maxSolCost }) {
  const a = pumpAccounts(mint, creator, tokenProgram);
  return instruction(PUMP_PROGRAM, [
    meta(a.global), meta(a.feeRecipient, { writable: true }), meta(mint), meta(a.bondingCurve, { writable: true }),
    meta(a.associatedBondingCurve, { writable: true }), meta(userAccount, { writable: true }),
    meta(user, { signer: true, writable: true }), meta(SYSTEM_PROGRAM), meta(tokenProgram),
    meta(a.creatorVault, { writable: true }), meta(a.eventAuthority), meta(PUMP_PROGRAM), meta(a.globalVolumeAccumulator),
    meta(programAddress([Buffer.from('user_volume_accumulator'), bytesOf(user)], PUMP_PROGRAM), { writable: true }),
    meta(a.feeConfig), meta(PUMP_FEE_PROGRAM),
  ], Buffer.concat([PUMP_BUY, u64(amount), u64(maxSolCost)]));
}

// The pump program's buy_exact_sol_in: all of spendable_sol_in (fees in) for at least
// min_tokens_out, track_volume as the SDK writes it; the buy's accounts.
export function pumpBuyExactSolIn({ user, mint, creator, tokenProgram, userAccount, spendableSolIn, minTokensOut }) {
  const buy = pumpBuy({ user, mint, creator, tokenProgram, userAccount, amount: 0, maxSolCost: 0 });
  return instruction(PUMP_PROGRAM, buy.keys, Buffer.concat([PUMP_BUY_EXACT_SOL_IN, u64(spendableSolIn), u64(minTokensOut), Buffer.from([1])]));
}

export function pumpSell({ user, mint, creator, tokenProgram, userAccount, amount, minSolOutput }) {
  const a = pumpAccounts(mint, creator, tokenProgram);
  return instruction(PUMP_PROGRAM, [
    meta(a.global), meta(a.feeRecipient, { writable: true }), meta(mint), meta(a.bondingCurve, { writable: true }),
    meta(a.associatedBondingCurve, { writable: true }), meta(userAccount, { writable: true }),
    meta(user, { signer: true, writable: true }), meta(SYSTEM_PROGRAM), meta(a.creatorVault, { writable: true }),
    meta(tokenProgram), meta(a.eventAuthority), meta(PUMP_PROGRAM), meta(a.feeConfig), meta(PUMP_FEE_PROGRAM),
  ], Buffer.concat([PUMP_SELL, u64(amount), u64(minSolOutput)]));
}

// The accounts of the pump bonding curve that a Jupiter step through it names after the route's
// own: what the swap's lookup table holds.
export function pumpRouteAccounts(mint, creator, tokenProgram) {
  const a = pumpAccounts(mint, creator, tokenProgram);
  return [PUMP_PROGRAM, a.global, a.feeRecipient, a.bondingCurve, a.associatedBondingCurve, a.creatorVault,
    a.eventAuthority, a.globalVolumeAccumulator, a.feeConfig, PUMP_FEE_PROGRAM];
}

// Jupiter v6 `route`: one step through the pump bonding curve, then in_amount, quoted_out_amount,
// slippage_bps and platform_fee_bps.
export function jupiterRoute({ user, source, destination, destinationMint, routeAccounts, writableRoute, selling, inAmount, quotedOutAmount, slippageBps }) {
  const step = Buffer.from([selling ? SWAP_PUMP_WRAPPED_SELL : SWAP_PUMP_WRAPPED_BUY, 100, 0, 1]);
  const tail = Buffer.alloc(19);
  tail.writeBigUInt64LE(BigInt(inAmount), 0);
  tail.writeBigUInt64LE(BigInt(quotedOutAmount), 8);
  tail.writeUInt16LE(slippageBps, 16);
  tail.writeUInt8(0, 18); // platform_fee_bps
  const data = Buffer.concat([JUPITER_ROUTE, u32(1), step, tail]);
  return instruction(JUPITER_PROGRAM, [
    meta(TOKEN_PROGRAM), meta(user, { signer: true }), meta(source, { writable: true }), meta(destination, { writable: true }),
    meta(JUPITER_PROGRAM), meta(destinationMint), meta(JUPITER_PROGRAM), meta(jupiterEventAuthority()), meta(JUPITER_PROGRAM),
    ...routeAccounts.map((a) => meta(a, { writable: writableRoute.includes(a) })),
  ], data);
}

export function tokenCloseAccount({ account, destination, authority, tokenProgram = TOKEN_PROGRAM }) {
  return instruction(tokenProgram, [meta(account, { writable: true }), meta(destination, { writable: true }), meta(authority, { signer: true })], [TOKEN.closeAccount]);
}

export function tokenSyncNative({ account }) {
  return instruction(TOKEN_PROGRAM, [meta(account, { writable: true })], [TOKEN.syncNative]);
}

export function tokenApprove({ account, delegate, owner, amount, tokenProgram }) {
  return instruction(tokenProgram, [meta(account, { writable: true }), meta(delegate), meta(owner, { signer: true })],
    Buffer.concat([Buffer.from([TOKEN.approve]), u64(amount)]));
}

export function tokenSetOwner({ account, owner, newOwner, tokenProgram }) {
  return instruction(tokenProgram, [meta(account, { writable: true }), meta(owner, { signer: true })],
    Buffer.concat([Buffer.from([TOKEN.setAuthority, AUTHORITY_TYPES.indexOf('accountOwner'), 1]), bytesOf(newOwner)]));
}

export function tokenTransfer({ source, destination, owner, amount, tokenProgram }) {
  return instruction(tokenProgram, [meta(source, { writable: true }), meta(destination, { writable: true }), meta(owner, { signer: true })],
    Buffer.concat([Buffer.from([TOKEN.transfer]), u64(amount)]));
}

export function systemTransfer({ from, to, lamports }) {
  return instruction(SYSTEM_PROGRAM, [meta(from, { signer: true, writable: true }), meta(to, { writable: true })],
    Buffer.concat([u32(SYSTEM.transfer), u64(lamports)]));
}

export function systemAssign({ account, owner }) {
  return instruction(SYSTEM_PROGRAM, [meta(account, { signer: true, writable: true })], Buffer.concat([u32(SYSTEM.assign), bytesOf(owner)]));
}

export function systemAllocate({ account, space }) {
  return instruction(SYSTEM_PROGRAM, [meta(account, { signer: true, writable: true })], Buffer.concat([u32(SYSTEM.allocate), u64(space)]));
}

export function advanceNonce({ nonceAccount, authority }) {
  return instruction(SYSTEM_PROGRAM, [meta(nonceAccount, { writable: true }), meta(RECENT_BLOCKHASHES_SYSVAR), meta(authority, { signer: true })], u32(SYSTEM.advanceNonce));
}

// ---------------------------------------------------------------- reader
// What an instruction is: { program (the name a node's jsonParsed gives it, or null), type, info }
// for the ones the sandbox reads; type null for others. `keys` are the transaction's account keys
// (loaded ones included), `ix` { programId, accounts (indexes), data }.
export function readInstruction(ix, keys) {
  const p = ix.programId;
  const d = ix.data;
  const acct = (i) => keys[ix.accounts[i]];
  const out = (program, type, info = {}) => ({ program, type, info });
  try {
    if (p === SYSTEM_PROGRAM && d.length >= 4) {
      const n = d.readUInt32LE(0);
      if (n === SYSTEM.transfer && d.length === 12) return out('system', 'transfer', { source: acct(0), destination: acct(1), lamports: Number(d.readBigUInt64LE(4)) });
      if (n === SYSTEM.assign && d.length === 36) return out('system', 'assign', { account: acct(0), owner: new PublicKey(d.subarray(4, 36)).toBase58() });
      if (n === SYSTEM.allocate && d.length === 12) return out('system', 'allocate', { account: acct(0), space: Number(d.readBigUInt64LE(4)) });
      if (n === SYSTEM.advanceNonce && d.length === 4) return out('system', 'advanceNonce', { nonceAccount: acct(0), recentBlockhashesSysvar: acct(1), nonceAuthority: acct(2) });
    }
    if (isTokenProgram(p) && d.length >= 1) {
      const program = p === TOKEN_PROGRAM ? 'spl-token' : 'spl-token-2022';
      if (d[0] === TOKEN.closeAccount) return out(program, 'closeAccount', { account: acct(0), destination: acct(1), owner: acct(2) });
      if (d[0] === TOKEN.syncNative) return out(program, 'syncNative', { account: acct(0) });
      if (d[0] === TOKEN.transfer && d.length === 9) return out(program, 'transfer', { source: acct(0), destination: acct(1), authority: acct(2), amount: d.readBigUInt64LE(1).toString() });
      if (d[0] === TOKEN.approve && d.length === 9) return out(program, 'approve', { source: acct(0), delegate: acct(1), owner: acct(2), amount: d.readBigUInt64LE(1).toString() });
      if (d[0] === TOKEN.setAuthority && d.length >= 3) {
        const newAuthority = d[2] === 1 && d.length >= 35 ? new PublicKey(d.subarray(3, 35)).toBase58() : null;
        return out(program, 'setAuthority', { account: acct(0), authorityType: AUTHORITY_TYPES[d[1]] ?? String(d[1]), newAuthority, authority: acct(1) });
      }
    }
    if (p === ATA_PROGRAM && (d.length === 0 || d[0] <= ATA_CREATE_IDEMPOTENT)) {
      return out('spl-associated-token-account', d.length && d[0] === ATA_CREATE_IDEMPOTENT ? 'createIdempotent' : 'create',
        { source: acct(0), account: acct(1), wallet: acct(2), mint: acct(3), systemProgram: acct(4), tokenProgram: acct(5) });
    }
    if (p === COMPUTE_BUDGET && d.length >= 1) {
      if (d[0] === 2 && d.length >= 5) return out(null, 'setComputeUnitLimit', { units: d.readUInt32LE(1) });
      if (d[0] === 3 && d.length >= 9) return out(null, 'setComputeUnitPrice', { microLamports: d.readBigUInt64LE(1).toString() });
    }
    if (p === PUMP_PROGRAM && d.length >= 24) {
      const head = d.subarray(0, 8);
      if (head.equals(PUMP_BUY)) return out(null, 'buy', { amount: d.readBigUInt64LE(8).toString(), maxSolCost: d.readBigUInt64LE(16).toString() });
      if (head.equals(PUMP_BUY_EXACT_SOL_IN)) return out(null, 'buyExactSolIn', { spendableSolIn: d.readBigUInt64LE(8).toString(), minTokensOut: d.readBigUInt64LE(16).toString() });
      if (head.equals(PUMP_SELL)) return out(null, 'sell', { amount: d.readBigUInt64LE(8).toString(), minSolOutput: d.readBigUInt64LE(16).toString() });
    }
    if (p === PUMP_AMM_PROGRAM && d.length >= 24) {
      if (d.subarray(0, 8).equals(PUMP_BUY)) return out(null, 'buy', { baseAmountOut: d.readBigUInt64LE(8).toString(), maxQuoteAmountIn: d.readBigUInt64LE(16).toString() });
      if (d.subarray(0, 8).equals(PUMP_SELL)) return out(null, 'sell', { baseAmountIn: d.readBigUInt64LE(8).toString(), minQuoteAmountOut: d.readBigUInt64LE(16).toString() });
    }
    if (p === JUPITER_PROGRAM && d.length >= 8 + 4 + 19 && d.subarray(0, 8).equals(JUPITER_ROUTE)) {
      const end = d.length;
      return out(null, 'route', {
        inAmount: d.readBigUInt64LE(end - 19).toString(), quotedOutAmount: d.readBigUInt64LE(end - 11).toString(),
        slippageBps: d.readUInt16LE(end - 3), platformFeeBps: d.readUInt8(end - 1),
      });
    }
    if (p === MEMO_PROGRAM) return out('spl-memo', 'memo', { text: d.toString('utf8') });
  } catch {
    // An instruction too short for its accounts reads as one the sandbox does not know.
  }
  return out(null, null);
}
