// Accounts as the RPC node writes them: mints, token accounts, wallets, nonce accounts, address
// lookup tables and programs, in base64, base58 or jsonParsed, and token amounts with their UI forms.
import { PublicKey } from '@solana/web3.js';
import {
  encodeCurve, INITIAL_REAL_TOKENS, INITIAL_VIRTUAL_SOL, INITIAL_VIRTUAL_TOKENS, TOKEN_TOTAL_SUPPLY,
} from './curve.mjs';
import { bs58, parseAddress, SANDBOX_KEYS } from './keys.mjs';
import {
  ALT_PROGRAM, ATA_PROGRAM, COMPUTE_BUDGET, FEE_CONFIG_DISCRIMINATOR, GLOBAL_DISCRIMINATOR, JUPITER_PROGRAM, MEMO_PROGRAM,
  PUMP_AMM_PROGRAM, PUMP_FEE_PROGRAM, PUMP_FEE_RECIPIENT, PUMP_PROGRAM, SYSTEM_PROGRAM, TOKEN_2022_PROGRAM, TOKEN_PROGRAM,
} from './programs.mjs';

export { SYSTEM_PROGRAM, TOKEN_2022_PROGRAM, TOKEN_PROGRAM };
export const U64_MAX = '18446744073709551615';
const MINT_RENT = 1461600;
const NATIVE_DECIMALS = 9;
// A Token-2022 associated account carries the ImmutableOwner extension: the account type byte
// after the 165 base bytes, then the extension's type (7) and length (0).
const IMMUTABLE_OWNER = 7;
export const LOOKUP_TABLE_META_SIZE = 56;
const NONCE_SIZE = 80;

// Rent exemption of an account of `space` bytes: 128 bytes of overhead, 3480 lamports a byte-year, two years.
export function rentFor(space) {
  return (128 + space) * 3480 * 2;
}

export const TOKEN_ACCOUNT_RENT = rentFor(165);

// The raw amount over 10^decimals, exactly, without trailing zeros ("1250000", "0.25").
export function decimalAmount(amount, decimals) {
  const a = BigInt(amount);
  const neg = a < 0n;
  const digits = (neg ? -a : a).toString().padStart(decimals + 1, '0');
  const whole = digits.slice(0, digits.length - decimals);
  const frac = digits.slice(digits.length - decimals).replace(/0+$/, '');
  return `${neg ? '-' : ''}${whole}${frac ? `.${frac}` : ''}`;
}

// uiTokenAmount. Account data shows 0 as uiAmount 0; a transaction's token balances show it as null.
export function uiTokenAmount(amount, decimals, { zeroAsNull = false } = {}) {
  const text = decimalAmount(amount, decimals);
  const zero = BigInt(amount) === 0n;
  return { amount: BigInt(amount).toString(), decimals, uiAmount: zero && zeroAsNull ? null : Number(text), uiAmountString: text };
}

export class EncodingError extends Error {}

// Binary account data in the encoding asked for; base58 only for short data, as a node.
function binary(bytes, encoding) {
  if (encoding === 'base58') {
    if (bytes.length > 128) throw new EncodingError('Encoded binary (base 58) data should be less than 128 bytes, please use Base64 encoding.');
    return [bs58.encode(bytes), 'base58'];
  }
  return [Buffer.from(bytes).toString('base64'), 'base64'];
}

function account({ data, lamports, owner, space, executable = false }) {
  return { data, executable, lamports, owner, rentEpoch: U64_MAX, space };
}

export function mintAccount(token, encoding) {
  const program = token.program === 'spl-token-2022' ? TOKEN_2022_PROGRAM : TOKEN_PROGRAM;
  let data;
  if (encoding === 'jsonParsed') {
    data = {
      parsed: {
        info: { decimals: token.decimals, freezeAuthority: token.freezeAuthority, isInitialized: true, mintAuthority: token.mintAuthority, supply: token.supply },
        type: 'mint',
      },
      program: token.program,
      space: 82,
    };
  } else {
    const b = Buffer.alloc(82);
    if (token.mintAuthority) {
      b.writeUInt32LE(1, 0);
      parseAddress(token.mintAuthority).toBuffer().copy(b, 4);
    }
    b.writeBigUInt64LE(BigInt(token.supply), 36);
    b.writeUInt8(token.decimals, 44);
    b.writeUInt8(1, 45);
    if (token.freezeAuthority) {
      b.writeUInt32LE(1, 46);
      parseAddress(token.freezeAuthority)?.toBuffer().copy(b, 50);
    }
    data = binary(b, encoding);
  }
  return account({ data, lamports: MINT_RENT, owner: program, space: 82 });
}

