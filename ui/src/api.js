// Talks to the service: the reply envelope, the session token and the chunked upload.
import SparkMD5 from 'spark-md5';

const SESSION_KEY = 'tolva.session';

export class ApiError extends Error {
  // detail: the service's own text when the message shown to staff is a plainer one.
  constructor(code, message, data, detail) {
    super(message);
    this.code = code;
    this.data = data;
    this.detail = detail;
  }
}

// Whether trying the same call again can help: a lost connection or a failure on the server's side. A refusal
// (4xx) or a check of the console's own comes back the same way every time.
export function retryable(e) {
  return e instanceof ApiError && (e.code === 0 || e.code >= 500 || (e.data && e.data.resumable === true));
}

const PARAM_NAMES = {
  code: '渠道商标识码',
  rev: '版本号',
  page: '页码',
  limit: '每页条数',
  distrib: '渠道商',
  status: '状态',
  public: '版本状态',
  forced: '强制更新',
  opts: '选项',
};

// What staff are shown for a service message: the framework's texts about arguments that do not parse name the
// value in words; failures on the server's side are not explained with its internals.
export function plainMessage(code, mesg) {
  const text = String(mesg || '');
  const arg = /^argument '([^']*)' is not valid/.exec(text);
  if (arg) return `“${PARAM_NAMES[arg[1]] || arg[1]}”的值格式不正确`;
  if (/strconv\.|invalid syntax|out of range/.test(text)) return '输入的值格式不正确';
  if (code >= 500) return `服务器处理失败（${code}），请稍后重试`;
  return text || `请求失败（${code}）`;
}

// The signed-in user for this browser tab: {token, name, login}. Kept in sessionStorage so that closing the tab
// ends it.
export function getSession() {
  try {
    return JSON.parse(sessionStorage.getItem(SESSION_KEY) || 'null');
  } catch {
    return null;
  }
}

export function setSession(s) {
  if (s) sessionStorage.setItem(SESSION_KEY, JSON.stringify(s));
  else sessionStorage.removeItem(SESSION_KEY);
  sessionListeners.forEach((f) => f(s));
}

const sessionListeners = new Set();
export function onSession(f) {
  sessionListeners.add(f);
  return () => sessionListeners.delete(f);
}

function formOf(params) {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params || {})) {
    if (v === undefined || v === null || v === '') continue;
    q.append(k, typeof v === 'boolean' ? (v ? 'true' : 'false') : String(v));
  }
  return q;
}

async function envelopeOf(res) {
  const text = await res.text();
  try {
    return JSON.parse(text);
  } catch {
    throw new ApiError(res.status, plainMessage(res.status, ''), undefined, `HTTP ${res.status} ${res.statusText || ''}`.trim());
  }
}

// One API request; resolves with the whole envelope. GET and DELETE carry the parameters in the query, POST in a
// form body. The token goes along unless auth is false.
export async function request(method, path, params = {}, { auth = true } = {}) {
  const q = formOf(params);
  const s = getSession();
  if (auth && s) q.set('t', s.token);
  let url = path;
  const init = { method, headers: { Accept: 'application/json' } };
  if (method === 'POST') init.body = q;
  else if ([...q.keys()].length) url += '?' + q.toString();
  let res;
  try {
    res = await fetch(url, init);
  } catch {
    throw new ApiError(0, '网络连接失败，请检查网络后重试');
  }
  const env = await envelopeOf(res);
  if (env.code !== 200) {
    // The token check answers 401 for a token the user-management service no longer accepts.
    if (env.code === 401 && auth && s) setSession(null);
    const shown = plainMessage(env.code, env.mesg);
    throw new ApiError(env.code, shown, env.data, shown !== env.mesg ? env.mesg : undefined);
  }
  return env;
}

export async function api(method, path, params, opts) {
  return (await request(method, path, params, opts)).data;
}

// ---- chunked upload -------------------------------------------------------------------------------------------

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function uploadCall(body) {
  const s = getSession();
  const url = '/api/upload?t=' + encodeURIComponent(s ? s.token : '');
  let res;
  try {
    res = await fetch(url, { method: 'POST', body });
  } catch {
    throw new ApiError(0, '网络连接中断');
  }
  return envelopeOf(res);
}

