// Local stand-ins for the trading services (DexScreener, Jupiter price and swap,
// the trade service, a Solana RPC node), and an independent check of the engine's
// signatures with @solana/web3.js and @noble/curves.
import { randomBytes } from 'node:crypto';
import { Keypair, PublicKey, SystemProgram, TransactionMessage, VersionedTransaction } from '@solana/web3.js';
import { ed25519 } from '@noble/curves/ed25519';
import bs58 from 'bs58';
import { FakeHttp } from './fakes.mjs';

export const WSOL = 'So11111111111111111111111111111111111111112';

export function newWallet() {
  const keypair = Keypair.generate();
  return { keypair, address: keypair.publicKey.toBase58(), secret: bs58.encode(keypair.secretKey) };
}

export function newMint() {
  return Keypair.generate().publicKey.toBase58();
}

// An unsigned v0 transaction (zeroed signature slot) with `payer` as fee payer,
// as the trade service and Jupiter hand them out.
export function unsignedTransaction(payer) {
  const payerKey = new PublicKey(payer);
  const message = new TransactionMessage({
    payerKey,
    recentBlockhash: bs58.encode(randomBytes(32)),
    instructions: [SystemProgram.transfer({ fromPubkey: payerKey, toPubkey: Keypair.generate().publicKey, lamports: 5000 })],
  }).compileToV0Message();
  return new VersionedTransaction(message);
}

// Reads a signed wire transaction and checks it against the one served:
// the message unchanged and the wallet's valid ed25519 signature in slot 0.
export function checkSigned(wire, served, walletAddress) {
  const tx = VersionedTransaction.deserialize(wire);
  const message = tx.message.serialize();
  const problems = [];
  if (Buffer.compare(Buffer.from(message), Buffer.from(served.message.serialize())) !== 0) problems.push('message changed');
  if (tx.signatures.length !== 1) problems.push(`signatures: ${tx.signatures.length}`);
  if (tx.message.staticAccountKeys[0].toBase58() !== walletAddress) problems.push('fee payer is not the wallet');
  const signature = tx.signatures[0];
  if (!ed25519.verify(signature, message, new PublicKey(walletAddress).toBytes())) problems.push('bad signature');
  return { ok: problems.length === 0, problems, signature: bs58.encode(signature) };
}

// The most liquid pair of a token that passes the filters with a low minimum
// confidence (confidence 61.95).
export function passingPair(mint) {
  return {
    chainId: 'solana', dexId: 'pumpswap', pairAddress: newMint(),
    baseToken: { address: mint, name: 'Test', symbol: 'TST' },
    priceNative: '0.0000001', priceUsd: '0.00002',
    txns: { m5: { buys: 40, sells: 12 }, h1: { buys: 40, sells: 12 }, h6: { buys: 40, sells: 12 }, h24: { buys: 40, sells: 12 } },
    volume: { m5: 20000, h1: 40000, h6: 100000, h24: 300000 },
    liquidity: { usd: 25000, base: 1000000, quote: 100 },
    fdv: 50000, marketCap: 50000, pairCreatedAt: Date.now(),
  };
}

function json(body, status = 200) {
  return { status, body };
}

// DexScreener, Jupiter (price, quote, swap) and the trade service on one local server.
export class FakeMarket {
  constructor() {
    this.prices = new Map();   // mint -> price (absent: no price)
    this.served = [];          // transactions handed out, newest last
    this.quotes = [];          // parsed quote queries
    this.swaps = [];           // swap requests { headers, body }
    this.trades = [];          // trade-local requests { body }
    // Scripts: each takes the request and returns an answer, or undefined for the default.
    this.onTrade = undefined;
    this.onQuote = undefined;
    this.onSwap = undefined;
    this.http = new FakeHttp((req) => this.handle(req));
  }

  async start() {
    await this.http.start();
    this.url = this.http.url;
    return this;
  }

  endpoints() {
    return {
      dexscreener_tokens: `${this.url}/dex/tokens/`,
      jupiter_price: `${this.url}/price?ids=`,
      jupiter_swap: `${this.url}/jup`,
      pump_api: this.url,
    };
  }

