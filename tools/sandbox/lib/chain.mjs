// The sandbox's little chain: balances, the transactions it hands out, and what sending them does.
import {
  ComputeBudgetProgram,
  PublicKey,
  SystemProgram,
  TransactionInstruction,
  TransactionMessage,
  VersionedTransaction,
} from '@solana/web3.js';
import { bs58, verifySignature } from './keys.mjs';

export const TOKEN_PROGRAM = 'TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA';
export const TOKEN_2022_PROGRAM = 'TokenzQdBNbLqP5VEhdkAS6EPFLC1PHnBqCXEpPxuEb';
const ATA_PROGRAM = new PublicKey('ATokenGPvbd2xQ7NkEM2mJYN3gQ1Bk5fs5LJbG8Tt2Z9');
const MEMO_PROGRAM = new PublicKey('MemoSq4gqABAXKb96qnH8TysNcWxMyWCqXgDLGmfcHr');
const FIRST_SLOT = 330_000_000;
const FEE_LAMPORTS = 5000;

export class Chain {
  constructor(scenario, startedAtMs = Date.now()) {
    this.scenario = scenario;
    this.startedAtMs = startedAtMs;
    this.lamports = new Map(); // address → lamports
    this.tokens = new Map(); // `${owner} ${mint}` → raw amount (BigInt)
    this.issued = new Map(); // message bytes (base64) → what the transaction does
    this.sent = []; // every transaction accepted by sendTransaction
  }

  slot() {
    return FIRST_SLOT + Math.floor((Date.now() - this.startedAtMs) / 400);
  }

  blockHeight() {
    return this.slot() - 18_000_000;
  }

  blockhash() {
    return this.scenario.keys.address(`blockhash/${Math.floor(this.slot() / 150)}`);
  }

  balanceOf(address) {
    if (!this.lamports.has(address)) {
      const w = this.scenario.wallet;
      this.lamports.set(address, w.address === null || w.address === address ? w.lamports : 0);
    }
    return this.lamports.get(address);
  }

  addLamports(address, delta) {
    this.lamports.set(address, Math.max(0, this.balanceOf(address) + delta));
  }

  tokenAccounts(owner, mint) {
    const out = [];
    for (const [key, amount] of this.tokens) {
      const [o, m] = key.split(' ');
      if (o === owner && (mint === undefined || m === mint)) out.push({ mint: m, amount });
    }
    return out;
  }

  addTokens(owner, mint, delta) {
    const key = `${owner} ${mint}`;
    let next = (this.tokens.get(key) ?? 0n) + delta;
    if (next < 0n) next = 0n;
    this.tokens.set(key, next);
    return next;
  }

  static tokenAccountAddress(owner, mint, programId = TOKEN_PROGRAM) {
    return PublicKey.findProgramAddressSync(
      [new PublicKey(owner).toBuffer(), new PublicKey(programId).toBuffer(), new PublicKey(mint).toBuffer()],
      ATA_PROGRAM,
    )[0].toBase58();
  }

  // An unsigned v0 transaction paid by `payer`: compute budget, an optional transfer and a memo.
  build(payer, { memo, transferTo, transferLamports = 0, priorityFeeLamports = 0 }, intent) {
    const payerKey = new PublicKey(payer);
    const units = 200_000;
    const instructions = [
      ComputeBudgetProgram.setComputeUnitLimit({ units }),
      ComputeBudgetProgram.setComputeUnitPrice({ microLamports: Math.floor((priorityFeeLamports * 1_000_000) / units) }),
    ];
    if (transferTo && transferLamports > 0) {
      instructions.push(SystemProgram.transfer({ fromPubkey: payerKey, toPubkey: new PublicKey(transferTo), lamports: transferLamports }));
    }
    instructions.push(new TransactionInstruction({
      programId: MEMO_PROGRAM,
      keys: [{ pubkey: payerKey, isSigner: true, isWritable: true }],
      data: Buffer.from(memo, 'utf8'),
    }));
    const message = new TransactionMessage({ payerKey, recentBlockhash: this.blockhash(), instructions }).compileToV0Message();
    const tx = new VersionedTransaction(message);
    const bytes = tx.serialize();
    this.issued.set(Buffer.from(message.serialize()).toString('base64'), { ...intent, payer });
    return Buffer.from(bytes);
  }

  // What a transaction in wire text does: "buy", "sell", "other", or null when it does not read.
  kindOf(text, encoding) {
    try {
      const bytes = encoding === 'base64' ? Buffer.from(text, 'base64') : Buffer.from(bs58.decode(text));
      const message = VersionedTransaction.deserialize(bytes).message.serialize();
      return this.issued.get(Buffer.from(message).toString('base64'))?.kind ?? 'other';
    } catch {
      return null;
    }
  }

  // sendTransaction: { signature } when every required signature holds, else { error }.
  submit(text, encoding) {
    let bytes;
    let tx;
    try {
      bytes = encoding === 'base64' ? Buffer.from(text, 'base64') : Buffer.from(bs58.decode(text));
      if (encoding === 'base64' && bytes.toString('base64') !== text.replace(/\s/g, '')) throw new Error('invalid base64');
      tx = VersionedTransaction.deserialize(bytes);
    } catch (e) {
      return { error: { code: -32602, message: `failed to deserialize solana_sdk::transaction::versioned::VersionedTransaction: ${e.message}` } };
    }
    const message = tx.message;
    const messageBytes = message.serialize();
    const required = message.header.numRequiredSignatures;
    const keys = message.staticAccountKeys;
    let good = tx.signatures.length === required && required > 0;
    for (let i = 0; good && i < required; i++) {
      good = verifySignature(messageBytes, tx.signatures[i], keys[i].toBytes());
    }
    if (!good) return { error: { code: -32003, message: 'Transaction signature verification failure' } };

    const signature = bs58.encode(tx.signatures[0]);
    const intent = this.issued.get(Buffer.from(messageBytes).toString('base64')) ?? null;
    const payer = keys[0].toBase58();
    const entry = { signature, payer, kind: intent?.kind ?? 'other', mint: intent?.mint ?? null, effect: null, slot: this.slot(), at: Date.now() };
    const duplicate = this.sent.find((s) => s.signature === signature);
    if (duplicate) return { signature, duplicate: true, entry: duplicate };
    this.addLamports(payer, -FEE_LAMPORTS);
    if (intent?.kind === 'buy') {
      this.addLamports(payer, -intent.lamports);
      this.addTokens(payer, intent.mint, intent.tokens);
      entry.effect = { lamports: -intent.lamports, tokens: intent.tokens.toString() };
    } else if (intent?.kind === 'sell') {
      const held = this.tokenAccounts(payer, intent.mint)[0]?.amount ?? 0n;
      const sold = held < intent.tokens ? held : intent.tokens;
      const lamports = intent.tokens > 0n ? Math.floor((intent.lamports * Number(sold)) / Number(intent.tokens)) : 0;
      this.addTokens(payer, intent.mint, -sold);
      this.addLamports(payer, lamports);
      entry.effect = { lamports, tokens: (-sold).toString(), short: sold < intent.tokens };
    }
    this.sent.push(entry);
    return { signature, entry };
  }
}
