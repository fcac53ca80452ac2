// A Solana JSON-RPC 2.0 node (single calls and batches) over the sandbox's ledger: balances, mint
// accounts, token accounts, and sendTransaction that checks every required signature.
import { Chain, TOKEN_2022_PROGRAM, TOKEN_PROGRAM } from './chain.mjs';
import { json, Listener } from './http.mjs';
import { parseAddress } from './keys.mjs';

const U64_MAX = '18446744073709551615';

// Any path: hosted nodes put their key in it (…/v2/<key>), and the engine keeps what it is given.
export function rpcService(ctx) {
  return new Listener(ctx, 'rpc', (req) => ({
    service: 'rpc',
    prepare: (entry) => {
      try {
        const v = JSON.parse(entry.raw);
        entry.body = v;
        const first = Array.isArray(v) ? v[0] : v;
        entry.rpcMethod = first?.method;
        entry.rpcId = first?.id;
        if (first?.method === 'sendTransaction' && typeof first.params?.[0] === 'string') {
          entry.txKind = ctx.chain.kindOf(first.params[0], first.params[1]?.encoding ?? 'base58');
        }
      } catch {
        entry.body = null;
      }
    },
    handle: (entry) => {
      if (req.method !== 'POST') return json({ jsonrpc: '2.0', error: { code: -32600, message: 'Invalid request: use POST' }, id: null }, 405);
      if (entry.body === null) return json({ jsonrpc: '2.0', error: { code: -32700, message: 'Parse error' }, id: null });
      if (Array.isArray(entry.body)) {
        if (!entry.body.length) return json({ jsonrpc: '2.0', error: { code: -32600, message: 'Invalid request' }, id: null });
        return rawJson(entry.body.map((call) => rpcCall(ctx, call, entry)));
      }
      return rawJson(rpcCall(ctx, entry.body, entry));
    },
  }));
}

// JSON text where a u64 that a double cannot hold (rentEpoch) is written exactly.
function rawJson(value) {
  return { status: 200, body: JSON.stringify(value).replaceAll(`"${U64_MAX}"`, U64_MAX) };
}

class RpcError extends Error {
  constructor(code, message) {
    super(message);
    this.code = code;
  }
}

function rpcCall(ctx, call, entry) {
  const id = call && typeof call === 'object' ? call.id ?? null : null;
  const record = { at: ctx.clock.now(), wallMs: Date.now(), method: call?.method, params: call?.params, id };
  ctx.state.rpc.calls.push(record);
  let reply;
  try {
    if (!call || typeof call !== 'object' || call.jsonrpc !== '2.0' || typeof call.method !== 'string') {
      throw new RpcError(-32600, 'Invalid request');
    }
    const params = call.params === undefined ? [] : call.params;
    if (!Array.isArray(params)) throw new RpcError(-32602, 'Invalid params: expected an array');
    const fn = RPC_METHODS[call.method];
    if (!fn) throw new RpcError(-32601, 'Method not found');
    record.result = fn(ctx, params, record);
    reply = { jsonrpc: '2.0', result: record.result, id };
  } catch (e) {
    if (!(e instanceof RpcError)) throw e;
    record.error = { code: e.code, message: e.message };
    reply = { jsonrpc: '2.0', error: record.error, id };
  }
  if (entry) entry.rpcMethod ??= record.method;
  return reply;
}

function addressParam(params, i) {
  const key = parseAddress(params[i]);
  if (!key) throw new RpcError(-32602, 'Invalid param: Invalid');
  return key.toBase58();
}

function context(ctx) {
  return { apiVersion: '2.2.7', slot: ctx.chain.slot() };
}

function mintAccount(token, encoding) {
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
  return { data, executable: false, lamports: 1461600, owner: program, rentEpoch: U64_MAX, space: 82 };
}

// The token accounts of `owner` (of one mint, or all): the ledger's, one per mint, or what
// ctx.hooks.rpc.holdings(owner, mint) scripts for a mint: a list of amounts, one account each.
function holdingsOf(ctx, owner, mint) {
  const scripted = mint === undefined ? undefined : ctx.hooks.rpc?.holdings?.(owner, mint);
  if (scripted === undefined) return ctx.chain.tokenAccounts(owner, mint).map((a) => ({ ...a, pubkey: Chain.tokenAccountAddress(owner, a.mint) }));
  return scripted.map((amount, i) => ({
    mint,
    amount: BigInt(amount),
    pubkey: i === 0 ? Chain.tokenAccountAddress(owner, mint) : ctx.scenario.keys.address(`account/${owner}/${mint}/${i}`),
  }));
}

