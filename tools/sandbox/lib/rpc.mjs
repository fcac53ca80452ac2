// A Solana JSON-RPC 2.0 node (single calls and batches) over the sandbox's chain: balances at each
// commitment, accounts of every kind the chain holds, sendTransaction that checks every required
// signature, signature statuses, blockhashes that expire, simulation and landed transactions.
import { EncodingError, encodeAccount, uiTokenAmount, U64_MAX } from './accounts.mjs';
import { Chain, describeError } from './chain.mjs';
import { bs58, parseAddress } from './keys.mjs';
import { json, Listener, proxyErrorPage } from './http.mjs';
import { COMMITMENT_NAMES } from './ledger.mjs';
import { PubSub } from './pubsub.mjs';
import { readInstruction, TOKEN_2022_PROGRAM, TOKEN_PROGRAM } from './programs.mjs';

const MAX_SIGNATURES = 256;
const MAX_ACCOUNTS = 100;
const ACCOUNT_ENCODINGS = ['base58', 'base64', 'jsonParsed'];

// Any path: hosted nodes put their key in it (…/v2/<key>), and the engine keeps what it is given.
// WebSocket handshakes on the same port are the node's PubSub.
export function rpcService(ctx) {
  const pubsub = new PubSub(ctx);
  const listener = new Listener(ctx, 'rpc', (req) => ({
    service: 'rpc',
    prepare: (entry) => {
      try {
        const v = JSON.parse(entry.raw);
        entry.body = v;
        const first = Array.isArray(v) ? v[0] : v;
        entry.rpcMethod = first?.method;
        entry.rpcId = first?.id;
        entry.rpcParams = first?.params;
        if (first?.method === 'sendTransaction' && typeof first.params?.[0] === 'string') {
          entry.txKind = ctx.chain.kindOf(first.params[0], first.params[1]?.encoding ?? 'base58');
        }
      } catch {
        entry.body = null;
      }
    },
    handle: async (entry) => {
      if (req.method !== 'POST') return json({ jsonrpc: '2.0', error: { code: -32600, message: 'Invalid request: use POST' }, id: null }, 405);
      if (entry.body === null) return json({ jsonrpc: '2.0', error: { code: -32700, message: 'Parse error' }, id: null });
      if (Array.isArray(entry.body) && !entry.body.length) return json({ jsonrpc: '2.0', error: { code: -32600, message: 'Invalid request' }, id: null });
      const holds = [];
      const replies = Array.isArray(entry.body)
        ? entry.body.map((call) => rpcCall(ctx, call, entry, holds))
        : rpcCall(ctx, entry.body, entry, holds);
      // A sendTransaction the scenario times out: the node took it, the answer comes late or never.
      if (holds.some((h) => h.hang)) {
        ctx.log('rpc', 'sendTransaction taken; the reply is held back for ever');
        return new Promise(() => {});
      }
      const delayMs = Math.max(0, ...holds.map((h) => h.delayMs ?? 0));
      if (delayMs > 0) {
        ctx.log('rpc', `sendTransaction taken; the reply comes ${delayMs} ms late`);
        await ctx.sleep(delayMs);
      }
      const now = Date.now();
      for (const h of holds) h.record.repliedMs ??= now;
      // A proxy in front of the node that answers its own error over a send that went through.
      const proxied = holds.find((h) => h.status !== undefined);
      if (proxied) {
        ctx.log('rpc', `sendTransaction taken; the reply is status ${proxied.status}`);
        const body = proxied.body ?? proxyErrorPage(proxied.status);
        const text = typeof body === 'string' ? body : JSON.stringify(body);
        return { status: proxied.status, body: text, type: typeof body === 'string' ? (text.trimStart().startsWith('<') ? 'text/html' : 'text/plain') : 'application/json' };
      }
      return rawJson(replies);
    },
  }), { upgrade: (req, socket, head) => pubsub.upgrade(req, socket, head) });
  listener.pubsub = pubsub;
  const stop = listener.stop.bind(listener);
  listener.stop = async () => {
    pubsub.close();
    await stop();
  };
  return listener;
}

// JSON text where a u64 that a double cannot hold (rentEpoch) is written exactly.
function rawJson(value) {
  return { status: 200, body: JSON.stringify(value).replaceAll(`"rentEpoch":"${U64_MAX}"`, `"rentEpoch":${U64_MAX}`) };
}

