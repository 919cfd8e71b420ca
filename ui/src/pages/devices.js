// Devices: filtered, paged list with deletion; and the lookup of mesh nodes by serial or network id.
import { useState } from 'preact/hooks';
import { api } from '../api.js';
import { Btn, Card, ErrorBar, Field, Loading, Notice, Pager, Table, html, useAction, useForm, useLoad } from '../ui.js';

const LIMIT = 10;

export function Devices({ rights }) {
  const { form, bind } = useForm({ sn: '', distrib: '', status: '' });
  const [query, setQuery] = useState({ sn: '', distrib: '', status: '', page: 1 });
  const [notice, setNotice] = useState('');
  const distribs = useLoad(() => api('GET', '/api/ui/distributor', { page: 0 }), []);
  const list = useLoad(
    () => api('GET', '/api/ui/device', { ...query, limit: LIMIT }),
    [query.sn, query.distrib, query.status, query.page],
  );
  const del = useAction(async (serial) => {
    if (!confirm(`确定删除设备 ${serial} 吗？`)) return;
    await api('DELETE', '/api/ui/device', { sn: serial });
    setNotice(`已删除设备 ${serial}`);
    list.reload();
  });

  const cols = [
    { title: '序列号', key: 'serial' },
    { title: '渠道商', key: 'distrib' },
    { title: '服务商', key: 'servicer' },
    { title: '网络', key: 'network' },
    { title: '状态', key: 'status' },
    {
      title: '操作',
      render: (r) =>
        rights.dev_admin
          ? html`<${Btn} kind="small danger" busy=${del.busy && del.running === r.serial}
              onClick=${() => del.run(r.serial)}>删除<//>`
          : null,
    },
  ];

  return html`<div class="page">
    <${Card} title="设备管理">
      <form class="filters" onSubmit=${(e) => {
        e.preventDefault();
        setQuery({ ...form, page: 1 });
      }}>
        <${Field} label="序列号"><input name="sn" placeholder="设备序列号" ...${bind('sn')} /><//>
        <${Field} label="渠道商">
          <select name="distrib" ...${bind('distrib')}>
            <option value="">全部</option>
            ${(distribs.data || []).map((d) => html`<option value=${d.code}>${d.name}（${d.code}）</option>`)}
          </select>
        <//>
        <${Field} label="状态">
          <select name="status" ...${bind('status')}>
            <option value="">全部</option>
            <option value="0">未激活</option>
            <option value="1">激活中</option>
            <option value="2">已激活</option>
          </select>
        <//>
        <${Btn} type="submit" kind="primary" busy=${list.loading} busyText="查询中…">查询<//>
      </form>
      <${ErrorBar} error=${distribs.error} onRetry=${distribs.reload} />
      <${ErrorBar} error=${list.error} onRetry=${list.reload} />
      <${ErrorBar} error=${del.error} onRetry=${del.retry} onClose=${del.clear} />
      <${Notice} text=${notice} onClose=${() => setNotice('')} />
      <${Loading} show=${list.loading && !list.data} />
      ${list.data &&
      html`<${Table} cols=${cols} rows=${list.data.list} rowKey=${(r) => r.serial} />
        <${Pager} page=${query.page} limit=${LIMIT} total=${list.data.total}
          onPage=${(p) => setQuery({ ...query, page: p })} />`}
    <//>
    <${Nodes} />
  </div>`;
}

// Nodes of a mesh network, or whether one node exists; used before a gray release by network.
export function Nodes() {
  const [ident, setIdent] = useState('');
  const look = useAction((id) => api('GET', '/api/ui/nodes', { ident: id.trim() }));
  const [rows, setRows] = useState(null);
  const go = async (e) => {
    e.preventDefault();
    if (!ident.trim()) return;
    const r = await look.run(ident);
    if (r !== undefined) setRows(r || []);
  };
  return html`<${Card} title="Mesh节点查询">
    <form class="filters" onSubmit=${go}>
      <${Field} label="节点序列号或网络ID">
        <input name="ident" value=${ident} onInput=${(e) => setIdent(e.currentTarget.value)} placeholder="如 B:1234 或设备序列号" />
      <//>
      <${Btn} type="submit" kind="primary" busy=${look.busy} busyText="查询中…">查询<//>
    </form>
    <${ErrorBar} error=${look.error} onRetry=${look.retry} onClose=${look.clear} />
    ${rows &&
    html`<${Table} cols=${[
      { title: '序列号', key: 'serial' },
      { title: '网络', key: 'network' },
    ]} rows=${rows} empty="没有找到节点" />`}
  <//>`;
}