const RPC_METHODS = {
  getBalance(ctx, params) {
    const address = addressParam(params, 0);
    return { context: context(ctx), value: ctx.chain.balanceOf(address) };
  },

  getAccountInfo(ctx, params) {
    const address = addressParam(params, 0);
    const encoding = params[1]?.encoding ?? 'base58';
    const token = ctx.tokenByMint(address);
    if (token && token.account) return { context: context(ctx), value: mintAccount(token, encoding) };
    if (ctx.chain.lamports.has(address)) {
      const lamports = ctx.chain.balanceOf(address);
      return { context: context(ctx), value: { data: ['', 'base64'], executable: false, lamports, owner: '11111111111111111111111111111111', rentEpoch: U64_MAX, space: 0 } };
    }
    return { context: context(ctx), value: null };
  },

  getTokenAccountsByOwner(ctx, params) {
    const owner = addressParam(params, 0);
    const filter = params[1];
    if (!filter || typeof filter !== 'object' || (filter.mint === undefined && filter.programId === undefined)) {
      throw new RpcError(-32602, 'Invalid params: expected a filter of mint or programId');
    }
    let mint;
    if (filter.mint !== undefined) mint = addressParam([filter.mint], 0);
    else if (![TOKEN_PROGRAM, TOKEN_2022_PROGRAM].includes(filter.programId)) throw new RpcError(-32602, 'Invalid param: unrecognized Token program id');
    const encoding = params[2]?.encoding ?? 'base58';
    const value = holdingsOf(ctx, owner, mint).map(({ mint: m, amount, pubkey }) => {
      const token = ctx.tokenByMint(m);
      const decimals = token?.decimals ?? 6;
      const ui = Number(amount) / 10 ** decimals;
      const info = {
        isNative: false,
        mint: m,
        owner,
        state: 'initialized',
        tokenAmount: { amount: amount.toString(), decimals, uiAmount: ui, uiAmountString: String(ui) },
      };
      const data = encoding === 'jsonParsed'
        ? { parsed: { info, type: 'account' }, program: 'spl-token', space: 165 }
        : [tokenAccountBytes(m, owner, amount).toString('base64'), 'base64'];
      return {
        pubkey,
        account: { data, executable: false, lamports: 2039280, owner: TOKEN_PROGRAM, rentEpoch: U64_MAX, space: 165 },
      };
    });
    return { context: context(ctx), value };
  },

  sendTransaction(ctx, params, record) {
    if (typeof params[0] !== 'string') throw new RpcError(-32602, 'Invalid params: expected the transaction as text');
    const encoding = params[1]?.encoding ?? 'base58';
    if (encoding !== 'base58' && encoding !== 'base64') throw new RpcError(-32602, `Invalid params: unsupported encoding: ${encoding}`);
    const out = ctx.chain.submit(params[0], encoding);
    if (out.error) {
      ctx.log('rpc', `sendTransaction refused: ${out.error.message}`);
      throw new RpcError(out.error.code, out.error.message);
    }
    record.transaction = out.entry;
    const token = out.entry.mint ? ctx.tokenByMint(out.entry.mint) : null;
    ctx.log('rpc', `sendTransaction ${out.entry.kind}${token ? ` ${token.symbol}` : ''} accepted: ${out.signature}`);
    return out.signature;
  },

  getLatestBlockhash(ctx) {
    return { context: context(ctx), value: { blockhash: ctx.chain.blockhash(), lastValidBlockHeight: ctx.chain.blockHeight() + 150 } };
  },

  getSignatureStatuses(ctx, params) {
    if (!Array.isArray(params[0])) throw new RpcError(-32602, 'Invalid params: expected a list of signatures');
    const value = params[0].map((sig) => {
      const tx = ctx.chain.sent.find((s) => s.signature === sig);
      return tx ? { slot: tx.slot, confirmations: null, err: null, status: { Ok: null }, confirmationStatus: 'finalized' } : null;
    });
    return { context: context(ctx), value };
  },

  getHealth() {
    return 'ok';
  },

  getSlot(ctx) {
    return ctx.chain.slot();
  },

  getBlockHeight(ctx) {
    return ctx.chain.blockHeight();
  },
};

function tokenAccountBytes(mint, owner, amount) {
  const b = Buffer.alloc(165);
  parseAddress(mint).toBuffer().copy(b, 0);
  parseAddress(owner).toBuffer().copy(b, 32);
  b.writeBigUInt64LE(amount, 64);
  b.writeUInt8(1, 108);
  return b;
}