class RpcError extends Error {
  constructor(code, message, data) {
    super(message);
    this.code = code;
    this.data = data;
  }
}

function rpcCall(ctx, call, entry, holds) {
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
    try {
      record.result = fn(ctx, params, record, holds);
    } catch (e) {
      if (e instanceof EncodingError) throw new RpcError(-32602, e.message);
      throw e;
    }
    reply = { jsonrpc: '2.0', result: record.result, id };
  } catch (e) {
    if (!(e instanceof RpcError)) throw e;
    record.error = { code: e.code, message: e.message, ...(e.data === undefined ? {} : { data: e.data }) };
    reply = { jsonrpc: '2.0', error: record.error, id };
  }
  if (entry) entry.rpcMethod ??= record.method;
  return reply;
}

// A read of a token's bonding curve is someone pricing the token: its path counts from the first.
function askedAbout(ctx, address) {
  const mint = ctx.chain.curveMints.get(address);
  const token = mint ? ctx.tokenByMint(mint) : null;
  if (token) ctx.asked(token);
}

function addressParam(params, i) {
  const key = parseAddress(params[i]);
  if (!key) throw new RpcError(-32602, 'Invalid param: Invalid');
  return key.toBase58();
}

function configParam(params, i) {
  const c = params[i];
  if (c === undefined || c === null) return {};
  if (typeof c !== 'object' || Array.isArray(c)) throw new RpcError(-32602, 'Invalid params: expected a config object');
  return c;
}

// The commitment a call asks for; reads default to finalized, as on a real node.
function commitmentParam(config, fallback = 'finalized') {
  if (config.commitment === undefined) return fallback;
  const c = COMMITMENT_NAMES[config.commitment];
  if (!c) throw new RpcError(-32602, `Invalid params: unknown variant \`${config.commitment}\`, expected one of \`processed\`, \`confirmed\`, \`finalized\``);
  return c;
}

function context(ctx, commitment = 'processed', config = {}) {
  const slot = ctx.chain.slot(commitment);
  if (typeof config.minContextSlot === 'number' && slot < config.minContextSlot) {
    throw new RpcError(-32016, 'Minimum context slot has not been reached', { contextSlot: slot });
  }
  return { apiVersion: '2.2.7', slot };
}

function encodingParam(config, allowed, fallback) {
  const e = config.encoding ?? fallback;
  if (!allowed.includes(e)) throw new RpcError(-32602, `Invalid params: unsupported encoding: ${e}`);
  return e;
}

function signatureParam(text) {
  let bytes = null;
  try {
    bytes = typeof text === 'string' ? bs58.decode(text) : null;
  } catch {
    bytes = null;
  }
  if (!bytes || bytes.length !== 64) throw new RpcError(-32602, 'Invalid param: Invalid');
  return text;
}

// A transaction as getTransaction writes it: json (keys and compiled instructions), jsonParsed
// (keys with their roles, known programs' instructions read), or the wire bytes.
function encodeTransaction(t, encoding) {
  if (encoding === 'base64') return [t.bytes.toString('base64'), 'base64'];
  if (encoding === 'base58') return [bs58.encode(t.bytes), 'base58'];
  const h = t.header;
  const signatures = t.tx.signatures.map((s) => bs58.encode(s));
  const lookups = t.version === 0 ? { addressTableLookups: t.lookups } : {};
  if (encoding === 'json') {
    return {
      message: {
        accountKeys: t.staticKeys,
        header: { numReadonlySignedAccounts: h.numReadonlySignedAccounts, numReadonlyUnsignedAccounts: h.numReadonlyUnsignedAccounts, numRequiredSignatures: h.numRequiredSignatures },
        instructions: t.instructions.map((ix) => ({ accounts: ix.accounts, data: bs58.encode(ix.data), programIdIndex: ix.programIdIndex, stackHeight: null })),
        recentBlockhash: t.blockhash,
        ...lookups,
      },
      signatures,
    };
  }
  return {
    message: {
      accountKeys: t.keys.map((pubkey, i) => ({ pubkey, signer: t.signer(i), source: i < t.staticKeys.length ? 'transaction' : 'lookupTable', writable: t.writable(i) })),
      instructions: t.instructions.map((ix) => parsedInstruction(t, ix)),
      recentBlockhash: t.blockhash,
      ...lookups,
    },
    signatures,
  };
}

