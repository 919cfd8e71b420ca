// Building blocks shared by the pages: loading with retry, buttons that show work under way, tables, paging.
import { html } from 'htm/preact';
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { retryable } from './api.js';

export { html };

// Loads data with fn(); reload() runs it again (also the retry after a failure). deps re-run it.
export function useLoad(fn, deps) {
  const [state, setState] = useState({ loading: true, data: undefined, error: null });
  const seq = useRef(0);
  const reload = useCallback(() => {
    const mine = ++seq.current;
    setState((s) => ({ ...s, loading: true, error: null }));
    Promise.resolve()
      .then(fn)
      .then(
        (data) => mine === seq.current && setState({ loading: false, data, error: null }),
        (error) => mine === seq.current && setState((s) => ({ loading: false, data: s.data, error })),
      );
  }, deps);
  useEffect(reload, [reload]);
  return { ...state, reload };
}

// Runs an action; busy while it runs (running: its first argument, to mark the row it works on); a failure is kept with a retry that repeats the same call.
export function useAction(fn) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const [running, setRunning] = useState(undefined);
  const last = useRef([]);
  const fnRef = useRef(fn);
  fnRef.current = fn;
  const run = useCallback(async (...args) => {
    last.current = args;
    setBusy(true);
    setRunning(args[0]);
    setError(null);
    try {
      return await fnRef.current(...args);
    } catch (e) {
      setError(e);
      return undefined;
    } finally {
      setBusy(false);
    }
  }, []);
  const retry = useCallback(() => run(...last.current), [run]);
  const clear = useCallback(() => setError(null), []);
  return { run, busy, error, retry, clear, running };
}

// A failure; "重试" only where another try can help (see retryable), the service's own wording of a failure
// that is shown in plainer words only on hover.
export function ErrorBar({ error, onRetry, onClose }) {
  if (!error) return null;
  return html`<div class="error" role="alert" title=${error.detail || undefined}>
    <span class="error-text">${error.message || String(error)}</span>
    ${onRetry && retryable(error) && html`<button type="button" class="small" onClick=${onRetry}>重试</button>`}
    ${onClose && html`<button type="button" class="small ghost" onClick=${onClose} aria-label="关闭">×</button>`}
  </div>`;
}

// How long a confirmation stays before it goes by itself.
export const NOTICE_MS = 8000;

// A confirmation of work done: it goes after NOTICE_MS (counted again for each new text) or when closed.
export function Notice({ text, onClose }) {
  const close = useRef(onClose);
  close.current = onClose;
  useEffect(() => {
    if (!text || !close.current) return undefined;
    const t = setTimeout(() => close.current && close.current(), NOTICE_MS);
    return () => clearTimeout(t);
  }, [text]);
  if (!text) return null;
  return html`<div class="notice" role="status">
    <span>${text}</span>
    ${onClose && html`<button type="button" class="small ghost" onClick=${onClose} aria-label="关闭">×</button>`}
  </div>`;
}

// A button that is disabled and says so while its work runs.
export function Btn({ busy, children, kind = '', type = 'button', busyText = '处理中…', ...rest }) {
  return html`<button type=${type} class=${kind} disabled=${busy || rest.disabled} aria-busy=${busy ? 'true' : 'false'}
    ...${rest}>${busy ? busyText : children}</button>`;
}

// A table that becomes a list of cards on a narrow screen (labels come from data-label).
export function Table({ cols, rows, empty = '暂无数据', rowKey }) {
  if (!rows || rows.length === 0) return html`<p class="empty">${empty}</p>`;
  return html`<div class="table-wrap"><table>
    <thead><tr>${cols.map((c) => html`<th>${c.title}</th>`)}</tr></thead>
    <tbody>${rows.map(
      (r, i) => html`<tr key=${rowKey ? rowKey(r) : i}>${cols.map(
        (c) => html`<td data-label=${c.title}>${c.render ? c.render(r) : r[c.key]}</td>`,
      )}</tr>`,
    )}</tbody>
  </table></div>`;
}

export function Pager({ page, limit, total, onPage }) {
  const pages = Math.max(1, Math.ceil((total || 0) / limit));
  return html`<div class="pager">
    <span>共 ${total || 0} 条</span>
    <button type="button" class="small" disabled=${page <= 1} onClick=${() => onPage(page - 1)}>上一页</button>
    <span>第 ${page} / ${pages} 页</span>
    <button type="button" class="small" disabled=${page >= pages} onClick=${() => onPage(page + 1)}>下一页</button>
  </div>`;
}

export function Field({ label, children }) {
  return html`<label class="field"><span>${label}</span>${children}</label>`;
}

// Two-way binding for a form kept as one object.
export function useForm(initial) {
  const [form, setForm] = useState(initial);
  const bind = (key) => ({
    value: form[key] ?? '',
    onInput: (e) => setForm((f) => ({ ...f, [key]: e.currentTarget.value })),
  });
  const check = (key) => ({
    checked: !!form[key],
    onChange: (e) => setForm((f) => ({ ...f, [key]: e.currentTarget.checked })),
  });
  return { form, setForm, bind, check };
}

export function Loading({ show }) {
  return show ? html`<p class="loading" aria-live="polite">加载中…</p>` : null;
}

export function fmtTime(ms) {
  const n = Number(ms);
  if (!n) return '';
  const d = new Date(n);
  const p = (x) => String(x).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
}

// A card; with focus it scrolls into view when it appears (forms opened from a row of a long list).
export function Card({ title, children, actions, focus }) {
  const ref = useRef(null);
  useEffect(() => {
    if (focus && ref.current && ref.current.scrollIntoView) ref.current.scrollIntoView({ block: 'start' });
  }, [focus]);
  return html`<section class="card" ref=${ref}>
    ${(title || actions) && html`<header class="card-head"><h2>${title}</h2><div class="actions">${actions}</div></header>`}
    ${children}
  </section>`;
}