function chunkRetryable(env) {
  // Lost connections, server-side failures and chunks damaged on the way are worth another try; a refusal is not.
  return env.code === 0 || env.code >= 500 || /mismatch/.test(env.mesg || '');
}

async function readChunk(file, start, end) {
  return new Uint8Array(await file.slice(start, end).arrayBuffer());
}

// Which chunk the server still misses (1-based), or 0 when the file is complete.
async function missingChunk(name, cnt) {
  const env = await uploadCall(new URLSearchParams({ name, cnt: String(cnt) }));
  if (env.code === 200) return 0;
  if (env.code === 100) return Number(env.data) || 1;
  if (env.code === 404) return 1; // nothing received yet
  throw new ApiError(env.code, plainMessage(env.code, env.mesg || String(env.data || '上传状态查询失败')), undefined, env.mesg);
}

// Uploads a File in chunks with an MD5 per chunk. onProgress(sent, total) reports bytes confirmed by the server.
// With resume, the server is first asked which chunk it misses, so an upload broken off earlier goes on from there.
// A dropped connection or a server failure is retried a few times, each time asking the server where to go on.
export async function uploadFile(file, { onProgress = () => {}, resume = false, retries = 5 } = {}) {
  let spec = {};
  try {
    const res = await fetch('/api/upload?spec=1');
    spec = await res.json();
  } catch {
    throw new ApiError(0, '网络连接失败，请检查网络后重试');
  }
  if (spec.limit > 0 && file.size > spec.limit) throw new ApiError(413, `文件过大（上限 ${spec.limit} 字节）`);
  const chunk = spec.chunk > 0 ? Math.min(spec.chunk, 4 << 20) : 1 << 20;
  const cnt = Math.max(1, Math.ceil(file.size / chunk));
  const name = file.name;
  const bytesBefore = (idx) => Math.min(file.size, (idx - 1) * chunk);

  let idx = resume ? await missingChunk(name, cnt) : 1;
  let failures = 0;
  while (idx !== 0) {
    onProgress(bytesBefore(idx), file.size);
    const start = (idx - 1) * chunk;
    const bytes = await readChunk(file, start, Math.min(file.size, start + chunk));
    const form = new FormData();
    form.append('name', name);
    form.append('cnt', String(cnt));
    form.append('idx', String(idx));
    form.append('size', String(bytes.length));
    form.append('md5', SparkMD5.ArrayBuffer.hash(bytes.buffer));
    form.append('file', new Blob([bytes]), name);
    let env;
    try {
      env = await uploadCall(form);
    } catch (e) {
      env = { code: 0, mesg: e.message };
    }
    if (env.code === 200) break;
    if (env.code === 100 && env.data !== '0') {
      idx = Number(env.data);
      failures = 0;
      continue;
    }
    if (env.code === 100) {
      await confirmWhole(file, name, chunk);
      break;
    }
    if (!chunkRetryable(env) || ++failures > retries) {
      throw new ApiError(env.code, plainMessage(env.code, env.mesg || String(env.data || '上传失败')), { resumable: chunkRetryable(env) }, env.mesg);
    }
    await sleep(Math.min(8000, 500 * 2 ** (failures - 1)));
    try {
      idx = await missingChunk(name, cnt);
    } catch (e) {
      if (failures >= retries) throw new ApiError(e.code, e.message, { resumable: true });
    }
  }
  onProgress(file.size, file.size);
  return name;
}

// A server that confirms merged files asks for the MD5 of the whole file before it releases it.
async function confirmWhole(file, name, chunk) {
  const sum = new SparkMD5.ArrayBuffer();
  for (let start = 0; start < file.size; start += chunk) {
    sum.append((await readChunk(file, start, Math.min(file.size, start + chunk))).buffer);
  }
  const env = await uploadCall(new URLSearchParams({ name, cnt: '1', idx: '1', md5: sum.end() }));
  if (env.code !== 200) throw new ApiError(env.code, plainMessage(env.code, env.mesg || '文件校验失败'), undefined, env.mesg);
}
