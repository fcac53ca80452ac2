// What the sandbox's chain holds, as each commitment sees it: lamports, token accounts with their
// owner, delegate and close authority, wallets that an Assign or an Allocate changed, and the
// accounts the services' transactions name (nonce accounts, lookup tables, programs, mints).
// A transaction's effect is a list of operations, applied to the processed view when it lands
// and to the confirmed and finalized views when it gets there.
import { PublicKey } from '@solana/web3.js';
import { feeConfigAddress, feeConfigBytes, globalBytes, PROGRAMS, rentFor, tokenAccountSpace } from './accounts.mjs';
import { CURVE_SPACE } from './curve.mjs';
import {
  associatedTokenAddress, pumpGlobalAddress, TOKEN_2022_PROGRAM, TOKEN_PROGRAM, TRADE_SERVICE_FEE_ACCOUNT, WSOL_MINT,
} from './programs.mjs';

export const COMMITMENTS = ['processed', 'confirmed', 'finalized'];
export const COMMITMENT_NAMES = {
  processed: 'processed', confirmed: 'confirmed', finalized: 'finalized',
  // Old names a node still reads.
  recent: 'processed', single: 'confirmed', singleGossip: 'confirmed', root: 'finalized', max: 'finalized',
};
const MINT_RENT = 1461600;
const WSOL_DECIMALS = 9;
const CURVE_RENT = rentFor(CURVE_SPACE);

// One commitment's view. `patches` hold what transactions changed on the token accounts that
// hooks.rpc.holdings scripts: their owner, delegate or close authority; a simulation also keeps
// amounts, creations and closes there (`delta`, `created`, `closed`), which a landing does not.
// `commitment` names the chain's own views; a draft's copy has none.
export class View {
  constructor(commitment = null) {
    this.commitment = commitment;
    this.lamports = new Map(); // address → change over its starting balance
    this.accounts = new Map(); // token account address → record
    this.patches = new Map();
    this.wallets = new Map(); // address → { owner, space }
    this.curves = new Map(); // mint → its bonding curve's state
  }

  clone() {
    const v = new View();
    v.lamports = new Map(this.lamports);
    for (const [k, r] of this.accounts) v.accounts.set(k, { ...r });
    for (const [k, p] of this.patches) v.patches.set(k, { ...p });
    for (const [k, w] of this.wallets) v.wallets.set(k, { ...w });
    for (const [k, c] of this.curves) v.curves.set(k, { ...c });
    return v;
  }
}

export class Ledger {
  constructor(scenario, { tokenByMint = () => null, hooks = {} } = {}) {
    this.scenario = scenario;
    this.tokenByMint = tokenByMint;
    this.hooks = hooks;
    this.views = Object.fromEntries(COMMITMENTS.map((c) => [c, new View(c)]));
    this.known = new Set(); // addresses the node has been asked about or that a transaction touched
    this.special = new Set(); // addresses that are no wallet, so they do not start with the wallet's lamports
    this.holders = new Map(); // token account address → { owner, mint, index } of the accounts scripted holdings name
    this.nonces = new Map(); // nonce account → { authority, blockhash, lamports, lamportsPerSignature }
    this.lookupTables = new Map(); // table address → { authority, addresses, lastExtendedSlot, … }
    this.extraMints = new Map(); // mints that are no token of the scenario (an attacker's)
    this.extraPrograms = new Map(); // executable accounts of programs that are not in PROGRAMS
    this.seq = 0;
    this.onCurve = new Map();
    this.curveMints = new Map(); // bonding curve address → its mint
    // The fees' accounts: the pump program's Global, and the fee program's FeeConfig when published.
    const schedule = scenario.fees;
    const feeConfig = feeConfigAddress();
    this.feeAccounts = new Map([[pumpGlobalAddress(), { type: 'pumpGlobal', schedule, lamports: rentFor(globalBytes(schedule).length) }]]);
    if (schedule.published) {
      this.feeAccounts.set(feeConfig.address, { type: 'feeConfig', schedule, bump: feeConfig.bump, lamports: rentFor(feeConfigBytes(schedule, feeConfig.bump).length) });
    }
    // These, and the trade service's fee account, start empty: they are no wallet of the scenario's.
    for (const a of [pumpGlobalAddress(), feeConfig.address, TRADE_SERVICE_FEE_ACCOUNT]) this.special.add(a);
    this.wrappedSeeded = new Set(); // wallets whose starting wrapped SOL is in place
    // Called with (commitment) whenever one of the chain's views changes.
    this.onChange = null;
  }

