// App products: code, name and the secret their apps present when they activate devices.
import { useState } from 'preact/hooks';
import { api } from '../api.js';
import { Btn, Card, ErrorBar, Field, Loading, Notice, Pager, Table, html, useAction, useForm, useLoad } from '../ui.js';

const LIMIT = 10;

export function AppProducts({ rights }) {
  const filter = useForm({ name: '' });
  const [query, setQuery] = useState({ name: '', page: 1 });
  const [notice, setNotice] = useState('');
  const [shown, setShown] = useState(new Set());
  const { form, setForm, bind } = useForm({ prod: '', name: '' });
  const list = useLoad(() => api('GET', '/api/ui/app', { ...query, limit: LIMIT }), [query.name, query.page]);
  const save = useAction(async () => {
    await api('POST', '/api/ui/app', { prod: form.prod.trim(), name: form.name.trim() });
    setNotice(`已保存APP产品 ${form.prod.trim()}`);
    setForm({ prod: '', name: '' });
    list.reload();
  });
  const del = useAction(async (prod) => {
    if (!confirm(`确定删除APP产品 ${prod} 吗？`)) return;
    await api('DELETE', '/api/ui/app', { prod });
    setNotice(`已删除APP产品 ${prod}`);
    list.reload();
  });
  const reveal = (prod) => {
    const next = new Set(shown);
    next.has(prod) ? next.delete(prod) : next.add(prod);
    setShown(next);
  };

  const cols = [
    { title: '产品码', key: 'prod' },
    { title: '名称', key: 'name' },
    {
      title: '密钥',
      render: (a) => html`<code>${shown.has(a.prod) ? a.secret : '••••••••'}</code>
        <button type="button" class="small ghost" onClick=${() => reveal(a.prod)}>${shown.has(a.prod) ? '隐藏' : '显示'}</button>`,
    },
    {
      title: '操作',
      render: (a) =>
        rights.app_def
          ? html`<div class="row-actions">
              <button type="button" class="small" onClick=${() => setForm({ prod: a.prod, name: a.name })}>编辑</button>
              <${Btn} kind="small danger" busy=${del.busy && del.running === a.prod} onClick=${() => del.run(a.prod)}>删除<//>
            </div>`
          : null,
    },
  ];

  return html`<div class="page">
    <${Card} title="APP定义">
      <form class="filters" onSubmit=${(e) => {
        e.preventDefault();
        setQuery({ name: filter.form.name, page: 1 });
      }}>
        <${Field} label="名称或产品码"><input name="q" ...${filter.bind('name')} /><//>
        <${Btn} type="submit" kind="primary" busy=${list.loading} busyText="查询中…">查询<//>
      </form>
      <${ErrorBar} error=${list.error} onRetry=${list.reload} />
      <${ErrorBar} error=${del.error} onRetry=${del.retry} onClose=${del.clear} />
      <${Notice} text=${notice} onClose=${() => setNotice('')} />
      <${Loading} show=${list.loading && !list.data} />
      ${list.data &&
      html`<${Table} cols=${cols} rows=${list.data.list} rowKey=${(a) => a.prod} />
        <${Pager} page=${query.page} limit=${LIMIT} total=${list.data.total}
          onPage=${(p) => setQuery({ ...query, page: p })} />`}
    <//>
    ${rights.app_def &&
    html`<${Card} title="新增或修改APP产品">
      <form class="form" onSubmit=${(e) => {
        e.preventDefault();
        save.run();
      }}>
        <${Field} label="产品码（2~32位数字和字母）"><input name="prod" ...${bind('prod')} /><//>
        <${Field} label="名称"><input name="name" ...${bind('name')} /><//>
        <${ErrorBar} error=${save.error} onRetry=${save.retry} onClose=${save.clear} />
        <div class="form-actions"><${Btn} type="submit" kind="primary" busy=${save.busy} busyText="保存中…">保存<//></div>
      </form>
    <//>`}
  </div>`;
}
