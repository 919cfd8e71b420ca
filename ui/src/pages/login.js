// Sign-in with the fields the user-management service asks for (login options), falling back to account and
// password when the options cannot be read.
import { ApiError, api, setSession } from '../api.js';
import { Btn, ErrorBar, Loading, html, useAction, useForm, useLoad } from '../ui.js';

const fallbackFields = [
  { id: 'login', type: 'text', label: '账号' },
  { id: 'password', type: 'password', label: '密码' },
];

function inputType(t) {
  return t === 'password' ? 'password' : t === 'email' ? 'email' : t === 'number' ? 'number' : 'text';
}

// The first rule that a value breaks, or ''.
export function ruleError(field, value) {
  if (!value && !field.optional) return `${field.label || field.id}不能为空`;
  for (const r of field.rules || []) {
    try {
      if (r.regex && !new RegExp(r.regex).test(value || '')) return r.mesg || `${field.label || field.id}格式错误`;
    } catch {
      // a pattern the browser cannot read is left to the server
    }
  }
  return '';
}

export function Login() {
  const spec = useLoad(() => api('GET', '/api/um/login/spec', {}, { auth: false }), []);
  const { form, bind } = useForm({});
  const auth = spec.data && spec.data.auths && spec.data.auths[0];
  const fields = (auth && auth.args && auth.args.length ? auth.args : fallbackFields).filter(
    (f) => f.type !== 'hidden',
  );
  const login = useAction(async () => {
    for (const f of fields) {
      const e = ruleError(f, form[f.id]);
      if (e) throw new Error(e);
    }
    const values = {};
    for (const f of fields) values[f.id] = form[f.id] || '';
    const tok = await api('POST', '/api/um/login', values, { auth: false });
    setSession({ token: tok.token, name: tok.name, login: tok.login });
  });

  return html`<div class="login-page">
    <form class="card login" onSubmit=${(e) => {
      e.preventDefault();
      login.run();
    }}>
      <h1>tolva 管理控制台</h1>
      <${Loading} show=${spec.loading} />
      ${spec.error &&
      html`<${ErrorBar} error=${new ApiError(spec.error.code, '登录选项读取失败：' + spec.error.message, undefined, spec.error.detail)}
        onRetry=${spec.reload} />`}
      ${!spec.loading &&
      fields.map(
        (f) => html`<label class="field" key=${f.id}>
          <span>${f.label || f.id}</span>
          <input name=${f.id} type=${inputType(f.type)} placeholder=${f.hint || ''}
            autocomplete=${f.type === 'password' ? 'current-password' : 'username'} ...${bind(f.id)} />
        </label>`,
      )}
      <${ErrorBar} error=${login.error} onRetry=${login.retry} onClose=${login.clear} />
      <${Btn} type="submit" kind="primary" busy=${login.busy} busyText="登录中…" disabled=${spec.loading}>登录<//>
    </form>
  </div>`;
}