  // ---------------------------------------------------------------- bonding curves
  // The curve of a mint as a view holds it, or null before the token is created.
  curveIn(view, mint) {
    return view.curves.get(mint) ?? null;
  }

  curveAddressKnown(address) {
    return this.curveMints.has(address);
  }

  // ---------------------------------------------------------------- mints
  mintInfo(mint) {
    return this.tokenByMint(mint) ?? this.extraMints.get(mint) ?? null;
  }

  programOf(mint) {
    return this.mintInfo(mint)?.program === 'spl-token-2022' ? TOKEN_2022_PROGRAM : TOKEN_PROGRAM;
  }

  decimalsOf(mint) {
    if (mint === WSOL_MINT) return WSOL_DECIMALS;
    return this.mintInfo(mint)?.decimals ?? 6;
  }

  // ---------------------------------------------------------------- addresses
  // A wallet is a key pair's public key, on the curve; program-derived addresses (token
  // accounts, the pump program's accounts) are off it, and the chain's own accounts are noted.
  isWallet(address) {
    if (this.special.has(address)) return false;
    let on = this.onCurve.get(address);
    if (on === undefined) {
      try {
        on = PublicKey.isOnCurve(new PublicKey(address).toBytes());
      } catch {
        on = false;
      }
      this.onCurve.set(address, on);
    }
    return on;
  }

  startingLamports(address) {
    if (!this.isWallet(address)) return 0;
    const w = this.scenario.wallet;
    return w.address === null || w.address === address ? w.lamports : 0;
  }

  // Someone else's associated token account: the ledger's alone, never scripted holdings.
  accountOfOther(owner, mint) {
    const address = associatedTokenAddress(owner, mint, this.programOf(mint));
    this.special.add(address);
    return address;
  }

  // wallet.wrappedSol: a wallet's wrapped-SOL associated account holds that much from the start, at
  // every commitment. Put in place the first time the chain hears of the wallet (a read of it or
  // of its token accounts, a transaction it pays, a service building for it), before anything moves it.
  seedWrapped(owner) {
    const amount = this.scenario.wallet.wrappedSol;
    if (!amount || this.wrappedSeeded.has(owner)) return;
    this.wrappedSeeded.add(owner);
    const only = this.scenario.wallet.address;
    if (!this.isWallet(owner) || (only !== null && only !== owner)) return;
    const address = this.associatedAccount(owner, WSOL_MINT);
    for (const view of Object.values(this.views)) {
      if (view.accounts.has(address)) continue;
      this.apply(view, ['create', address, this.newTokenAccount(address, owner, WSOL_MINT, { associated: true })], { landed: true });
      this.apply(view, ['amount', address, BigInt(amount)], { landed: true });
    }
  }

  // The owner's associated token account for a mint, under the mint's token program.
  associatedAccount(owner, mint) {
    this.seedWrapped(owner);
    const address = associatedTokenAddress(owner, mint, this.programOf(mint));
    if (!this.holders.has(address)) this.holders.set(address, { owner, mint, index: 0 });
    this.special.add(address);
    return address;
  }

  // The address of `owner`'s i-th token account for a mint in scripted holdings: the associated
  // one first, then further accounts the hook spreads the balance over.
  holdingAddress(owner, mint, i) {
    if (i === 0) return this.associatedAccount(owner, mint);
    const address = this.scenario.keys.address(`account/${owner}/${mint}/${i}`);
    if (!this.holders.has(address)) this.holders.set(address, { owner, mint, index: i });
    this.special.add(address);
    return address;
  }

  // What hooks.rpc.holdings scripts `owner` to hold of `mint`: raw amounts, one token account
  // each (the first the associated one), or undefined for the ledger's. Wrapped SOL is the
  // ledger's alone: a swap makes and closes that account itself.
  scriptedHoldings(owner, mint) {
    if (mint === WSOL_MINT) return undefined;
    const scripted = this.hooks.rpc?.holdings?.(owner, mint);
    return scripted === undefined ? undefined : scripted.map((amount) => BigInt(amount));
  }

  // The scripted amounts behind a token account address, or undefined when the hook does not script it.
  scriptedFor(address) {
    const h = this.holders.get(address);
    if (!h) return undefined;
    const amounts = this.scriptedHoldings(h.owner, h.mint);
    return amounts === undefined ? undefined : { ...h, amounts };
  }

