// Telegram's Bot API: sendMessage (form, JSON or query) and getMe; every accepted notice is kept.
import { fields, json, Listener } from './http.mjs';

const BOT = { id: 7000000001, is_bot: true, first_name: 'Korvane Sandbox', username: 'korvane_sandbox_bot' };
const MAX_TEXT = 4096;

export function telegramService(ctx) {
  return new Listener(ctx, 'telegram', (req, url) => {
    const m = /^\/bot([^/]+)\/([A-Za-z]+)$/.exec(url.pathname);
    if (!m) return null;
    return {
      service: 'telegram',
      prepare: (entry) => {
        entry.body = { ...Object.fromEntries(url.searchParams), ...(fields(entry) ?? {}) };
        entry.token = decodeURIComponent(m[1]);
        entry.botMethod = m[2];
      },
      handle: (entry) => {
        const f = entry.body;
        if (entry.botMethod === 'getMe') return json({ ok: true, result: BOT });
        if (entry.botMethod !== 'sendMessage') return json({ ok: false, error_code: 404, description: 'Not Found' }, 404);
        const bad = (description) => json({ ok: false, error_code: 400, description }, 400);
        if (f.chat_id === undefined || f.chat_id === '') return bad('Bad Request: chat_id is empty');
        if (f.text === undefined || f.text === '') return bad('Bad Request: message text is empty');
        if ([...String(f.text)].length > MAX_TEXT) return bad('Bad Request: message is too long');
        const message = { at: entry.at, wallMs: entry.wallMs, token: entry.token, chat_id: String(f.chat_id), text: String(f.text) };
        ctx.state.telegram.messages.push(message);
        const chatId = Number(f.chat_id);
        return json({
          ok: true,
          result: {
            message_id: ctx.state.telegram.messages.length,
            from: BOT,
            chat: Number.isFinite(chatId) ? { id: chatId, type: chatId < 0 ? 'group' : 'private' } : { id: f.chat_id, type: 'channel' },
            date: Math.floor(Date.now() / 1000),
            text: message.text,
          },
        });
      },
    };
  });
}