// A token account's state as the chain keeps it: { mint, owner, amount, decimals, program,
// delegate, delegatedAmount, closeAuthority, native, lamports, extensions }.
export function tokenAccountSpace(t) {
  return t.extensions?.length ? 165 + 1 + 4 * t.extensions.length : 165;
}

function tokenAccountBytes(t) {
  const b = Buffer.alloc(tokenAccountSpace(t));
  parseAddress(t.mint).toBuffer().copy(b, 0);
  parseAddress(t.owner).toBuffer().copy(b, 32);
  b.writeBigUInt64LE(BigInt(t.amount), 64);
  if (t.delegate) {
    b.writeUInt32LE(1, 72);
    parseAddress(t.delegate).toBuffer().copy(b, 76);
  }
  b.writeUInt8(1, 108); // initialized
  if (t.native) {
    b.writeUInt32LE(1, 109);
    b.writeBigUInt64LE(BigInt(rentFor(165)), 113);
  }
  b.writeBigUInt64LE(BigInt(t.delegatedAmount ?? 0n), 121);
  if (t.closeAuthority) {
    b.writeUInt32LE(1, 129);
    parseAddress(t.closeAuthority).toBuffer().copy(b, 133);
  }
  if (t.extensions?.length) {
    b.writeUInt8(2, 165); // account type: Account
    t.extensions.forEach((e, i) => b.writeUInt16LE(e === 'immutableOwner' ? IMMUTABLE_OWNER : 0, 166 + 4 * i));
  }
  return b;
}

export function tokenAccount(t, encoding) {
  const program = t.program ?? TOKEN_PROGRAM;
  const space = tokenAccountSpace(t);
  let data;
  if (encoding === 'jsonParsed') {
    const info = { isNative: Boolean(t.native), mint: t.mint, owner: t.owner, state: 'initialized', tokenAmount: uiTokenAmount(t.amount, t.decimals) };
    if (t.delegate) {
      info.delegate = t.delegate;
      info.delegatedAmount = uiTokenAmount(t.delegatedAmount ?? 0n, t.decimals);
    }
    if (t.native) info.rentExemptReserve = uiTokenAmount(rentFor(165), NATIVE_DECIMALS);
    if (t.closeAuthority) info.closeAuthority = t.closeAuthority;
    if (t.extensions?.length) info.extensions = t.extensions.map((extension) => ({ extension }));
    data = { parsed: { info, type: 'account' }, program: program === TOKEN_2022_PROGRAM ? 'spl-token-2022' : 'spl-token', space };
  } else {
    data = binary(tokenAccountBytes(t), encoding);
  }
  return account({ data, lamports: t.lamports ?? rentFor(space), owner: program, space });
}

// A wallet: owned by the system program and without data, unless an Assign or an Allocate
// changed that. Nothing in it parses, so jsonParsed gives the bytes in base64, as a node does.
export function systemAccount({ lamports, owner = SYSTEM_PROGRAM, space = 0 }, encoding = 'base64') {
  return account({ data: binary(Buffer.alloc(space), encoding === 'jsonParsed' ? 'base64' : encoding), lamports, owner, space });
}

// A durable nonce account: version and state (1, 1), the authority, the nonce, the fee per signature.
export function nonceAccount({ lamports, authority, blockhash, lamportsPerSignature }, encoding) {
  let data;
  if (encoding === 'jsonParsed') {
    data = {
      parsed: { info: { authority, blockhash, feeCalculator: { lamportsPerSignature: String(lamportsPerSignature) } }, type: 'initialized' },
      program: 'nonce',
      space: NONCE_SIZE,
    };
  } else {
    const b = Buffer.alloc(NONCE_SIZE);
    b.writeUInt32LE(1, 0);
    b.writeUInt32LE(1, 4);
    parseAddress(authority).toBuffer().copy(b, 8);
    Buffer.from(bs58.decode(blockhash)).copy(b, 40);
    b.writeBigUInt64LE(BigInt(lamportsPerSignature), 72);
    data = binary(b, encoding);
  }
  return account({ data, lamports, owner: SYSTEM_PROGRAM, space: NONCE_SIZE });
}