  handle(req) {
    const url = new URL(req.url, this.url);
    if (url.pathname.startsWith('/dex/tokens/')) {
      const mint = url.pathname.slice('/dex/tokens/'.length);
      return json({ schemaVersion: '1.0.0', pairs: [passingPair(mint)] });
    }
    if (url.pathname === '/price') {
      const mint = url.searchParams.get('ids');
      return json(this.prices.has(mint) ? { [mint]: { usdPrice: this.prices.get(mint), decimals: 6 } } : {});
    }
    if (url.pathname === '/api/trade-local') {
      const body = JSON.parse(req.body);
      this.trades.push({ raw: req.body, body });
      const scripted = this.onTrade?.(body);
      if (scripted) return scripted;
      const tx = unsignedTransaction(body.publicKey);
      this.served.push(tx);
      return { status: 200, type: 'application/octet-stream', body: Buffer.from(tx.serialize()) };
    }
    if (url.pathname === '/jup/quote') {
      const query = Object.fromEntries(url.searchParams);
      this.quotes.push({ query, headers: req.headers });
      const scripted = this.onQuote?.(query, this.quotes.length);
      if (scripted) return scripted;
      return json({ inputMint: query.inputMint, outputMint: query.outputMint, inAmount: query.amount, outAmount: '12345',
        slippageBps: Number(query.slippageBps), routePlan: [{ percent: 100 }] });
    }
    if (url.pathname === '/jup/swap') {
      const body = JSON.parse(req.body);
      this.swaps.push({ raw: req.body, body, headers: req.headers });
      const scripted = this.onSwap?.(body, this.swaps.length);
      if (scripted) return scripted;
      const tx = unsignedTransaction(body.userPublicKey);
      this.served.push(tx);
      return json({ swapTransaction: Buffer.from(tx.serialize()).toString('base64'), lastValidBlockHeight: 1000,
        prioritizationFeeLamports: body.prioritizationFeeLamports });
    }
    return json({ error: 'not found' }, 404);
  }

  stop() {
    return this.http.stop();
  }
}

// A Solana JSON-RPC node: mint accounts without freeze authority, the wallet's
// token balance, and sendTransaction that checks each signature against the
// transaction the market served.
export class FakeRpc {
  constructor(market) {
    this.market = market;
    this.tokenBalance = '123456789';
    this.calls = [];
    this.sent = [];         // { params, check }
    this.onSend = undefined; // (call, n) -> reply body, or undefined
    this.http = new FakeHttp((req) => this.handle(req));
  }

  async start() {
    await this.http.start();
    this.url = this.http.url;
    return this;
  }

  callsOf(method) {
    return this.calls.filter((c) => c.method === method);
  }

  handle(req) {
    const call = JSON.parse(req.body);
    this.calls.push(call);
    const reply = (result) => ({ status: 200, body: { jsonrpc: '2.0', id: call.id, result } });
    switch (call.method) {
      case 'getAccountInfo':
        return reply({ context: { slot: 1 }, value: { data: { program: 'spl-token', parsed: { type: 'mint', info: {
          mintAuthority: null, supply: '1000000000', decimals: 6, isInitialized: true, freezeAuthority: null } }, space: 82 },
          owner: 'TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA', lamports: 1461600, executable: false, rentEpoch: 0 } });
      case 'getBalance':
        return reply({ context: { slot: 1 }, value: 5_000_000_000 });
      case 'getTokenAccountsByOwner': {
        const [owner, filter] = call.params;
        // The balance split over two accounts: the engine must add them up.
        const total = BigInt(this.tokenBalance);
        const first = total / 3n;
        const account = (amount) => ({ pubkey: newMint(), account: { data: { program: 'spl-token', space: 165, parsed: {
          type: 'account', info: { mint: filter.mint, owner, isNative: false, state: 'initialized',
            tokenAmount: { amount: amount.toString(), decimals: 6, uiAmountString: '0' } } } },
          owner: 'TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA', lamports: 2039280, executable: false, rentEpoch: 0 } });
        return reply({ context: { slot: 1 }, value: total === 0n ? [] : [account(first), account(total - first)] });
      }
      case 'sendTransaction': {
        const [encoded, options] = call.params;
        const wire = options?.encoding === 'base64' ? Buffer.from(encoded, 'base64') : Buffer.from(bs58.decode(encoded));
        const served = this.market.served.at(-1);
        const wallet = served.message.staticAccountKeys[0].toBase58();
        const check = checkSigned(wire, served, wallet);
        this.sent.push({ params: call.params, check });
        const scripted = this.onSend?.(call, this.sent.length);
        if (scripted) return { status: 200, body: { jsonrpc: '2.0', id: call.id, ...scripted } };
        return reply(check.signature);
      }
      default:
        return { status: 200, body: { jsonrpc: '2.0', id: call.id, error: { code: -32601, message: 'Method not found' } } };
    }
  }

  stop() {
    return this.http.stop();
  }
}