  // A token account record, new: rent-exempt, Token-2022 associated accounts with ImmutableOwner.
  newTokenAccount(address, owner, mint, { amount = 0n, associated = false } = {}) {
    const program = this.programOf(mint);
    const record = {
      address, mint, owner, amount: BigInt(amount), decimals: this.decimalsOf(mint), program,
      delegate: null, delegatedAmount: 0n, closeAuthority: null, native: mint === WSOL_MINT,
      extensions: program === TOKEN_2022_PROGRAM && associated ? ['immutableOwner'] : [], seq: this.seq++,
    };
    record.lamports = rentFor(tokenAccountSpace(record)) + (record.native ? Number(record.amount) : 0);
    this.special.add(address);
    return record;
  }

  // A token account as a view has it (null when it does not exist): the ledger's record, or for
  // scripted holdings the hook's amount with what transactions changed on it.
  tokenAccount(view, address) {
    const s = this.scriptedFor(address);
    if (!s) return view.accounts.get(address) ?? null;
    const patch = view.patches.get(address) ?? {};
    if (patch.closed || (s.index >= s.amounts.length && !patch.created)) return null;
    const base = this.newTokenAccount(address, s.owner, s.mint, { amount: s.amounts[s.index] ?? 0n, associated: s.index === 0 });
    const { delta = 0n, created, closed, ...fields } = patch;
    return { ...base, ...fields, amount: base.amount + delta, seq: s.index - 1e9 };
  }

  // The mints `owner` may hold: those of its ledger accounts, and every token the hook may script.
  candidateMints(view, owner) {
    const mints = new Set();
    for (const r of view.accounts.values()) if (r.owner === owner) mints.add(r.mint);
    for (const t of this.scenario.tokens) if (t.raw === undefined) mints.add(t.mint);
    for (const m of this.extraMints.keys()) mints.add(m);
    return [...mints];
  }

  // `owner`'s token accounts of one mint, the associated one first, then in the order they came.
  accountsOf(view, owner, mint) {
    const amounts = this.scriptedHoldings(owner, mint);
    let records;
    if (amounts !== undefined) {
      const count = Math.max(amounts.length, view.patches.get(this.associatedAccount(owner, mint))?.created ? 1 : 0);
      records = Array.from({ length: count }, (_, i) => this.tokenAccount(view, this.holdingAddress(owner, mint, i))).filter(Boolean);
    } else {
      const ata = this.associatedAccount(owner, mint);
      records = [...view.accounts.values()].filter((r) => r.mint === mint)
        .sort((a, b) => (a.address === ata ? -1 : b.address === ata ? 1 : a.seq - b.seq));
    }
    return records.filter((r) => r.owner === owner);
  }

  // getTokenAccountsByOwner: { mint } or { programId }.
  tokenAccountsIn(view, owner, { mint, programId } = {}) {
    this.seedWrapped(owner);
    const mints = mint !== undefined ? [mint] : this.candidateMints(view, owner);
    return mints.flatMap((m) => this.accountsOf(view, owner, m)).filter((r) => programId === undefined || r.program === programId);
  }

  lamportsIn(view, address) {
    return Math.max(0, this.startingLamports(address) + (view.lamports.get(address) ?? 0));
  }

  // The lamports an account key holds in a view, whatever kind of account it is.
  lamportsOfKey(view, address) {
    if (PROGRAMS[address]) return PROGRAMS[address].lamports;
    if (this.extraPrograms.has(address)) return this.extraPrograms.get(address).lamports;
    if (this.mintInfo(address)) return this.mintInfo(address).account === false ? 0 : MINT_RENT;
    const record = this.tokenAccount(view, address);
    if (record) return record.lamports;
    if (this.nonces.has(address)) return this.nonces.get(address).lamports;
    if (this.lookupTables.has(address)) return this.lookupTables.get(address).lamports;
    if (this.feeAccounts.has(address)) return this.feeAccounts.get(address).lamports;
    const curve = this.curveMints.has(address) ? view.curves.get(this.curveMints.get(address)) : null;
    if (curve) return CURVE_RENT + Number(curve.realSol);
    return this.lamportsIn(view, address);
  }