// An address lookup table as the chain stores it: the 56-byte LookupTableMeta (type 1, the
// deactivation slot, the last extended slot and its start index, the authority), then the addresses.
export function lookupTableBytes({ deactivationSlot = BigInt(U64_MAX), lastExtendedSlot, lastExtendedSlotStartIndex = 0, authority, addresses }) {
  const b = Buffer.alloc(LOOKUP_TABLE_META_SIZE + 32 * addresses.length);
  b.writeUInt32LE(1, 0);
  b.writeBigUInt64LE(BigInt(deactivationSlot), 4);
  b.writeBigUInt64LE(BigInt(lastExtendedSlot), 12);
  b.writeUInt8(lastExtendedSlotStartIndex, 20);
  if (authority) {
    b.writeUInt8(1, 21);
    parseAddress(authority).toBuffer().copy(b, 22);
  }
  addresses.forEach((a, i) => parseAddress(a).toBuffer().copy(b, LOOKUP_TABLE_META_SIZE + 32 * i));
  return b;
}

export function lookupTableAccount(table, encoding) {
  const bytes = lookupTableBytes(table);
  let data;
  if (encoding === 'jsonParsed') {
    const info = {
      addresses: table.addresses,
      ...(table.authority ? { authority: table.authority } : {}),
      deactivationSlot: String(table.deactivationSlot ?? U64_MAX),
      lastExtendedSlot: String(table.lastExtendedSlot),
      lastExtendedSlotStartIndex: table.lastExtendedSlotStartIndex ?? 0,
    };
    data = { parsed: { info, type: 'lookupTable' }, program: 'address-lookup-table', space: bytes.length };
  } else {
    data = binary(bytes, encoding);
  }
  return account({ data, lamports: rentFor(bytes.length), owner: ALT_PROGRAM, space: bytes.length });
}

const NATIVE_LOADER = 'NativeLoader1111111111111111111111111111111';
const BPF_LOADER = 'BPFLoader2111111111111111111111111111111111';
const UPGRADEABLE_LOADER = 'BPFLoaderUpgradeab1e11111111111111111111111';

// The programs the sandbox's transactions call, as executable accounts.
export const PROGRAMS = {
  [SYSTEM_PROGRAM]: { lamports: 1, owner: NATIVE_LOADER },
  [COMPUTE_BUDGET]: { lamports: 1, owner: NATIVE_LOADER },
  [ALT_PROGRAM]: { lamports: 1, owner: NATIVE_LOADER },
  [MEMO_PROGRAM]: { lamports: 521498880, owner: BPF_LOADER },
  [TOKEN_PROGRAM]: { lamports: 934087680, owner: BPF_LOADER },
  [TOKEN_2022_PROGRAM]: { lamports: 1141440, owner: UPGRADEABLE_LOADER },
  [ATA_PROGRAM]: { lamports: 731913600, owner: BPF_LOADER },
  [PUMP_PROGRAM]: { lamports: 1141440, owner: UPGRADEABLE_LOADER },
  [PUMP_FEE_PROGRAM]: { lamports: 1141440, owner: UPGRADEABLE_LOADER },
  [PUMP_AMM_PROGRAM]: { lamports: 1141440, owner: UPGRADEABLE_LOADER },
  [JUPITER_PROGRAM]: { lamports: 1141440, owner: UPGRADEABLE_LOADER },
};

export function programAccount({ address, lamports, owner }) {
  const p = PROGRAMS[address] ?? { lamports, owner };
  return account({ data: ['', 'base64'], executable: true, lamports: p.lamports ?? 1141440, owner: p.owner ?? UPGRADEABLE_LOADER, space: 0 });
}

// A pump bonding curve: owned by the pump program, its IDL's layout in 150 bytes. No node parses
// it, so jsonParsed gives the bytes in base64.
export function bondingCurveAccount(state, encoding) {
  const bytes = encodeCurve(state);
  return account({ data: binary(bytes, encoding === 'jsonParsed' ? 'base64' : encoding), lamports: state.lamports, owner: PUMP_PROGRAM, space: bytes.length });
}

// ---------------------------------------------------------------- the fees' accounts
// Borsh, field after field, as Anchor lays an account out after its discriminator.
class Writer {
  constructor() {
    this.parts = [];
  }

