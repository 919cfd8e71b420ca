// Distributors: list, create and edit with the app products they may use, delete, and pick a new one from the
// ERP's customers.
import { useState } from 'preact/hooks';
import { api } from '../api.js';
import { Btn, Card, ErrorBar, Field, Loading, Notice, Pager, Table, html, useAction, useForm, useLoad } from '../ui.js';

const LIMIT = 10;

export function Distributors({ rights }) {
  const filter = useForm({ code: '', name: '' });
  const [query, setQuery] = useState({ code: '', name: '', page: 1 });
  const [notice, setNotice] = useState('');
  const [editing, setEditing] = useState(null); // null: no form; {}: new; a record: edit
  const list = useLoad(
    () => api('GET', '/api/ui/distributor', { ...query, code: query.code || 0, limit: LIMIT }),
    [query.code, query.name, query.page],
  );
  const del = useAction(async (d) => {
    if (!confirm(`确定删除渠道商 ${d.name}（${d.code}）吗？`)) return;
    await api('DELETE', '/api/ui/distributor', { code: d.code });
    setNotice(`已删除渠道商 ${d.name}`);
    list.reload();
  });

  const cols = [
    { title: '标识码', key: 'code' },
    { title: '名称', key: 'name' },
    { title: 'APP产品', render: (d) => (d.apps || []).map((a) => a.name || a.prod).join('、') },
    {
      title: '操作',
      render: (d) =>
        rights.dev_admin
          ? html`<div class="row-actions">
              <button type="button" class="small" onClick=${() => setEditing(d)}>编辑</button>
              <${Btn} kind="small danger" busy=${del.busy && del.running === d} onClick=${() => del.run(d)}>删除<//>
            </div>`
          : null,
    },
  ];

  return html`<div class="page">
    <${Card} title="渠道商管理" actions=${rights.dev_admin &&
      html`<button type="button" class="primary" onClick=${() => setEditing({})}>新建渠道商</button>`}>
      <form class="filters" onSubmit=${(e) => {
        e.preventDefault();
        setQuery({ ...filter.form, page: 1 });
      }}>
        <${Field} label="标识码"><input name="code" inputmode="numeric" ...${filter.bind('code')} /><//>
        <${Field} label="名称"><input name="name" ...${filter.bind('name')} /><//>
        <${Btn} type="submit" kind="primary" busy=${list.loading} busyText="查询中…">查询<//>
      </form>
      <${ErrorBar} error=${list.error} onRetry=${list.reload} />
      <${ErrorBar} error=${del.error} onRetry=${del.retry} onClose=${del.clear} />
      <${Notice} text=${notice} onClose=${() => setNotice('')} />
      <${Loading} show=${list.loading && !list.data} />
      ${list.data &&
      html`<${Table} cols=${cols} rows=${list.data.list} rowKey=${(d) => d.code} />
        <${Pager} page=${query.page} limit=${LIMIT} total=${list.data.total}
          onPage=${(p) => setQuery({ ...query, page: p })} />`}
    <//>
    ${editing && rights.dev_admin &&
    html`<${DistributorForm} key=${editing.code || 'new'} record=${editing}
      onDone=${(name) => {
        setEditing(null);
        setNotice(`已保存渠道商 ${name}`);
        list.reload();
      }}
      onCancel=${() => setEditing(null)} />`}
  </div>`;
}

function DistributorForm({ record, onDone, onCancel }) {
  const isNew = !record.code;
  const { form, setForm, bind } = useForm({ code: record.code || '', name: record.name || '' });
  const [apps, setApps] = useState(new Set((record.apps || []).map((a) => a.prod)));
  const products = useLoad(() => api('GET', '/api/ui/app', { page: 0 }), []);
  const save = useAction(async () => {
    const code = String(form.code).trim();
    if (!code) throw new Error('请填写渠道商标识码');
    if (!/^[1-9][0-9]{0,17}$/.test(code)) throw new Error('渠道商标识码须为正整数');
    if (!form.name.trim()) throw new Error('请填写渠道商名称');
    if (apps.size === 0) throw new Error('请至少选择一个APP产品');
    // Saving a code that exists replaces that distributor: a new one must not do so unasked.
    if (isNew) {
      const same = (await api('GET', '/api/ui/distributor', { code, page: 0 })) || [];
      if (same.length) {
        const old = same[0];
        const ok = confirm(`标识码 ${code} 已属于渠道商“${old.name}”。保存将把它的名称和APP产品替换为本次填写的内容。确定替换吗？`);
        if (!ok) throw new Error(`标识码 ${code} 已存在（${old.name}），未保存`);
      }
    }
    await api('POST', '/api/ui/distributor', { code, name: form.name, apps: [...apps].join(',') });
    onDone(form.name);
  });
  const toggle = (prod) => {
    const next = new Set(apps);
    if (next.has(prod)) next.delete(prod);
    else next.add(prod);
    setApps(next);
  };

  return html`<${Card} focus title=${isNew ? '新建渠道商' : `编辑渠道商 ${record.name}`}>
    ${isNew && html`<${ErpSearch} onPick=${(c) => setForm({ code: String(c.id), name: c.name })} />`}
    <form class="form" onSubmit=${(e) => {
      e.preventDefault();
      save.run();
    }}>
      <${Field} label="标识码"><input name="code" inputmode="numeric" readOnly=${!isNew} ...${bind('code')} /><//>
      <${Field} label="名称"><input name="name" ...${bind('name')} /><//>
      <fieldset class="checks"><legend>APP产品</legend>
        <${Loading} show=${products.loading} />
        <${ErrorBar} error=${products.error} onRetry=${products.reload} />
        ${(products.data || []).map(
          (p) => html`<label class="check" key=${p.prod}>
            <input type="checkbox" name="apps" value=${p.prod} checked=${apps.has(p.prod)} onChange=${() => toggle(p.prod)} />
            ${p.name}（${p.prod}）</label>`,
        )}
      </fieldset>
      <${ErrorBar} error=${save.error} onRetry=${save.retry} onClose=${save.clear} />
      <div class="form-actions">
        <${Btn} type="submit" kind="primary" busy=${save.busy} busyText="保存中…">保存<//>
        <button type="button" onClick=${onCancel}>取消</button>
      </div>
    </form>
  <//>`;
}

// The ERP's customers matching a name; picking one fills the form.
function ErpSearch({ onPick }) {
  const [name, setName] = useState('');
  const [rows, setRows] = useState(null);
  const search = useAction(async (n) => setRows((await api('GET', '/api/erp/clients', { name: n.trim() })) || []));
  return html`<div class="erp">
    <form class="filters" onSubmit=${(e) => {
      e.preventDefault();
      search.run(name);
    }}>
      <${Field} label="从ERP客户中选择">
        <input name="erp" value=${name} placeholder="客户名称（模糊搜索）" onInput=${(e) => setName(e.currentTarget.value)} />
      <//>
      <${Btn} type="submit" busy=${search.busy} busyText="搜索中…">搜索ERP客户<//>
    </form>
    <${ErrorBar} error=${search.error} onRetry=${search.retry} onClose=${search.clear} />
    ${rows &&
    html`<${Table} cols=${[
      { title: '客户ID', key: 'id' },
      { title: '名称', key: 'name' },
      { title: '', render: (c) => html`<button type="button" class="small" onClick=${() => onPick(c)}>选用</button>` },
    ]} rows=${rows} empty="没有匹配的客户" />`}
  </div>`;
}