  // What an address holds in a view, for the encoders of accounts.js: a mint, a program, a lookup
  // table, a nonce account, a token account, a wallet, or null. `inTransaction`: the address is one
  // of a transaction's keys, so a wallet with lamports exists even if nobody asked about it before.
  stateIn(view, address, { inTransaction = false } = {}) {
    const mint = this.mintInfo(address);
    if (mint) return mint.account === false ? null : { type: 'mint', token: mint };
    if (PROGRAMS[address]) return { type: 'program', address };
    if (this.extraPrograms.has(address)) return { type: 'program', address, ...this.extraPrograms.get(address) };
    if (this.lookupTables.has(address)) return { type: 'lookupTable', ...this.lookupTables.get(address) };
    if (this.nonces.has(address)) return { type: 'nonce', ...this.nonces.get(address) };
    if (this.feeAccounts.has(address)) return this.feeAccounts.get(address);
    if (this.curveMints.has(address)) {
      const curve = view.curves.get(this.curveMints.get(address));
      // The real SOL of a curve is held in its own account, over its rent.
      return curve ? { type: 'bondingCurve', ...curve, lamports: CURVE_RENT + Number(curve.realSol) } : null;
    }
    this.seedWrapped(address);
    const record = this.tokenAccount(view, address);
    if (record) return { type: 'token', ...record };
    const lamports = this.lamportsIn(view, address);
    const wallet = view.wallets.get(address);
    if (this.known.has(address) || (inTransaction && lamports > 0) || view.lamports.has(address) || wallet) {
      if (!this.isWallet(address) && lamports === 0) return null;
      return { type: 'system', lamports, ...wallet };
    }
    return null;
  }

  // ---------------------------------------------------------------- operations
  // One change to a view. `landed`: a transaction that landed, which leaves the amounts and the
  // existence of scripted holdings as the hook has them.
  apply(view, op, { landed }) {
    this.applyOp(view, op, { landed });
    if (view.commitment && this.onChange) this.onChange(view.commitment);
  }

  applyOp(view, op, { landed }) {
    const [kind, address, arg] = op;
    if (kind === 'curve') {
      // A trade on a mint's curve: tokens out of it and SOL into it (negative for a sale);
      // deltas, so views that see trades in another order agree once they see them all.
      const c = view.curves.get(address);
      if (!c) return;
      c.virtualTokens -= arg.tokens;
      c.realTokens -= arg.tokens;
      c.virtualSol += arg.sol;
      c.realSol += arg.sol;
      if (arg.complete || c.realTokens === 0n) c.complete = true;
      return;
    }
    if (kind === 'curveInit') {
      if (!view.curves.has(address)) view.curves.set(address, { ...arg });
      return;
    }
    if (kind === 'lamports') {
      view.lamports.set(address, (view.lamports.get(address) ?? 0) + arg);
      this.known.add(address);
      return;
    }
    if (kind === 'wallet') {
      view.wallets.set(address, { ...view.wallets.get(address), ...arg });
      return;
    }
    const scripted = this.scriptedFor(address) !== undefined;
    const patch = () => {
      if (!view.patches.has(address)) view.patches.set(address, {});
      return view.patches.get(address);
    };
    if (kind === 'create') {
      if (scripted) {
        if (!landed) Object.assign(patch(), { created: true, closed: false });
      } else if (!view.accounts.has(address)) view.accounts.set(address, { ...arg });
    } else if (kind === 'amount') {
      if (scripted) {
        if (!landed) patch().delta = (patch().delta ?? 0n) + arg;
      } else {
        const r = view.accounts.get(address);
        if (r) {
          r.amount += arg;
          if (r.native) r.lamports += Number(arg);
        }
      }
    } else if (kind === 'fields') {
      if (scripted) Object.assign(patch(), arg);
      else if (view.accounts.has(address)) Object.assign(view.accounts.get(address), arg);
    } else if (kind === 'close') {
      if (scripted) {
        if (!landed) patch().closed = true;
      } else view.accounts.delete(address);
    }
  }
}

// A transaction's effect being worked out on a copy of a view: each operation applies to the copy
// at once, so the next instruction sees it, and is kept to be applied to the views it lands in.
export class Draft {
  constructor(ledger, view) {
    this.ledger = ledger;
    this.view = view.clone();
    this.ops = [];
    this.notes = { rent: 0, drained: 0, closed: [], harm: [], trades: [], transfers: [] };
  }

  do(op) {
    this.ops.push(op);
    this.ledger.apply(this.view, op, { landed: false });
  }

  lamports(address) {
    return this.ledger.lamportsIn(this.view, address);
  }

  // Moves lamports from one address to another; false when `from` has too few.
  move(from, to, lamports) {
    if (lamports <= 0) return true;
    if (this.lamports(from) < lamports) return false;
    this.do(['lamports', from, -lamports]);
    if (to) this.do(['lamports', to, lamports]);
    return true;
  }

  account(address) {
    return this.ledger.tokenAccount(this.view, address);
  }

  curve(mint) {
    return this.view.curves.get(mint) ?? null;
  }
}