  bytes(b) {
    this.parts.push(Buffer.from(b));
    return this;
  }

  bool(v) {
    return this.bytes([v ? 1 : 0]);
  }

  u8(v) {
    return this.bytes([v]);
  }

  u32(v) {
    const b = Buffer.alloc(4);
    b.writeUInt32LE(v);
    return this.bytes(b);
  }

  u64(v) {
    const b = Buffer.alloc(8);
    b.writeBigUInt64LE(BigInt(v));
    return this.bytes(b);
  }

  u128(v) {
    const b = Buffer.alloc(16);
    b.writeBigUInt64LE(BigInt(v) & 0xffff_ffff_ffff_ffffn, 0);
    b.writeBigUInt64LE(BigInt(v) >> 64n, 8);
    return this.bytes(b);
  }

  key(address) {
    return this.bytes(address ? parseAddress(address).toBuffer() : Buffer.alloc(32));
  }

  keys(list, n) {
    for (let i = 0; i < n; i++) this.key(list[i] ?? null);
    return this;
  }

  done() {
    return Buffer.concat(this.parts);
  }
}

// The pump program's other normal fee recipients (after the first, which is Global's
// fee_recipient) and its buyback fee recipients, as @pump-fun/pump-sdk lists them (bondingCurve.ts).
const OTHER_FEE_RECIPIENTS = [
  '7VtfL8fvgNfhz17qKRMjzQEXgbdpnHHHQRh54R9jP2RJ', '7hTckgnGnLQR6sdH7YkqFTAA7VwTfYFaZ6EhEsU3saCX',
  '9rPYyANsfQZw3DnDmKE3YCQF5E8oD89UXoHn9JFEhJUz', 'AVmoTthdrX6tKt4nDjco2D775W2YK3sDhxPcMmzUAmTY',
  'CebN5WGQ4jvEPvsVU4EoHEpgzq1VV7AbicfhtW4xC9iM', 'FWsW1xNtWscwNmKv6wVsU1iTzRN6wmmk3MjxRP5tT7hz',
  'G5UZAVbAf46s7cKWoyKu8kYTip9DGTpbLZ2qa9Aq69dP',
];
const BUYBACK_FEE_RECIPIENTS = [
  '5YxQFdt3Tr9zJLvkFccqXVUwhdTWJQc1fFg2YPbxvxeD', '9M4giFFMxmFGXtc3feFzRai56WbBqehoSeRE5GK7gf7',
  'GXPFM2caqTtQYC2cJ5yJRi9VDkpsYZXzYdwYpGnLmtDL', '3BpXnfJaUTiwXnJNe7Ej1rcbzqTTQUvLShZaWazebsVR',
  '5cjcW9wExnJJiqgLjq7DEG75Pm6JBgE1hNv4B2vHXUW6', 'EHAAiTxcdDwQ3U4bU6YcMsQGaekdzLS3B5SmYo46kJtL',
  '5eHhjP8JaYkz83CWwvGU2uMUXefd3AazWGx4gpcuEEYD', 'A7hAgCzFw14fejgCp387JUJRMNyz4j89JKnhtKU8piqW',
];
const POOL_MIGRATION_FEE = 15_000_001n;
// The accounts' sizes on chain (@pump-fun/pump-sdk, sdk.ts): Global is 1054 bytes until it is
// extended for holder rewards (its last two fields, the holder-reward authority and flag, are then
// read as their defaults); FeeConfig is allocated at its current size, 4097 bytes (room for 50 tiers
// in each list), its fields first and zeros after.
export const GLOBAL_ACCOUNT_SIZE = 1054;
export const FEE_CONFIG_ACCOUNT_SIZE = 4097;

