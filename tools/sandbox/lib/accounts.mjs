// Accounts as the RPC node writes them: mints, token accounts, system and program accounts, in
// base64 or jsonParsed, and token amounts with their UI forms.
import { parseAddress } from './keys.mjs';

export const U64_MAX = '18446744073709551615';
export const SYSTEM_PROGRAM = '11111111111111111111111111111111';
export const TOKEN_PROGRAM = 'TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA';
export const TOKEN_2022_PROGRAM = 'TokenzQdBNbLqP5VEhdkAS6EPFLC1PHnBqCXEpPxuEb';
export const TOKEN_ACCOUNT_RENT = 2039280;
const MINT_RENT = 1461600;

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
    data = [b.toString('base64'), 'base64'];
  }
  return { data, executable: false, lamports: MINT_RENT, owner: program, rentEpoch: U64_MAX, space: 82 };
}

function tokenAccountBytes(mint, owner, amount) {
  const b = Buffer.alloc(165);
  parseAddress(mint).toBuffer().copy(b, 0);
  parseAddress(owner).toBuffer().copy(b, 32);
  b.writeBigUInt64LE(amount, 64);
  b.writeUInt8(1, 108);
  return b;
}

export function tokenAccount({ owner, mint, amount, decimals }, encoding) {
  const data = encoding === 'jsonParsed'
    ? {
      parsed: {
        info: { isNative: false, mint, owner, state: 'initialized', tokenAmount: uiTokenAmount(amount, decimals) },
        type: 'account',
      },
      program: 'spl-token',
      space: 165,
    }
    : [tokenAccountBytes(mint, owner, amount).toString('base64'), 'base64'];
  return { data, executable: false, lamports: TOKEN_ACCOUNT_RENT, owner: TOKEN_PROGRAM, rentEpoch: U64_MAX, space: 165 };
}

// A wallet: no data, owned by the system program (jsonParsed has nothing to parse, so base64).
export function systemAccount(lamports) {
  return { data: ['', 'base64'], executable: false, lamports, owner: SYSTEM_PROGRAM, rentEpoch: U64_MAX, space: 0 };
}

// The programs the sandbox's transactions call, as executable accounts.
export const PROGRAMS = {
  [SYSTEM_PROGRAM]: { lamports: 1, owner: 'NativeLoader1111111111111111111111111111111' },
  ComputeBudget111111111111111111111111111111: { lamports: 1, owner: 'NativeLoader1111111111111111111111111111111' },
  MemoSq4gqABAXKb96qnH8TysNcWxMyWCqXgDLGmfcHr: { lamports: 521498880, owner: 'BPFLoader2111111111111111111111111111111111' },
  [TOKEN_PROGRAM]: { lamports: 934087680, owner: 'BPFLoader2111111111111111111111111111111111' },
  [TOKEN_2022_PROGRAM]: { lamports: 1141440, owner: 'BPFLoaderUpgradeab1e11111111111111111111111' },
  ATokenGPvbdGVxr1b2hvZbsiqW5xWH25efTNsLJA8knL: { lamports: 731913600, owner: 'BPFLoader2111111111111111111111111111111111' },
};

export function programAccount(address) {
  const p = PROGRAMS[address];
  return { data: ['', 'base64'], executable: true, lamports: p.lamports, owner: p.owner, rentEpoch: U64_MAX, space: 0 };
}

// An account state the chain describes ({ type: 'mint' | 'token' | 'system' | 'program', … }) as served.
export function encodeAccount(state, encoding) {
  if (!state) return null;
  if (state.type === 'mint') return mintAccount(state.token, encoding);
  if (state.type === 'token') return tokenAccount(state, encoding);
  if (state.type === 'program') return programAccount(state.address);
  return systemAccount(state.lamports);
}