// An instruction as jsonParsed writes it: read for the programs a node parses, raw otherwise.
function parsedInstruction(t, ix) {
  const programId = ix.programId;
  const r = readInstruction(ix, t.keys);
  if (r.program === 'spl-memo') return { parsed: r.info.text, program: r.program, programId, stackHeight: null };
  if (r.program) return { parsed: { info: r.info, type: r.type }, program: r.program, programId, stackHeight: null };
  return { accounts: ix.accounts.map((i) => t.keys[i]), data: bs58.encode(ix.data), programId, stackHeight: null };
}

function tokenBalances(list) {
  return list.map((b) => ({ accountIndex: b.accountIndex, mint: b.mint, owner: b.owner, programId: b.programId, uiTokenAmount: uiTokenAmount(b.amount, b.decimals, { zeroAsNull: true }) }));
}

const RPC_METHODS = {
  getBalance(ctx, params) {
    const address = addressParam(params, 0);
    const config = configParam(params, 1);
    const commitment = commitmentParam(config);
    return { context: context(ctx, commitment, config), value: ctx.chain.balanceOf(address, commitment) };
  },

  getAccountInfo(ctx, params) {
    const address = addressParam(params, 0);
    const config = configParam(params, 1);
    const commitment = commitmentParam(config);
    const encoding = encodingParam(config, ACCOUNT_ENCODINGS, 'base58');
    askedAbout(ctx, address);
    return { context: context(ctx, commitment, config), value: encodeAccount(ctx.chain.accountState(address, commitment), encoding) };
  },

  getMultipleAccounts(ctx, params) {
    if (!Array.isArray(params[0])) throw new RpcError(-32602, 'Invalid params: expected a list of addresses');
    if (params[0].length > MAX_ACCOUNTS) throw new RpcError(-32602, `Too many inputs provided; max ${MAX_ACCOUNTS}`);
    const addresses = params[0].map((a) => addressParam([a], 0));
    const config = configParam(params, 1);
    const commitment = commitmentParam(config);
    const encoding = encodingParam(config, ACCOUNT_ENCODINGS, 'base64');
    const ctxValue = context(ctx, commitment, config);
    for (const a of addresses) askedAbout(ctx, a);
    return { context: ctxValue, value: addresses.map((a) => encodeAccount(ctx.chain.accountState(a, commitment), encoding)) };
  },

  getTokenAccountsByOwner(ctx, params) {
    const owner = addressParam(params, 0);
    const filter = params[1];
    if (!filter || typeof filter !== 'object' || (filter.mint === undefined && filter.programId === undefined)) {
      throw new RpcError(-32602, 'Invalid params: expected a filter of mint or programId');
    }
    let f;
    if (filter.mint !== undefined) f = { mint: addressParam([filter.mint], 0) };
    else if ([TOKEN_PROGRAM, TOKEN_2022_PROGRAM].includes(filter.programId)) f = { programId: filter.programId };
    else throw new RpcError(-32602, 'Invalid param: unrecognized Token program id');
    const config = configParam(params, 2);
    const commitment = commitmentParam(config);
    const encoding = encodingParam(config, ACCOUNT_ENCODINGS, 'base58');
    // The chain's accounts at the commitment, or those hooks.rpc.holdings scripts.
    const value = ctx.chain.tokenAccounts(owner, f, commitment).map((r) => ({ pubkey: r.pubkey, account: encodeAccount({ type: 'token', ...r }, encoding) }));
    return { context: context(ctx, commitment, config), value };
  },

  getGenesisHash(ctx) {
    return ctx.chain.genesisHash;
  },

  sendTransaction(ctx, params, record, holds) {
    if (typeof params[0] !== 'string') throw new RpcError(-32602, 'Invalid params: expected the transaction as text');
    const config = configParam(params, 1);
    const encoding = encodingParam(config, ['base58', 'base64'], 'base58');
    const preflightCommitment = commitmentParam({ commitment: config.preflightCommitment });
    const maxRetries = config.maxRetries ?? null;
    if (maxRetries !== null && !(Number.isInteger(maxRetries) && maxRetries >= 0)) throw new RpcError(-32602, `Invalid params: invalid value: ${JSON.stringify(maxRetries)}, expected usize`);
    const out = ctx.chain.submit(params[0], encoding, { skipPreflight: config.skipPreflight === true, preflightCommitment, maxRetries });
    if (out.error) {
      ctx.log('rpc', `sendTransaction refused: ${out.error.message}`);
      throw new RpcError(out.error.code, out.error.message, out.error.data);
    }
    record.transaction = out.entry;
    holds.push({ ...out.reply, record: out.entry });
    const token = out.entry.mint ? ctx.tokenByMint(out.entry.mint) : null;
    const fate = out.duplicate ? 'again' : out.entry.outcome === 'land' ? 'accepted' : `accepted (${out.entry.outcome})`;
    ctx.log('rpc', `sendTransaction ${out.entry.kind}${token ? ` ${token.symbol}` : ''} ${fate}: ${out.signature}`);
    return out.signature;
  },

  simulateTransaction(ctx, params, record) {
    if (typeof params[0] !== 'string') throw new RpcError(-32602, 'Invalid params: expected the transaction as text');
    const config = configParam(params, 1);
    const encoding = encodingParam(config, ['base58', 'base64'], 'base58');
    if (config.sigVerify && config.replaceRecentBlockhash) throw new RpcError(-32602, 'sigVerify may not be used with replaceRecentBlockhash');
    const commitment = commitmentParam(config);
    const decoded = Chain.decode(params[0], encoding);
    if (decoded.error) throw new RpcError(decoded.error.code, decoded.error.message);
    const t = ctx.chain.describe(decoded.tx, decoded.bytes);
    if (t.error) throw new RpcError(t.error.code, t.error.message);
    if (config.sigVerify && !Chain.signaturesHold(t)) throw new RpcError(-32003, 'Transaction signature verification failure');
    let accountsConfig = null;
    if (config.accounts !== undefined && config.accounts !== null) {
      accountsConfig = configParam([config.accounts], 0);
      const e = accountsConfig.encoding ?? 'base64';
      if (e === 'base58' || e === 'binary') throw new RpcError(-32602, 'base58 encoding not supported');
      if (e !== 'base64' && e !== 'jsonParsed') throw new RpcError(-32602, `Invalid params: unsupported encoding: ${e}`);
      if (!Array.isArray(accountsConfig.addresses)) throw new RpcError(-32602, 'Invalid params: accounts.addresses must be a list');
      if (accountsConfig.addresses.length > t.keys.length) throw new RpcError(-32602, `Too many accounts provided; max ${t.keys.length}`);
      accountsConfig = { encoding: e, addresses: accountsConfig.addresses.map((a) => addressParam([a], 0)) };
    }
    const ctxValue = context(ctx, commitment, config);
    const sim = ctx.chain.simulate(t, { commitment, replaceRecentBlockhash: config.replaceRecentBlockhash === true, frontRuns: true });
    let accounts = null;
    if (accountsConfig) {
      accounts = sim.err ? accountsConfig.addresses.map(() => null) : sim.states(accountsConfig.addresses).map((s) => encodeAccount(s, accountsConfig.encoding));
    }
    record.simulation = { kind: t.kind, mint: t.mint, payer: t.payer, err: sim.err, rule: sim.rule ?? null, frontRun: sim.frontRun ?? null };
    ctx.state.rpc.simulations.push({ at: record.at, wallMs: record.wallMs, ...record.simulation });
    if (sim.err) ctx.log('rpc', `simulateTransaction ${t.kind}: ${describeError(sim.err)}`);
    return {
      context: ctxValue,
      value: {
        accounts,
        err: sim.err,
        innerInstructions: null,
        logs: sim.logs,
        replacementBlockhash: config.replaceRecentBlockhash === true ? ctx.chain.latestBlockhash(commitment) : null,
        returnData: null,
        unitsConsumed: sim.unitsConsumed,
      },
    };
  },

  getTransaction(ctx, params) {
    const signature = signatureParam(params[0]);
    const config = typeof params[1] === 'string' ? { encoding: params[1] } : configParam(params, 1);
    const commitment = commitmentParam(config);
    if (commitment === 'processed') throw new RpcError(-32602, 'Method does not support commitment below `confirmed`');
    const encoding = encodingParam(config, ['json', 'jsonParsed', 'base64', 'base58'], 'json');
    const landed = ctx.chain.landed(signature, commitment);
    if (!landed) return null;
    const { record, t, details } = landed;
    if (t.version !== 'legacy' && config.maxSupportedTransactionVersion === undefined) {
      throw new RpcError(-32015, `Transaction version (${t.version}) is not supported by the requesting client. Please try the request again with the following configuration parameter: "maxSupportedTransactionVersion": ${t.version}`);
    }
    const meta = {
      computeUnitsConsumed: details.unitsConsumed,
      err: record.err,
      fee: record.fee,
      innerInstructions: [],
      ...(t.version === 0 ? { loadedAddresses: { readonly: t.loaded.readonly, writable: t.loaded.writable } } : {}),
      logMessages: details.logs,
      postBalances: details.postBalances,
      postTokenBalances: tokenBalances(details.postTokenBalances),
      preBalances: details.preBalances,
      preTokenBalances: tokenBalances(details.preTokenBalances),
      rewards: [],
      status: record.err ? { Err: record.err } : { Ok: null },
    };
    return {
      blockTime: Math.floor(record.processedMs / 1000),
      meta,
      slot: record.slot,
      transaction: encodeTransaction(t, encoding),
      ...(config.maxSupportedTransactionVersion === undefined ? {} : { version: t.version }),
    };
  },

  // Newest first, as a node lists them: the landed transactions (at confirmed or finalized) that
  // name the address among their accounts, `before` and `until` (signatures) bounding the list.
  getSignaturesForAddress(ctx, params) {
    const address = addressParam(params, 0);
    const config = configParam(params, 1);
    const commitment = commitmentParam(config);
    if (commitment === 'processed') throw new RpcError(-32602, 'Method does not support commitment below `confirmed`');
    const limit = config.limit ?? 1000;
    if (!(Number.isInteger(limit) && limit >= 1 && limit <= 1000)) throw new RpcError(-32602, 'Invalid limit; max 1000');
    for (const bound of ['before', 'until']) if (config[bound] !== undefined) signatureParam(config[bound]);
    context(ctx, commitment, config);
    const listed = ctx.chain.signaturesFor(address, commitment);
    const from = config.before === undefined ? 0 : listed.findIndex((e) => e.record.signature === config.before) + 1;
    const to = config.until === undefined ? -1 : listed.findIndex((e) => e.record.signature === config.until);
    const window = listed.slice(from, to === -1 ? undefined : to).slice(0, limit);
    return window.map(({ record, level }) => ({
      signature: record.signature,
      slot: record.slot,
      err: record.err,
      memo: null,
      blockTime: Math.floor(record.processedMs / 1000),
      confirmationStatus: level,
    }));
  },

  getLatestBlockhash(ctx, params) {
    const config = configParam(params, 0);
    const commitment = commitmentParam(config);
    return { context: context(ctx, commitment, config), value: ctx.chain.latestBlockhash(commitment) };
  },

  isBlockhashValid(ctx, params) {
    if (typeof params[0] !== 'string') throw new RpcError(-32602, 'Invalid params: expected a blockhash');
    let bytes = null;
    try {
      bytes = bs58.decode(params[0]);
    } catch {
      bytes = null;
    }
    if (!bytes || bytes.length !== 32) throw new RpcError(-32602, 'Invalid param: Invalid');
    const config = configParam(params, 1);
    const commitment = commitmentParam(config);
    return { context: context(ctx, commitment, config), value: ctx.chain.blockhashValid(params[0], commitment) };
  },

  getSignatureStatuses(ctx, params) {
    if (!Array.isArray(params[0])) throw new RpcError(-32602, 'Invalid params: expected a list of signatures');
    if (params[0].length > MAX_SIGNATURES) throw new RpcError(-32602, `Too many inputs provided; max ${MAX_SIGNATURES}`);
    const config = configParam(params, 1);
    const signatures = params[0].map(signatureParam);
    const history = config.searchTransactionHistory === true;
    return { context: context(ctx), value: signatures.map((s) => ctx.chain.signatureStatus(s, { searchTransactionHistory: history })) };
  },

  getHealth() {
    return 'ok';
  },

  getSlot(ctx, params) {
    const config = configParam(params, 0);
    return ctx.chain.slot(commitmentParam(config));
  },

  getBlockHeight(ctx, params) {
    const config = configParam(params, 0);
    return ctx.chain.blockHeight(commitmentParam(config));
  },
};