// The pump program's Global account, the fields of pump.json's Global in order as far as the
// account reaches; the fee rates are the schedule's (`feeBasisPoints`, `creatorFeeBasisPoints`).
// Authorities are the sandbox's own.
export function globalBytes(schedule) {
  const authority = (label) => SANDBOX_KEYS.address(`pump/${label}`);
  return new Writer().bytes(GLOBAL_DISCRIMINATOR)
    .bool(true) // initialized
    .key(authority('authority'))
    .key(PUMP_FEE_RECIPIENT)
    .u64(INITIAL_VIRTUAL_TOKENS).u64(INITIAL_VIRTUAL_SOL).u64(INITIAL_REAL_TOKENS).u64(TOKEN_TOTAL_SUPPLY)
    .u64(schedule.feeBasisPoints)
    .key(authority('withdraw authority'))
    .bool(true) // enable_migrate
    .u64(POOL_MIGRATION_FEE)
    .u64(schedule.creatorFeeBasisPoints)
    .keys(OTHER_FEE_RECIPIENTS, 7)
    .key(authority('set creator authority'))
    .key(authority('admin set creator authority'))
    .bool(true) // create_v2_enabled
    .key(null) // whitelist_pda
    .key(null) // reserved_fee_recipient (mayhem mode)
    .bool(false) // mayhem_mode_enabled
    .keys([], 7) // reserved_fee_recipients
    .bool(false) // is_cashback_enabled
    .keys(BUYBACK_FEE_RECIPIENTS, 8)
    .u64(0) // buyback_basis_points
    .u64(0) // initial_virtual_quote_reserves (SOL curves start from initial_virtual_sol_reserves)
    .keys([], 1) // whitelisted_quote_mints
    .bool(false) // creator_fee_configurable
    .u64(0) // max_configurable_creator_fee_bps
    .key(null) // holder_reward_claim_authority
    .bool(false) // is_holder_reward_enabled
    .done()
    .subarray(0, GLOBAL_ACCOUNT_SIZE);
}

// The fee program's FeeConfig for the pump program (pump_fees.json): its bump, admin, flat fees
// (non-pump pools: PumpSwap's 0.20 % lp and 0.05 % protocol), the SOL tiers, the stable tiers (the
// same: the sandbox has no stable curves) and the exotic flat fees (the flat fees).
export function feeConfigBytes(schedule, bump) {
  const fees = (w, f) => w.u64(f.lpBps).u64(f.protocolBps).u64(f.creatorBps);
  const flat = { lpBps: 20n, protocolBps: 5n, creatorBps: 0n };
  const w = new Writer().bytes(FEE_CONFIG_DISCRIMINATOR).u8(bump).key(SANDBOX_KEYS.address('pump fees/admin'));
  fees(w, flat);
  for (let i = 0; i < 2; i++) {
    w.u32(schedule.tiers.length);
    for (const t of schedule.tiers) fees(w.u128(t.threshold), t);
  }
  fees(w, flat);
  const fields = w.done();
  return Buffer.concat([fields, Buffer.alloc(Math.max(0, FEE_CONFIG_ACCOUNT_SIZE - fields.length))]);
}

// The FeeConfig's address and the bump its PDA was found with.
export function feeConfigAddress() {
  const [key, bump] = PublicKey.findProgramAddressSync([Buffer.from('fee_config'), new PublicKey(PUMP_PROGRAM).toBuffer()], new PublicKey(PUMP_FEE_PROGRAM));
  return { address: key.toBase58(), bump };
}

// Global (owned by the pump program) or FeeConfig (owned by the fee program). No node parses them:
// jsonParsed gives the bytes in base64; both are over base58's 128 bytes.
function programData(bytes, owner, encoding) {
  return account({ data: binary(bytes, encoding === 'jsonParsed' ? 'base64' : encoding), lamports: rentFor(bytes.length), owner, space: bytes.length });
}

// An account state the chain describes ({ type: 'mint' | 'token' | 'system' | 'program' | 'nonce'
// | 'lookupTable' | 'bondingCurve', … }) as served. Throws EncodingError for data base58 cannot carry.
export function encodeAccount(state, encoding) {
  if (!state) return null;
  if (state.type === 'mint') return mintAccount(state.token, encoding);
  if (state.type === 'token') return tokenAccount(state, encoding);
  if (state.type === 'program') return programAccount(state);
  if (state.type === 'nonce') return nonceAccount(state, encoding);
  if (state.type === 'lookupTable') return lookupTableAccount(state, encoding);
  if (state.type === 'bondingCurve') return bondingCurveAccount(state, encoding);
  if (state.type === 'pumpGlobal') return programData(globalBytes(state.schedule), PUMP_PROGRAM, encoding);
  if (state.type === 'feeConfig') return programData(feeConfigBytes(state.schedule, state.bump), PUMP_FEE_PROGRAM, encoding);
  return systemAccount(state, encoding);
}
